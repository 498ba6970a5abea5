// HttpServerComponent's response methods: SendResponse, SendLocalFile, SendFile (the engine's own
// file sending below kFileChunkSize, streaming above it), SendWSMessage, Release and the release
// delay, each checking what it hands to the engine first.
#include "http/server_component.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "hpsocket/http_constants.h"
#include "http/responses.h"
#include "text/http_syntax.h"

namespace quillmere {
namespace {

constexpr USHORT kNotFoundCode = 404;
constexpr const char* kNotFoundPhrase = "Not Found";
constexpr const char* kContentLengthName = "Content-Length";
// HP_Server_WaitForPendingData waits until the bytes leave or the connection closes.
constexpr DWORD kWaitWithoutLimit = INFINITE;

// The reason phrase as the engine takes it: the status table's phrase when none is given, null
// for an empty one, otherwise a zero-terminated copy.
class DescriptionArgument {
 public:
  DescriptionArgument(std::optional<std::string_view> description, USHORT statusCode)
      : given_(description.has_value()),
        copy_(description.value_or(std::string_view())),
        phrase_(ReasonPhraseOf(statusCode)) {}
  LPCSTR get() const {
    if (!given_) return phrase_;
    return copy_.empty() ? nullptr : copy_.c_str();
  }

 private:
  bool given_;
  std::string copy_;
  const char* phrase_;
};

// A header list as the engine takes it: name/value pairs pointing into the records (which must
// outlive this object), null and 0 for an empty list.
class HeaderArray {
 public:
  explicit HeaderArray(std::span<const HeaderRecord> headers) {
    pairs_.reserve(headers.size() + 1);
    for (const HeaderRecord& header : headers)
      pairs_.push_back({header.name.c_str(), header.value.c_str()});
  }
  /// Adds one pair at the end; the texts must outlive this object.
  void Append(LPCSTR name, LPCSTR value) { pairs_.push_back({name, value}); }
  const HP_THeader* data() const { return pairs_.empty() ? nullptr : pairs_.data(); }
  int count() const { return static_cast<int>(pairs_.size()); }

