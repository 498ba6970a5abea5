// Test support for WebSocket: the handshake's answer and the independent echo client.
#ifndef QUILLMERE_TESTS_HPSOCKET_WS_TEST_SUPPORT_H
#define QUILLMERE_TESTS_HPSOCKET_WS_TEST_SUPPORT_H

#include <string>
#include <string_view>

#include "hpsocket/HPSocket4C.h"

namespace quillmere::testing {

/// The Sec-WebSocket-Accept value answering a client's Sec-WebSocket-Key: Base64 of the SHA-1
/// of the key followed by RFC 6455's GUID.
std::string WebSocketAccept(std::string_view key);

/// Runs ws_echo_client.py (Debian's python3-websockets, a client written elsewhere) against
/// ws://127.0.0.1:`port`/echo, which must echo every frame (a ping as a pong) and close after
/// echoing a close. Returns true when every exchange matched; `output` gets what the client
/// printed. The client gives up on its own after a few seconds without progress. With `tls` it
/// connects to wss:// instead, without checking the certificate.
bool RunEchoClient(USHORT port, std::string* output, bool tls = false);

}  // namespace quillmere::testing

#endif  // QUILLMERE_TESTS_HPSOCKET_WS_TEST_SUPPORT_H
