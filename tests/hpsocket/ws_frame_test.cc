// The WebSocket frame format: header bytes and masking as the engine writes them, and the frame
// parser's events for streams cut at every offset, its violations and its streaming of large
// payloads.
#include "hpsocket/ws_frame.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "hpsocket/ws_frame_parser.h"

namespace quillmere {
namespace {

using Events = std::vector<std::string>;
using Error = WSFrameParser::Error;
using Outcome = WSFrameParser::Outcome;

// Writes each byte as two lowercase hex digits, so headers and masks compare against readable
// strings; the three-byte buffer holds the two digits and snprintf's terminator.
std::string Hex(const BYTE* data, size_t size) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    text += two;
  }
  return text;
}

// Turns each pair of hex digits into one byte, so "8105" gives 0x81 0x05; the loop needs both
// digits of a pair, so a trailing odd digit is ignored.
std::string Unhex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// With this mask, "Hello" masks to 7f9f4d5158; the header cases, the masking test and the
// streaming test share it.
const BYTE kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// ------------------------------------------------------------------------------ header --

TEST(BuildWSFrameHeader, ExactBytes) {
  struct Case {
    bool final;
    BYTE rsv;
    BYTE opcode;
    bool masked;
    ULONGLONG length;
    std::string hex;
  };
  // The first byte is 0x80 for FIN, plus rsv shifted left by four, plus the opcode: rsv 7 with
  // pong gives 0x80|0x70|0xa = 0xfa. Lengths up to 125 fit the second byte, 126 to 65535 take 0x7e
  // and two bytes, and larger lengths take 0x7f and eight bytes. A mask sets 0x80 in the second
  // byte and follows the length, so masked 300 is fe 012c then 37fa213d.
  const Case cases[] = {
      {true, 0, kWSText, false, 5, "8105"},
      {false, 0, kWSBinary, false, 0, "0200"},
      {false, 0, kWSContinuation, false, 125, "007d"},
      {true, 0, kWSBinary, false, 126, "827e007e"},
      {true, 0, kWSBinary, false, 65535, "827effff"},
      {true, 0, kWSBinary, false, 65536, "827f0000000000010000"},
      {true, 0, kWSBinary, false, kWSMaxPayload, "827f7fffffffffffffff"},
      {true, 7, kWSPong, false, 125, "fa7d"},
      {true, 0, kWSText, true, 5, "818537fa213d"},
      {true, 0, kWSBinary, true, 300, "82fe012c37fa213d"},
      {false, 5, kWSText, true, 1ull << 32, "51ff000000010000000037fa213d"},
      {true, 0, kWSClose, true, 0, "888037fa213d"},
      {true, 0, 0x3, false, 1, "8301"},  // reserved opcodes go out as given
  };
  for (const Case& c : cases) {
    WSFrameHeader header{};
    ASSERT_EQ(
        BuildWSFrameHeader(c.final, c.rsv, c.opcode, c.masked ? kMask : nullptr, c.length, &header),
        0)
        << c.hex;
    // Only the first header.size bytes count; the rest of the fixed buffer is not compared.
    EXPECT_EQ(Hex(header.bytes, header.size), c.hex);
  }
}

// Each case breaks one rule of the frame format, and a build that is refused must return EINVAL
// and leave the header untouched.
TEST(BuildWSFrameHeader, RefusesFramesNoPeerCouldRead) {
  struct Case {
    bool final;
    BYTE rsv;
    BYTE opcode;
    ULONGLONG length;
    const char* why;
  };
  const Case cases[] = {
      {true, 8, kWSText, 1, "rsv has three bits"},
      {true, 0, 0x10, 1, "the opcode has four bits"},
      {true, 0, kWSBinary, kWSMaxPayload + 1, "the length's top bit must stay clear"},
      {true, 0, kWSPing, 126, "a control frame carries at most 125 bytes"},
      {false, 0, kWSClose, 0, "a control frame is never fragmented"},
      {false, 0, 0xF, 0, "reserved control opcodes likewise"},
  };
  for (const Case& c : cases) {
    WSFrameHeader header{};
    // A value no real header has, so a build that is refused is seen to write nothing into the
    // header.
    header.size = 99;
    EXPECT_EQ(BuildWSFrameHeader(c.final, c.rsv, c.opcode, nullptr, c.length, &header), EINVAL)
        << c.why;
    EXPECT_EQ(header.size, 99u) << c.why;
  }
}

