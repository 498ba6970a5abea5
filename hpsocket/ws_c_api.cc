// The WebSocket part of the HTTP server's C interface (HPSocket4C.h): the three WS callback
// setters, SendWSMessage and GetWSMessageState. Per-call failures set errno as the rest of the
// interface does: EBADSLT unknown or closed connection, EINVAL bad argument, EPERM wrong state.
#include <errno.h>

#include <memory>

#include "hpsocket/c_api_support.h"
#include "hpsocket/ws_frame.h"
#include "hpsocket/ws_stage.h"

using quillmere::WebSocketStage;
using quillmere::c_api::Callbacks;
using quillmere::c_api::Find;
using quillmere::c_api::Finish;
using quillmere::c_api::Result;

extern "C" {

void HP_Set_FN_HttpServer_OnWSMessageHeader(HP_HttpServerListener listener,
                                            HP_FN_HttpServer_OnWSMessageHeader fn) {
  if (listener) Callbacks(listener)->on_ws_message_header = fn;
}

void HP_Set_FN_HttpServer_OnWSMessageBody(HP_HttpServerListener listener,
                                          HP_FN_HttpServer_OnWSMessageBody fn) {
  if (listener) Callbacks(listener)->on_ws_message_body = fn;
}

void HP_Set_FN_HttpServer_OnWSMessageComplete(HP_HttpServerListener listener,
                                              HP_FN_HttpServer_OnWSMessageComplete fn) {
  if (listener) Callbacks(listener)->on_ws_message_complete = fn;
}

BOOL HP_HttpServer_SendWSMessage(HP_HttpServer server, HP_CONNID id, BOOL final, BYTE rsv,
                                 BYTE opcode, const BYTE mask[4], const BYTE* data, int length,
                                 ULONGLONG total_length) {
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (length < 0 || (length > 0 && !data)) return Result(EINVAL);
    const auto piece = static_cast<ULONGLONG>(length);
    const ULONGLONG frame_length = total_length == 0 ? piece : total_length;
    if (frame_length < piece) return Result(EINVAL);
    quillmere::WSFrameHeader header;
    if (const int err = quillmere::BuildWSFrameHeader(final != FALSE, rsv, opcode, mask,
                                                      frame_length, &header)) {
      return Result(err);
    }
    auto c = Find(server, id);
    if (!c) return FALSE;

    // The caller's buffer stays as it is: a masked payload goes out from a copy.
    std::unique_ptr<BYTE[]> masked;
    const BYTE* payload = data;
    if (mask && length > 0) {
      masked = std::make_unique_for_overwrite<BYTE[]>(static_cast<size_t>(length));
      quillmere::ApplyWSMask(mask, 0, data, masked.get(), static_cast<size_t>(length));
      payload = masked.get();
    }
    // One Send, so header and payload stay together between other sends.
    const WSABUF buffers[2] = {
        {static_cast<ULONG>(header.size), reinterpret_cast<char*>(header.bytes)},
        {static_cast<ULONG>(length), const_cast<char*>(reinterpret_cast<const char*>(payload))}};
    return Finish(server, id, *c, c->Send(buffers, length > 0 ? 2 : 1));
  });
}

BOOL HP_HttpServer_GetWSMessageState(HP_HttpServer server, HP_CONNID id, BOOL* final, BYTE* rsv,
                                     BYTE* opcode, LPCBYTE* mask, ULONGLONG* length,
                                     ULONGLONG* remaining) {
  auto c = Find(server, id);
  if (!c) return FALSE;
  const WebSocketStage* stage = c->websocket();
  if (!stage) return Result(EPERM);
  stage->GetState(final, rsv, opcode, mask, length, remaining);
  return TRUE;
}

}  // extern "C"
