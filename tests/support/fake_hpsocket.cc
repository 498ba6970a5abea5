// The recording fake of the engine's C interface; see fake_hpsocket.h.
#include "tests/support/fake_hpsocket.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace fake_hpsocket {
namespace {

// Payloads up to this many bytes are quoted in the log; a 65-byte send is written only as bytes,
// its length still showing in the next argument.
constexpr std::size_t kMaxQuotedBytes = 64;

// All of the fake's shared data sits behind one mutex: the call log, the hooks, and the task
// objects the fake allocated itself.
struct State {
  std::mutex mutex;
  std::vector<Call> calls;
  // One entry per fake function, keyed by the number detail::Key gives for it; std::any lets one
  // map hold hooks of every signature.
  std::map<std::uintptr_t, std::any> hooks;
  std::set<TSocketTask*> tasks;  // task objects made by the default Create_HP_SocketTaskObj
};

State& state() {
  static State* instance = new State;  // never destroyed: engine calls may come late
  return *instance;
}

// Arguments are formatted by the caller before the lock is taken; only the append is locked, so
// calls from several threads appear in the order they took the lock.
void Record(std::string function, std::vector<std::string> args) {
  std::lock_guard lock(state().mutex);
  state().calls.push_back({std::move(function), std::move(args)});
}

// Only nullness is logged, so logs never depend on where a caller's buffers sit in memory.
std::string Ptr(const void* pointer) {
  return pointer == nullptr ? "null" : "ptr";
}

// Enums and signed values widen to long long and unsigned ones to unsigned long long, so a DWORD
// of 4294967295 prints as such rather than -1, and TRUE prints as 1.
template <typename T>
std::string Num(T value) {
  if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(value));
  } else if constexpr (std::is_unsigned_v<T>) {
    return std::to_string(static_cast<unsigned long long>(value));
  } else {
    return std::to_string(static_cast<long long>(value));
  }
}

// In-out counts are logged by their value on entry, after a star: a length of 16 reads *16.
template <typename T>
std::string Deref(const T* pointer) {
  return pointer == nullptr ? "null" : "*" + Num(*pointer);
}

// Negative and over-long lengths both collapse to bytes; otherwise exactly length bytes are copied
// between quotes, embedded NULs included, with no escaping.
std::string Bytes(const void* data, long long length) {
  if (data == nullptr) return "null";
  if (length < 0 || static_cast<std::size_t>(length) > kMaxQuotedBytes) return "bytes";
  return "\"" + std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)) +
         "\"";
}

// Each header is written as its quoted name and value; two headers give ["A": "1", "B": "2"], a
// count of zero or less gives [], and a null array gives null.
std::string Headers(const HP_THeader* headers, int count) {
  if (headers == nullptr) return "null";
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += Text(headers[i].name) + ": " + Text(headers[i].value);
  }
  return text + "]";
}

// Each buffer is written as its quoted bytes, or bytes past the limit, then a slash and its
// length, e.g. ["hi"/2].
std::string Packets(const WSABUF* buffers, int count) {
  if (buffers == nullptr) return "null";
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += Bytes(buffers[i].buf, buffers[i].len) + "/" + Num(buffers[i].len);
  }
  return text + "]";
}

}  // namespace

// Lets gtest print a recorded call as its function name and argument texts, comma-separated, e.g.
// HP_Server_Stop(null) for a null server.
void PrintTo(const Call& call, std::ostream* os) {
  *os << call.function << "(";
  for (std::size_t i = 0; i < call.args.size(); ++i) *os << (i > 0 ? ", " : "") << call.args[i];
  *os << ")";
}

// Wipes the log and every hook together and deletes the tasks the default Create_HP_SocketTaskObj
// made, so pointers to those tasks must not outlive the test that got them.
void Reset() {
  std::lock_guard lock(state().mutex);
  state().calls.clear();
  state().hooks.clear();
  for (TSocketTask* task : state().tasks) delete task;
  state().tasks.clear();
}

// Returns a copy taken under the lock, so a test can read it while engine threads keep recording.
std::vector<Call> Calls() {
  std::lock_guard lock(state().mutex);
  return state().calls;
}

// Matching calls keep their recorded order; a function never called gives an empty list.
std::vector<Call> CallsTo(std::string_view function) {
  std::lock_guard lock(state().mutex);
  std::vector<Call> calls;
  for (const Call& call : state().calls) {
    if (call.function == function) calls.push_back(call);
  }
  return calls;
}

// One name per call, duplicates kept, in recorded order, for checking whole call sequences.
std::vector<std::string> Functions() {
  std::lock_guard lock(state().mutex);
  std::vector<std::string> names;
  for (const Call& call : state().calls) names.push_back(call.function);
  return names;
}

// %#jx prints hex with a 0x prefix, but zero would print as a bare 0, so null is caught first and
// written as null.
std::string Handle(const void* pointer) {
  if (pointer == nullptr) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%#jx",
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(pointer)));
  return text;
}

// The text is quoted as is, with no escaping; a null pointer is written as null without quotes,
// which tells it apart from the quoted word.
std::string Text(const char* text) {
  return text == nullptr ? "null" : "\"" + std::string(text) + "\"";
}

namespace detail {

// Assigning through operator[] replaces any earlier hook for the same function.
void SetHook(std::uintptr_t function, std::any hook) {
  std::lock_guard lock(state().mutex);
  state().hooks[function] = std::move(hook);
}

// Returns a copy, or an empty std::any when no hook is set, so the lock is held only for the
// lookup and is released before the caller uses the hook.
std::any GetHook(std::uintptr_t function) {
  std::lock_guard lock(state().mutex);
  const auto found = state().hooks.find(function);
  return found != state().hooks.end() ? found->second : std::any();
}

}  // namespace detail
}  // namespace fake_hpsocket

using namespace fake_hpsocket;  // NOLINT: the fake functions below read as a list

