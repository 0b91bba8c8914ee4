// Processor time of a piece of work. The factorisation benchmarks run on one BLAS thread on
// shared machines, where wall-clock time measures the other tenants as much as the program;
// the processor time of the process is what the program itself spent.
#pragma once

#include <ctime>
#include <functional>

namespace bench {

inline double cpu_seconds(const std::function<void()>& work) {
  const auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  const double start = now();
  work();
  return now() - start;
}

}  // namespace bench
