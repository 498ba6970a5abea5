// The C interface of the server settings: setters store, getters echo; Start checks them.
#include "hpsocket/c_api_support.h"

using quillmere::ServerSettings;
using quillmere::c_api::Server;

namespace {

// The engine-wide setting setters and getters are all alike.
template <typename T>
void Set(HP_Object server, T ServerSettings::*field, T value) {
  // The value is stored under the server's settings lock without any range check. Invalid values
  // surface only when the next Start calls Valid, and a change while started applies from that
  // next Start.
  Server(server)->UpdateSettings([&](ServerSettings& s) { s.*field = value; });
}
template <typename T>
T Get(HP_Object server, T ServerSettings::*field) {
  // This reads the stored settings, not the copy the current run uses, so it echoes a setter even
  // while started. The whole struct is copied under the lock and one field is taken from it.
  return Server(server)->settings().*field;
}
// Durations: DWORD milliseconds here, std::chrono inside the engine.
using Ms = std::chrono::milliseconds;
// For duration fields, T would deduce as milliseconds from the field and DWORD from the value.
// Deduction fails, so this overload converts the DWORD milliseconds instead.
void Set(HP_Object server, Ms ServerSettings::*field, DWORD ms) {
  Set(server, field, Ms(ms));
}
DWORD GetMs(HP_Object server, Ms ServerSettings::*field) {
  // Durations stored through the setters came from DWORD milliseconds, so the count fits back.
  return static_cast<DWORD>(Get(server, field).count());
}

}  // namespace

