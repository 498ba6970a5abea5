/*
 * A blocking TCP client for tests that connects to a numeric IPv4 or IPv6 address, writes raw
 * bytes and reads HTTP/1.x responses against deadlines. Every read goes through Fill, which
 * appends at most one recv's worth of bytes to buffered_; each reader then takes only its own
 * prefix of that buffer and leaves the rest for the next call. A response ends at the blank line
 * plus Content-Length body bytes, or at the blank line for head-only reads. A negative timeout
 * argument means the timeout given at construction.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

namespace quillmere::test_support {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// Lengths are compared first, so strncasecmp never reads past the shorter name.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The header lines of a head (the status line and the blank line left out), split at the first
// colon.
std::vector<std::pair<std::string, std::string>> HeadersOf(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Starting at the first CRLF skips the status line.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    const std::size_t colon = line.find(':');
    // The empty line before the blank-line terminator and any line without a colon are dropped.
    // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" the only pair is ("A", "b").
    if (line.empty() || colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(Trimmed(line.substr(colon + 1))));
  }
  return headers;
}

// The Content-Length of a head's headers; 0 when absent or not a number.
std::size_t ContentLengthOf(std::string_view head) {
  for (const auto& [name, value] : HeadersOf(head)) {
    if (!SameName(name, "Content-Length")) continue;
    std::size_t length = 0;
    // A failed parse leaves length at 0, and "12abc" gives 12. Only the first Content-Length
    // header counts.
    std::from_chars(value.data(), value.data() + value.size(), length);
    return length;
  }
  return 0;
}

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return std::nullopt;
}

// Gives nullopt until the bytes hold a whole response, so callers know to read more. For a 38-byte
// head with Content-Length: 5, 43 bytes are needed. headOnly ignores Content-Length, as for
// responses to HEAD.
std::optional<std::size_t> WholeResponseSize(std::string_view bytes, bool headOnly) {
  const std::size_t end = bytes.find(kBlankLine);
  if (end == std::string_view::npos) return std::nullopt;
  const std::size_t headSize = end + kBlankLine.size();
  const std::size_t size = headSize + (headOnly ? 0 : ContentLengthOf(bytes.substr(0, headSize)));
  if (bytes.size() < size) return std::nullopt;
  return size;
}

Response ParseResponse(std::string_view bytes, std::size_t headSize) {
  Response response;
  response.head = std::string(bytes.substr(0, headSize));
  response.body = std::string(bytes.substr(headSize));
  response.headers = HeadersOf(response.head);
  // "HTTP/1.1 200 OK": the three digits after the first space.
  const std::size_t space = response.head.find(' ');
  // The status stays at Response's default when the head has no space or fewer than three
  // characters follow it.
  if (space != std::string::npos && space + 4 <= response.head.size()) {
    std::from_chars(response.head.data() + space + 1, response.head.data() + space + 4,
                    response.status);
  }
  return response;
}

// Only address literals are accepted, with no name lookup. Gives -1 on a bad host, a socket
// failure or a refused connect.
int ConnectTcp(std::uint16_t port, const ClientOptions& options) {
  const std::string& host = options.host;
  sockaddr_storage address{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (options.receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  if (options.sendBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.sendBuffer, sizeof options.sendBuffer);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpClient::HttpClient(std::uint16_t port, ClientOptions options)
    : fd_(ConnectTcp(port, options)), timeout_(options.timeout) {
  // A failed connect leaves fd_ at -1, and every other method then reports failure or does
  // nothing.
  if (fd_ < 0) return;
  // Each Send goes out at once, so a trickled request arrives in the pieces the test chose.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::~HttpClient() {
  Close();
}

void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpClient::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    // The loop resends what a partial send left.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

HttpClient::Deadline HttpClient::DeadlineFor(std::chrono::milliseconds timeout) const {
  return std::chrono::steady_clock::now() + (timeout < 0ms ? timeout_ : timeout);
}

// Gives true once bytes are appended, and false on the deadline, a poll error or the end of the
// stream. Only the last of these sets *ended. most caps a single recv, and so does the 64 KiB
// chunk.
bool HttpClient::Fill(Deadline deadline, bool* ended, std::size_t most) {
  if (fd_ < 0) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, std::min(most, sizeof chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (ended) *ended = true;  // the end of the stream, or a reset
      return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<Response> HttpClient::ReadResponse(bool headOnly, std::chrono::milliseconds timeout) {
  const Deadline deadline = DeadlineFor(timeout);
  std::optional<std::size_t> size;
  while (!(size = WholeResponseSize(buffered_, headOnly))) {
    if (!Fill(deadline)) return std::nullopt;
  }
  // The blank line surely exists here, because WholeResponseSize found it.
  const std::size_t headSize = buffered_.find(kBlankLine) + kBlankLine.size();
  Response response = ParseResponse(std::string_view(buffered_).substr(0, *size), headSize);
  // Bytes after this response, such as a pipelined next response, stay buffered.
  buffered_.erase(0, *size);
  return response;
}

std::string HttpClient::ReadRawResponse(std::chrono::milliseconds timeout) {
  const std::optional<Response> response = ReadResponse(false, timeout);
  return response ? response->raw() : "";
}

std::optional<std::string> HttpClient::ReadHead(std::chrono::milliseconds timeout) {
  const Deadline deadline = DeadlineFor(timeout);
  std::size_t end;
  while ((end = buffered_.find(kBlankLine)) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string head = buffered_.substr(0, end + kBlankLine.size());
  buffered_.erase(0, head.size());
  return head;
}

// On a timeout or close this gives fewer than count bytes: whatever arrived.
std::string HttpClient::Read(std::size_t count, std::chrono::milliseconds timeout) {
  const Deadline deadline = DeadlineFor(timeout);
  while (buffered_.size() < count && Fill(deadline)) {
  }
  std::string bytes = buffered_.substr(0, std::min(count, buffered_.size()));
  buffered_.erase(0, bytes.size());
  return bytes;
}

// A new Fill happens only when the buffer is empty, and each gets its own deadline. For length 10
// and pieceSize 4, reads of at most 4, 4 and 2 bytes call take at offsets 0, 4 and 8.
bool HttpClient::ReadInPieces(std::int64_t length,
                              const std::function<void(std::string_view, std::int64_t)>& take,
                              std::size_t pieceSize, std::chrono::milliseconds timeout) {
  std::int64_t done = 0;
  while (done < length) {
    if (buffered_.empty() && !Fill(DeadlineFor(timeout), nullptr,
                                   static_cast<std::size_t>(std::min<std::int64_t>(
                                       length - done, static_cast<std::int64_t>(pieceSize))))) {
      return false;
    }
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(length - done, static_cast<std::int64_t>(buffered_.size())));
    take(std::string_view(buffered_).substr(0, n), done);
    buffered_.erase(0, n);
    done += static_cast<std::int64_t>(n);
  }
  return true;
}

bool HttpClient::WaitForClose(std::string* rest) {
  return WaitForClose(kClientTimeout, rest);
}

// Discards incoming bytes until the peer ends the stream. Gives true only if that end comes before
// the deadline, and then the unread bytes go to *rest.
bool HttpClient::WaitForClose(std::chrono::milliseconds timeout, std::string* rest) {
  if (fd_ < 0) return true;
  const Deadline deadline = DeadlineFor(timeout);
  bool ended = false;
  while (Fill(deadline, &ended)) {
  }
  if (ended && rest) *rest = std::move(buffered_);
  if (ended) buffered_.clear();
  return ended;
}

// Unlike WaitForClose, this gives the received bytes even when the stream stays open past the
// timeout.
std::string HttpClient::ReadUntilClose(std::chrono::milliseconds timeout) {
  std::string rest;
  if (!WaitForClose(timeout, &rest)) {
    rest = std::move(buffered_);
    buffered_.clear();
  }
  return rest;
}

bool HttpClient::StaysQuiet(std::chrono::milliseconds quiet) {
  // Buffered bytes mean something already arrived, so the connection is not quiet. A close by the
  // peer also makes poll report the socket readable.
  if (fd_ < 0 || !buffered_.empty()) return false;
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(quiet.count())) == 0;
}

void HttpClient::ShutdownWrite() {
  // Half-closes the connection: the server sees the end of the request stream while this client
  // can still read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void HttpClient::Reset() {
  if (fd_ < 0) return;
  // A zero linger makes the close that follows send a reset instead of an orderly FIN.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

}  // namespace quillmere::test_support
