// The C interface of the server object: creation, callbacks, Start and Stop, and the
// connection operations. Thin forwarders to HttpServer and Connection.
#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "hpsocket/c_api_support.h"

using quillmere::Connection;
using quillmere::HttpServer;
using quillmere::Listener;
using quillmere::c_api::Callbacks;
using quillmere::c_api::Find;
using quillmere::c_api::Finish;
using quillmere::c_api::Result;
using quillmere::c_api::Server;

namespace {

// Writes the numeric form of `endpoint` into the caller's buffer.
BOOL WriteAddress(const asio::ip::tcp::endpoint& endpoint, TCHAR buffer[], int* length,
                  USHORT* port) {
  if (!length) return Result(EINVAL);
  const bool v6 = endpoint.address().is_v6();
  // INET6_ADDRSTRLEN is large enough for the numeric text of either family, so the same buffer
  // serves IPv4 and IPv6.
  char text[INET6_ADDRSTRLEN] = {};
  if (v6) {
    const auto bytes = endpoint.address().to_v6().to_bytes();
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  } else {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  }
  const int needed = static_cast<int>(std::strlen(text)) + 1;
  // When the buffer is null or too small, the caller gets back the largest size its family can
  // need (INET6_ADDRSTRLEN 46 or INET_ADDRSTRLEN 16), not the exact length. A retry with that size
  // always fits.
  if (!buffer || *length < needed) {
    *length = v6 ? 46 : 16;
    return Result(EINVAL);
  }
  // The copy includes the NUL. `*length` then reports the characters written including it.
  std::memcpy(buffer, text, static_cast<size_t>(needed));
  *length = needed;
  // The port is optional and is written only on success.
  if (port) *port = endpoint.port();
  return TRUE;
}

// A period in DWORD milliseconds, the C interface's unit, saturating.
DWORD ToDword(std::chrono::milliseconds period) {
  // A negative period gives 0. Anything above the DWORD range gives 0xFFFFFFFF; for example,
  // 5,000,000,000 ms reads back as 4294967295.
  return static_cast<DWORD>(
      std::clamp<std::chrono::milliseconds::rep>(period.count(), 0, 0xFFFFFFFF));
}

}  // namespace

extern "C" {

// ------------------------------------------------------------ creation, destruction --

HP_HttpServerListener Create_HP_HttpServerListener(void) {
  return quillmere::c_api::Guarded<HP_HttpServerListener>(
      nullptr, [&]() -> HP_HttpServerListener { return new Listener(); });
}

void Destroy_HP_HttpServerListener(HP_HttpServerListener listener) {
  // Servers created from this listener keep a reference to it, so they must be destroyed first.
  delete Callbacks(listener);
}

HP_HttpServer Create_HP_HttpServer(HP_HttpServerListener listener) {
  return quillmere::c_api::Guarded<HP_HttpServer>(nullptr, [&]() -> HP_HttpServer {
    // A null listener fails with EINVAL before any server is built. The new server is not secure,
    // since the constructor's default is used.
    if (!listener) {
      errno = EINVAL;
      return nullptr;
    }
    return new HttpServer(*Callbacks(listener));
  });
}

void Destroy_HP_HttpServer(HP_HttpServer server) {
  // Deleting runs ~HttpServer. For a started server, that stops it, blocking and firing the stop
  // events in this thread.
  delete Server(server);
}

// ------------------------------------------------------------------ callback setters --

#define QUILLMERE_SETTER(Event, field)                                                             \
  void HP_Set_FN_HttpServer_##Event(HP_HttpServerListener listener, HP_FN_HttpServer_##Event fn) { \
    if (listener) Callbacks(listener)->field = fn;                                                 \
  }