TEST(ApplyWSMask, PiecesAtAnyOffsetMatchTheWholePayload) {
  // The masked "Hello" of RFC 6455's examples.
  const std::string hello = "Hello";
  BYTE out[5];
  // The second argument is the payload offset that picks the mask byte to start with; at offset 0
  // the result must equal RFC 6455's masked "Hello".
  ApplyWSMask(kMask, 0, reinterpret_cast<const BYTE*>(hello.data()), out, hello.size());
  EXPECT_EQ(Hex(out, 5), "7f9f4d5158");

  // Forty-one bytes is not a multiple of four, so the cuts reach every phase of the mask.
  std::string payload(41, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 1);
  std::string expected = payload;
  for (size_t i = 0; i < expected.size(); ++i) expected[i] ^= static_cast<char>(kMask[i % 4]);
  // Cuts run from 0 to the full size inclusive, so an empty first piece and an empty second piece
  // are both tested.
  for (size_t cut = 0; cut <= payload.size(); ++cut) {
    std::string buffer = payload;  // masked in place, in two pieces
    BYTE* p = reinterpret_cast<BYTE*>(buffer.data());
    // Input and output are the same pointer, which checks masking in place.
    ApplyWSMask(kMask, 0, p, p, cut);
    // Passing cut as the offset makes the mask resume at byte cut % 4; with cut 5 the second piece
    // starts with kMask[1].
    ApplyWSMask(kMask, cut, p + cut, p + cut, buffer.size() - cut);
    ASSERT_EQ(buffer, expected) << "cut at " << cut;
  }
}

// ------------------------------------------------------------------------------ parser --

// Records the parser's events; consecutive body pieces are joined, so that the events of a
// stream do not depend on how it was cut. Optionally fails the n-th event.
class Recorder : public WSFrameEvents {
 public:
  // The opcode prints in hex ("op=a" for pong) and the mask as its four bytes or "none". Clearing
  // in_body_ makes the next body start a new event.
  En_HP_HandleResult OnWSHeader(bool final, BYTE rsv, BYTE opcode, const BYTE* mask,
                                ULONGLONG length) override {
    char text[96];
    std::snprintf(text, sizeof text, "header fin=%d rsv=%d op=%x mask=%s len=%llu", final, rsv,
                  opcode, mask ? Hex(mask, 4).c_str() : "none",
                  static_cast<unsigned long long>(length));
    in_body_ = false;
    return Add(text);
  }
  En_HP_HandleResult OnWSBody(const BYTE* data, size_t size) override {
    EXPECT_GT(size, 0u) << "no empty pieces";
    ++pieces;
    const std::string piece(reinterpret_cast<const char*>(data), size);
    // A later piece of the same body is appended to the last event. Since the count of events
    // stays the same, the piece gets the same result as that body's first piece.
    if (in_body_) {
      events.back() += piece;
      return Result();
    }
    in_body_ = true;
    return Add("body " + piece);
  }
  En_HP_HandleResult OnWSComplete() override {
    in_body_ = false;
    return Add("complete");
  }

  Events events;
  int pieces = 0;
  // The default of -1 matches no event index, so nothing fails.
  int fail_at = -1;  // index of the event that returns HR_ERROR

 private:
  En_HP_HandleResult Add(std::string event) {
    events.push_back(std::move(event));
    return Result();
  }
  En_HP_HandleResult Result() const {
    return static_cast<int>(events.size()) - 1 == fail_at ? HR_ERROR : HR_OK;
  }
  bool in_body_ = false;
};

