// The WebSocket part of the HTTP server's C interface (HPSocket4C.h): the three WS callback
// setters, SendWSMessage and GetWSMessageState. Per-call failures set errno as the rest of the
// interface does: EBADSLT unknown or closed connection, EINVAL bad argument, EPERM wrong state.
#include <errno.h>

#include <memory>

#include "hpsocket/HPSocket4C.h"
#include "hpsocket/connection.h"
#include "hpsocket/listener.h"
#include "hpsocket/server.h"
#include "hpsocket/ws_frame.h"
#include "hpsocket/ws_stage.h"

namespace {

using quillmere::Connection;
using quillmere::HttpServer;
using quillmere::Listener;
using quillmere::WebSocketStage;

BOOL Fail(int err) {
  errno = err;
  return FALSE;
}

// The live connection, or null with errno = EBADSLT.
std::shared_ptr<Connection> Find(HP_Object server, HP_CONNID id) {
  std::shared_ptr<Connection> c = server ? static_cast<HttpServer*>(server)->Find(id) : nullptr;
  if (!c) errno = EBADSLT;
  return c;
}

Listener* Callbacks(HP_HttpServerListener handle) {
  return static_cast<Listener*>(handle);
}

}  // namespace

extern "C" {

void HP_Set_FN_HttpServer_OnWSMessageHeader(HP_HttpServerListener listener,
                                            HP_FN_HttpServer_OnWSMessageHeader fn) {
  if (listener) Callbacks(listener)->on_ws_message_header = fn;
}

void HP_Set_FN_HttpServer_OnWSMessageBody(HP_HttpServerListener listener,
                                          HP_FN_HttpServer_OnWSMessageBody fn) {
  if (listener) Callbacks(listener)->on_ws_message_body = fn;
}

void HP_Set_FN_HttpServer_OnWSMessageComplete(HP_HttpServerListener listener,
                                              HP_FN_HttpServer_OnWSMessageComplete fn) {
  if (listener) Callbacks(listener)->on_ws_message_complete = fn;
}

BOOL HP_HttpServer_SendWSMessage(HP_HttpServer server, HP_CONNID id, BOOL final, BYTE rsv,
                                 BYTE opcode, const BYTE mask[4], const BYTE* data, int length,
                                 ULONGLONG total_length) {
  if (length < 0 || (length > 0 && !data)) return Fail(EINVAL);
  const auto piece = static_cast<ULONGLONG>(length);
  const ULONGLONG frame_length = total_length == 0 ? piece : total_length;
  if (frame_length < piece) return Fail(EINVAL);
  quillmere::WSFrameHeader header;
  if (const int err =
          quillmere::BuildWSFrameHeader(final != FALSE, rsv, opcode, mask, frame_length, &header)) {
    return Fail(err);
  }
  auto c = Find(server, id);
  if (!c) return FALSE;

  // The caller's buffer stays as it is: a masked payload goes out from a copy.
  std::unique_ptr<BYTE[]> masked;
  const BYTE* payload = data;
  if (mask && length > 0) {
    masked = std::make_unique_for_overwrite<BYTE[]>(static_cast<size_t>(length));
    quillmere::ApplyWSMask(mask, 0, data, masked.get(), static_cast<size_t>(length));
    payload = masked.get();
  }
  // One Send, so header and payload stay together between other sends.
  const WSABUF buffers[2] = {
      {static_cast<ULONG>(header.size), reinterpret_cast<char*>(header.bytes)},
      {static_cast<ULONG>(length), const_cast<char*>(reinterpret_cast<const char*>(payload))}};
  const int err = c->Send(buffers, length > 0 ? 2 : 1);
  return err == 0 ? TRUE : Fail(err);
}

BOOL HP_HttpServer_GetWSMessageState(HP_HttpServer server, HP_CONNID id, BOOL* final, BYTE* rsv,
                                     BYTE* opcode, LPCBYTE* mask, ULONGLONG* length,
                                     ULONGLONG* remaining) {
  auto c = Find(server, id);
  if (!c) return FALSE;
  const WebSocketStage* stage = c->websocket();
  if (!stage) return Fail(EPERM);
  stage->GetState(final, rsv, opcode, mask, length, remaining);
  return TRUE;
}

}  // extern "C"
