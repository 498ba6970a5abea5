// What it costs the kernel to hand work from one thread to a sleeping one: two threads pass a
// turn back and forth through a futex, each sleeping until the other wakes it, first on two
// processors, then both pinned to one. The thread pool wakes its workers this way, and it picks
// the waker's processor because of the difference this shows.
//
//   hpsocket_handoff [hand-offs (default 200000)]
//
// Prints, for each placement, the process's CPU time (user + system) and the wall time per
// hand-off.
#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<uint32_t> turn{0};  // whose turn it is: 0 the main thread, 1 the other

void WaitForTurn(uint32_t mine) {
  for (uint32_t seen = turn.load(); seen != mine; seen = turn.load()) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&turn), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
  }
}

void PassTurn(uint32_t to) {
  turn.store(to);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&turn), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

double CpuMicroseconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

// Pins the calling thread to `cpu`, or lets it run on every processor of `all` when cpu < 0.
void Place(int cpu, const cpu_set_t& all) {
  cpu_set_t set = all;
  if (cpu >= 0) {
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
  }
  sched_setaffinity(0, sizeof set, &set);
}

void Measure(const char* label, int rounds, int cpu, const cpu_set_t& all) {
  turn.store(0);
  Place(cpu, all);
  const double cpu_before = CpuMicroseconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::thread other([&] {
    Place(cpu, all);
    for (int i = 0; i < rounds; ++i) {
      WaitForTurn(1);
      PassTurn(0);
    }
  });
  for (int i = 0; i < rounds; ++i) {
    PassTurn(1);
    WaitForTurn(0);
  }
  other.join();
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall_before)
          .count();
  const double handoffs = 2.0 * rounds;
  std::printf("%-22s CPU %6.2f us per hand-off, wall %6.2f us\n", label,
              (CpuMicroseconds() - cpu_before) / handoffs, wall / handoffs);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1]) / 2) : 100000;
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &all)) first = cpu;
  }
  std::printf("processors: %d\n", CPU_COUNT(&all));
  if (CPU_COUNT(&all) > 1) Measure("two processors:", rounds, -1, all);
  Measure("one processor:", rounds, first, all);
  Place(-1, all);
  return 0;
}