// The events, the parser's final error and the total bytes consumed, compared across different
// cuts of one stream.
struct ParseRun {
  Events events;
  Error error;
  size_t consumed;  // bytes consumed in all
};

// Feeds `stream` in pieces ending at `cuts` (then the rest), each from its own copy, as a
// connection hands on its reads. Checks that after an error nothing more is consumed.
ParseRun Parse(const std::string& stream, const std::vector<size_t>& cuts, int fail_at = -1) {
  Recorder recorder;
  recorder.fail_at = fail_at;
  WSFrameParser parser(recorder);
  size_t from = 0;
  size_t consumed = 0;
  // The stream's size is added as a last end so the rest is fed; a cut at 0 or at the full size
  // makes one of the pieces empty.
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    // Each piece is a new string freed after its turn, so the parser must keep partial header
    // bytes itself and cannot point into earlier pieces.
    std::string piece = stream.substr(from, end - from);
    from = end;
    size_t at = 0;
    // An empty piece is still fed once, so a zero-length Feed is exercised. For such a piece the
    // loop leaves only through kNeedMore or kError.
    while (at < piece.size() || piece.empty()) {
      // Feed returns after each complete frame, so the loop feeds again from where it stopped
      // until the piece is used up.
      const WSFrameParser::Result r = parser.Feed(piece.data() + at, piece.size() - at);
      at += r.consumed;
      consumed += r.consumed;
      if (r.outcome == Outcome::kError) {
        // After an error the parser must refuse all further input, even the same bytes fed again.
        EXPECT_EQ(parser.Feed(piece.data(), piece.size()).consumed, 0u);
        return {recorder.events, parser.error(), consumed};
      }
      // kNeedMore means the parser took everything it was given, so the position must be at the
      // piece's end.
      if (r.outcome == Outcome::kNeedMore) {
        EXPECT_EQ(at, piece.size());
        break;
      }
    }
  }
  return {recorder.events, parser.error(), consumed};
}

// A stream of frames covering every header form: the examples of RFC 6455 section 5.7 (masked
// and unmasked text, a fragmented text message, ping and pong), empty frames, the 16-bit and
// 64-bit length forms (also for small lengths, which are read as given), rsv bits.
const std::string kStream = Unhex(
    "810548656c6c6f"                            // text "Hello"
    "818537fa213d7f9f4d5158"                    // masked text "Hello"
    "010348656c"                                // "Hel", not final
    "80026c6f"                                  // continuation "lo", final
    "890548656c6c6f"                            // ping "Hello"
    "8a8537fa213d7f9f4d5158"                    // masked pong "Hello"
    "8800"                                      // empty close
    "828001020304"                              // empty masked binary
    "f27e0003616263"                            // rsv 7, 16-bit length 3 "abc"
    "82ff0000000000000002a1b2c3d4c0d0"          // masked, 64-bit length 2: "ab"
    "827f000000000000000a30313233343536373839"  // 64-bit length 10: "0123456789"
);
// Masked payloads arrive unmasked, fragments are reported as separate frames, each with its own
// header and completion, and empty frames give a header and a completion but no body.
const Events kStreamEvents = {
    "header fin=1 rsv=0 op=1 mask=none len=5",
    "body Hello",
    "complete",
    "header fin=1 rsv=0 op=1 mask=37fa213d len=5",
    "body Hello",
    "complete",
    "header fin=0 rsv=0 op=1 mask=none len=3",
    "body Hel",
    "complete",
    "header fin=1 rsv=0 op=0 mask=none len=2",
    "body lo",
    "complete",
    "header fin=1 rsv=0 op=9 mask=none len=5",
    "body Hello",
    "complete",
    "header fin=1 rsv=0 op=a mask=37fa213d len=5",
    "body Hello",
    "complete",
    "header fin=1 rsv=0 op=8 mask=none len=0",
    "complete",
    "header fin=1 rsv=0 op=2 mask=01020304 len=0",
    "complete",
    "header fin=1 rsv=7 op=2 mask=none len=3",
    "body abc",
    "complete",
    "header fin=1 rsv=0 op=2 mask=a1b2c3d4 len=2",
    "body ab",
    "complete",
    "header fin=1 rsv=0 op=2 mask=none len=10",
    "body 0123456789",
    "complete",
};

