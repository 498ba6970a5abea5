// A connection's WebSocket stage: after a WebSocket upgrade every received byte goes to the
// frame reader, which fires the WS events. Frames never reach OnReceive; with no WS callbacks
// installed they are read and dropped.
#include <errno.h>

#include "hpsocket/connection.h"
#include "hpsocket/connection_calls.h"

namespace quillmere {

void Connection::ConsumeFrames(char* data, size_t size) {
  QUILLMERE_ASSERT_ON_STRAND();
  switch (websocket_->Receive(data, size)) {
    case WebSocketStage::Outcome::kConsumed:
      return;
    case WebSocketStage::Outcome::kStopped:
      // Released or closing: what follows is not read.
      if (released_.load(std::memory_order_relaxed)) CloseAfterDrain(SO_CLOSE, 0);
      return;
    case WebSocketStage::Outcome::kFailed:
      // A frame the stream cannot go on after, or an event that asked to close.
      Close(SO_RECEIVE, ECANCELED);
      return;
  }
}

En_HP_HandleResult Connection::CallWSMessageHeader(BOOL final, BYTE rsv, BYTE opcode,
                                                   const BYTE* mask, ULONGLONG length) {
  return CallHandle(server_.listener().on_ws_message_header, final, rsv, opcode, mask, length);
}

En_HP_HandleResult Connection::CallWSMessageBody(const BYTE* data, int length) {
  return CallHandle(server_.listener().on_ws_message_body, data, length);
}

En_HP_HandleResult Connection::CallWSMessageComplete() {
  return CallHandle(server_.listener().on_ws_message_complete);
}

bool Connection::InputStopped() {
  return closed_ || closing_ || released_.load(std::memory_order_relaxed);
}

}  // namespace quillmere