// Each expansion defines one setter that stores the callback in the listener. A null listener is
// ignored without any error.
QUILLMERE_SETTER(OnPrepareListen, on_prepare_listen)
QUILLMERE_SETTER(OnAccept, on_accept)
QUILLMERE_SETTER(OnHandShake, on_hand_shake)
QUILLMERE_SETTER(OnSend, on_send)
QUILLMERE_SETTER(OnReceive, on_receive)
QUILLMERE_SETTER(OnClose, on_close)
QUILLMERE_SETTER(OnShutdown, on_shutdown)
QUILLMERE_SETTER(OnMessageBegin, on_message_begin)
QUILLMERE_SETTER(OnRequestLine, on_request_line)
QUILLMERE_SETTER(OnHeader, on_header)
QUILLMERE_SETTER(OnHeadersComplete, on_headers_complete)
QUILLMERE_SETTER(OnBody, on_body)
QUILLMERE_SETTER(OnChunkHeader, on_chunk_header)
QUILLMERE_SETTER(OnChunkComplete, on_chunk_complete)
QUILLMERE_SETTER(OnMessageComplete, on_message_complete)
QUILLMERE_SETTER(OnUpgrade, on_upgrade)
QUILLMERE_SETTER(OnParseError, on_parse_error)
#undef QUILLMERE_SETTER

// ---------------------------------------------------------------------- start, stop --

BOOL HP_Server_Start(HP_Server server, LPCTSTR address, USHORT port) {
  // On failure the reason is in HP_Server_GetLastError and errno. A failure after binding began
  // has already run the stop path.
  return quillmere::c_api::Guarded<BOOL>(
      FALSE, [&]() -> BOOL { return Server(server)->Start(address, port) ? TRUE : FALSE; });
}

BOOL HP_Server_Stop(HP_Server server) {
  // This blocks until every connection is closed and the workers are joined. It returns FALSE on a
  // network or pool thread, or when the server is not started.
  return quillmere::c_api::Guarded<BOOL>(
      FALSE, [&]() -> BOOL { return Server(server)->Stop() ? TRUE : FALSE; });
}

BOOL HP_Server_HasStarted(HP_Server server) {
  const En_HP_ServiceState s = Server(server)->state();
  // A server still starting counts as started.
  return (s == SS_STARTING || s == SS_STARTED) ? TRUE : FALSE;
}

En_HP_ServiceState HP_Server_GetState(HP_Server server) {
  return Server(server)->state();
}

En_HP_SocketError HP_Server_GetLastError(HP_Server server) {
  return Server(server)->last_error();
}

LPCTSTR HP_Server_GetLastErrorDesc(HP_Server server) {
  // Extra detail, such as an OpenSSL reason, takes precedence over the fixed text for the code.
  // Codes not listed fall through to "UNKNOWN ERROR".
  if (const char* detail = Server(server)->last_error_detail()) return detail;
  switch (Server(server)->last_error()) {
    case SE_OK:
      return "SUCCESS";
    case SE_ILLEGAL_STATE:
      return "Illegal State";
    case SE_INVALID_PARAM:
      return "Invalid Parameter";
    case SE_SOCKET_CREATE:
      return "Create SOCKET Fail";
    case SE_SOCKET_BIND:
      return "Bind SOCKET Fail";
    case SE_SOCKET_PREPARE:
      return "Prepare SOCKET Fail";
    case SE_SOCKET_LISTEN:
      return "Listen SOCKET Fail";
    case SE_CP_CREATE:
      return "Create IOCP Fail";
    case SE_WORKER_THREAD_CREATE:
      return "Create Worker Thread Fail";
    case SE_DETECT_THREAD_CREATE:
      return "Create Detector Thread Fail";
    case SE_SOCKE_ATTACH_TO_CP:
      return "Attach SOCKET to IOCP Fail";
    case SE_CONNECT_SERVER:
      return "Connect to Server Fail";
    case SE_NETWORK:
      return "Network Error";
    case SE_DATA_PROC:
      return "Process Data Error";
    case SE_DATA_SEND:
      return "Send Data Fail";
    case SE_SSL_ENV_NOT_READY:
      return "SSL environment not ready";
  }
  return "UNKNOWN ERROR";
}