TEST(WSFrameParser, StreamCutAtEveryOffsetGivesTheSameEvents) {
  const ParseRun whole = Parse(kStream, {});
  EXPECT_EQ(whole.events, kStreamEvents);
  EXPECT_EQ(whole.error, Error::kNone);
  EXPECT_EQ(whole.consumed, kStream.size());
  // A single cut at every offset, both ends included, must give the events and byte count of the
  // whole stream.
  for (size_t cut = 0; cut <= kStream.size(); ++cut) {
    const ParseRun run = Parse(kStream, {cut});
    ASSERT_EQ(run.events, kStreamEvents) << "cut at " << cut;
    ASSERT_EQ(run.consumed, kStream.size()) << "cut at " << cut;
  }
  std::vector<size_t> every;
  // Cuts at 1 through size-1 make every piece a single byte.
  for (size_t i = 1; i < kStream.size(); ++i) every.push_back(i);
  EXPECT_EQ(Parse(kStream, every).events, kStreamEvents) << "one byte at a time";
}

// Seven bytes are fed, but Feed stops at the end of the first three-byte frame (81 01 61) and
// reports kFrameComplete, leaving the rest for the next call.
TEST(WSFrameParser, StopsAfterEachFrame) {
  Recorder recorder;
  WSFrameParser parser(recorder);
  std::string two = Unhex("81016182016200");  // "a", "b" and a byte of the next header
  EXPECT_TRUE(parser.between_frames());
  WSFrameParser::Result r = parser.Feed(two.data(), two.size());
  EXPECT_EQ(r.consumed, 3u);
  EXPECT_EQ(r.outcome, Outcome::kFrameComplete);
  EXPECT_TRUE(parser.between_frames());
  r = parser.Feed(two.data() + 3, two.size() - 3);
  EXPECT_EQ(r.consumed, 3u);
  EXPECT_EQ(r.outcome, Outcome::kFrameComplete);
  // The lone 00 is only the first header byte, so it is consumed, more is needed and the parser is
  // no longer between frames.
  r = parser.Feed(two.data() + 6, 1);
  EXPECT_EQ(r.consumed, 1u);
  EXPECT_EQ(r.outcome, Outcome::kNeedMore);
  EXPECT_FALSE(parser.between_frames()) << "a header has begun";
}

TEST(WSFrameParser, ViolationsStopTheStreamWhereverItIsCut) {
  struct Case {
    std::string hex;
    Error error;
    const char* why;
  };
  const Case cases[] = {
      {"827f8000000000000000", Error::kLengthTopBit, "64-bit length with the top bit"},
      {"82ffffffffffffffffff01020304", Error::kLengthTopBit, "likewise, masked"},
      {"897e007e", Error::kControlTooLong, "ping with a 16-bit length"},
      {"88ff000000000000000a", Error::kControlTooLong, "close with a 64-bit length"},
      {"0900", Error::kControlFragmented, "ping without FIN"},
      {"0a8001020304", Error::kControlFragmented, "masked pong without FIN"},
      {"0f00", Error::kControlFragmented, "reserved control opcode without FIN"},
  };
  // The good frame before each violation must still be reported whole, wherever the stream is cut.
  const std::string before = Unhex("810161");  // a good frame first
  const Events before_events = {"header fin=1 rsv=0 op=1 mask=none len=1", "body a", "complete"};
  for (const Case& c : cases) {
    // Bytes after the violation are never read.
    const std::string stream = before + Unhex(c.hex) + Unhex("810162");
    // Consuming no more than this proves the good frame after the violation, 810162, is never
    // read; the parser may stop earlier, as soon as the first header bytes break a rule.
    const size_t violation_end = before.size() + c.hex.size() / 2;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      const ParseRun run = Parse(stream, {cut});
      ASSERT_EQ(run.error, c.error) << c.why << ", cut at " << cut;
      ASSERT_EQ(run.events, before_events) << c.why << ", cut at " << cut;
      ASSERT_LE(run.consumed, violation_end) << c.why << ", cut at " << cut;
    }
  }
}

