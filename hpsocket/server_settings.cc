#include "hpsocket/server_settings.h"

#include <algorithm>
#include <thread>

namespace quillmere {
namespace {

constexpr DWORD kMaxWorkerThreads = 500;
constexpr DWORD kMaxConnections = 1000000;

}  // namespace

DWORD ServerSettings::DefaultWorkerThreads() {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::min<DWORD>(2 * cpus + 2, kMaxWorkerThreads);
}

bool ServerSettings::Valid() const {
  const auto keep_alive_ok = [](DWORD ms) { return ms == 0 || ms >= 1000; };
  return worker_threads >= 1 && worker_threads <= kMaxWorkerThreads && max_connections >= 1 &&
         max_connections <= kMaxConnections && socket_buffer_size >= 8 &&
         socket_buffer_size <= 64 * 1024 * 1024 && keep_alive_ok(keep_alive_time) &&
         keep_alive_ok(keep_alive_interval) && listen_queue >= 1 && release_delay >= 100 &&
         release_delay <= 60000 && (request_timeout == 0 || request_timeout >= 100) &&
         (upgraded_idle_timeout == 0 || upgraded_idle_timeout >= 100) &&
         (local_version == HV_1_0 || local_version == HV_1_1);
}

}  // namespace quillmere
