// libFuzzer target for the WebSocket frame parser (hpsocket/ws_frame_parser.h).
//
// Input: two bytes that choose how the rest is cut into reads and which event (if any) fails,
// then the byte stream. The stream is parsed twice, whole and cut into reads of 1 to 64 bytes,
// each from its own copy (payloads are unmasked in place). Both runs must see events in frame
// order (header, non-empty body pieces adding up to the announced length, complete), with the
// parser's state agreeing with them, and the same events (body pieces joined per frame), the
// same error and the same number of bytes consumed. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hpsocket/ws_frame_parser.h"

namespace {

using quillmere::WSFrameEvents;
using quillmere::WSFrameParser;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_ws_frame: %s\n", what);
  std::abort();
}

void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// Checks the order of events as they come and records them with each frame's body joined.
class Checker : public WSFrameEvents {
 public:
  Checker(const WSFrameParser*& parser, int fail_at) : parser_(parser), fail_at_(fail_at) {}

  En_HP_HandleResult OnWSHeader(bool final, BYTE rsv, BYTE opcode, const BYTE* mask,
                                ULONGLONG length) override {
    Check(!in_frame_, "header inside a frame");
    const quillmere::WSFrameState& s = parser_->state();
    Check(s.final == final && s.rsv == rsv && s.opcode == opcode && s.length == length &&
              s.remaining == length,
          "state differs from the header");
    Check((mask != nullptr) == s.masked && (!mask || mask == s.mask), "mask differs");
    Check(rsv <= 7 && opcode <= 0xF, "header fields out of range");
    Check(length <= quillmere::kWSMaxPayload, "length with the top bit");
    if (quillmere::IsWSControlOpcode(opcode)) {
      Check(final && length <= quillmere::kWSMaxControlPayload, "bad control frame accepted");
    }
    in_frame_ = true;
    length_ = length;
    received_ = 0;
    std::string event = "H";
    event += static_cast<char>((final ? 0x80 : 0) | (rsv << 4) | opcode);
    if (mask) event.append(reinterpret_cast<const char*>(mask), 4);
    event += std::to_string(length);
    events.push_back(std::move(event));
    body_.clear();
    return Result();
  }

  En_HP_HandleResult OnWSBody(const BYTE* data, size_t size) override {
    Check(in_frame_, "body outside a frame");
    Check(size > 0, "empty body piece");
    Check(size <= length_ - received_, "body beyond the announced length");
    received_ += size;
    Check(parser_->state().remaining == length_ - received_, "remaining does not follow");
    body_.append(reinterpret_cast<const char*>(data), size);
    return HR_OK;  // pieces depend on the cuts, so only headers and completes are made to fail
  }

  En_HP_HandleResult OnWSComplete() override {
    Check(in_frame_, "complete outside a frame");
    Check(received_ == length_, "complete before the whole payload");
    in_frame_ = false;
    events.push_back("B" + body_);
    events.push_back("C");
    return Result();
  }

  // A body cut short by an error: its bytes so far, for comparing the runs.
  void Finish() {
    if (in_frame_) events.push_back("b" + std::to_string(received_));
  }

  std::vector<std::string> events;

 private:
  En_HP_HandleResult Result() { return ++calls_ == fail_at_ ? HR_ERROR : HR_OK; }

  const WSFrameParser*& parser_;
  // 1-based index, among headers and completes, of the event that returns HR_ERROR; 0: none.
  const int fail_at_;
  int calls_ = 0;
  bool in_frame_ = false;
  ULONGLONG length_ = 0;
  ULONGLONG received_ = 0;
  std::string body_;
};

struct Run {
  std::vector<std::string> events;
  WSFrameParser::Error error;
  size_t consumed;
};

// Parses `stream` in reads whose sizes come from `next_size` (0: all that is left).
template <typename NextSize>
Run Parse(const std::string& stream, int fail_at, NextSize next_size) {
  const WSFrameParser* current = nullptr;
  Checker checker(current, fail_at);
  WSFrameParser parser(checker);
  current = &parser;
  size_t from = 0;
  size_t consumed = 0;
  bool failed = false;
  while (from < stream.size() && !failed) {
    size_t size = next_size();
    if (size == 0 || size > stream.size() - from) size = stream.size() - from;
    std::string read = stream.substr(from, size);  // the connection's buffer for this read
    from += size;
    size_t at = 0;
    while (at < read.size()) {
      const WSFrameParser::Result r = parser.Feed(read.data() + at, read.size() - at);
      Check(r.consumed <= read.size() - at, "consumed more than given");
      at += r.consumed;
      consumed += r.consumed;
      if (r.outcome == WSFrameParser::Outcome::kError) {
        Check(parser.error() != WSFrameParser::Error::kNone, "error without a reason");
        Check(parser.Feed(read.data(), read.size()).consumed == 0, "read on after an error");
        failed = true;
        break;
      }
      if (r.outcome == WSFrameParser::Outcome::kNeedMore) {
        Check(at == read.size(), "asked for more with bytes left");
      } else {
        Check(parser.between_frames(), "frame complete but not between frames");
      }
    }
  }
  Check(failed == (parser.error() != WSFrameParser::Error::kNone), "error state disagrees");
  checker.Finish();
  return {checker.events, parser.error(), consumed};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t seed = data[0] | 1u;
  // Fail one of the first events now and then; mostly let every event succeed.
  const int fail_at = data[1] < 32 ? data[1] % 16 + 1 : 0;
  const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Run whole = Parse(stream, fail_at, [] { return size_t{0}; });
  const Run split = Parse(stream, fail_at, [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return size_t{seed % 64 + 1};
  });

  Check(whole.error == split.error, "the runs end with different errors");
  Check(whole.events == split.events, "the runs see different events");
  Check(whole.consumed == split.consumed, "the runs consume different amounts");
  if (whole.error == WSFrameParser::Error::kNone) {
    Check(whole.consumed == stream.size(), "bytes left unread");
  }
  return 0;
}