BOOL HP_Server_IsSecure(HP_Server server) {
  return Server(server)->secure() ? TRUE : FALSE;
}

// ------------------------------------------------------------ connection operations --

BOOL HP_Server_Send(HP_Server server, HP_CONNID id, const BYTE* buffer, int length) {
  return quillmere::c_api::Guarded<BOOL>(
      FALSE, [&]() -> BOOL { return HP_Server_SendPart(server, id, buffer, length, 0); });
}

BOOL HP_Server_SendPart(HP_Server server, HP_CONNID id, const BYTE* buffer, int length,
                        int offset) {
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    // Negative sizes are refused. A null buffer is accepted only for zero bytes.
    if (length < 0 || offset < 0 || (length > 0 && !buffer)) return Result(EINVAL);
    auto c = Find(server, id);
    if (!c) return FALSE;
    // The bytes sent start at `buffer + offset` and run for `length`. For example, length 10 with
    // offset 4 sends bytes 4 to 13, so the buffer must hold offset + length bytes.
    const WSABUF one{static_cast<ULONG>(length),
                     const_cast<char*>(reinterpret_cast<const char*>(buffer)) + offset};
    return Finish(server, id, *c, c->Send(&one, 1));
  });
}

BOOL HP_Server_SendPackets(HP_Server server, HP_CONNID id, const WSABUF buffers[], int count) {
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    // Only the array and its count are checked here, not the individual WSABUFs.
    if (count <= 0 || !buffers) return Result(EINVAL);
    auto c = Find(server, id);
    if (!c) return FALSE;
    return Finish(server, id, *c, c->Send(buffers, count));
  });
}

BOOL HP_Server_Disconnect(HP_Server server, HP_CONNID id, BOOL force) {
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto c = Find(server, id);
    // Any nonzero BOOL means force.
    return c ? Finish(server, id, *c, c->Disconnect(force != FALSE)) : FALSE;
  });
}

BOOL HP_Server_DisconnectLongConnections(HP_Server server, DWORD period, BOOL force) {
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    // This measures each connection's time since it connected. The silence variant below measures
    // time since its last traffic.
    return Server(server)->DisconnectOlder(std::chrono::milliseconds(period), force != FALSE,
                                           /*by_silence=*/false)
               ? TRUE
               : FALSE;
  });
}

BOOL HP_Server_DisconnectSilenceConnections(HP_Server server, DWORD period, BOOL force) {
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    return Server(server)->DisconnectOlder(std::chrono::milliseconds(period), force != FALSE,
                                           /*by_silence=*/true)
               ? TRUE
               : FALSE;
  });
}

BOOL HP_Server_PauseReceive(HP_Server server, HP_CONNID id, BOOL pause) {
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    auto c = Find(server, id);
    // Any nonzero `pause` pauses receiving; FALSE resumes it.
    return c ? Result(c->PauseReceive(pause != FALSE)) : FALSE;
  });
}

BOOL HP_Server_IsPauseReceive(HP_Server server, HP_CONNID id, BOOL* paused) {
  // Unlike the calls above, this is not wrapped in Guarded. A missing connection or null output
  // gives FALSE without going through Result.
  auto c = Find(server, id);
  if (!c || !paused) return FALSE;
  *paused = c->paused() ? TRUE : FALSE;
  return TRUE;
}

BOOL HP_Server_SetConnectionExtra(HP_Server server, HP_CONNID id, PVOID extra) {
  auto c = Find(server, id);
  if (!c) return FALSE;
  // The value lives on the connection and is gone once the connection leaves the table.
  c->set_extra(extra);
  return TRUE;
}

BOOL HP_Server_GetConnectionExtra(HP_Server server, HP_CONNID id, PVOID* extra) {
  auto c = Find(server, id);
  if (!c || !extra) return FALSE;
  *extra = c->extra();
  return TRUE;
}