extern "C" {

// Each function below first records its name and argument texts, then hands the call to Run with
// the result it gives unhooked; for this one that is kListener.
HP_HttpServerListener Create_HP_HttpServerListener(void) {
  Record("Create_HP_HttpServerListener", {});
  return Run(Create_HP_HttpServerListener, kListener);
}

// Destroy calls only record and run a hook; the fake owns nothing for these handles, so nothing is
// freed.
void Destroy_HP_HttpServerListener(HP_HttpServerListener pListener) {
  Record("Destroy_HP_HttpServerListener", {Handle(pListener)});
  RunVoid(Destroy_HP_HttpServerListener, pListener);
}

HP_HttpServer Create_HP_HttpServer(HP_HttpServerListener pListener) {
  Record("Create_HP_HttpServer", {Handle(pListener)});
  // Unhooked, the server is kServer, the handle fake_engine.h writes as kServerArg.
  return Run(Create_HP_HttpServer, kServer, pListener);
}

void Destroy_HP_HttpServer(HP_HttpServer pServer) {
  Record("Destroy_HP_HttpServer", {Handle(pServer)});
  RunVoid(Destroy_HP_HttpServer, pServer);
}

HP_HttpsServer Create_HP_HttpsServer(HP_HttpServerListener pListener) {
  Record("Create_HP_HttpsServer", {Handle(pListener)});
  // The secure server has its own handle, kSecureServer, so logs tell plain and secure servers
  // apart.
  return Run(Create_HP_HttpsServer, kSecureServer, pListener);
}

void Destroy_HP_HttpsServer(HP_HttpsServer pServer) {
  Record("Destroy_HP_HttpsServer", {Handle(pServer)});
  RunVoid(Destroy_HP_HttpsServer, pServer);
}

// The callback setters: each records the listener and the callback's address, then runs its
// hook. They differ only in the event's name.
#define FAKE_HPSOCKET_CALLBACK_SETTER(Event)                                \
  void HP_Set_FN_HttpServer_##Event(HP_HttpServerListener pListener,        \
                                    HP_FN_HttpServer_##Event fn) {          \
    Record("HP_Set_FN_HttpServer_" #Event,                                  \
           {Handle(pListener), Handle(reinterpret_cast<const void*>(fn))}); \
    RunVoid(HP_Set_FN_HttpServer_##Event, pListener, fn);                   \
  }

// Each line defines one callback setter; the callback's address goes through Handle, so a setter
// given a null callback logs null.
FAKE_HPSOCKET_CALLBACK_SETTER(OnPrepareListen)
FAKE_HPSOCKET_CALLBACK_SETTER(OnAccept)
FAKE_HPSOCKET_CALLBACK_SETTER(OnHandShake)
FAKE_HPSOCKET_CALLBACK_SETTER(OnSend)
FAKE_HPSOCKET_CALLBACK_SETTER(OnReceive)
FAKE_HPSOCKET_CALLBACK_SETTER(OnClose)
FAKE_HPSOCKET_CALLBACK_SETTER(OnShutdown)
FAKE_HPSOCKET_CALLBACK_SETTER(OnMessageBegin)
FAKE_HPSOCKET_CALLBACK_SETTER(OnRequestLine)
FAKE_HPSOCKET_CALLBACK_SETTER(OnHeader)
FAKE_HPSOCKET_CALLBACK_SETTER(OnHeadersComplete)
FAKE_HPSOCKET_CALLBACK_SETTER(OnBody)
FAKE_HPSOCKET_CALLBACK_SETTER(OnChunkHeader)
FAKE_HPSOCKET_CALLBACK_SETTER(OnChunkComplete)
FAKE_HPSOCKET_CALLBACK_SETTER(OnMessageComplete)
FAKE_HPSOCKET_CALLBACK_SETTER(OnUpgrade)
FAKE_HPSOCKET_CALLBACK_SETTER(OnParseError)
FAKE_HPSOCKET_CALLBACK_SETTER(OnWSMessageHeader)
FAKE_HPSOCKET_CALLBACK_SETTER(OnWSMessageBody)
FAKE_HPSOCKET_CALLBACK_SETTER(OnWSMessageComplete)

#undef FAKE_HPSOCKET_CALLBACK_SETTER

BOOL HP_Server_Start(HP_Server pServer, LPCTSTR lpszBindAddress, USHORT usPort) {
  Record("HP_Server_Start", {Handle(pServer), Text(lpszBindAddress), Num(usPort)});
  return Run(HP_Server_Start, TRUE, pServer, lpszBindAddress, usPort);
}

BOOL HP_Server_Stop(HP_Server pServer) {
  Record("HP_Server_Stop", {Handle(pServer)});
  return Run(HP_Server_Stop, TRUE, pServer);
}

BOOL HP_Server_HasStarted(HP_Server pServer) {
  Record("HP_Server_HasStarted", {Handle(pServer)});
  return Run(HP_Server_HasStarted, TRUE, pServer);
}

En_HP_ServiceState HP_Server_GetState(HP_Server pServer) {
  Record("HP_Server_GetState", {Handle(pServer)});
  // Unhooked, the state is the value-initialised enum, whose value is zero.
  return Run(HP_Server_GetState, En_HP_ServiceState{}, pServer);
}

En_HP_SocketError HP_Server_GetLastError(HP_Server pServer) {
  Record("HP_Server_GetLastError", {Handle(pServer)});
  return Run(HP_Server_GetLastError, En_HP_SocketError{}, pServer);
}

LPCTSTR HP_Server_GetLastErrorDesc(HP_Server pServer) {
  Record("HP_Server_GetLastErrorDesc", {Handle(pServer)});
  // Unhooked, the description is null, so code that prints it must cope with null.
  return Run(HP_Server_GetLastErrorDesc, nullptr, pServer);
}

BOOL HP_Server_IsSecure(HP_Server pServer) {
  Record("HP_Server_IsSecure", {Handle(pServer)});
  // Unhooked, every server reports itself secure, the plain one included.
  return Run(HP_Server_IsSecure, TRUE, pServer);
}

BOOL HP_Server_Send(HP_Server pServer, HP_CONNID dwConnID, const BYTE* pBuffer, int iLength) {
  // A four-byte payload "ping" logs as its quoted text then 4; past 64 bytes only the length shows
  // its size.
  Record("HP_Server_Send", {Handle(pServer), Num(dwConnID), Bytes(pBuffer, iLength), Num(iLength)});
  return Run(HP_Server_Send, TRUE, pServer, dwConnID, pBuffer, iLength);
}

BOOL HP_Server_SendPart(HP_Server pServer, HP_CONNID dwConnID, const BYTE* pBuffer, int iLength,
                        int iOffset) {
  // The offset is logged after the length, as given; the fake checks no range between them.
  Record("HP_Server_SendPart",
         {Handle(pServer), Num(dwConnID), Bytes(pBuffer, iLength), Num(iLength), Num(iOffset)});
  return Run(HP_Server_SendPart, TRUE, pServer, dwConnID, pBuffer, iLength, iOffset);
}

BOOL HP_Server_SendPackets(HP_Server pServer, HP_CONNID dwConnID, const WSABUF pBuffers[],
                           int iCount) {
  // iCount is logged on its own as well, so a null buffer array still shows how many buffers were
  // claimed.
  Record("HP_Server_SendPackets",
         {Handle(pServer), Num(dwConnID), Packets(pBuffers, iCount), Num(iCount)});
  return Run(HP_Server_SendPackets, TRUE, pServer, dwConnID, pBuffers, iCount);
}

BOOL HP_Server_Disconnect(HP_Server pServer, HP_CONNID dwConnID, BOOL bForce) {
  // bForce is logged as its number, 1 for TRUE and 0 for FALSE.
  Record("HP_Server_Disconnect", {Handle(pServer), Num(dwConnID), Num(bForce)});
  return Run(HP_Server_Disconnect, TRUE, pServer, dwConnID, bForce);
}

BOOL HP_Server_DisconnectLongConnections(HP_Server pServer, DWORD dwPeriod, BOOL bForce) {
  // The period is logged as unsigned, by the same Num rule as every DWORD.
  Record("HP_Server_DisconnectLongConnections", {Handle(pServer), Num(dwPeriod), Num(bForce)});
  return Run(HP_Server_DisconnectLongConnections, TRUE, pServer, dwPeriod, bForce);
}

BOOL HP_Server_DisconnectSilenceConnections(HP_Server pServer, DWORD dwPeriod, BOOL bForce) {
  Record("HP_Server_DisconnectSilenceConnections", {Handle(pServer), Num(dwPeriod), Num(bForce)});
  return Run(HP_Server_DisconnectSilenceConnections, TRUE, pServer, dwPeriod, bForce);
}

BOOL HP_Server_PauseReceive(HP_Server pServer, HP_CONNID dwConnID, BOOL bPause) {
  Record("HP_Server_PauseReceive", {Handle(pServer), Num(dwConnID), Num(bPause)});
  return Run(HP_Server_PauseReceive, TRUE, pServer, dwConnID, bPause);
}

BOOL HP_Server_IsPauseReceive(HP_Server pServer, HP_CONNID dwConnID, BOOL* pbPaused) {
  // Only whether the out pointer is null is logged; its target is not read.
  Record("HP_Server_IsPauseReceive", {Handle(pServer), Num(dwConnID), Ptr(pbPaused)});
  return Run(HP_Server_IsPauseReceive, TRUE, pServer, dwConnID, pbPaused);
}

BOOL HP_Server_SetConnectionExtra(HP_Server pServer, HP_CONNID dwConnID, PVOID pExtra) {
  // The extra pointer is logged as a hex handle; FakeConnections hooks this call to store it per
  // connection.
  Record("HP_Server_SetConnectionExtra", {Handle(pServer), Num(dwConnID), Handle(pExtra)});
  return Run(HP_Server_SetConnectionExtra, TRUE, pServer, dwConnID, pExtra);
}

BOOL HP_Server_GetConnectionExtra(HP_Server pServer, HP_CONNID dwConnID, PVOID* ppExtra) {
  // FakeConnections' hook writes the stored pointer through ppExtra and returns FALSE for a
  // connection that is gone.
  Record("HP_Server_GetConnectionExtra", {Handle(pServer), Num(dwConnID), Ptr(ppExtra)});
  return Run(HP_Server_GetConnectionExtra, TRUE, pServer, dwConnID, ppExtra);
}

BOOL HP_Server_GetListenAddress(HP_Server pServer, TCHAR lpszAddress[], int* piAddressLen,
                                USHORT* pusPort) {
  // The address length is in-out, so its entry value is logged with Deref, while the buffer and
  // port out-pointers log only their nullness.
  Record("HP_Server_GetListenAddress",
         {Handle(pServer), Ptr(lpszAddress), Deref(piAddressLen), Ptr(pusPort)});
  return Run(HP_Server_GetListenAddress, TRUE, pServer, lpszAddress, piAddressLen, pusPort);
}

BOOL HP_Server_GetLocalAddress(HP_Server pServer, HP_CONNID dwConnID, TCHAR lpszAddress[],
                               int* piAddressLen, USHORT* pusPort) {
  // Same record shape as the listen address, with the connection id after the server.
  Record("HP_Server_GetLocalAddress",
         {Handle(pServer), Num(dwConnID), Ptr(lpszAddress), Deref(piAddressLen), Ptr(pusPort)});
  return Run(HP_Server_GetLocalAddress, TRUE, pServer, dwConnID, lpszAddress, piAddressLen,
             pusPort);
}

BOOL HP_Server_GetRemoteAddress(HP_Server pServer, HP_CONNID dwConnID, TCHAR lpszAddress[],
                                int* piAddressLen, USHORT* pusPort) {
  // Same record shape as the local address.
  Record("HP_Server_GetRemoteAddress",
         {Handle(pServer), Num(dwConnID), Ptr(lpszAddress), Deref(piAddressLen), Ptr(pusPort)});
  return Run(HP_Server_GetRemoteAddress, TRUE, pServer, dwConnID, lpszAddress, piAddressLen,
             pusPort);
}

BOOL HP_Server_GetPendingDataLength(HP_Server pServer, HP_CONNID dwConnID, int* piPending) {
  // Only the nullness of the pending-length out pointer is logged.
  Record("HP_Server_GetPendingDataLength", {Handle(pServer), Num(dwConnID), Ptr(piPending)});
  return Run(HP_Server_GetPendingDataLength, TRUE, pServer, dwConnID, piPending);
}

BOOL HP_Server_WaitForPendingData(HP_Server pServer, HP_CONNID dwConnID, int iAtMost,
                                  DWORD dwMaxWait) {
  // iAtMost and the wait limit are both logged by value, the wait as unsigned.
  Record("HP_Server_WaitForPendingData",
         {Handle(pServer), Num(dwConnID), Num(iAtMost), Num(dwMaxWait)});
  return Run(HP_Server_WaitForPendingData, TRUE, pServer, dwConnID, iAtMost, dwMaxWait);
}

BOOL HP_Server_IsConnected(HP_Server pServer, HP_CONNID dwConnID) {
  Record("HP_Server_IsConnected", {Handle(pServer), Num(dwConnID)});
  // Unhooked, every connection id counts as connected.
  return Run(HP_Server_IsConnected, TRUE, pServer, dwConnID);
}

DWORD HP_Server_GetConnectionCount(HP_Server pServer) {
  Record("HP_Server_GetConnectionCount", {Handle(pServer)});
  // Unhooked, the connection count reads zero.
  return Run(HP_Server_GetConnectionCount, DWORD{}, pServer);
}

BOOL HP_Server_GetAllConnectionIDs(HP_Server pServer, HP_CONNID pIDs[], DWORD* pdwCount) {
  // pdwCount carries the array's capacity in, so its entry value is logged with Deref.
  Record("HP_Server_GetAllConnectionIDs", {Handle(pServer), Ptr(pIDs), Deref(pdwCount)});
  return Run(HP_Server_GetAllConnectionIDs, TRUE, pServer, pIDs, pdwCount);
}

BOOL HP_Server_GetConnectPeriod(HP_Server pServer, HP_CONNID dwConnID, DWORD* pdwPeriod) {
  Record("HP_Server_GetConnectPeriod", {Handle(pServer), Num(dwConnID), Ptr(pdwPeriod)});
  return Run(HP_Server_GetConnectPeriod, TRUE, pServer, dwConnID, pdwPeriod);
}

BOOL HP_Server_GetSilencePeriod(HP_Server pServer, HP_CONNID dwConnID, DWORD* pdwPeriod) {
  Record("HP_Server_GetSilencePeriod", {Handle(pServer), Num(dwConnID), Ptr(pdwPeriod)});
  return Run(HP_Server_GetSilencePeriod, TRUE, pServer, dwConnID, pdwPeriod);
}

void HP_Server_SetSendPolicy(HP_Server pServer, En_HP_SendPolicy enSendPolicy) {
  // Enum settings log their numeric value, so a test compares against Num of the expected
  // enumerator.
  Record("HP_Server_SetSendPolicy", {Handle(pServer), Num(enSendPolicy)});
  RunVoid(HP_Server_SetSendPolicy, pServer, enSendPolicy);
}

void HP_Server_SetOnSendSyncPolicy(HP_Server pServer, En_HP_OnSendSyncPolicy enSyncPolicy) {
  Record("HP_Server_SetOnSendSyncPolicy", {Handle(pServer), Num(enSyncPolicy)});
  RunVoid(HP_Server_SetOnSendSyncPolicy, pServer, enSyncPolicy);
}

void HP_Server_SetFreeSocketObjLockTime(HP_Server pServer, DWORD dwFreeSocketObjLockTime) {
  // Each pool, hold and lock-time setting is logged as one unsigned number, so a test can check
  // the exact value configured.
  Record("HP_Server_SetFreeSocketObjLockTime", {Handle(pServer), Num(dwFreeSocketObjLockTime)});
  RunVoid(HP_Server_SetFreeSocketObjLockTime, pServer, dwFreeSocketObjLockTime);
}

void HP_Server_SetFreeSocketObjPool(HP_Server pServer, DWORD dwFreeSocketObjPool) {
  Record("HP_Server_SetFreeSocketObjPool", {Handle(pServer), Num(dwFreeSocketObjPool)});
  RunVoid(HP_Server_SetFreeSocketObjPool, pServer, dwFreeSocketObjPool);
}

void HP_Server_SetFreeBufferObjPool(HP_Server pServer, DWORD dwFreeBufferObjPool) {
  Record("HP_Server_SetFreeBufferObjPool", {Handle(pServer), Num(dwFreeBufferObjPool)});
  RunVoid(HP_Server_SetFreeBufferObjPool, pServer, dwFreeBufferObjPool);
}

void HP_Server_SetFreeSocketObjHold(HP_Server pServer, DWORD dwFreeSocketObjHold) {
  Record("HP_Server_SetFreeSocketObjHold", {Handle(pServer), Num(dwFreeSocketObjHold)});
  RunVoid(HP_Server_SetFreeSocketObjHold, pServer, dwFreeSocketObjHold);
}

void HP_Server_SetFreeBufferObjHold(HP_Server pServer, DWORD dwFreeBufferObjHold) {
  Record("HP_Server_SetFreeBufferObjHold", {Handle(pServer), Num(dwFreeBufferObjHold)});
  RunVoid(HP_Server_SetFreeBufferObjHold, pServer, dwFreeBufferObjHold);
}

void HP_Server_SetMaxConnectionCount(HP_Server pServer, DWORD dwMaxConnectionCount) {
  Record("HP_Server_SetMaxConnectionCount", {Handle(pServer), Num(dwMaxConnectionCount)});
  RunVoid(HP_Server_SetMaxConnectionCount, pServer, dwMaxConnectionCount);
}

void HP_Server_SetWorkerThreadCount(HP_Server pServer, DWORD dwWorkerThreadCount) {
  Record("HP_Server_SetWorkerThreadCount", {Handle(pServer), Num(dwWorkerThreadCount)});
  RunVoid(HP_Server_SetWorkerThreadCount, pServer, dwWorkerThreadCount);
}

void HP_Server_SetMarkSilence(HP_Server pServer, BOOL bMarkSilence) {
  Record("HP_Server_SetMarkSilence", {Handle(pServer), Num(bMarkSilence)});
  RunVoid(HP_Server_SetMarkSilence, pServer, bMarkSilence);
}

En_HP_SendPolicy HP_Server_GetSendPolicy(HP_Server pServer) {
  // Unhooked getters return value-initialised results, zero for every setting, whatever a setter
  // received: the setters above only record and run their hooks.
  Record("HP_Server_GetSendPolicy", {Handle(pServer)});
  return Run(HP_Server_GetSendPolicy, En_HP_SendPolicy{}, pServer);
}

En_HP_OnSendSyncPolicy HP_Server_GetOnSendSyncPolicy(HP_Server pServer) {
  Record("HP_Server_GetOnSendSyncPolicy", {Handle(pServer)});
  return Run(HP_Server_GetOnSendSyncPolicy, En_HP_OnSendSyncPolicy{}, pServer);
}

DWORD HP_Server_GetFreeSocketObjLockTime(HP_Server pServer) {
  Record("HP_Server_GetFreeSocketObjLockTime", {Handle(pServer)});
  return Run(HP_Server_GetFreeSocketObjLockTime, DWORD{}, pServer);
}

DWORD HP_Server_GetFreeSocketObjPool(HP_Server pServer) {
  Record("HP_Server_GetFreeSocketObjPool", {Handle(pServer)});
  return Run(HP_Server_GetFreeSocketObjPool, DWORD{}, pServer);
}

DWORD HP_Server_GetFreeBufferObjPool(HP_Server pServer) {
  Record("HP_Server_GetFreeBufferObjPool", {Handle(pServer)});
  return Run(HP_Server_GetFreeBufferObjPool, DWORD{}, pServer);
}

DWORD HP_Server_GetFreeSocketObjHold(HP_Server pServer) {
  Record("HP_Server_GetFreeSocketObjHold", {Handle(pServer)});
  return Run(HP_Server_GetFreeSocketObjHold, DWORD{}, pServer);
}

DWORD HP_Server_GetFreeBufferObjHold(HP_Server pServer) {
  Record("HP_Server_GetFreeBufferObjHold", {Handle(pServer)});
  return Run(HP_Server_GetFreeBufferObjHold, DWORD{}, pServer);
}

DWORD HP_Server_GetMaxConnectionCount(HP_Server pServer) {
  Record("HP_Server_GetMaxConnectionCount", {Handle(pServer)});
  return Run(HP_Server_GetMaxConnectionCount, DWORD{}, pServer);
}

DWORD HP_Server_GetWorkerThreadCount(HP_Server pServer) {
  Record("HP_Server_GetWorkerThreadCount", {Handle(pServer)});
  return Run(HP_Server_GetWorkerThreadCount, DWORD{}, pServer);
}

BOOL HP_Server_IsMarkSilence(HP_Server pServer) {
  // Unhooked BOOL getters answer TRUE, as here.
  Record("HP_Server_IsMarkSilence", {Handle(pServer)});
  return Run(HP_Server_IsMarkSilence, TRUE, pServer);
}

void HP_TcpServer_SetSocketBufferSize(HP_Server pServer, DWORD dwSocketBufferSize) {
  // TCP settings follow the server setters: the handle and the value, unsigned.
  Record("HP_TcpServer_SetSocketBufferSize", {Handle(pServer), Num(dwSocketBufferSize)});
  RunVoid(HP_TcpServer_SetSocketBufferSize, pServer, dwSocketBufferSize);
}

void HP_TcpServer_SetKeepAliveTime(HP_Server pServer, DWORD dwKeepAliveTime) {
  Record("HP_TcpServer_SetKeepAliveTime", {Handle(pServer), Num(dwKeepAliveTime)});
  RunVoid(HP_TcpServer_SetKeepAliveTime, pServer, dwKeepAliveTime);
}

void HP_TcpServer_SetKeepAliveInterval(HP_Server pServer, DWORD dwKeepAliveInterval) {
  Record("HP_TcpServer_SetKeepAliveInterval", {Handle(pServer), Num(dwKeepAliveInterval)});
  RunVoid(HP_TcpServer_SetKeepAliveInterval, pServer, dwKeepAliveInterval);
}

void HP_TcpServer_SetSocketListenQueue(HP_Server pServer, DWORD dwSocketListenQueue) {
  Record("HP_TcpServer_SetSocketListenQueue", {Handle(pServer), Num(dwSocketListenQueue)});
  RunVoid(HP_TcpServer_SetSocketListenQueue, pServer, dwSocketListenQueue);
}

void HP_TcpServer_SetAcceptSocketCount(HP_Server pServer, DWORD dwAcceptSocketCount) {
  Record("HP_TcpServer_SetAcceptSocketCount", {Handle(pServer), Num(dwAcceptSocketCount)});
  RunVoid(HP_TcpServer_SetAcceptSocketCount, pServer, dwAcceptSocketCount);
}

DWORD HP_TcpServer_GetSocketBufferSize(HP_Server pServer) {
  // Unhooked, every TCP getter reads zero.
  Record("HP_TcpServer_GetSocketBufferSize", {Handle(pServer)});
  return Run(HP_TcpServer_GetSocketBufferSize, DWORD{}, pServer);
}

DWORD HP_TcpServer_GetKeepAliveTime(HP_Server pServer) {
  Record("HP_TcpServer_GetKeepAliveTime", {Handle(pServer)});
  return Run(HP_TcpServer_GetKeepAliveTime, DWORD{}, pServer);
}

DWORD HP_TcpServer_GetKeepAliveInterval(HP_Server pServer) {
  Record("HP_TcpServer_GetKeepAliveInterval", {Handle(pServer)});
  return Run(HP_TcpServer_GetKeepAliveInterval, DWORD{}, pServer);
}

DWORD HP_TcpServer_GetSocketListenQueue(HP_Server pServer) {
  Record("HP_TcpServer_GetSocketListenQueue", {Handle(pServer)});
  return Run(HP_TcpServer_GetSocketListenQueue, DWORD{}, pServer);
}

DWORD HP_TcpServer_GetAcceptSocketCount(HP_Server pServer) {
  Record("HP_TcpServer_GetAcceptSocketCount", {Handle(pServer)});
  return Run(HP_TcpServer_GetAcceptSocketCount, DWORD{}, pServer);
}

BOOL HP_HttpServer_SendResponse(HP_HttpServer pServer, HP_CONNID dwConnID, USHORT usStatusCode,
                                LPCSTR lpszDesc, const HP_THeader lpHeaders[], int iHeaderCount,
                                const BYTE* pData, int iLength) {
  // The whole response is logged: status, quoted description, headers through Headers, their
  // count, the body through Bytes and its length; an empty non-null body logs "" and 0.
  Record("HP_HttpServer_SendResponse", {Handle(pServer), Num(dwConnID), Num(usStatusCode),
                                        Text(lpszDesc), Headers(lpHeaders, iHeaderCount),
                                        Num(iHeaderCount), Bytes(pData, iLength), Num(iLength)});
  // FakeConnections hooks this call to count answers and to refuse closed connections with
  // EBADSLT.
  return Run(HP_HttpServer_SendResponse, TRUE, pServer, dwConnID, usStatusCode, lpszDesc, lpHeaders,
             iHeaderCount, pData, iLength);
}

BOOL HP_HttpServer_SendLocalFile(HP_HttpServer pServer, HP_CONNID dwConnID, LPCSTR lpszFileName,
                                 USHORT usStatusCode, LPCSTR lpszDesc, const HP_THeader lpHeaders[],
                                 int iHeaderCount) {
  // The file name is logged as quoted text, alongside the status, description and headers.
  Record("HP_HttpServer_SendLocalFile",
         {Handle(pServer), Num(dwConnID), Text(lpszFileName), Num(usStatusCode), Text(lpszDesc),
          Headers(lpHeaders, iHeaderCount), Num(iHeaderCount)});
  return Run(HP_HttpServer_SendLocalFile, TRUE, pServer, dwConnID, lpszFileName, usStatusCode,
             lpszDesc, lpHeaders, iHeaderCount);
}

BOOL HP_HttpServer_Release(HP_HttpServer pServer, HP_CONNID dwConnID) {
  // FakeConnections hooks this call to end the connection's wait for an answer.
  Record("HP_HttpServer_Release", {Handle(pServer), Num(dwConnID)});
  return Run(HP_HttpServer_Release, TRUE, pServer, dwConnID);
}

BOOL HP_HttpServer_StartHttp(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_StartHttp", {Handle(pServer), Num(dwConnID)});
  return Run(HP_HttpServer_StartHttp, TRUE, pServer, dwConnID);
}

void HP_HttpServer_SetReleaseDelay(HP_HttpServer pServer, DWORD dwReleaseDelay) {
  Record("HP_HttpServer_SetReleaseDelay", {Handle(pServer), Num(dwReleaseDelay)});
  // The release delay is logged as unsigned.
  RunVoid(HP_HttpServer_SetReleaseDelay, pServer, dwReleaseDelay);
}

DWORD HP_HttpServer_GetReleaseDelay(HP_HttpServer pServer) {
  Record("HP_HttpServer_GetReleaseDelay", {Handle(pServer)});
  return Run(HP_HttpServer_GetReleaseDelay, DWORD{}, pServer);
}

void HP_HttpServer_SetHttpAutoStart(HP_HttpServer pServer, BOOL bAutoStart) {
  Record("HP_HttpServer_SetHttpAutoStart", {Handle(pServer), Num(bAutoStart)});
  RunVoid(HP_HttpServer_SetHttpAutoStart, pServer, bAutoStart);
}

void HP_HttpServer_SetMaxBodySize(HP_HttpServer pServer, ULONGLONG ullMaxBodySize) {
  Record("HP_HttpServer_SetMaxBodySize", {Handle(pServer), Num(ullMaxBodySize)});
  // The limit widens to unsigned long long, so even the largest limit prints exactly.
  RunVoid(HP_HttpServer_SetMaxBodySize, pServer, ullMaxBodySize);
}

ULONGLONG HP_HttpServer_GetMaxBodySize(HP_HttpServer pServer) {
  Record("HP_HttpServer_GetMaxBodySize", {Handle(pServer)});
  // Unhooked, the body limit reads 0.
  return Run(HP_HttpServer_GetMaxBodySize, ULONGLONG{0}, pServer);
}

BOOL HP_HttpServer_IsHttpAutoStart(HP_HttpServer pServer) {
  Record("HP_HttpServer_IsHttpAutoStart", {Handle(pServer)});
  return Run(HP_HttpServer_IsHttpAutoStart, TRUE, pServer);
}

void HP_HttpServer_SetLocalVersion(HP_HttpServer pServer, En_HP_HttpVersion usVersion) {
  Record("HP_HttpServer_SetLocalVersion", {Handle(pServer), Num(usVersion)});
  // The version is logged as the enum's number.
  RunVoid(HP_HttpServer_SetLocalVersion, pServer, usVersion);
}

En_HP_HttpVersion HP_HttpServer_GetLocalVersion(HP_HttpServer pServer) {
  Record("HP_HttpServer_GetLocalVersion", {Handle(pServer)});
  return Run(HP_HttpServer_GetLocalVersion, En_HP_HttpVersion{}, pServer);
}

USHORT HP_HttpServer_GetUrlFieldSet(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_GetUrlFieldSet", {Handle(pServer), Num(dwConnID)});
  // Unhooked, the field set is 0, so no URL field is reported present.
  return Run(HP_HttpServer_GetUrlFieldSet, USHORT{}, pServer, dwConnID);
}

LPCSTR HP_HttpServer_GetUrlField(HP_HttpServer pServer, HP_CONNID dwConnID,
                                 En_HP_HttpUrlField enField) {
  Record("HP_HttpServer_GetUrlField", {Handle(pServer), Num(dwConnID), Num(enField)});
  // Unhooked, every URL field reads null; FakeConnections answers only the path.
  return Run(HP_HttpServer_GetUrlField, nullptr, pServer, dwConnID, enField);
}

LPCSTR HP_HttpServer_GetMethod(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_GetMethod", {Handle(pServer), Num(dwConnID)});
  // Unhooked, the method is null; FakeConnections returns the request's method text.
  return Run(HP_HttpServer_GetMethod, nullptr, pServer, dwConnID);
}

BOOL HP_HttpServer_IsUpgrade(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_IsUpgrade", {Handle(pServer), Num(dwConnID)});
  // Unhooked, every request reads as an upgrade, since the default is TRUE.
  return Run(HP_HttpServer_IsUpgrade, TRUE, pServer, dwConnID);
}

En_HP_HttpUpgradeType HP_HttpServer_GetUpgradeType(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_GetUpgradeType", {Handle(pServer), Num(dwConnID)});
  // Unhooked, the upgrade type is the zero-valued enum.
  return Run(HP_HttpServer_GetUpgradeType, En_HP_HttpUpgradeType{}, pServer, dwConnID);
}

BOOL HP_HttpServer_IsKeepAlive(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_IsKeepAlive", {Handle(pServer), Num(dwConnID)});
  // Unhooked, every request reads as keep-alive.
  return Run(HP_HttpServer_IsKeepAlive, TRUE, pServer, dwConnID);
}

USHORT HP_HttpServer_GetVersion(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_GetVersion", {Handle(pServer), Num(dwConnID)});
  // Unhooked, the version reads 0.
  return Run(HP_HttpServer_GetVersion, USHORT{}, pServer, dwConnID);
}

LPCSTR HP_HttpServer_GetHost(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_GetHost", {Handle(pServer), Num(dwConnID)});
  // Unhooked, the host is null.
  return Run(HP_HttpServer_GetHost, nullptr, pServer, dwConnID);
}

ULONGLONG HP_HttpServer_GetContentLength(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_GetContentLength", {Handle(pServer), Num(dwConnID)});
  // Unhooked, the content length reads 0.
  return Run(HP_HttpServer_GetContentLength, ULONGLONG{}, pServer, dwConnID);
}

LPCSTR HP_HttpServer_GetContentType(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_GetContentType", {Handle(pServer), Num(dwConnID)});
  return Run(HP_HttpServer_GetContentType, nullptr, pServer, dwConnID);
}

LPCSTR HP_HttpServer_GetContentEncoding(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_GetContentEncoding", {Handle(pServer), Num(dwConnID)});
  return Run(HP_HttpServer_GetContentEncoding, nullptr, pServer, dwConnID);
}

LPCSTR HP_HttpServer_GetTransferEncoding(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_GetTransferEncoding", {Handle(pServer), Num(dwConnID)});
  return Run(HP_HttpServer_GetTransferEncoding, nullptr, pServer, dwConnID);
}

USHORT HP_HttpServer_GetParseErrorCode(HP_HttpServer pServer, HP_CONNID dwConnID,
                                       LPCSTR* lpszErrorDesc) {
  // Only the nullness of the out pointer for the error description is logged.
  Record("HP_HttpServer_GetParseErrorCode", {Handle(pServer), Num(dwConnID), Ptr(lpszErrorDesc)});
  return Run(HP_HttpServer_GetParseErrorCode, USHORT{}, pServer, dwConnID, lpszErrorDesc);
}

USHORT HP_HttpServer_GetParseErrorStatus(HP_HttpServer pServer, HP_CONNID dwConnID) {
  Record("HP_HttpServer_GetParseErrorStatus", {Handle(pServer), Num(dwConnID)});
  // Unhooked, the parse error status reads 0.
  return Run(HP_HttpServer_GetParseErrorStatus, USHORT{}, pServer, dwConnID);
}

BOOL HP_HttpServer_GetHeader(HP_HttpServer pServer, HP_CONNID dwConnID, LPCSTR lpszName,
                             LPCSTR* lpszValue) {
  // The header name is logged quoted; the value out-pointer logs only its nullness.
  Record("HP_HttpServer_GetHeader",
         {Handle(pServer), Num(dwConnID), Text(lpszName), Ptr(lpszValue)});
  return Run(HP_HttpServer_GetHeader, TRUE, pServer, dwConnID, lpszName, lpszValue);
}

BOOL HP_HttpServer_GetHeaders(HP_HttpServer pServer, HP_CONNID dwConnID, LPCSTR lpszName,
                              LPCSTR lpszValue[], DWORD* pdwCount) {
  // The capacity in pdwCount is logged by its entry value, e.g. *8.
  Record("HP_HttpServer_GetHeaders",
         {Handle(pServer), Num(dwConnID), Text(lpszName), Ptr(lpszValue), Deref(pdwCount)});
  return Run(HP_HttpServer_GetHeaders, TRUE, pServer, dwConnID, lpszName, lpszValue, pdwCount);
}

BOOL HP_HttpServer_GetAllHeaders(HP_HttpServer pServer, HP_CONNID dwConnID, HP_THeader lpHeaders[],
                                 DWORD* pdwCount) {
  Record("HP_HttpServer_GetAllHeaders",
         {Handle(pServer), Num(dwConnID), Ptr(lpHeaders), Deref(pdwCount)});
  return Run(HP_HttpServer_GetAllHeaders, TRUE, pServer, dwConnID, lpHeaders, pdwCount);
}

BOOL HP_HttpServer_GetAllHeaderNames(HP_HttpServer pServer, HP_CONNID dwConnID, LPCSTR lpszName[],
                                     DWORD* pdwCount) {
  Record("HP_HttpServer_GetAllHeaderNames",
         {Handle(pServer), Num(dwConnID), Ptr(lpszName), Deref(pdwCount)});
  return Run(HP_HttpServer_GetAllHeaderNames, TRUE, pServer, dwConnID, lpszName, pdwCount);
}

BOOL HP_HttpServer_GetCookie(HP_HttpServer pServer, HP_CONNID dwConnID, LPCSTR lpszName,
                             LPCSTR* lpszValue) {
  Record("HP_HttpServer_GetCookie",
         {Handle(pServer), Num(dwConnID), Text(lpszName), Ptr(lpszValue)});
  return Run(HP_HttpServer_GetCookie, TRUE, pServer, dwConnID, lpszName, lpszValue);
}

BOOL HP_HttpServer_GetAllCookies(HP_HttpServer pServer, HP_CONNID dwConnID, HP_TCookie lpCookies[],
                                 DWORD* pdwCount) {
  Record("HP_HttpServer_GetAllCookies",
         {Handle(pServer), Num(dwConnID), Ptr(lpCookies), Deref(pdwCount)});
  return Run(HP_HttpServer_GetAllCookies, TRUE, pServer, dwConnID, lpCookies, pdwCount);
}

BOOL HP_HttpServer_SendWSMessage(HP_HttpServer pServer, HP_CONNID dwConnID, BOOL bFinal,
                                 BYTE iReserved, BYTE iOperationCode, const BYTE lpszMask[4],
                                 const BYTE* pData, int iLength, ULONGLONG ullBodyLen) {
  // The mask is quoted as exactly four raw bytes with no escaping; a null mask logs null.
  Record("HP_HttpServer_SendWSMessage",
         {Handle(pServer), Num(dwConnID), Num(bFinal), Num(iReserved), Num(iOperationCode),
          Bytes(lpszMask, 4), Bytes(pData, iLength), Num(iLength), Num(ullBodyLen)});
  return Run(HP_HttpServer_SendWSMessage, TRUE, pServer, dwConnID, bFinal, iReserved,
             iOperationCode, lpszMask, pData, iLength, ullBodyLen);
}

BOOL HP_HttpServer_GetWSMessageState(HP_HttpServer pServer, HP_CONNID dwConnID, BOOL* lpbFinal,
                                     BYTE* lpiReserved, BYTE* lpiOperationCode, LPCBYTE* lpszMask,
                                     ULONGLONG* lpullBodyLen, ULONGLONG* lpullBodyRemain) {
  // All six out-pointers log only their nullness.
  Record("HP_HttpServer_GetWSMessageState",
         {Handle(pServer), Num(dwConnID), Ptr(lpbFinal), Ptr(lpiReserved), Ptr(lpiOperationCode),
          Ptr(lpszMask), Ptr(lpullBodyLen), Ptr(lpullBodyRemain)});
  return Run(HP_HttpServer_GetWSMessageState, TRUE, pServer, dwConnID, lpbFinal, lpiReserved,
             lpiOperationCode, lpszMask, lpullBodyLen, lpullBodyRemain);
}

BOOL HP_SSLServer_SetupSSLContext(HP_SSLServer pServer, int iVerifyMode, LPCTSTR lpszPemCertFile,
                                  LPCTSTR lpszPemKeyFile, LPCTSTR lpszKeyPassword,
                                  LPCTSTR lpszCAPemCertFileOrPath,
                                  HP_Fn_SNI_ServerNameCallback fnServerNameCallback) {
  // The password is logged as quoted text like the path arguments; the SNI callback is logged as a
  // handle, null when absent.
  Record("HP_SSLServer_SetupSSLContext",
         {Handle(pServer), Num(iVerifyMode), Text(lpszPemCertFile), Text(lpszPemKeyFile),
          Text(lpszKeyPassword), Text(lpszCAPemCertFileOrPath),
          Handle(reinterpret_cast<const void*>(fnServerNameCallback))});
  return Run(HP_SSLServer_SetupSSLContext, TRUE, pServer, iVerifyMode, lpszPemCertFile,
             lpszPemKeyFile, lpszKeyPassword, lpszCAPemCertFileOrPath, fnServerNameCallback);
}

int HP_SSLServer_AddSSLContext(HP_SSLServer pServer, int iVerifyMode, LPCTSTR lpszPemCertFile,
                               LPCTSTR lpszPemKeyFile, LPCTSTR lpszKeyPassword,
                               LPCTSTR lpszCAPemCertFileOrPath) {
  Record("HP_SSLServer_AddSSLContext",
         {Handle(pServer), Num(iVerifyMode), Text(lpszPemCertFile), Text(lpszPemKeyFile),
          Text(lpszKeyPassword), Text(lpszCAPemCertFileOrPath)});
  // Unhooked, the added context's index reads 0.
  return Run(HP_SSLServer_AddSSLContext, 0, pServer, iVerifyMode, lpszPemCertFile, lpszPemKeyFile,
             lpszKeyPassword, lpszCAPemCertFileOrPath);
}

void HP_SSLServer_CleanupSSLContext(HP_SSLServer pServer) {
  Record("HP_SSLServer_CleanupSSLContext", {Handle(pServer)});
  RunVoid(HP_SSLServer_CleanupSSLContext, pServer);
}

void HP_SSLServer_SetSSLAutoHandShake(HP_SSLServer pServer, BOOL bAutoHandShake) {
  Record("HP_SSLServer_SetSSLAutoHandShake", {Handle(pServer), Num(bAutoHandShake)});
  RunVoid(HP_SSLServer_SetSSLAutoHandShake, pServer, bAutoHandShake);
}

BOOL HP_SSLServer_IsSSLAutoHandShake(HP_SSLServer pServer) {
  Record("HP_SSLServer_IsSSLAutoHandShake", {Handle(pServer)});
  // Unhooked, the auto handshake reads as on.
  return Run(HP_SSLServer_IsSSLAutoHandShake, TRUE, pServer);
}

BOOL HP_SSLServer_StartSSLHandShake(HP_SSLServer pServer, HP_CONNID dwConnID) {
  Record("HP_SSLServer_StartSSLHandShake", {Handle(pServer), Num(dwConnID)});
  return Run(HP_SSLServer_StartSSLHandShake, TRUE, pServer, dwConnID);
}

HP_ThreadPool Create_HP_ThreadPool(void) {
  Record("Create_HP_ThreadPool", {});
  // Unhooked, the pool is kPool, the handle fake_engine.h writes as kPoolArg.
  return Run(Create_HP_ThreadPool, kPool);
}

void Destroy_HP_ThreadPool(HP_ThreadPool pThreadPool) {
  Record("Destroy_HP_ThreadPool", {Handle(pThreadPool)});
  RunVoid(Destroy_HP_ThreadPool, pThreadPool);
}

HP_LPTSocketTask Create_HP_SocketTaskObj(HP_Fn_SocketTaskProc fnTaskProc, PVOID pSender,
                                         HP_CONNID dwConnID, LPCBYTE pBuffer, INT iBuffLen,
                                         En_HP_TaskBufferType enBuffType, WPARAM wParam,
                                         LPARAM lParam) {
  // The call is recorded before deciding who builds the task, so the record is the same either
  // way.
  Record("Create_HP_SocketTaskObj",
         {Handle(reinterpret_cast<const void*>(fnTaskProc)), Handle(pSender), Num(dwConnID),
          Bytes(pBuffer, iBuffLen), Num(iBuffLen), Num(enBuffType), Num(wParam), Num(lParam)});
  // A hook here takes over completely: its result is returned, and the fake neither allocates nor
  // tracks a task.
  if (detail::GetHook(detail::Key(Create_HP_SocketTaskObj)).has_value()) {
    return Run(Create_HP_SocketTaskObj, nullptr, fnTaskProc, pSender, dwConnID, pBuffer, iBuffLen,
               enBuffType, wParam, lParam);
  }
  // Unhooked, the fake builds the task from the arguments in field order and remembers it, so
  // Destroy_HP_SocketTaskObj or Reset can free it.
  auto* task =
      new TSocketTask{fnTaskProc, pSender, dwConnID, pBuffer, iBuffLen, enBuffType, wParam, lParam};
  // Only the insert needs the lock; allocation and recording happen before it.
  std::lock_guard lock(state().mutex);
  state().tasks.insert(task);
  return task;
}

void Destroy_HP_SocketTaskObj(HP_LPTSocketTask pTask) {
  Record("Destroy_HP_SocketTaskObj", {Handle(pTask)});
  // The hook runs before the fake frees anything, so it can still read the task.
  RunVoid(Destroy_HP_SocketTaskObj, pTask);
  std::lock_guard lock(state().mutex);
  // Tasks the fake did not make, such as those a hook returned, are left to their maker; for its
  // own, an attached buffer is released with std::free, so it must come from malloc.
  if (state().tasks.erase(pTask) == 0) return;
  // As the engine does: a TBT_ATTACH buffer goes with its task (the fake copies no TBT_COPY one).
  if (pTask->bufType == TBT_ATTACH) std::free(const_cast<BYTE*>(pTask->buf));
  // Erasing first keeps Reset from deleting this task a second time.
  delete pTask;
}

BOOL HP_ThreadPool_Start(HP_ThreadPool pThreadPool, DWORD dwThreadCount, DWORD dwMaxQueueSize,
                         En_HP_RejectedPolicy enRejectedPolicy, DWORD dwStackSize) {
  // Start logs the thread count, queue size, rejected policy as its number, and stack size.
  Record("HP_ThreadPool_Start", {Handle(pThreadPool), Num(dwThreadCount), Num(dwMaxQueueSize),
                                 Num(enRejectedPolicy), Num(dwStackSize)});
  return Run(HP_ThreadPool_Start, TRUE, pThreadPool, dwThreadCount, dwMaxQueueSize,
             enRejectedPolicy, dwStackSize);
}

BOOL HP_ThreadPool_Stop(HP_ThreadPool pThreadPool, DWORD dwMaxWait) {
  Record("HP_ThreadPool_Stop", {Handle(pThreadPool), Num(dwMaxWait)});
  // The wait logs as unsigned, so an INFINITE wait matches kInfinite.
  return Run(HP_ThreadPool_Stop, TRUE, pThreadPool, dwMaxWait);
}

BOOL HP_ThreadPool_Submit(HP_ThreadPool pThreadPool, HP_Fn_TaskProc fnTaskProc, PVOID pvArg,
                          DWORD dwMaxWait) {
  // The task function and its argument are both logged as handles.
  Record("HP_ThreadPool_Submit",
         {Handle(pThreadPool), Handle(reinterpret_cast<const void*>(fnTaskProc)), Handle(pvArg),
          Num(dwMaxWait)});
  return Run(HP_ThreadPool_Submit, TRUE, pThreadPool, fnTaskProc, pvArg, dwMaxWait);
}

BOOL HP_ThreadPool_Submit_Task(HP_ThreadPool pThreadPool, HP_LPTSocketTask pTask, DWORD dwMaxWait) {
  // The task's handle matches the Handle of the pointer Create_HP_SocketTaskObj returned, so tests
  // can tie the two calls together.
  Record("HP_ThreadPool_Submit_Task", {Handle(pThreadPool), Handle(pTask), Num(dwMaxWait)});
  return Run(HP_ThreadPool_Submit_Task, TRUE, pThreadPool, pTask, dwMaxWait);
}

BOOL HP_ThreadPool_AdjustThreadCount(HP_ThreadPool pThreadPool, DWORD dwNewThreadCount) {
  Record("HP_ThreadPool_AdjustThreadCount", {Handle(pThreadPool), Num(dwNewThreadCount)});
  return Run(HP_ThreadPool_AdjustThreadCount, TRUE, pThreadPool, dwNewThreadCount);
}

BOOL HP_ThreadPool_HasStarted(HP_ThreadPool pThreadPool) {
  Record("HP_ThreadPool_HasStarted", {Handle(pThreadPool)});
  // Unhooked, the pool reads as started.
  return Run(HP_ThreadPool_HasStarted, TRUE, pThreadPool);
}

En_HP_ServiceState HP_ThreadPool_GetState(HP_ThreadPool pThreadPool) {
  Record("HP_ThreadPool_GetState", {Handle(pThreadPool)});
  // Unhooked, the pool state is the zero-valued enum.
  return Run(HP_ThreadPool_GetState, En_HP_ServiceState{}, pThreadPool);
}

DWORD HP_ThreadPool_GetQueueSize(HP_ThreadPool pThreadPool) {
  Record("HP_ThreadPool_GetQueueSize", {Handle(pThreadPool)});
  return Run(HP_ThreadPool_GetQueueSize, DWORD{}, pThreadPool);
}

DWORD HP_ThreadPool_GetThreadCount(HP_ThreadPool pThreadPool) {
  Record("HP_ThreadPool_GetThreadCount", {Handle(pThreadPool)});
  return Run(HP_ThreadPool_GetThreadCount, DWORD{}, pThreadPool);
}

DWORD HP_ThreadPool_GetMaxQueueSize(HP_ThreadPool pThreadPool) {
  Record("HP_ThreadPool_GetMaxQueueSize", {Handle(pThreadPool)});
  return Run(HP_ThreadPool_GetMaxQueueSize, DWORD{}, pThreadPool);
}

En_HP_RejectedPolicy HP_ThreadPool_GetRejectedPolicy(HP_ThreadPool pThreadPool) {
  Record("HP_ThreadPool_GetRejectedPolicy", {Handle(pThreadPool)});
  return Run(HP_ThreadPool_GetRejectedPolicy, En_HP_RejectedPolicy{}, pThreadPool);
}

int SYS_GetLastError(void) {
  Record("SYS_GetLastError", {});
  // Unhooked, the last error reads 0; tests that need an error code hook this call.
  return Run(SYS_GetLastError, int{});
}

}  // extern "C"
