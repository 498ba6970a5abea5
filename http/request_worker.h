// RequestWorker: answers one complete HTTP request on a task pool thread.
//
// A message arrives as the last segment of a GET path or as a POST body, percent-encoded UTF-8.
// The worker decodes it to GBK, shows it as an output line, appends GET messages to the run log
// and answers 200 with the message as the body:
//
//   request       output line                   run log        answer
//   HEAD          none                          none           200, no body
//   GET           decoded text after last "/"   one line       200, that text
//   POST          decoded body up to a 0 byte   none           200, that text
//   other method  empty line                    none           200, empty body
//   upgrade       none                          none           none (the connection goes raw)
//
// Each GET and POST message shown is also published as a received-message record
// (output/received_message.h: PublishMessage), after its output line.
//
// Every answer carries ReplyHeaders. A request that does not keep its connection alive is
// answered and then its connection is released.
#ifndef QUILLMERE_HTTP_REQUEST_WORKER_H
#define QUILLMERE_HTTP_REQUEST_WORKER_H

#include <span>
#include <string_view>

#include "hpsocket/HPSocket4C.h"
#include "http/responses.h"

namespace quillmere {

/// The line shown when the task record cannot be copied: 转换任务对象失败 as GBK bytes.
inline constexpr std::string_view kTaskCopyFailedLine =
    "\xD7\xAA\xBB\xBB\xC8\xCE\xCE\xF1\xB6\xD4\xCF\xF3\xCA\xA7\xB0\xDC";

/// The headers of every answer: Accept: text/plain, text/html, Content-Type: text/plain;
/// charset=GBK and X-Content-Type-Options: nosniff.
std::span<const HeaderRecord> ReplyHeaders();

/// The task procedure for one complete request, run on a pool thread with the pool's socket task:
/// its sender, connection ID and buffer, the request's body (whatever the method; a TBT_ATTACH
/// buffer is taken over and freed as soon as it has been read). Answers as the table above says;
/// an answer to a connection that is gone is dropped by the engine, the line and the run log stay
/// (the engine keeps the request of a connection closed while it waits for its answer). The
/// keep-alive decision is read before the answer, since once answered the engine moves on to the
/// connection's next request. A request whose method the engine can no longer tell (it has
/// forgotten the connection) gets nothing: no line, no log, no answer. A null task shows
/// kTaskCopyFailedLine and does nothing else. Blocks for a GET's run-log append (the network
/// clock's request). Pool threads, or a network thread when the pool is stopping; safe to run for
/// several connections at once.
void RequestWorker(TSocketTask* task);

}  // namespace quillmere

#endif  // QUILLMERE_HTTP_REQUEST_WORKER_H
