// Processor time of a piece of work. The factorisation benchmarks run on one BLAS thread on
// shared machines, where wall-clock time measures the other tenants as much as the program;
// the processor time of the process is what the program itself spent. Work on several
// threads is judged by its wall-clock time as well.
#pragma once

#include <ctime>
#include <functional>

namespace bench {

struct Seconds {
  double cpu = 0, wall = 0;
};

inline Seconds seconds(const std::function<void()>& work) {
  const auto now = [](clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  const Seconds start{now(CLOCK_PROCESS_CPUTIME_ID), now(CLOCK_MONOTONIC)};
  work();
  return {now(CLOCK_PROCESS_CPUTIME_ID) - start.cpu, now(CLOCK_MONOTONIC) - start.wall};
}

inline double cpu_seconds(const std::function<void()>& work) { return seconds(work).cpu; }

}  // namespace bench
