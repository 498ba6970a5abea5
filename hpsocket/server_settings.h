// The settings of a server: what the setters of the C interface store and Start checks.
#ifndef QUILLMERE_HPSOCKET_SERVER_SETTINGS_H
#define QUILLMERE_HPSOCKET_SERVER_SETTINGS_H

#include <chrono>

#include "hpsocket/HPSocket4C.h"

namespace quillmere {

/// Setters store the values; Start checks them and the run uses the copy taken at Start, so a
/// change while started applies from the next Start. Plain data. Durations are std::chrono
/// types; the C setters and getters (settings_c_api.cc) convert from and to DWORD ms.
struct ServerSettings {
  DWORD worker_threads = DefaultWorkerThreads();
  DWORD max_connections = 10000;
  DWORD socket_buffer_size =
      4096;  ///< Bytes per read: each OnReceive/OnBody piece is at most this.
  /// Idle before TCP keep-alive probes; 0 = off.
  std::chrono::milliseconds keep_alive_time{60000};
  std::chrono::milliseconds keep_alive_interval{20000};
  DWORD listen_queue = 4096;  ///< SOMAXCONN on current Linux.
  DWORD accept_socket_count = 300;
  bool mark_silence = true;
  En_HP_SendPolicy send_policy = SP_PACK;
  En_HP_OnSendSyncPolicy on_send_sync_policy = OSSP_NONE;
  std::chrono::milliseconds free_socket_obj_lock_time{30000};
  DWORD free_socket_obj_pool = 600;
  DWORD free_buffer_obj_pool = 1200;
  DWORD free_socket_obj_hold = 600;
  DWORD free_buffer_obj_hold = 1200;
  // HTTP
  std::chrono::milliseconds release_delay{3000};  ///< 100 ms..60 s.
  bool http_auto_start = true;
  bool ssl_auto_handshake = true;  ///< HTTPS: the handshake begins right after OnAccept.
  /// How long a request head may take from its first byte (from the connection's start for its
  /// first request), and how long a body may make no progress; 0 = no limit.
  std::chrono::milliseconds request_timeout{60000};
  /// How long an upgraded (raw or WebSocket) connection may pass with no traffic either way;
  /// 0 = no limit.
  std::chrono::milliseconds upgraded_idle_timeout{600000};
  /// Bytes a request body may have; 0 = no limit. More is refused with 413.
  ULONGLONG max_body_size = 0;
  En_HP_HttpVersion local_version = HV_1_1;

  /// min(2 x CPUs + 2, 500).
  static DWORD DefaultWorkerThreads();
  /// True when every value is in its valid range.
  bool Valid() const;
};

/// Largest period accepted by the "disconnect older than" calls.
inline constexpr std::chrono::milliseconds kMaxDisconnectPeriod{0x7FFFFFFF / 2};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_SERVER_SETTINGS_H
