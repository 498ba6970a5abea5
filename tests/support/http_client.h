// The tests' HTTP client: a blocking TCP connection to a numeric address (127.0.0.1 unless told
// otherwise) that sends raw bytes and reads responses, every read bounded by a timeout so a
// server that stalls fails a test instead of hanging it. It keeps raw-byte control for the
// tests of malformed, trickled and half-closed requests: Send writes exactly the bytes given,
// ShutdownWrite and Reset end the connection either way, Read takes bytes without framing.
//
// Used by one test thread at a time (the one that owns it); a client is not shared.
#ifndef QUILLMERE_TESTS_SUPPORT_HTTP_CLIENT_H
#define QUILLMERE_TESTS_SUPPORT_HTTP_CLIENT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::test_support {

using namespace std::chrono_literals;

/// One response as read off the wire, with its status code and headers parsed.
struct Response {
  std::string head;  ///< status line and header lines, up to and including the blank line
  std::string body;  ///< the Content-Length bytes after the head
  int status = 0;    ///< the status code, 0 when the status line has none
  std::vector<std::pair<std::string, std::string>> headers;  ///< in their order, values trimmed

  /// "HTTP/1.1 200 OK": the head's first line.
  std::string StatusLine() const { return head.substr(0, head.find("\r\n")); }
  /// The value of the first header named `name` (any case); none when absent.
  std::optional<std::string> Header(std::string_view name) const;
  /// The whole response as it came.
  std::string raw() const { return head + body; }
};

/// The size of the first whole response at the start of `bytes`: its head, then as many bytes as
/// its Content-Length says (none when `headOnly`, as for the answer to a HEAD request). None
/// while it is incomplete. For clients over other transports (TLS) that frame responses alike.
std::optional<std::size_t> WholeResponseSize(std::string_view bytes, bool headOnly = false);

/// Parses a whole response (as WholeResponseSize measured it) into its parts.
Response ParseResponse(std::string_view bytes, std::size_t headSize);

struct ClientOptions {
  std::string host = "127.0.0.1";          ///< numeric IPv4 or IPv6 address
  std::chrono::milliseconds timeout = 5s;  ///< how long any one read waits at most
  /// Socket buffer sizes in bytes, set before connecting so the window is small from the start
  /// (for the tests of a client that reads or sends slowly); 0 keeps the system's.
  int receiveBuffer = 0;
  int sendBuffer = 0;
};

/// A connected TCP socket to options.host:`port`, or -1; the caller closes it.
int ConnectTcp(std::uint16_t port, const ClientOptions& options = {});

class HttpClient {
 public:
  /// A timeout argument of kClientTimeout means the client's own (ClientOptions::timeout).
  static constexpr std::chrono::milliseconds kClientTimeout{-1};

  explicit HttpClient(std::uint16_t port, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  /// Writes all of `bytes` as they are; false on error or when not connected.
  bool Send(std::string_view bytes);

  /// Reads one response: the head, then its Content-Length body (none when `headOnly`, for the
  /// answer to a HEAD request). None when the connection ends or the timeout passes first; the
  /// bytes read so far stay for the next read.
  std::optional<Response> ReadResponse(bool headOnly = false,
                                       std::chrono::milliseconds timeout = kClientTimeout);
  /// The same response as its raw bytes; "" when it did not come whole.
  std::string ReadRawResponse(std::chrono::milliseconds timeout = kClientTimeout);
  /// The head alone, up to and including the blank line; none when it did not come whole.
  std::optional<std::string> ReadHead(std::chrono::milliseconds timeout = kClientTimeout);
  /// Reads exactly `count` bytes; fewer when the connection ends or the timeout passes first.
  std::string Read(std::size_t count, std::chrono::milliseconds timeout = kClientTimeout);
  /// Reads `length` bytes and hands them on in pieces of at most `pieceSize` as they come, with
  /// the offset of each, without keeping them; false when the stream ends early or stalls for
  /// the timeout (which bounds each wait for bytes, not the whole transfer).
  bool ReadInPieces(std::int64_t length,
                    const std::function<void(std::string_view piece, std::int64_t offset)>& take,
                    std::size_t pieceSize = 256 * 1024,
                    std::chrono::milliseconds timeout = kClientTimeout);
  /// True when the peer ends the connection (FIN or reset) within the timeout; the bytes that
  /// came and were not read go to `rest` when given.
  bool WaitForClose(std::string* rest = nullptr);
  bool WaitForClose(std::chrono::milliseconds timeout, std::string* rest = nullptr);
  /// Everything until the peer ends the connection; what came when the timeout passes first.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = kClientTimeout);
  /// True when nothing arrives and the connection stays open for `quiet`.
  bool StaysQuiet(std::chrono::milliseconds quiet);

  /// Ends the write side (the server reads the end of the stream); reading goes on.
  void ShutdownWrite();
  /// Closes at once with a reset (RST) instead of an orderly end.
  void Reset();
  void Close();

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  Deadline DeadlineFor(std::chrono::milliseconds timeout) const;
  // Appends what arrives before the deadline to buffered_; false on end, error or timeout.
  // `ended` is set when the peer ended the connection.
  bool Fill(Deadline deadline, bool* ended = nullptr, std::size_t most = 65536);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffered_;  // received, not yet returned
};

}  // namespace quillmere::test_support

#endif  // QUILLMERE_TESTS_SUPPORT_HTTP_CLIENT_H
