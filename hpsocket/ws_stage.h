// The WebSocket stage of a connection: after OnUpgrade has accepted a WebSocket upgrade, the
// connection hands every received (for TLS: decrypted) byte to this stage, which reads the
// frames and fires the application's three WS events through its host. It also keeps the frame
// state that HP_HttpServer_GetWSMessageState reports.
//
// Wiring: a connection that switches to WebSocket framing makes one WebSocketStage, implements
// WebSocketHost for it, and feeds it from then on instead of the HTTP parser; a kFailed result
// closes the connection with OnClose(SO_RECEIVE, ECANCELED). Sending needs no stage
// (HP_HttpServer_SendWSMessage queues on any connection).
#ifndef QUILLMERE_HPSOCKET_WS_STAGE_H
#define QUILLMERE_HPSOCKET_WS_STAGE_H

#include <cstddef>
#include <mutex>

#include "hpsocket/HPSocket4C.h"
#include "hpsocket/ws_frame_parser.h"

namespace quillmere {

/// What the stage needs from its connection. Called on the connection's strand only.
class WebSocketHost {
 public:
  /// The application's callbacks with the server handle and connection id in front (HR_OK
  /// when one is not installed). A connection calls them as it calls its other events.
  virtual En_HP_HandleResult CallWSMessageHeader(BOOL final, BYTE rsv, BYTE opcode,
                                                 const BYTE* mask, ULONGLONG length) = 0;
  virtual En_HP_HandleResult CallWSMessageBody(const BYTE* data, int length) = 0;
  virtual En_HP_HandleResult CallWSMessageComplete() = 0;
  /// True once input must no longer reach the application (the connection is closing or was
  /// released); asked between frames.
  virtual bool InputStopped() = 0;

 protected:
  ~WebSocketHost() = default;
};

class WebSocketStage : private WSFrameEvents {
 public:
  enum class Outcome {
    kConsumed,  ///< Every byte was read.
    kStopped,   ///< The host stopped input between two frames; the rest was not read.
    kFailed,    ///< A protocol violation or HR_ERROR from an event: close the connection.
  };

  explicit WebSocketStage(WebSocketHost& host) : host_(host), parser_(*this) {}
  WebSocketStage(const WebSocketStage&) = delete;
  WebSocketStage& operator=(const WebSocketStage&) = delete;

  /// Strand: reads received bytes, unmasking payloads in place, and fires the WS events. After
  /// kFailed every later call fails at once.
  Outcome Receive(char* data, std::size_t size);

  /// Why the last kFailed happened.
  WSFrameParser::Error error() const { return parser_.error(); }

  /// Any thread: the current frame, or the last one between frames (zeros and a null mask
  /// before the first). Null outputs are skipped. `mask` points at bytes this stage owns,
  /// rewritten when the next frame's header arrives: read them from the WS events.
  void GetState(BOOL* final, BYTE* rsv, BYTE* opcode, LPCBYTE* mask, ULONGLONG* length,
                ULONGLONG* remaining) const;

 private:
  // WSFrameEvents (strand, from inside Receive).
  En_HP_HandleResult OnWSHeader(bool final, BYTE rsv, BYTE opcode, const BYTE* mask,
                                ULONGLONG length) override;
  En_HP_HandleResult OnWSBody(const BYTE* data, std::size_t size) override;
  En_HP_HandleResult OnWSComplete() override;

  // Copies the parser's frame state for GetState.
  void Publish();

  WebSocketHost& host_;
  WSFrameParser parser_;  // strand only

  mutable std::mutex state_mutex_;
  WSFrameState state_;  // guarded by state_mutex_; its mask bytes are written on the strand
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_WS_STAGE_H
