// The WebSocket stage of a connection: the events it fires through its host, when it stops, the
// frame state it reports to other threads, and a round trip with an independent client over a
// loopback socket whose bytes go through the stage.
#include "hpsocket/ws_stage.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hpsocket/ws_frame.h"
#include "tests/hpsocket/ws_test_support.h"

namespace quillmere {
namespace {

using Events = std::vector<std::string>;
using Outcome = WebSocketStage::Outcome;

// Pairs of hex digits become one byte each, so a trailing odd digit is ignored by the i + 1 bound;
// a pair that is not hex makes std::stoi throw.
std::string Unhex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// Records the WS events as the application would see them.
class RecordingHost : public WebSocketHost {
 public:
  // One line per header event: final and rsv in decimal, opcode in hex, and the mask only as
  // present or absent. Expected strings such as "header 1 0 1 masked 5" therefore compare every
  // field except the mask bytes.
  En_HP_HandleResult CallWSMessageHeader(BOOL final, BYTE rsv, BYTE opcode, const BYTE* mask,
                                         ULONGLONG length) override {
    char text[80];
    std::snprintf(text, sizeof text, "header %d %d %x %s %llu", final, rsv, opcode,
                  mask ? "masked" : "plain", static_cast<unsigned long long>(length));
    return Add(text);
  }
  // Each body event is kept as its own entry, so the way the payload was split across Receive
  // calls shows up in the recorded events.
  En_HP_HandleResult CallWSMessageBody(const BYTE* data, int length) override {
    return Add("body " + std::string(reinterpret_cast<const char*>(data), length));
  }
  // stopped is set only after the event is recorded and its result taken, so the stage sees
  // InputStopped turn true only once the completion event has returned.
  En_HP_HandleResult CallWSMessageComplete() override {
    En_HP_HandleResult result = Add("complete");
    if (stop_after_complete) stopped = true;
    return result;
  }
  bool InputStopped() override { return stopped; }

  Events events;
  std::string fail_on;  // an event starting with this returns HR_ERROR
  bool stop_after_complete = false;
  bool stopped = false;

