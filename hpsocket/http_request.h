// What the engine keeps of one HTTP request for the request getters: method, version, URL fields,
// headers, cookies and the keep-alive and upgrade decisions. Plain data; no sockets, no parser.
#ifndef QUILLMERE_HPSOCKET_HTTP_REQUEST_H
#define QUILLMERE_HPSOCKET_HTTP_REQUEST_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hpsocket/HPSocket4C.h"

namespace quillmere {

/// Zero-terminated copies of texts, and arrays, whose addresses stay valid until Clear.
///
/// A request's texts are copied in when its head is complete, into one block reserved for
/// exactly what they need; Clear keeps that block (up to kMaxKeptBlock) for the next request, so
/// a connection's requests seldom allocate and an idle connection holds one block the size of its
/// last request's texts.
class TextStore {
 public:
  TextStore() = default;
  ~TextStore();
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  /// Makes room for `size` more bytes in one block, so copies up to that much (with their
  /// alignment) allocate nothing more.
  void Reserve(size_t size);
  /// A stable zero-terminated copy of `text`.
  const char* Add(std::string_view text);
  /// A stable copy of `bytes` as they are (no terminator added).
  const char* AddBytes(std::string_view bytes);
  /// Stable room for `count` items of plain data, left for the caller to fill.
  template <typename T>
  T* NewArray(size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    return static_cast<T*>(Allocate(count * sizeof(T), alignof(T)));
  }
  /// A stable copy of `items` (plain data); null for none.
  template <typename T>
  const T* AddArray(std::span<const T> items) {
    if (items.empty()) return nullptr;
    T* copy = NewArray<T>(items.size());
    std::memcpy(copy, items.data(), items.size_bytes());
    return copy;
  }
  /// Forgets every copy (their addresses become invalid).
  void Clear();
  /// Bytes taken since the last Clear.
  size_t size() const { return total_; }

 private:
  // A block's header; its bytes follow it. The blocks of one request form a list, newest first.
  struct alignas(16) Block {
    Block* next;
    size_t capacity;
  };
  // A block made because a copy did not fit what was reserved (trailers, cookies).
  static constexpr size_t kOverflowBlock = 128;
  static constexpr size_t kMaxKeptBlock = 4096;

  void* Allocate(size_t size, size_t align);
  void Push(Block* block);
  static Block* NewBlock(size_t capacity);
  static void FreeBlocks(Block* from);

  Block* current_ = nullptr;  // the newest block, where copies go
  // A request's texts are bounded by the header limit, far below 4 GiB.
  uint32_t used_ = 0;   // bytes of current_ in use
  uint32_t total_ = 0;  // bytes taken since the last Clear, padding included
};

/// One connection's current request.
///
/// Threads: written only on the connection's strand while a request is parsed. The texts and
/// lists are read from any thread once OnMessageComplete has fired, because the connection then
/// parses nothing more until the request is answered. The scalar decisions (method, version,
/// keep-alive, upgrade, content length) are atomics, so reading them at any time is safe; they
/// keep their value until the next request's headers replace them.
class HttpRequest {
 public:
  HttpRequest();

  // ---- building (the connection's strand only) ----

  /// Starts a new request: forgets URL fields, headers and cookies.
  void Reset();
  /// After an upgrade: forgets URL fields, headers and cookies; the decisions stay.
  void ClearTexts();
  /// The method name (a static text) of the request being parsed.
  void SetMethod(const char* method) { method_.store(method, std::memory_order_relaxed); }
  /// Where one header line's name and value start in a text of header lines.
  struct HeaderAt {
    uint32_t name;
    uint32_t value;
  };
  /// Stores the URL fields of the request target `url`, in a block reserved for exactly them
  /// and the head's `header_count` lines of `header_bytes` bytes that AddHeaders stores next.
  /// False, storing nothing, when http-parser's URL splitter rejects the target.
  bool SetTarget(std::string_view url, bool is_connect, size_t header_bytes,
                 size_t header_count);
  /// Adds header lines after those there are (the head's, then a chunked body's trailer):
  /// `text` holds their names and values, each ending in a NUL, at the offsets `at`
  /// (ascending); its bytes from the first name on are copied.
  void AddHeaders(std::string_view text, std::span<const HeaderAt> at);
  /// Records the decisions taken when the headers are complete.
  void SetDecisions(USHORT version, bool keep_alive, bool upgrade, En_HP_HttpUpgradeType type,
                    ULONGLONG content_length);
  /// Marks the request as upgraded after OnHeadersComplete asked for it (type stays as it was).
  void SetUpgrade() { upgrade_.store(true, std::memory_order_relaxed); }
  /// Splits the Cookie headers into cookies (";"-separated name=value, trimmed, last one wins);
  /// `scratch` is working space the caller may reuse.
  void ParseCookies(std::vector<HP_TCookie>& scratch);

  // ---- reading ----

  const char* method() const { return method_.load(std::memory_order_relaxed); }
  USHORT version() const { return version_.load(std::memory_order_relaxed); }
  bool keep_alive() const { return keep_alive_.load(std::memory_order_relaxed); }
  bool upgrade() const { return upgrade_.load(std::memory_order_relaxed); }
  En_HP_HttpUpgradeType upgrade_type() const {
    return static_cast<En_HP_HttpUpgradeType>(upgrade_type_.load(std::memory_order_relaxed));
  }
  ULONGLONG content_length() const { return content_length_.load(std::memory_order_relaxed); }
  /// Bit (1 << field) set for each URL field present; 0 before the first request.
  USHORT url_field_set() const { return url_field_set_; }
  /// The field's raw text, "" when absent, null for field >= HUF_MAX.
  const char* url_field(int field) const;
  /// The value of the first header named `name` (ignoring case), or null.
  const char* FindHeader(std::string_view name) const;
  /// Copies up to `capacity` values of headers named `name` into `values`; returns how many
  /// there are in total.
  DWORD FindHeaders(std::string_view name, LPCSTR values[], DWORD capacity) const;
  /// The value of the cookie named `name` (exact case), or null.
  const char* FindCookie(std::string_view name) const;
  std::span<const HP_THeader> headers() const { return {headers_, header_count_}; }
  std::span<const HP_TCookie> cookies() const { return {cookies_, cookie_count_}; }
  /// About how many bytes the request's texts take (URL fields, headers, cookies).
  size_t TextBytes() const;

 private:
  // Texts, header and cookie arrays all live in store_: an idle connection's last request is one
  // block.
  TextStore store_;
  const HP_THeader* headers_ = nullptr;
  const HP_TCookie* cookies_ = nullptr;
  uint32_t header_count_ = 0;
  uint32_t cookie_count_ = 0;
  const char* fields_[HUF_MAX];

  std::atomic<const char*> method_{"GET"};
  std::atomic<ULONGLONG> content_length_{0};
  std::atomic<USHORT> version_{HV_1_1};
  std::atomic<bool> keep_alive_{false};
  std::atomic<bool> upgrade_{false};
  std::atomic<int8_t> upgrade_type_{HUT_NONE};  // HUT_UNKNOWN is -1
  USHORT url_field_set_ = 0;
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_HTTP_REQUEST_H
