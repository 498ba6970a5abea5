// The WebSocket part of the engine's C interface on loopback: the exact frames SendWSMessage
// queues, GetWSMessageState's answers, and an echo server round trip with an independent client.
#include <errno.h>

#include <atomic>
#include <string>
#include <vector>

#include "hpsocket/ws_frame.h"
#include "tests/hpsocket/server_test_support.h"
#include "tests/hpsocket/tls_test_support.h"
#include "tests/hpsocket/ws_test_support.h"

namespace quillmere::testing {
namespace {

constexpr std::string_view kHandshake =
    "GET /echo HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

std::string Unhex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// Answers a WebSocket upgrade with 101 and the computed Sec-WebSocket-Accept.
En_HP_HttpParseResult AcceptWebSocket(HP_HttpServer s, HP_CONNID id, En_HP_HttpUpgradeType type) {
  if (type != HUT_WEB_SOCKET) return HPR_ERROR;
  LPCSTR key = nullptr;
  if (!HP_HttpServer_GetHeader(s, id, "Sec-WebSocket-Key", &key)) return HPR_ERROR;
  const std::string accept = WebSocketAccept(key);
  const HP_THeader headers[] = {{"Upgrade", "websocket"},
                                {"Connection", "Upgrade"},
                                {"Sec-WebSocket-Accept", accept.c_str()}};
  return HP_HttpServer_SendResponse(s, id, 101, nullptr, headers, 3, nullptr, 0) ? HPR_OK
                                                                                 : HPR_ERROR;
}

// An echo server made of the three WS events alone: each frame goes back as it streams (its
// header, declaring the whole length, as soon as it is read; each payload piece with Send), a
// ping as a pong; after echoing a close the connection is released.
En_HP_HandleResult EchoHeader(HP_HttpServer s, HP_CONNID id, BOOL final, BYTE rsv, BYTE opcode,
                              const BYTE*, ULONGLONG length) {
  const BYTE reply = opcode == kWSPing ? BYTE{kWSPong} : opcode;
  return HP_HttpServer_SendWSMessage(s, id, final, rsv, reply, nullptr, nullptr, 0, length)
             ? HR_OK
             : HR_ERROR;
}
En_HP_HandleResult EchoBody(HP_HttpServer s, HP_CONNID id, const BYTE* data, int length) {
  return HP_Server_Send(s, id, data, length) ? HR_OK : HR_ERROR;
}
En_HP_HandleResult EchoComplete(HP_HttpServer s, HP_CONNID id) {
  BYTE opcode = 0;
  if (!HP_HttpServer_GetWSMessageState(s, id, nullptr, nullptr, &opcode, nullptr, nullptr,
                                       nullptr)) {
    return HR_ERROR;
  }
  if (opcode == kWSClose) HP_HttpServer_Release(s, id);
  return HR_OK;
}

class WebSocketServerTest : public ServerTest {
 protected:
  WebSocketServerTest() { start_in_setup_ = false; }
  void SetUp() override {
    ServerTest::SetUp();
    recorder().on_upgrade = AcceptWebSocket;
  }
  // Installs the echo events (before Start, as callbacks must be) and starts.
  void StartEcho() {
    HP_Set_FN_HttpServer_OnWSMessageHeader(listener_, EchoHeader);
    HP_Set_FN_HttpServer_OnWSMessageBody(listener_, EchoBody);
    HP_Set_FN_HttpServer_OnWSMessageComplete(listener_, EchoComplete);
    StartServer();
  }
  // Connects and completes the handshake.
  void Upgrade(HttpClient& client) {
    ASSERT_TRUE(client.Send(kHandshake));
    const std::string answer = client.ReadRawResponse();
    ASSERT_NE(answer.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos) << answer;
    ASSERT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos)
        << answer;
  }
};

TEST_F(WebSocketServerTest, SendWSMessageQueuesTheExactFrame) {
  StartServer();
  HttpClient client(port_);
  Upgrade(client);
  const HP_CONNID id = AcceptedId();

  const BYTE mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  struct Case {
    BOOL final;
    BYTE rsv;
    BYTE opcode;
    bool masked;
    size_t length;
    std::string header_hex;
  };
  const Case cases[] = {
      {TRUE, 0, kWSText, false, 5, "8105"},
      {TRUE, 0, kWSText, true, 5, "818537fa213d"},
      {FALSE, 0, kWSBinary, false, 300, "027e012c"},
      {TRUE, 4, kWSBinary, true, 300, "c2fe012c37fa213d"},
      {TRUE, 0, kWSBinary, false, 70000, "827f0000000000011170"},
      {TRUE, 0, kWSBinary, true, 70000, "82ff000000000001117037fa213d"},
      {TRUE, 0, kWSClose, false, 0, "8800"},
  };
  for (const Case& c : cases) {
    std::string payload(c.length, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + 5);
    const std::string original = payload;
    std::string expected = Unhex(c.header_hex) + payload;
    if (c.masked) {
      for (size_t i = 0; i < payload.size(); ++i)
        expected[c.header_hex.size() / 2 + i] ^= static_cast<char>(mask[i % 4]);
    }
    ASSERT_TRUE(HP_HttpServer_SendWSMessage(
        server_, id, c.final, c.rsv, c.opcode, c.masked ? mask : nullptr,
        reinterpret_cast<const BYTE*>(payload.data()), static_cast<int>(payload.size()), 0))
        << c.header_hex;
    EXPECT_EQ(client.Read(expected.size()), expected) << c.header_hex;
    EXPECT_EQ(payload, original) << "the caller's buffer is not masked in place";
  }
}

TEST_F(WebSocketServerTest, SendWSMessageTotalLengthAboveThePieceAndBelowIt) {
  StartServer();
  HttpClient client(port_);
  Upgrade(client);
  const HP_CONNID id = AcceptedId();
  const auto* hello = reinterpret_cast<const BYTE*>("Hello, world");

  // A frame of 12 bytes declared with its first 5; the rest follows with Send.
  ASSERT_TRUE(HP_HttpServer_SendWSMessage(server_, id, TRUE, 0, kWSText, nullptr, hello, 5, 12));
  ASSERT_TRUE(HP_Server_Send(server_, id, hello + 5, 7));
  EXPECT_EQ(client.Read(14), Unhex("810c") + "Hello, world");

  // A total below the piece is refused and sends nothing: the next frame follows at once.
  errno = 0;
  EXPECT_FALSE(HP_HttpServer_SendWSMessage(server_, id, TRUE, 0, kWSText, nullptr, hello, 5, 4));
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_FALSE(HP_HttpServer_SendWSMessage(server_, id, FALSE, 0, kWSPing, nullptr, hello, 5, 0));
  EXPECT_EQ(errno, EINVAL) << "a fragmented control frame";
  ASSERT_TRUE(HP_HttpServer_SendWSMessage(server_, id, TRUE, 0, kWSPing, nullptr, nullptr, 0, 0));
  EXPECT_EQ(client.Read(2), Unhex("8900"));

  errno = 0;
  EXPECT_FALSE(
      HP_HttpServer_SendWSMessage(server_, id + 1000, TRUE, 0, kWSText, nullptr, hello, 5, 0));
  EXPECT_EQ(errno, EBADSLT);
}

TEST_F(WebSocketServerTest, GetWSMessageStateOnlyForWebSocketConnections) {
  StartServer();
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_FALSE(client.ReadRawResponse().empty());
  const HP_CONNID id = AcceptedId();
  BYTE opcode = 0;
  errno = 0;
  EXPECT_FALSE(HP_HttpServer_GetWSMessageState(server_, id, nullptr, nullptr, &opcode, nullptr,
                                               nullptr, nullptr));
  EXPECT_EQ(errno, EPERM) << "an HTTP connection";
  errno = 0;
  EXPECT_FALSE(HP_HttpServer_GetWSMessageState(server_, id + 1000, nullptr, nullptr, &opcode,
                                               nullptr, nullptr, nullptr));
  EXPECT_EQ(errno, EBADSLT);
}

// Debian's python3-websockets, a client nobody here wrote, against an echo made of the three WS
// events and SendWSMessage alone.
TEST_F(WebSocketServerTest, IndependentClientRoundTripsThroughTheEngine) {
  StartEcho();
  std::string output;
  EXPECT_TRUE(RunEchoClient(port_, &output)) << output;
  const HP_CONNID id = AcceptedId();
  EXPECT_TRUE(recorder().WaitForEvent("close " + std::to_string(id) + " 5 0"))
      << "the server ends the connection after the close";
}

// The same over TLS: frames read from decrypted bytes, echoes encrypted.
TEST_F(WebSocketServerTest, IndependentClientRoundTripsOverTls) {
  Destroy_HP_HttpServer(server_);
  server_ = nullptr;
  secure_ = true;
  Create();
  ASSERT_TRUE(HP_SSLServer_SetupSSLContext(
      server_, SSL_VM_NONE, TestCertificates::Get().a_cert.c_str(),
      TestCertificates::Get().a_key.c_str(), nullptr, nullptr, nullptr));
  StartEcho();
  std::string output;
  EXPECT_TRUE(RunEchoClient(port_, &output, /*tls=*/true)) << output;
}

TEST_F(WebSocketServerTest, FramesWithoutCallbacksAreDroppedAndViolationsClose) {
  StartServer();
  HttpClient client(port_);
  Upgrade(client);
  const HP_CONNID id = AcceptedId();
  // A masked text frame: read and dropped, nothing comes back, the connection stays open.
  ASSERT_TRUE(client.Send(Unhex("818537fa213d7f9f4d5158")));
  EXPECT_EQ(client.Read(1, 300ms), "");
  BYTE opcode = 0;
  ULONGLONG length = 0;
  EXPECT_TRUE(HP_HttpServer_GetWSMessageState(server_, id, nullptr, nullptr, &opcode, nullptr,
                                              &length, nullptr));
  EXPECT_EQ(opcode, kWSText);
  EXPECT_EQ(length, 5u);
  EXPECT_TRUE(HP_Server_IsConnected(server_, id));
  // A ping without FIN makes the stream unreadable: closed as a parse error would be.
  ASSERT_TRUE(client.Send(Unhex("0900")));
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_TRUE(
      recorder().WaitForEvent("close " + std::to_string(id) + " 4 " + std::to_string(ECANCELED)));
  for (const std::string& event : recorder().EventsOf(id))
    EXPECT_NE(event.rfind("receive", 0), 0u) << "frames never reach OnReceive";
}

}  // namespace
}  // namespace quillmere::testing