 private:
  // The event is recorded even when it fails, which lets tests check that the last entry is the
  // failing one. rfind(fail_on, 0) == 0 is a prefix test, and an empty fail_on never fails.
  En_HP_HandleResult Add(std::string event) {
    const bool fail = !fail_on.empty() && event.rfind(fail_on, 0) == 0;
    events.push_back(std::move(event));
    return fail ? HR_ERROR : HR_OK;
  }
};

// Masked text "Hello" (RFC 6455's example), then an unmasked empty binary frame.
const std::string kTwoFrames = Unhex(
    "818537fa213d7f9f4d5158"
    "8200");

// The first call ends partway into the first frame's payload, as "body He" shows. "llo" and the
// whole second frame come in the second call, so body events follow the bytes handed in rather
// than frame boundaries.
TEST(WebSocketStage, FiresTheEventsOfEachFrame) {
  RecordingHost host;
  WebSocketStage stage(host);
  std::string bytes = kTwoFrames;
  EXPECT_EQ(stage.Receive(bytes.data(), 8), Outcome::kConsumed);
  EXPECT_EQ(stage.Receive(bytes.data() + 8, bytes.size() - 8), Outcome::kConsumed);
  EXPECT_EQ(host.events, (Events{"header 1 0 1 masked 5", "body He", "body llo", "complete",
                                 "header 1 0 2 plain 0", "complete"}));
}

// With all bytes in one call, the host's stop after the first completion ends the call with
// kStopped instead of kConsumed. The second frame's header event never fires.
TEST(WebSocketStage, StopsBetweenFramesWhenTheHostSaysSo) {
  RecordingHost host;
  host.stop_after_complete = true;
  WebSocketStage stage(host);
  std::string bytes = kTwoFrames;
  EXPECT_EQ(stage.Receive(bytes.data(), bytes.size()), Outcome::kStopped);
  EXPECT_EQ(host.events, (Events{"header 1 0 1 masked 5", "body Hello", "complete"}));
}

// Each case fails the stage in one of two ways: input the parser rejects, or a host event
// returning HR_ERROR. error() must name the cause. The second Receive then checks that the failure
// persists: valid frames are refused and no event reaches the host.
TEST(WebSocketStage, ViolationsAndEventErrorsFailForGood) {
  struct Case {
    std::string bytes;
    std::string fail_on;
    WSFrameParser::Error error;
  };
  const Case cases[] = {
      {Unhex("0900"), "", WSFrameParser::Error::kControlFragmented},
      {Unhex("897e0080"), "", WSFrameParser::Error::kControlTooLong},
      {Unhex("827f8000000000000001"), "", WSFrameParser::Error::kLengthTopBit},
      {kTwoFrames, "header", WSFrameParser::Error::kEventFailed},
      {kTwoFrames, "body", WSFrameParser::Error::kEventFailed},
      {kTwoFrames, "complete", WSFrameParser::Error::kEventFailed},
  };
  for (const Case& c : cases) {
    RecordingHost host;
    host.fail_on = c.fail_on;
    WebSocketStage stage(host);
    std::string bytes = c.bytes;
    EXPECT_EQ(stage.Receive(bytes.data(), bytes.size()), Outcome::kFailed) << c.fail_on;
    EXPECT_EQ(stage.error(), c.error) << c.fail_on;
    // Only the event cases have a recorded failing event; parser violations may fire no event at
    // all.
    if (!c.fail_on.empty()) {
      EXPECT_EQ(host.events.back().rfind(c.fail_on, 0), 0u) << "stopped at the failing event";
    }
    std::string more = kTwoFrames;
    const size_t seen = host.events.size();
    EXPECT_EQ(stage.Receive(more.data(), more.size()), Outcome::kFailed) << c.fail_on;
    EXPECT_EQ(host.events.size(), seen) << "nothing more reaches the application";
  }
}

// Each field starts at a value a fresh stage does not report (-1, 99, a non-null mask). A field
// that GetState leaves unwritten therefore fails the expectations instead of passing by accident.
struct StateView {
  BOOL final = -1;
  BYTE rsv = 99;
  BYTE opcode = 99;
  LPCBYTE mask = reinterpret_cast<LPCBYTE>(1);
  ULONGLONG length = 99;
  ULONGLONG remaining = 99;
};

StateView Read(const WebSocketStage& stage) {
  StateView v;
  stage.GetState(&v.final, &v.rsv, &v.opcode, &v.mask, &v.length, &v.remaining);
  return v;
}

TEST(WebSocketStage, StateIsTheCurrentFrameThenTheLast) {
  // Reads the state from inside each event, as an application would.
  struct Host : RecordingHost {
    const WebSocketStage* stage = nullptr;
    std::vector<ULONGLONG> remaining;
    En_HP_HandleResult CallWSMessageBody(const BYTE* data, int length) override {
      // The value is sampled inside each body event. The expected {3, 0} shows that remaining
      // counts the payload bytes still to come after the piece being delivered, not including it.
      remaining.push_back(Read(*stage).remaining);
      return RecordingHost::CallWSMessageBody(data, length);
    }
  } host;
  WebSocketStage stage(host);
  host.stage = &stage;

  // Before any byte arrives, the state is all zeros with a null mask.
  StateView before = Read(stage);
  EXPECT_EQ(before.final, FALSE);
  EXPECT_EQ(before.opcode, 0);
  EXPECT_EQ(before.mask, nullptr);
  EXPECT_EQ(before.length, 0u);

  std::string bytes = Unhex("b28537fa213d") + "12345";  // rsv 3, binary, masked, 5 bytes
  // After the first call, 3 of the 5 payload bytes are still outstanding, so the state mid-frame
  // reports the declared length and what is left.
  stage.Receive(bytes.data(), 8);
  StateView during = Read(stage);
  EXPECT_EQ(during.length, 5u);
  EXPECT_EQ(during.remaining, 3u);
  stage.Receive(bytes.data() + 8, bytes.size() - 8);
  EXPECT_EQ(host.remaining, (std::vector<ULONGLONG>{3, 0}));

  // Once the frame completes, the state is not reset. It keeps the last frame's header, its four
  // mask bytes included, with remaining at 0.
  const StateView after = Read(stage);
  EXPECT_EQ(after.final, TRUE);
  EXPECT_EQ(after.rsv, 3);
  EXPECT_EQ(after.opcode, kWSBinary);
  ASSERT_NE(after.mask, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.mask), 4), Unhex("37fa213d"));
  EXPECT_EQ(after.remaining, 0u);
  // Null for every output must be accepted without writing anything.
  stage.GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);  // outputs are optional
}