BOOL HP_Server_GetListenAddress(HP_Server server, TCHAR address[], int* length, USHORT* port) {
  asio::ip::tcp::endpoint endpoint;
  // ListenEndpoint fails when the server is not started, which is reported as EPERM.
  if (!Server(server)->ListenEndpoint(&endpoint)) return Result(EPERM);
  return WriteAddress(endpoint, address, length, port);
}

BOOL HP_Server_GetLocalAddress(HP_Server server, HP_CONNID id, TCHAR address[], int* length,
                               USHORT* port) {
  auto c = Find(server, id);
  asio::ip::tcp::endpoint endpoint;
  // A missing connection and a connection without a local endpoint both report EBADSLT.
  if (!c || !c->LocalEndpoint(&endpoint)) return Result(EBADSLT);
  return WriteAddress(endpoint, address, length, port);
}

BOOL HP_Server_GetRemoteAddress(HP_Server server, HP_CONNID id, TCHAR address[], int* length,
                                USHORT* port) {
  auto c = Find(server, id);
  return c ? WriteAddress(c->remote(), address, length, port) : FALSE;
}

BOOL HP_Server_GetPendingDataLength(HP_Server server, HP_CONNID id, int* pending) {
  auto c = Find(server, id);
  if (!c || !pending) return FALSE;
  // A connection that cannot report its pending bytes gives EBADSLT.
  return c->PendingBytes(pending) ? TRUE : Result(EBADSLT);
}

BOOL HP_Server_WaitForPendingData(HP_Server server, HP_CONNID id, int at_most, DWORD max_wait) {
  // A negative threshold is refused with EINVAL.
  if (at_most < 0) return Result(EINVAL);
  auto c = Find(server, id);
  if (!c) return FALSE;
  std::optional<std::chrono::milliseconds> wait;
  // Both 0 and INFINITE leave `wait` empty, meaning no time limit, so 0 does not poll. For
  // example, 500 waits at most 500 ms.
  if (max_wait != 0 && max_wait != INFINITE) wait = std::chrono::milliseconds(max_wait);
  return Result(c->WaitPending(static_cast<size_t>(at_most), wait));
}

BOOL HP_Server_IsConnected(HP_Server server, HP_CONNID id) {
  // The server's own Find is used, so an unknown id is simply FALSE. connected() separates a live
  // connection from one whose OnClose is still running, which Find also returns.
  auto c = Server(server)->Find(id);
  return (c && c->connected()) ? TRUE : FALSE;
}

DWORD HP_Server_GetConnectionCount(HP_Server server) {
  return Server(server)->ConnectionCount();
}

BOOL HP_Server_GetAllConnectionIDs(HP_Server server, HP_CONNID ids[], DWORD* count) {
  return quillmere::c_api::Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!count) return Result(EINVAL);
    // A null `ids` or `*count` of 0 means capacity 0: nothing is copied and only the total comes
    // back.
    const DWORD capacity = ids ? *count : 0;
    const DWORD total = Server(server)->ConnectionIds(capacity ? ids : nullptr, capacity);
    *count = total;
    // TRUE only when there is at least one connection and all ids fit. For example, with 5
    // connections and `*count` 3, three ids are copied, `*count` becomes 5 and the result is
    // FALSE. No connections also gives FALSE.
    return (total > 0 && total <= capacity) ? TRUE : FALSE;
  });
}

BOOL HP_Server_GetConnectPeriod(HP_Server server, HP_CONNID id, DWORD* period) {
  auto c = Find(server, id);
  if (!c || !period) return FALSE;
  *period = ToDword(c->ConnectPeriod());
  return TRUE;
}

BOOL HP_Server_GetSilencePeriod(HP_Server server, HP_CONNID id, DWORD* period) {
  auto c = Find(server, id);
  if (!c || !period) return FALSE;
  // This checks the settings of the current run, taken at Start. Turning mark_silence on
  // afterwards does not enable it before the next Start.
  if (!Server(server)->active().mark_silence) return Result(EPERM);
  *period = ToDword(c->SilencePeriod());
  return TRUE;
}

}  // extern "C"
