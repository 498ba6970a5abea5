#include "http/handlers.h"

#include <cstdint>
#include <cstdlib>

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

// The connection's body record, or null when it has none (or the engine no longer knows it).
BodyRecord* RecordOf(HP_HttpServer sender, HP_CONNID connID) {
  PVOID extra = nullptr;
  if (!ProgramHttpService().component().GetConnectionExtra(sender, connID, extra)) return nullptr;
  return static_cast<BodyRecord*>(extra);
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
  // No lock: only this connection's events touch its record, one after another.
  if (BodyRecord* const found = RecordOf(sender, connID)) {
    ConnectionBodyBuffer record;
    record.Attach(found);
    if (std::int64_t{record.Length()} + length > kMaxBodyBytes) {
      return HPR_ERROR;  // the engine reports a parse error and closes the connection
    }
    record.Append(data, length);
  }
  return HPR_OK;
}

En_HP_HttpParseResult OnMessageComplete(HP_HttpServer sender, HP_CONNID connID) {
  HttpService& service = ProgramHttpService();
  // The body leaves the record whatever becomes of the request, so the next one starts empty.
  ConnectionBodyBuffer record;
  record.Attach(RecordOf(sender, connID));
  std::int32_t length = 0;
  char* const body = record.TakeBlock(length);
  // Refused by --token-file or --rate: answered here, and nothing shown, logged or published.
  // An upgrade request is checked in OnUpgrade instead, before its connection leaves HTTP.
  if (AccessGate* const gate = service.access();
      gate != nullptr && !service.component().IsUpgrade(sender, connID)) {
    if (const RequestVerdict verdict = gate->CheckRequest(service.component(), sender, connID);
        verdict.kind != RequestVerdict::kPass) {
      std::free(body);
      AnswerRefusal(service.component(), sender, connID, verdict);
      return HPR_OK;
    }
  }
  // The body travels with the worker's task, so the worker has it however soon the client
  // leaves; what else the worker reads of the request the engine keeps for it (it retains a
  // connection closed while its request waits for an answer). The pool takes nothing while the
  // service is being torn down, when the network clock no longer holds a worker up
  // (HttpService::TearDown): the request is then answered here rather than lost.
  service.pool().SubmitOrRun(&RequestWorker, sender, connID, reinterpret_cast<BYTE*>(body), length);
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
  if (BodyRecord* const found = RecordOf(sender, connID)) {
    service.component().SetConnectionExtra(sender, connID, nullptr);
    ConnectionBodyBuffer record;
    record.Attach(found);
    record.Destroy();
  }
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
