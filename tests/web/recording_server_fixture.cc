/*
 * Runs a loopback HTTP/1.1 server for tests that records each request and answers through a
 * replaceable responder, and also provides a port that refuses connections. The constructor binds
 * to a port the system picks and starts an accept thread. Each accepted connection gets its own
 * thread running Serve, which reads a head and its Content-Length body, records the request under
 * the mutex, and writes the responder's bytes. A pipe is the stop signal: the destructor writes
 * one byte, after which every WaitReadable poll returns false. The accept thread is joined before
 * the connection threads because only it appends to that list.
 */
#include "tests/web/recording_server_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace quillmere::testing {
namespace {

// Serve gives up on a connection once more than this many bytes are buffered without a blank line
// ending the head.
constexpr std::size_t kMaxHead = 64 * 1024;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // std::equal over both ranges is false when the lengths differ, so a name never matches a longer
  // or shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Only ASCII A to Z are folded, by adding 32; every other byte must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Port 0 lets bind choose any free port, which PortOf reads back afterwards.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Shared by both classes: RecordingServer calls listen on it, while RefusingPort leaves it bound
// without listening, so connects to it are refused.
int BoundSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  return fd;
}

// getsockname reports the port chosen at bind in network byte order, so it is converted with
// ntohs.
int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Parses the head (request line and header lines, the blank line included) into `request`.
void ParseHead(std::string_view head, RecordedRequest& request) {
  // For "GET /a HTTP/1.1", firstSpace is 3 and lastSpace is 6, so the method is "GET" and the
  // target is substr(4, 2), "/a". With a single space the target stays empty.
  request.head = head;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t firstSpace = requestLine.find(' ');
  std::size_t lastSpace = requestLine.rfind(' ');
  request.method = requestLine.substr(0, firstSpace);
  if (firstSpace != std::string_view::npos && lastSpace > firstSpace) {
    request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  }
  std::size_t position = lineEnd + 2;
  while (position < head.size()) {
    std::size_t end = head.find("\r\n", position);
    // An empty line (end == position) is the blank line that ends the head. Nothing after it is
    // parsed as a header.
    if (end == std::string_view::npos || end == position) break;
    std::string_view line = head.substr(position, end - position);
    std::size_t colon = line.find(':');
    // Lines without a colon are dropped. Names are kept as sent, and only values are trimmed.
    if (colon != std::string_view::npos) {
      request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    position = end + 2;
  }
}

}  // namespace

// The scan stops at the first match in arrival order, so later duplicates of the same name are
// never returned.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

// The reason phrase is always "Canned". Callers pass headerLines already ending in CR LF.
std::string HttpResponse(const RecordedRequest& request, int status, std::string_view headerLines,
                         std::string_view body) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " Canned\r\n";
  response += headerLines;
  // The search is case-sensitive, so only this exact spelling suppresses the added Content-Length.
  if (std::string(headerLines).find("Content-Length:") == std::string::npos) {
    response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  response += "\r\n";
  // For HEAD the length still counts the body even though the body is left out.
  if (request.method != "HEAD") response += body;
  return response;
}

RecordingServer::RecordingServer(Responder responder) : responder_(std::move(responder)) {
  // The pipe is created before the accept thread starts, because WaitReadable polls it from the
  // first call.
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listenFd_ = BoundSocket();
  if (listen(listenFd_, 64) != 0) throw std::runtime_error("listen failed");
  port_ = PortOf(listenFd_);
  // The thread starts last, so it only sees a listening socket and a set port_.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

RecordingServer::~RecordingServer() {
  char wake = 1;
  (void)!write(wakeFds_[1], &wake, 1);  // never read, so every later poll sees it too
  // The accept thread is joined first, so no new connection thread can be appended after the list
  // is swapped out.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The list is swapped under the lock and joined outside it, because each connection thread
    // locks mutex_ before it finishes; joining while holding the lock would block forever.
    threads.swap(connectionThreads_);
  }
  for (std::thread& thread : threads) thread.join();
  close(listenFd_);
  close(wakeFds_[0]);
  close(wakeFds_[1]);
}

