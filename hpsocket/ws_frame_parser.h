// Reads a stream of WebSocket frames (RFC 6455 section 5.2): bytes in, one event per header,
// payload piece and frame end out. No I/O and no buffering of payload: each payload piece is
// handed on (unmasked in place) as soon as it is fed, so a frame may be larger than any buffer.
// Fragmented messages are not reassembled; control frames are frames like any other.
#ifndef QUILLMERE_HPSOCKET_WS_FRAME_PARSER_H
#define QUILLMERE_HPSOCKET_WS_FRAME_PARSER_H

#include <cstddef>

#include "hpsocket/HPSocket4C.h"
#include "hpsocket/ws_frame.h"

namespace quillmere {

/// The events of one frame stream. HR_ERROR from any of them stops the parser for good
/// (WSFrameParser::Error::kEventFailed); HR_OK and HR_IGNORE carry on.
class WSFrameEvents {
 public:
  /// The whole header has been read. `mask` points at the 4 mask bytes, or is null for an
  /// unmasked frame; it stays valid until the next header.
  virtual En_HP_HandleResult OnWSHeader(bool final, BYTE rsv, BYTE opcode, const BYTE* mask,
                                        ULONGLONG length) = 0;
  /// A piece of the payload, already unmasked; never empty.
  virtual En_HP_HandleResult OnWSBody(const BYTE* data, std::size_t size) = 0;
  /// The frame's payload is complete (right after the header for an empty payload).
  virtual En_HP_HandleResult OnWSComplete() = 0;

 protected:
  ~WSFrameEvents() = default;
};

/// The current frame, or the last one between frames (all zero before the first).
struct WSFrameState {
  bool final = false;
  BYTE rsv = 0;
  BYTE opcode = 0;
  bool masked = false;
  BYTE mask[4] = {};
  ULONGLONG length = 0;
  ULONGLONG remaining = 0;  ///< Payload bytes not yet handed to OnWSBody.
};

/// Parses one connection's frames. Threads: the connection's strand only.
class WSFrameParser {
 public:
  /// Why Feed returned.
  enum class Outcome {
    kNeedMore,       ///< Every byte was consumed; a frame may be partly read.
    kFrameComplete,  ///< A frame ended (OnWSComplete returned); the next Feed goes on after it.
    kError,          ///< The stream cannot go on (error()); every later Feed fails at once.
  };
  struct Result {
    std::size_t consumed;
    Outcome outcome;
  };
  enum class Error {
    kNone,
    kLengthTopBit,       ///< A 64-bit payload length with its top bit set.
    kControlTooLong,     ///< A control frame longer than kWSMaxControlPayload.
    kControlFragmented,  ///< A control frame without FIN.
    kEventFailed,        ///< An event returned HR_ERROR.
  };

  explicit WSFrameParser(WSFrameEvents& events) : events_(events) {}
  WSFrameParser(const WSFrameParser&) = delete;
  WSFrameParser& operator=(const WSFrameParser&) = delete;

  /// Reads up to `size` bytes, stopping after each complete frame. Masked payload bytes are
  /// unmasked in place before OnWSBody sees them. The events of a stream are the same however
  /// it is split across calls, except that payload pieces follow the splits.
  Result Feed(char* data, std::size_t size);

  Error error() const { return error_; }
  /// The frame being read, or the last one read.
  const WSFrameState& state() const { return state_; }
  /// True between frames (also before the first).
  bool between_frames() const { return stage_ == Stage::kHeader && have_ == 0; }

 private:
  enum class Stage { kHeader, kPayload, kFailed };

  Result Fail(std::size_t consumed, Error error);
  // Checks the header bytes read so far; sets need_ once their count is known.
  Error CheckHeader();
  void DecodeHeader();

  WSFrameEvents& events_;
  WSFrameState state_;
  Stage stage_ = Stage::kHeader;
  Error error_ = Error::kNone;
  BYTE header_[kWSMaxHeaderSize] = {};
  std::size_t have_ = 0;  // header bytes read
  std::size_t need_ = 2;  // header bytes wanted (2 until the length form is known)
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_WS_FRAME_PARSER_H