TEST(WSFrameParser, ErrorFromAnyEventStopsAtThatEvent) {
  // A masked "Hello" (six header bytes, five body bytes) then an empty text frame gives five
  // events: header, body, complete, header, complete.
  const std::string stream = Unhex(
      "818537fa213d7f9f4d5158"
      "8100");
  for (int fail_at = 0; fail_at < 5; ++fail_at) {
    // The cut at 8 leaves two body bytes in the first piece and three in the second.
    const ParseRun run = Parse(stream, {8}, fail_at);  // the body arrives in two pieces
    EXPECT_EQ(run.error, Error::kEventFailed) << fail_at;
    // One event more than fail_at means no event follows the one that failed.
    ASSERT_EQ(run.events.size(), static_cast<size_t>(fail_at) + 1) << fail_at;
  }
}

TEST(WSFrameParser, StateDescribesTheCurrentFrameThenTheLast) {
  struct StateRecorder : WSFrameEvents {
    // It holds a reference to the pointer, so the recorder can exist before the parser and still
    // read the parser's state once current is set.
    explicit StateRecorder(const WSFrameParser*& p) : parser(p) {}
    En_HP_HandleResult OnWSHeader(bool, BYTE, BYTE, const BYTE* mask, ULONGLONG) override {
      const WSFrameState& s = parser->state();
      EXPECT_EQ(mask, s.mask) << "the header's mask is the state's";
      seen.push_back("header " + std::to_string(s.length) + "/" + std::to_string(s.remaining));
      return HR_OK;
    }
    En_HP_HandleResult OnWSBody(const BYTE*, size_t size) override {
      seen.push_back("body " + std::to_string(size) + " leaves " +
                     std::to_string(parser->state().remaining));
      return HR_OK;
    }
    En_HP_HandleResult OnWSComplete() override {
      seen.push_back("complete " + std::to_string(parser->state().remaining));
      return HR_OK;
    }
    const WSFrameParser*& parser;
    Events seen;
  };
  const WSFrameParser* current = nullptr;
  StateRecorder recorder(current);
  WSFrameParser parser(recorder);
  current = &parser;
  // Before any frame the state is zero.
  EXPECT_EQ(parser.state().length, 0u) << "zero before the first frame";
  EXPECT_FALSE(parser.state().masked);

  // 0xb2 is FIN with rsv 3 and binary; the first eight bytes are the six header bytes and two
  // payload bytes, hence "body 2 leaves 3".
  std::string frame = Unhex("b28537fa213d") + "12345";  // rsv 3, binary, masked, 5 bytes
  parser.Feed(frame.data(), 8);
  parser.Feed(frame.data() + 8, frame.size() - 8);
  EXPECT_EQ(recorder.seen,
            (Events{"header 5/5", "body 2 leaves 3", "body 3 leaves 0", "complete 0"}));
  // After completion the state still describes the last frame, with nothing remaining.
  const WSFrameState& s = parser.state();
  EXPECT_TRUE(s.final);
  EXPECT_EQ(s.rsv, 3);
  EXPECT_EQ(s.opcode, kWSBinary);
  EXPECT_TRUE(s.masked);
  EXPECT_EQ(Hex(s.mask, 4), "37fa213d");
  EXPECT_EQ(s.length, 5u);
  EXPECT_EQ(s.remaining, 0u);
}

