#include "http/handlers.h"

#include <cstdint>

#include "http/body_buffer.h"
#include "http/http_service.h"
#include "http/request_worker.h"
#include "metrics/counters.h"
#include "output/output.h"

namespace quillmere {
namespace {

// " > [http,#7,<event>]": the start of every line a handler shows. The connection ID is written
// in full (the engine's IDs count up from 1 and are never reused).
std::string EventLine(HP_HttpServer sender, HP_CONNID connID, std::string_view event) {
  std::string line = " > [";
  line += SchemeOf(sender);
  line += ",#";
  line += std::to_string(connID);
  line += ',';
  line += event;
  line += ']';
  return line;
}

// Empties the connection's body record: a refused request's body must not reach the next one.
// No lock: no worker is due for the connection, and its events come one after another.
void DropBody(HP_HttpServer sender, HP_CONNID connID) {
  PVOID extra = nullptr;
  if (ProgramHttpService().component().GetConnectionExtra(sender, connID, extra) &&
      extra != nullptr) {
    ConnectionBodyBuffer record;
    record.Attach(static_cast<BodyRecord*>(extra));
    record.Free();
  }
}

}  // namespace

std::string_view SchemeOf(HP_HttpServer sender) {
  return sender == ProgramHttpService().ServerHandle() ? "http" : "https";
}

En_HP_HandleResult OnAccept(HP_HttpServer sender, HP_CONNID connID, UINT_PTR /*socket*/) {
  HttpService& service = ProgramHttpService();
  if (AccessGate* gate = service.access(); gate != nullptr && gate->WatchesConnections()) {
    std::string address;
    USHORT port = 0;
    service.component().GetRemoteAddress(sender, connID, address, port);
    if (!gate->AdmitsConnection(connID, address)) return HR_ERROR;  // closed before any byte
  }
  ConnectionBodyBuffer record;
  record.Create();
  if (!service.component().SetConnectionExtra(sender, connID, record.Handle())) {
    record.Destroy();  // not stored, so nothing would ever free it
  }
  return HR_OK;
}

En_HP_HandleResult OnReceive(HP_HttpServer sender, HP_CONNID connID, const BYTE* data, int length) {
  std::string line = EventLine(sender, connID, "OnReceive");
  line += " ->(";
  line += std::to_string(length);
  line += "bytes)";
  AppendOutput(line);
  return ProgramHttpService().component().Send(sender, connID, data, length) ? HR_OK : HR_ERROR;
}

En_HP_HttpParseResult OnHeadersComplete(HP_HttpServer /*sender*/, HP_CONNID /*connID*/) {
  return HPR_OK;
}

En_HP_HttpParseResult OnBody(HP_HttpServer sender, HP_CONNID connID, const BYTE* data, int length) {
  // No lock: the engine parses nothing of the next request before the worker has answered this
  // one, and the worker takes the body before it answers.
  PVOID extra = nullptr;
  if (ProgramHttpService().component().GetConnectionExtra(sender, connID, extra) &&
      extra != nullptr) {
    ConnectionBodyBuffer record;
    record.Attach(static_cast<BodyRecord*>(extra));
    if (std::int64_t{record.Length()} + length > kMaxBodyBytes) {
      return HPR_ERROR;  // the engine reports a parse error and closes the connection
    }
    record.Append(data, length);
  }
  return HPR_OK;
}

En_HP_HttpParseResult OnMessageComplete(HP_HttpServer sender, HP_CONNID connID) {
  HttpService& service = ProgramHttpService();
  // Refused by --token-file or --rate: answered here, and nothing shown, logged or published.
  // An upgrade request is checked in OnUpgrade instead, before its connection leaves HTTP.
  if (AccessGate* const gate = service.access();
      gate != nullptr && !service.component().IsUpgrade(sender, connID)) {
    if (const RequestVerdict verdict = gate->CheckRequest(service.component(), sender, connID);
        verdict.kind != RequestVerdict::kPass) {
      DropBody(sender, connID);
      AnswerRefusal(service.component(), sender, connID, verdict);
      return HPR_OK;
    }
  }
  // From here the body belongs to the worker, even should the client leave before it runs.
  service.records().WorkerDue(connID);
  if (!service.pool().SubmitTask(&RequestWorker, sender, connID)) {
    // The pool takes nothing while the service is being torn down, when the network clock no
    // longer holds a worker up (HttpService::TearDown): the request is answered here rather than
    // lost.
    TSocketTask task{&RequestWorker, sender, connID, nullptr, 0, TBT_COPY, 0, 0};
    RequestWorker(&task);
  }
  return HPR_OK;
}

En_HP_HttpParseResult OnUpgrade(HP_HttpServer sender, HP_CONNID connID,
                                En_HP_HttpUpgradeType /*upgradeType*/) {
  HttpService& service = ProgramHttpService();
  AccessGate* const gate = service.access();
  if (gate == nullptr) return HPR_OK;
  const RequestVerdict verdict = gate->CheckRequest(service.component(), sender, connID);
  return verdict.kind == RequestVerdict::kPass ? HPR_OK : HPR_ERROR;
}

En_HP_HttpParseResult OnParseError(HP_HttpServer sender, HP_CONNID connID, int /*errorCode*/,
                                   LPCSTR /*description*/) {
  Counters().ParseError(ProgramHttpService().component().GetParseErrorStatus(sender, connID)).Add();
  AppendOutput(EventLine(sender, connID, "OnParseError"));
  return HPR_OK;
}

En_HP_HandleResult OnClose(HP_HttpServer sender, HP_CONNID connID,
                           En_HP_SocketOperation /*operation*/, int /*errorCode*/) {
  HttpService& service = ProgramHttpService();
  service.records().Close(service.component(), sender, connID);
  if (AccessGate* gate = service.access()) gate->ConnectionClosed(connID);
  return HR_OK;
}

void InstallHttpEventHandlers(HttpServerComponent& component) {
  component.SetOnAccept(&OnAccept);
  component.SetOnReceive(&OnReceive);
  component.SetOnHeadersComplete(&OnHeadersComplete);
  component.SetOnBody(&OnBody);
  component.SetOnMessageComplete(&OnMessageComplete);
  component.SetOnUpgrade(&OnUpgrade);
  component.SetOnParseError(&OnParseError);
  component.SetOnClose(&OnClose);
}

void CreateAndStartTaskPool(TaskPool& pool) {
  pool.Create();
  pool.Start(/*threadCount=*/0, /*maxQueueSize=*/0, TRP_WAIT_FOR, /*stackSize=*/0);
}

}  // namespace quillmere
