/*
 * Derives the default worker count from the CPU count and checks every range-limited setting when
 * Start validates a run's settings. Values outside these ranges make Valid false.
 */
#include "hpsocket/server_settings.h"

#include <algorithm>
#include <thread>

namespace quillmere {
namespace {

constexpr DWORD kMaxWorkerThreads = 500;
constexpr DWORD kMaxConnections = 1000000;

}  // namespace

DWORD ServerSettings::DefaultWorkerThreads() {
  // hardware_concurrency may report 0. Flooring it at 1 gives 4 workers; 8 CPUs give 18.
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::min<DWORD>(2 * cpus + 2, kMaxWorkerThreads);
}

bool ServerSettings::Valid() const {
  using std::chrono::milliseconds;
  const auto keep_alive_ok = [](milliseconds d) {
    // Keep-alive periods are either off (0) or at least one second.
    return d == milliseconds::zero() || d >= std::chrono::seconds(1);
  };
  const auto zero_or_at_least_100ms = [](milliseconds d) {
    return d == milliseconds::zero() || d >= milliseconds(100);
  };
  // accept_socket_count, the free-object pools, send policies and max_body_size are not
  // range-checked.
  return worker_threads >= 1 && worker_threads <= kMaxWorkerThreads && max_connections >= 1 &&
         max_connections <= kMaxConnections && socket_buffer_size >= 8 &&
         socket_buffer_size <= 64 * 1024 * 1024 && keep_alive_ok(keep_alive_time) &&
         keep_alive_ok(keep_alive_interval) && listen_queue >= 1 &&
         release_delay >= milliseconds(100) && release_delay <= std::chrono::seconds(60) &&
         zero_or_at_least_100ms(request_timeout) && zero_or_at_least_100ms(upgraded_idle_timeout) &&
         (local_version == HV_1_0 || local_version == HV_1_1);
}

}  // namespace quillmere