// Counts and checks payload bytes as they pass, keeping none of them.
class StreamingChecker : public WSFrameEvents {
 public:
  En_HP_HandleResult OnWSHeader(bool, BYTE, BYTE, const BYTE*, ULONGLONG length) override {
    announced = length;
    return HR_OK;
  }
  En_HP_HandleResult OnWSBody(const BYTE* data, size_t size) override {
    for (size_t i = 0; i < size; ++i) {
      if (data[i] != Expected(received + i)) {
        ADD_FAILURE() << "payload byte " << received + i;
        return HR_ERROR;
      }
    }
    received += size;
    largest_piece = std::max(largest_piece, size);
    ++pieces;
    return HR_OK;
  }
  En_HP_HandleResult OnWSComplete() override {
    ++completed;
    return HR_OK;
  }
  // The at >> 11 term shifts the pattern every 2048 bytes, so the bytes do not simply repeat every
  // 256 as at * 31 alone would.
  static BYTE Expected(ULONGLONG at) { return static_cast<BYTE>(at * 31 + (at >> 11)); }

  ULONGLONG announced = 0;
  ULONGLONG received = 0;
  size_t largest_piece = 0;
  int pieces = 0;
  int completed = 0;
};

TEST(WSFrameParser, MultiMegabyteMaskedFrameStreamsThroughInReadSizedPieces) {
  // Twelve MiB plus three is a multiple of neither four nor the read size, so the mask phase and
  // the last read both end unevenly.
  constexpr ULONGLONG kLength = 12 * 1024 * 1024 + 3;
  constexpr size_t kRead = 64 * 1024;
  StreamingChecker checker;
  WSFrameParser parser(checker);
  WSFrameHeader header{};
  ASSERT_EQ(BuildWSFrameHeader(true, 0, kWSBinary, kMask, kLength, &header), 0);
  // The first read starts with the fourteen header bytes (2 + 8 + 4) and is then topped up with
  // payload to kRead.
  std::string read(reinterpret_cast<const char*>(header.bytes), header.size);
  ULONGLONG sent = 0;
  while (sent < kLength || !read.empty()) {
    // One read's worth of the masked payload, as a client would send it.
    while (read.size() < kRead && sent < kLength) {
      // Each payload byte is masked with kMask[sent % 4], as a client masks by its offset in the
      // frame.
      read.push_back(static_cast<char>(StreamingChecker::Expected(sent) ^ kMask[sent % 4]));
      ++sent;
    }
    const WSFrameParser::Result r = parser.Feed(read.data(), read.size());
    ASSERT_NE(r.outcome, Outcome::kError);
    // The single frame ends only at the last byte, so every Feed must take its whole read.
    ASSERT_EQ(r.consumed, read.size());
    read.clear();
  }
  EXPECT_EQ(checker.announced, kLength);
  EXPECT_EQ(checker.received, kLength);
  EXPECT_EQ(checker.completed, 1);
  // No piece exceeds a read, so the parser passes on slices of its input and does not gather the
  // payload.
  EXPECT_LE(checker.largest_piece, kRead);
  // The header plus payload fill about 193 reads and each gives at least one piece, so more than
  // 190 pieces shows the body was streamed.
  EXPECT_GT(checker.pieces, 190);
}

TEST(WSFrameParser, LengthBeyondFourGigabytesIsCountedIn64Bits) {
  Recorder recorder;
  WSFrameParser parser(recorder);
  // 0x0000000140000000 is 5 × 2^30 = 5368709120, which needs more than 32 bits.
  std::string head = Unhex("827f0000000140000000") + "xyz";  // 5 GiB announced
  const WSFrameParser::Result r = parser.Feed(head.data(), head.size());
  EXPECT_EQ(r.consumed, head.size());
  EXPECT_EQ(r.outcome, Outcome::kNeedMore);
  EXPECT_EQ(recorder.events,
            (Events{"header fin=1 rsv=0 op=2 mask=none len=5368709120", "body xyz"}));
  // The remaining count is exact in 64 bits; cut to 32 bits, the length would read as 0x40000000.
  EXPECT_EQ(parser.state().remaining, 5368709120u - 3);
}

}  // namespace
}  // namespace quillmere