// The state is read from other threads while frames stream in.
TEST(WebSocketStage, StateMayBeReadFromAnyThread) {
  RecordingHost host;
  WebSocketStage stage(host);
  std::atomic<bool> done{false};
  // Each snapshot must be coherent: remaining never above length, and length either 0 (before the
  // first header) or the streamed frame's 300. A read that mixed fields from different moments
  // would break one of these. ASSERT_* inside the lambda returns only from the lambda.
  std::thread reader([&] {
    while (!done.load()) {
      const StateView v = Read(stage);
      ASSERT_LE(v.remaining, v.length);
      ASSERT_TRUE(v.length == 0 || v.length == 300);
    }
  });
  // A frame header followed by 300 payload bytes, matching the length the reader thread accepts.
  std::string frame = Unhex("827e012c") + std::string(300, 'x');
  // 2000 copies, each split at byte 100, so the reader sees states mid-payload as well as between
  // frames.
  for (int i = 0; i < 2000; ++i) {
    std::string bytes = frame;
    ASSERT_EQ(stage.Receive(bytes.data(), 100), Outcome::kConsumed);
    ASSERT_EQ(stage.Receive(bytes.data() + 100, bytes.size() - 100), Outcome::kConsumed);
  }
  // Set only after every frame has been fed, so the reader keeps checking until the stage is idle.
  done = true;
  reader.join();
}

// ------------------------------------------------------------- the independent client --

