/*
 * Implements the request's storage and lookups. TextStore is a bump allocator over a list of
 * blocks, newest first, each a Block header followed by its bytes. SetTarget reserves one block
 * sized for the URL fields, the head's header texts and the header array; AddHeaders and
 * ParseCookies then copy into that block, and copies that do not fit go to overflow blocks of at
 * least 128 bytes. Reset and ClearTexts call Clear, which frees every block but the oldest and
 * keeps that one when it holds at most 4096 bytes. Lookups scan the stored arrays in order: header
 * names compare ignoring ASCII case, cookie names compare exactly.
 */
#include "hpsocket/http_request.h"

#include <http_parser.h>

#include <algorithm>
#include <cstring>

#include "text/ascii.h"
#include "text/http_syntax.h"

namespace quillmere {
namespace {

// Absent URL fields point at this static empty text, so url_field returns "" rather than null for
// any field below HUF_MAX.
constexpr const char* kEmpty = "";

}  // namespace

TextStore::~TextStore() {
  FreeBlocks(current_);
}

TextStore::Block* TextStore::NewBlock(size_t capacity) {
  // capacity counts only the bytes after the header; Block is alignas(16), so those bytes start
  // 16-aligned.
  Block* block = static_cast<Block*>(::operator new(sizeof(Block) + capacity));
  block->next = nullptr;
  block->capacity = capacity;
  return block;
}

void TextStore::FreeBlocks(Block* from) {
  while (from != nullptr) {
    Block* next = from->next;
    ::operator delete(from);
    from = next;
  }
}

void TextStore::Push(Block* block) {
  block->next = current_;
  current_ = block;
  used_ = 0;
}

void TextStore::Reserve(size_t size) {
  // When something has been stored since Clear, a new block is pushed on top, so earlier copies
  // stay valid. Example: a kept 300-byte block, then Clear, then Reserve(500): total_ is 0, so the
  // old block is freed and a 500-byte block replaces it.
  if (size == 0 || (current_ != nullptr && current_->capacity - used_ >= size)) return;
  if (total_ == 0) {
    // Nothing stored since Clear: the kept block is too small for this request.
    FreeBlocks(current_);
    current_ = nullptr;
  }
  Push(NewBlock(size));
}

void* TextStore::Allocate(size_t size, size_t align) {
  // Rounds used_ up to `align`, which must be a power of two. Example: used_ 5 with align 8 gives
  // at 8, so total_ grows by 3 + size.
  size_t at = (used_ + align - 1) & ~(align - 1);
  if (current_ == nullptr || at + size > current_->capacity) {
    // A block's bytes start 16-aligned, so a fresh block needs no padding.
    Push(NewBlock(std::max(kOverflowBlock, size)));
    at = 0;
  }
  total_ += static_cast<uint32_t>(at - used_ + size);
  used_ = static_cast<uint32_t>(at + size);
  return reinterpret_cast<char*>(current_ + 1) + at;
}

const char* TextStore::Add(std::string_view text) {
  // The +1 is room for the NUL. The memcpy is skipped for empty text, whose data pointer may be
  // null.
  char* copy = static_cast<char*>(Allocate(text.size() + 1, 1));
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

const char* TextStore::AddBytes(std::string_view bytes) {
  char* copy = static_cast<char*>(Allocate(bytes.size(), 1));
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

// The list runs newest first, so walking to its end frees every newer block. What remains is the
// first block pushed since the last Clear, normally SetTarget's reservation.
void TextStore::Clear() {
  // Keep the oldest block, which was reserved for the last request, unless it is very large.
  Block* oldest = current_;
  while (oldest != nullptr && oldest->next != nullptr) {
    Block* older = oldest->next;
    ::operator delete(oldest);
    oldest = older;
  }
  if (oldest != nullptr && oldest->capacity > kMaxKeptBlock) {
    ::operator delete(oldest);
    oldest = nullptr;
  }
  current_ = oldest;
  used_ = 0;
  total_ = 0;
}

HttpRequest::HttpRequest() {
  std::fill(std::begin(fields_), std::end(fields_), kEmpty);
}

// The other decisions (version, keep-alive, upgrade) keep their values until the next
// SetDecisions; only content_length returns to 0.
void HttpRequest::Reset() {
  ClearTexts();
  content_length_.store(0, std::memory_order_relaxed);
}

void HttpRequest::ClearTexts() {
  store_.Clear();
  headers_ = nullptr;
  header_count_ = 0;
  cookies_ = nullptr;
  cookie_count_ = 0;
  std::fill(std::begin(fields_), std::end(fields_), kEmpty);
  url_field_set_ = 0;
}

bool HttpRequest::SetTarget(std::string_view url, bool is_connect, size_t header_bytes,
                            size_t header_count) {
  http_parser_url parts;
  http_parser_url_init(&parts);
  // A rejected target returns before the store or fields_ are touched.
  if (http_parser_parse_url(url.data(), url.size(), is_connect ? 1 : 0, &parts) != 0) {
    return false;
  }
  size_t field_bytes = 0;
  for (int f = 0; f < HUF_MAX; ++f) {
    // Each present field costs its length plus a NUL. Example: "/a?b=1" gives path "/a" (3 bytes)
    // and query "b=1" (4 bytes), so 7 bytes.
    if (parts.field_set & (1 << f)) field_bytes += parts.field_data[f].len + 1u;
  }
  // The fields, then the header texts, then the header array aligned after them (a request's
  // copies start a block, whose start is aligned).
  constexpr size_t kAlign = alignof(HP_THeader);
  const size_t texts = field_bytes + header_bytes;
  // The texts are rounded up so the header array starts aligned. Example: 37 text bytes with an
  // 8-byte alignment become 40, plus header_count * 16 on a 64-bit build. Cookies are not counted
  // here, so they fall into overflow blocks.
  store_.Reserve((texts + kAlign - 1) / kAlign * kAlign + header_count * sizeof(HP_THeader));
  url_field_set_ = parts.field_set;
  for (int f = 0; f < HUF_MAX; ++f) {
    if (parts.field_set & (1 << f)) {
      fields_[f] = store_.Add(url.substr(parts.field_data[f].off, parts.field_data[f].len));
    }
  }
  return true;
}

void HttpRequest::AddHeaders(std::string_view text, std::span<const HeaderAt> at) {
  if (at.empty()) return;
  const uint32_t from = at.front().name;
  // The offsets in `at` count from the start of `text`. Subtracting `from` lets copy + offset
  // address the copied bytes directly; every offset is at least `from`.
  const char* copy = store_.AddBytes(text.substr(from)) - from;
  // The head's lines fill a new array; trailers make a longer one holding the head's too.
  HP_THeader* all = store_.NewArray<HP_THeader>(header_count_ + at.size());
  std::copy_n(headers_, header_count_, all);
  for (size_t i = 0; i < at.size(); ++i) {
    all[header_count_ + i] = HP_THeader{copy + at[i].name, copy + at[i].value};
  }
  headers_ = all;
  header_count_ += static_cast<uint32_t>(at.size());
}

void HttpRequest::SetDecisions(USHORT version, bool keep_alive, bool upgrade,
                               En_HP_HttpUpgradeType type, ULONGLONG content_length) {
  version_.store(version, std::memory_order_relaxed);
  keep_alive_.store(keep_alive, std::memory_order_relaxed);
  upgrade_.store(upgrade, std::memory_order_relaxed);
  upgrade_type_.store(static_cast<int8_t>(type), std::memory_order_relaxed);
  content_length_.store(content_length, std::memory_order_relaxed);
}

// Example: "a=1; b; =x; a=2" yields a="2" and b="". A piece without '=' gets an empty value; the
// empty name before "=x" is skipped; and a repeated name takes the later value while its old copy
// stays in the store.
void HttpRequest::ParseCookies(std::vector<HP_TCookie>& scratch) {
  scratch.clear();
  for (const HP_THeader& h : headers()) {
    if (!EqualsIgnoreAsciiCase(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::string_view piece = CutListElement(rest, ';');
      const size_t eq = piece.find('=');
      const std::string_view name = TrimOws(piece.substr(0, eq));
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : TrimOws(piece.substr(eq + 1));
      if (name.empty()) continue;
      auto same = std::find_if(scratch.begin(), scratch.end(),
                               [&](const HP_TCookie& c) { return name == c.name; });
      if (same != scratch.end()) {
        same->value = store_.Add(value);
      } else {
        scratch.push_back(HP_TCookie{store_.Add(name), store_.Add(value)});
      }
    }
  }
  // AddArray returns null for no cookies, which pairs with a count of 0 to give an empty span.
  cookies_ = store_.AddArray(std::span<const HP_TCookie>(scratch));
  cookie_count_ = static_cast<uint32_t>(scratch.size());
}

const char* HttpRequest::url_field(int field) const {
  if (field < 0 || field >= HUF_MAX) return nullptr;
  return fields_[field];
}

const char* HttpRequest::FindHeader(std::string_view name) const {
  for (const HP_THeader& h : headers()) {
    if (EqualsIgnoreAsciiCase(h.name, name)) return h.value;
  }
  return nullptr;
}

// Matches beyond `capacity` are still counted, so the caller learns how much room it needs.
DWORD HttpRequest::FindHeaders(std::string_view name, LPCSTR values[], DWORD capacity) const {
  DWORD total = 0;
  for (const HP_THeader& h : headers()) {
    if (!EqualsIgnoreAsciiCase(h.name, name)) continue;
    if (values && total < capacity) values[total] = h.value;
    ++total;
  }
  return total;
}

const char* HttpRequest::FindCookie(std::string_view name) const {
  for (const HP_TCookie& c : cookies()) {
    if (name == c.name) return c.value;
  }
  return nullptr;
}

// The result includes alignment padding and any stale copies left by trailers or repeated cookies.
size_t HttpRequest::TextBytes() const {
  return store_.size();
}

}  // namespace quillmere