 private:
  std::vector<HP_THeader> pairs_;
};

// A file descriptor closed when it goes out of scope.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { Close(); }
  bool IsOpen() const { return fd_ >= 0; }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Opens an existing regular file for reading. Directories, devices and pipes count as missing:
// they have no size to promise, and opening a pipe would wait for a writer.
// Returns the descriptor, or -1.
int OpenRegularFile(std::string_view fileName, std::int64_t& size) {
  const std::string path(fileName);
  if (path.empty() || path.find('\0') != std::string::npos) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = status.st_size;
  return fd;
}

// Reads up to `count` bytes, retrying when a signal interrupts the read; -1 on failure.
ssize_t ReadSome(int fd, char* buffer, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

struct FreeDeleter {
  void operator()(char* block) const { std::free(block); }
};

// True when the description and every header can go out as the lines the caller meant: names
// are HTTP tokens, values and the description hold no control or zero byte. The engine checks
// the same on what reaches it; a zero byte has to be caught here, because the zero-terminated
// copy the engine gets would silently end at it. Sets errno to EINVAL when false.
bool IsSendable(std::optional<std::string_view> description,
                std::span<const HeaderRecord> headers) {
  bool sendable = !description || IsHttpFieldText(*description);
  for (const HeaderRecord& header : headers) {
    sendable = sendable && IsHttpToken(header.name) && IsHttpFieldText(header.value);
  }
  if (!sendable) errno = EINVAL;
  return sendable;
}

}  // namespace

bool HttpServerComponent::SendResponse(HP_HttpServer server, HP_CONNID connID, USHORT statusCode,
                                       std::optional<std::string_view> description,
                                       std::span<const HeaderRecord> headers,
                                       std::string_view body) {
  if (!IsServerHandle(server) || body.size() > INT_MAX) return false;
  if (!IsSendable(description, headers)) return false;
  const DescriptionArgument reason(description, statusCode);
  const HeaderArray pairs(headers);
  const BYTE* data = body.empty() ? nullptr : reinterpret_cast<const BYTE*>(body.data());
  return HP_HttpServer_SendResponse(server, connID, statusCode, reason.get(), pairs.data(),
                                    pairs.count(), data, static_cast<int>(body.size())) != FALSE;
}

bool HttpServerComponent::SendLocalFile(HP_HttpServer server, HP_CONNID connID,
                                        std::string_view fileName, USHORT statusCode,
                                        std::optional<std::string_view> description,
                                        std::span<const HeaderRecord> headers) {
  if (!IsServerHandle(server) || !IsSendable(description, headers)) return false;
  const std::string name(fileName);
  const DescriptionArgument reason(description, statusCode);
  const HeaderArray pairs(headers);
  return HP_HttpServer_SendLocalFile(server, connID, name.empty() ? nullptr : name.c_str(),
                                     statusCode, reason.get(), pairs.data(),
                                     pairs.count()) != FALSE;
}

bool HttpServerComponent::SendFile(HP_HttpServer server, HP_CONNID connID,
                                   std::string_view fileName, USHORT statusCode,
                                   std::optional<std::string_view> description,
                                   std::span<const HeaderRecord> headers, FileStreaming streaming) {
  if (!IsServerHandle(server) || !IsSendable(description, headers)) return false;
  std::int64_t size = 0;
  FileHandle file(OpenRegularFile(fileName, size));
  if (!file.IsOpen()) {
    const HeaderArray pairs(headers);
    HP_HttpServer_SendResponse(server, connID, kNotFoundCode, kNotFoundPhrase, pairs.data(),
                               pairs.count(), nullptr, 0);
    return false;
  }

  // The caller's list stays as it is; "Content-Length" goes only into the engine's copy.
  const std::string sizeText = std::to_string(size);
  HeaderArray pairs(headers);
  pairs.Append(kContentLengthName, sizeText.c_str());
  const DescriptionArgument reason(description, statusCode);

  // The engine's file sending takes 1 byte up to one chunk less a byte; an empty file is answered
  // with the head alone, as when streaming.
  if (streaming == FileStreaming::kWhenLarge && size > 0 && size <= kMaxLocalFileSize) {
    file.Close();
    const std::string name(fileName);
    return HP_HttpServer_SendLocalFile(server, connID, name.c_str(), statusCode, reason.get(),
                                       pairs.data(), pairs.count()) != FALSE;
  }

  if (!HP_HttpServer_SendResponse(server, connID, statusCode, reason.get(), pairs.data(),
                                  pairs.count(), nullptr, 0)) {
    return false;
  }

  // One zeroed chunk buffer (with room for a terminator) reused for the whole file. At most the
  // promised size is sent, even if the file grows meanwhile.
  std::unique_ptr<char, FreeDeleter> buffer(
      static_cast<char*>(std::calloc(static_cast<std::size_t>(kFileChunkSize) + 1, 1)));
  std::int64_t remaining = buffer != nullptr ? size : -1;
  while (remaining > 0) {
    const auto wanted = static_cast<std::size_t>(std::min(remaining, kFileChunkSize));
    const ssize_t got = ReadSome(file.get(), buffer.get(), wanted);
    if (got <= 0) break;
    if (!HP_Server_Send(server, connID, reinterpret_cast<const BYTE*>(buffer.get()),
                        static_cast<int>(got))) {
      break;
    }
    remaining -= got;
    // Keep the engine's queue within about two chunks: the writer wakes this thread once at
    // most one chunk is pending; a connection that closes meanwhile ends the wait (and the file).
    if (!HP_Server_WaitForPendingData(server, connID, static_cast<int>(kFileChunkSize),
                                      kWaitWithoutLimit)) {
      break;
    }
  }
  buffer.reset();
  file.Close();

  if (remaining != 0) {
    // The head promised more than was sent: close the connection after what is queued, so the
    // client sees the body end early instead of waiting or reading the next answer as body.
    HP_HttpServer_Release(server, connID);
    return false;
  }

  // Drain: done when nothing is pending; a connection lost with data pending is a failure.
  return HP_Server_WaitForPendingData(server, connID, 0, kWaitWithoutLimit) != FALSE;
}

bool HttpServerComponent::SendWSMessage(HP_HttpServer server, HP_CONNID connID, bool final,
                                        BYTE rsv, BYTE opcode,
                                        std::optional<std::array<BYTE, 4>> mask,
                                        std::string_view body, ULONGLONG totalLength) {
  if (!IsServerHandle(server) || body.size() > INT_MAX) return false;
  const BYTE* data = body.empty() ? nullptr : reinterpret_cast<const BYTE*>(body.data());
  return HP_HttpServer_SendWSMessage(server, connID, final, rsv, opcode,
                                     mask ? mask->data() : nullptr, data,
                                     static_cast<int>(body.size()), totalLength) != FALSE;
}

bool HttpServerComponent::Release(HP_HttpServer server, HP_CONNID connID) {
  return IsServerHandle(server) && HP_HttpServer_Release(server, connID) != FALSE;
}

void HttpServerComponent::SetReleaseDelay(HP_HttpServer server, DWORD delay) {
  if (IsServerHandle(server)) HP_HttpServer_SetReleaseDelay(server, delay);
}

DWORD HttpServerComponent::GetReleaseDelay(HP_HttpServer server) {
  return IsServerHandle(server) ? HP_HttpServer_GetReleaseDelay(server) : 0;
}

}  // namespace quillmere