// A one-connection WebSocket echo server on 127.0.0.1 whose received bytes all go through a
// WebSocketStage: it answers the handshake, then echoes each frame as it streams (its header as
// soon as the header is read, each payload piece as it arrives; a ping comes back as a pong)
// and ends the connection after echoing a close. Serve runs on one thread.
class StageEchoServer : private WebSocketHost {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free loopback port, read back
  // with getsockname. A failure is only a nonfatal test failure, and construction carries on.
  StageEchoServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen: " << errno;
    }
    port_ = ntohs(address.sin_port);
  }
  // fd_ is non-negative only once Serve has accepted a connection.
  ~StageEchoServer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }

  USHORT port() const { return port_; }

  /// Serves one connection to its end; a description of what went wrong, or "" when nothing
  /// did.
  std::string Serve() {
    // Waits at most 30 seconds for a connection, so a client that never starts makes Serve return
    // instead of blocking in accept.
    pollfd wait{listen_fd_, POLLIN, 0};
    if (::poll(&wait, 1, 30000) != 1) return "no client came";
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return "accept failed";
    // With a 30-second receive timeout, recv fails on a silent peer. ReadMore then returns false,
    // ending the handshake wait or the frame loop.
    const timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    std::string input;
    size_t head_end;
    // Reads until the blank line that ends the HTTP head. Bytes after it may already hold the
    // first frames and stay in input.
    while ((head_end = input.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(input)) return "no handshake";
    }
    const std::string key = HeaderValue(input.substr(0, head_end), "Sec-WebSocket-Key");
    if (!Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
               testing::WebSocketAccept(key) + "\r\n\r\n")) {
      return "cannot answer the handshake";
    }
    // Drops the head and its four-byte terminator, leaving only frame bytes that arrived with the
    // handshake.
    input.erase(0, head_end + 4);

    WebSocketStage stage(*this);
    for (;;) {
      // The input is cleared after every Receive and never passed again, so the stage must keep
      // any partial frame itself. Any outcome other than kConsumed ends Serve with a failure.
      if (!input.empty() && stage.Receive(input.data(), input.size()) != Outcome::kConsumed) {
        return "the stage failed or stopped";
      }
      input.clear();
      // Ends when recv sees the client close its side after the server's shutdown, or on an error
      // or timeout.
      if (!ReadMore(input)) break;
    }
    // Success requires that a close frame was echoed, not just that the connection ended.
    return closed_ ? "" : "the connection ended without a close frame";
  }

 private:
  // The header is echoed at once with no mask, keeping final, rsv and length so that payload
  // pieces echoed verbatim fit it. The opcode is remembered for CallWSMessageComplete, and a
  // ping's reply header says pong.
  En_HP_HandleResult CallWSMessageHeader(BOOL final, BYTE rsv, BYTE opcode, const BYTE*,
                                         ULONGLONG length) override {
    opcode_ = opcode;
    const BYTE reply = opcode == kWSPing ? BYTE{kWSPong} : opcode;
    WSFrameHeader header;
    // A nonzero result from the header builder fails the event, which fails the stage and so
    // Serve.
    if (BuildWSFrameHeader(final, rsv, reply, nullptr, length, &header) != 0) {
      return HR_ERROR;
    }
    return Write(std::string_view(reinterpret_cast<const char*>(header.bytes), header.size))
               ? HR_OK
               : HR_ERROR;
  }
  En_HP_HandleResult CallWSMessageBody(const BYTE* data, int length) override {
    return Write(std::string_view(reinterpret_cast<const char*>(data), length)) ? HR_OK : HR_ERROR;
  }
  // Only a completed close frame shuts down the write side. The loop in Serve then runs until the
  // client closes its end.
  En_HP_HandleResult CallWSMessageComplete() override {
    if (opcode_ == kWSClose) {
      closed_ = true;
      ::shutdown(fd_, SHUT_WR);  // the server ends the TCP connection first
    }
    return HR_OK;
  }
  bool InputStopped() override { return false; }

  // Returns false on end of stream, on error, and on the receive timeout alike.
  bool ReadMore(std::string& input) {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    input.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // send may take only part of the bytes, so it loops over the rest. MSG_NOSIGNAL makes a write to
  // a vanished peer fail instead of raising SIGPIPE.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Matching starts after each CRLF, so the request line is never matched. The name is compared
  // case-insensitively and must be followed directly by a colon, and leading spaces of the value
  // are skipped. The head passed in lacks the final CRLF, so for the last header find returns npos
  // and substr takes the rest.
  static std::string HeaderValue(const std::string& head, std::string_view name) {
    size_t line = 0;
    while ((line = head.find("\r\n", line)) != std::string::npos) {
      line += 2;
      if (::strncasecmp(head.c_str() + line, std::string(name).c_str(), name.size()) == 0 &&
          head.compare(line + name.size(), 1, ":") == 0) {
        const size_t start = head.find_first_not_of(' ', line + name.size() + 1);
        return head.substr(start, head.find("\r\n", start) - start);
      }
    }
    return {};
  }

  int listen_fd_ = -1;
  int fd_ = -1;
  USHORT port_ = 0;
  // Set by the header event and read at completion, so it always refers to the frame being
  // completed.
  BYTE opcode_ = 0;
  // Set once a close frame has been echoed; Serve reports success only when this is true.
  bool closed_ = false;
};

// Checks the helper against the key and accept value of RFC 6455's handshake example.
TEST(WebSocketAccept, AnswersTheKeyOfTheRfcExample) {
  EXPECT_EQ(testing::WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketStage, IndependentClientRoundTripsEveryKindOfFrame) {
  StageEchoServer server;
  std::string failure;
  // Serve runs on its own thread while the client runs here. The join comes before the checks so
  // that failure is fully written.
  std::thread serving([&] { failure = server.Serve(); });
  std::string output;
  const bool ok = testing::RunEchoClient(server.port(), &output);
  serving.join();
  EXPECT_TRUE(ok) << output;
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace quillmere
