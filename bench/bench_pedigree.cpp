// The pedigree phase at scale: reading the coded records, generations, processing
// order, inbreeding and DIAG on a simulated pedigree (default 10^6 animals over 15
// generations). The benchmark argument is the share of unknown parents in per cent
// (10 and 20: the cost of inbreeding grows with the number of known ancestors); size
// from the environment: ZOR_BENCH_ANIMALS, ZOR_BENCH_GENERATIONS.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

#include "control/reset_all.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree_sim.hpp"

namespace {

double env_or(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value ? std::atof(value) : fallback;
}

// One simulated pedigree per share of unknown parents, built on first use.
const bench::Pedigree& simulated(long unknown_percent) {
  static std::map<long, bench::Pedigree> cache;
  auto found = cache.find(unknown_percent);
  if (found != cache.end()) return found->second;
  bench::PedigreeOptions o;
  o.animals = static_cast<long>(env_or("ZOR_BENCH_ANIMALS", 1e6));
  o.generations = static_cast<int>(env_or("ZOR_BENCH_GENERATIONS", 15));
  o.unknown_share = static_cast<double>(unknown_percent) / 100.0;
  bench::Rng rng(20240611);
  return cache.emplace(unknown_percent, bench::simulate_pedigree(o, rng)).first->second;
}

void BM_PedigreePhase(benchmark::State& state) {
  const bench::Pedigree& p = simulated(state.range(0));
  const int n = static_cast<int>(p.sire.size()) - 1;
  double sum_f = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    control::reset_all();
    pedigree::MAXPED = n;
    pedigree::settings.animal_last_level = n;
    state.ResumeTiming();
    int next = 0;
    pedigree::WORKPEDIGREE([&](pedigree::PedRecord& r) {
      if (next == n) return false;
      ++next;
      r = pedigree::PedRecord{next, p.sire[next], p.dam[next], 1, 0};
      return true;
    });
    sum_f = 0.0;
    for (int a = 1; a <= n; ++a) sum_f += pedigree::F(a);
  }
  state.counters["animals"] = n;
  state.counters["mean_F"] = sum_f / n;
  state.counters["inbred"] = pedigree::STAT_F(pedigree::F_CLASSES + 1);
}
BENCHMARK(BM_PedigreePhase)
    ->ArgName("unknown%")
    ->Arg(10)
    ->Arg(20)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