std::string RecordingServer::Url(std::string_view path) const {
  return "http://" + HostPort() + std::string(path);
}

std::string RecordingServer::HostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// Serve copies the responder per request, so a change applies to requests read afterwards, not to
// one already being answered.
void RecordingServer::SetResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void RecordingServer::SetHangUpAfterAnswers(bool hangUp) {
  std::lock_guard lock(mutex_);
  hangUpAfterAnswers_ = hangUp;
}

std::vector<RecordedRequest> RecordingServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int RecordingServer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool RecordingServer::WaitForClientCloses(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate overload returns the predicate's final value, so the result is true exactly when
  // count was reached before limit ran out.
  return clientClosed_.wait_for(lock, limit, [&] { return clientCloses_ >= count; });
}

bool RecordingServer::WaitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
  while (true) {
    // There is no timeout; only data, a hangup or the wake byte ends the wait. The wake byte takes
    // priority even when the socket is also ready.
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return false;  // stopping
    // Any event counts, including POLLHUP or POLLERR, so the following read reports the close or
    // error itself.
    if (fds[0].revents != 0) return true;
  }
}

void RecordingServer::AcceptLoop() {
  while (WaitReadable(listenFd_)) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped, and the loop waits for the next readiness.
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    ++connections_;
    connectionThreads_.emplace_back([this, fd] {
      bool closedByClient = Serve(fd);
      close(fd);
      // Only connections whose read returned 0 are counted. Server hang-ups, stops and errors
      // leave clientCloses_ unchanged.
      if (!closedByClient) return;
      std::lock_guard closedLock(mutex_);
      ++clientCloses_;
      clientClosed_.notify_all();
    });
  }
}

bool RecordingServer::Serve(int fd) {
  // buffer can hold bytes of a following pipelined request. Erasing only what was consumed keeps
  // them for the next loop.
  std::string buffer;
  char chunk[4096];
  bool closedByClient = false;
  auto readMore = [&] {
    if (!WaitReadable(fd)) return false;
    ssize_t got = read(fd, chunk, sizeof chunk);
    // The flag is rewritten on every read, so it is true only when the last read saw the peer's
    // orderly close.
    closedByClient = got == 0;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  };
  while (true) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !readMore()) return closedByClient;
    }
    RecordedRequest request;
    ParseHead(std::string_view(buffer).substr(0, headEnd + 4), request);
    buffer.erase(0, headEnd + 4);
    std::size_t bodyLength = 0;
    if (auto length = request.Header("Content-Length")) {
      // A value strtoul cannot parse gives 0, so the body is empty and any extra bytes are treated
      // as the next request.
      bodyLength = std::strtoul(length->c_str(), nullptr, 10);
    }
    while (buffer.size() < bodyLength) {
      if (!readMore()) return closedByClient;
    }
    request.body = buffer.substr(0, bodyLength);
    buffer.erase(0, bodyLength);

    Responder responder;
    bool hangUpAfterAnswer;
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before the responder runs, so Requests() includes it even if it is
      // never answered.
      requests_.push_back(request);
      responder = responder_;
      hangUpAfterAnswer = hangUpAfterAnswers_;
    }
    std::optional<std::string> response =
        responder ? responder(request) : HttpResponse(request, 200, "");
    if (!response) {
      // Never answer: wait, silent, until the client closes or the server stops.
      while (readMore()) {
      }
      return closedByClient;
    }
    // An empty answer sends nothing, and returning false closes without counting a client close.
    if (response->empty()) return false;  // kHangUp
    std::string_view rest = *response;
    while (!rest.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in
      // the test process.
      ssize_t sent = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    // Matched case-sensitively, and only as this exact line with CR LF.
    if (hangUpAfterAnswer || response->find("Connection: close\r\n") != std::string::npos) {
      return false;
    }
  }
}

// fd_ is declared before port_, so it is initialised first and PortOf reads a bound socket.
RefusingPort::RefusingPort() : fd_(BoundSocket()), port_(PortOf(fd_)) {}

RefusingPort::~RefusingPort() {
  close(fd_);
}

std::string RefusingPort::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace quillmere::testing