extern "C" {

// ------------------------------------------------------------------ server settings --

void HP_Server_SetSendPolicy(HP_Server s, En_HP_SendPolicy v) {
  Set(s, &ServerSettings::send_policy, v);
}
void HP_Server_SetOnSendSyncPolicy(HP_Server s, En_HP_OnSendSyncPolicy v) {
  Set(s, &ServerSettings::on_send_sync_policy, v);
}
void HP_Server_SetFreeSocketObjLockTime(HP_Server s, DWORD v) {
  Set(s, &ServerSettings::free_socket_obj_lock_time, v);
}
void HP_Server_SetFreeSocketObjPool(HP_Server s, DWORD v) {
  // The pool and hold sizes are stored and echoed but are not range-checked by Valid.
  Set(s, &ServerSettings::free_socket_obj_pool, v);
}
void HP_Server_SetFreeBufferObjPool(HP_Server s, DWORD v) {
  Set(s, &ServerSettings::free_buffer_obj_pool, v);
}
void HP_Server_SetFreeSocketObjHold(HP_Server s, DWORD v) {
  Set(s, &ServerSettings::free_socket_obj_hold, v);
}
void HP_Server_SetFreeBufferObjHold(HP_Server s, DWORD v) {
  Set(s, &ServerSettings::free_buffer_obj_hold, v);
}
void HP_Server_SetMaxConnectionCount(HP_Server s, DWORD v) {
  // Start requires 1 to 1,000,000 connections.
  Set(s, &ServerSettings::max_connections, v);
}
void HP_Server_SetWorkerThreadCount(HP_Server s, DWORD v) {
  // Start requires 1 to 500 workers.
  Set(s, &ServerSettings::worker_threads, v);
}
void HP_Server_SetMarkSilence(HP_Server s, BOOL v) {
  // Any nonzero BOOL is stored as true.
  Set(s, &ServerSettings::mark_silence, v != FALSE);
}

En_HP_SendPolicy HP_Server_GetSendPolicy(HP_Server s) {
  return Get(s, &ServerSettings::send_policy);
}
En_HP_OnSendSyncPolicy HP_Server_GetOnSendSyncPolicy(HP_Server s) {
  return Get(s, &ServerSettings::on_send_sync_policy);
}
DWORD HP_Server_GetFreeSocketObjLockTime(HP_Server s) {
  return GetMs(s, &ServerSettings::free_socket_obj_lock_time);
}
DWORD HP_Server_GetFreeSocketObjPool(HP_Server s) {
  return Get(s, &ServerSettings::free_socket_obj_pool);
}
DWORD HP_Server_GetFreeBufferObjPool(HP_Server s) {
  return Get(s, &ServerSettings::free_buffer_obj_pool);
}
DWORD HP_Server_GetFreeSocketObjHold(HP_Server s) {
  return Get(s, &ServerSettings::free_socket_obj_hold);
}
DWORD HP_Server_GetFreeBufferObjHold(HP_Server s) {
  return Get(s, &ServerSettings::free_buffer_obj_hold);
}
DWORD HP_Server_GetMaxConnectionCount(HP_Server s) {
  return Get(s, &ServerSettings::max_connections);
}
DWORD HP_Server_GetWorkerThreadCount(HP_Server s) {
  return Get(s, &ServerSettings::worker_threads);
}
BOOL HP_Server_IsMarkSilence(HP_Server s) {
  return Get(s, &ServerSettings::mark_silence) ? TRUE : FALSE;
}

void HP_TcpServer_SetSocketBufferSize(HP_Server s, DWORD v) {
  // Start requires 8 bytes to 64 MiB per read.
  Set(s, &ServerSettings::socket_buffer_size, v);
}
void HP_TcpServer_SetKeepAliveTime(HP_Server s, DWORD v) {
  // The keep-alive time must be 0 (off) or at least 1000 ms for Start to accept it; the interval
  // below follows the same rule.
  Set(s, &ServerSettings::keep_alive_time, v);
}
void HP_TcpServer_SetKeepAliveInterval(HP_Server s, DWORD v) {
  Set(s, &ServerSettings::keep_alive_interval, v);
}
void HP_TcpServer_SetSocketListenQueue(HP_Server s, DWORD v) {
  // Start requires at least 1.
  Set(s, &ServerSettings::listen_queue, v);
}
void HP_TcpServer_SetAcceptSocketCount(HP_Server s, DWORD v) {
  Set(s, &ServerSettings::accept_socket_count, v);
}
DWORD HP_TcpServer_GetSocketBufferSize(HP_Server s) {
  return Get(s, &ServerSettings::socket_buffer_size);
}
DWORD HP_TcpServer_GetKeepAliveTime(HP_Server s) {
  return GetMs(s, &ServerSettings::keep_alive_time);
}
DWORD HP_TcpServer_GetKeepAliveInterval(HP_Server s) {
  return GetMs(s, &ServerSettings::keep_alive_interval);
}
DWORD HP_TcpServer_GetSocketListenQueue(HP_Server s) {
  return Get(s, &ServerSettings::listen_queue);
}
DWORD HP_TcpServer_GetAcceptSocketCount(HP_Server s) {
  return Get(s, &ServerSettings::accept_socket_count);
}

void HP_HttpServer_SetReleaseDelay(HP_HttpServer s, DWORD v) {
  // Start accepts 100 to 60,000 ms.
  Set(s, &ServerSettings::release_delay, v);
}
DWORD HP_HttpServer_GetReleaseDelay(HP_HttpServer s) {
  return GetMs(s, &ServerSettings::release_delay);
}
void HP_HttpServer_SetHttpAutoStart(HP_HttpServer s, BOOL v) {
  Set(s, &ServerSettings::http_auto_start, v != FALSE);
}
BOOL HP_HttpServer_IsHttpAutoStart(HP_HttpServer s) {
  return Get(s, &ServerSettings::http_auto_start) ? TRUE : FALSE;
}
void HP_HttpServer_SetLocalVersion(HP_HttpServer s, En_HP_HttpVersion v) {
  // Only HV_1_0 and HV_1_1 pass Start's check.
  Set(s, &ServerSettings::local_version, v);
}
En_HP_HttpVersion HP_HttpServer_GetLocalVersion(HP_HttpServer s) {
  return Get(s, &ServerSettings::local_version);
}
void HP_HttpServer_SetRequestTimeout(HP_HttpServer s, DWORD v) {
  // The request timeout is 0 (no limit) or at least 100 ms; the upgraded idle timeout follows the
  // same rule.
  Set(s, &ServerSettings::request_timeout, v);
}
DWORD HP_HttpServer_GetRequestTimeout(HP_HttpServer s) {
  return GetMs(s, &ServerSettings::request_timeout);
}
void HP_HttpServer_SetUpgradedIdleTimeout(HP_HttpServer s, DWORD v) {
  Set(s, &ServerSettings::upgraded_idle_timeout, v);
}
DWORD HP_HttpServer_GetUpgradedIdleTimeout(HP_HttpServer s) {
  return GetMs(s, &ServerSettings::upgraded_idle_timeout);
}
void HP_HttpServer_SetMaxBodySize(HP_HttpServer s, ULONGLONG v) {
  // 0 means no limit, and any other value is accepted.
  Set(s, &ServerSettings::max_body_size, v);
}
ULONGLONG HP_HttpServer_GetMaxBodySize(HP_HttpServer s) {
  return Get(s, &ServerSettings::max_body_size);
}

}  // extern "C"
