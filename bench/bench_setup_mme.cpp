// Assembly of the mixed model equations at scale, on files written by generate_data
// (default: the prefix /tmp/zor_amme_bench, made with
//   generate_data --animals 1000000 --traits 4 --out /tmp/zor_amme_bench
// and chosen with ZOR_BENCH_PREFIX). The set-up up to the equation records runs once,
// untimed.
//
//   BM_InitLhs      the first assembly: the pattern (counting pass, the pairs' columns
//                   and runs, compression of the rows), which gives the scatter map, one
//                   assembly pass, the structural check
//   BM_Reassembly   one assembly pass after the first, as every likelihood evaluation
//                   of a REML run makes it
//
// Counters: equations, non_zeros, map_entries (one per entry pair accumulated in a pass) and
// scatter_MB (the memory of the scatter map).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/basic_data.hpp"
#include "covariance/covariances.hpp"
#include "equations/amme.hpp"
#include "equations/setup_mme.hpp"
#include "equations/sparse.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "platform/stop.hpp"
#include "generated_equations.hpp"

namespace {

bool records_ready(std::string& problem) { return bench::generated_equations_ready(problem); }

void count_store(benchmark::State& state) {
  state.counters["equations"] = basic::TDIMX;
  state.counters["non_zeros"] = static_cast<double>(sparse::IA(basic::TDIMX + 1) - 1);
}

void BM_InitLhs(benchmark::State& state) {
  std::string problem;
  if (!records_ready(problem)) {
    state.SkipWithError(problem.c_str());
    return;
  }
  for (auto _ : state) setup_mme::INITLHS();
  count_store(state);
}

void BM_Reassembly(benchmark::State& state) {
  std::string problem;
  if (!records_ready(problem)) {
    state.SkipWithError(problem.c_str());
    return;
  }
  if (!sparse::IA.allocated()) setup_mme::INITLHS();
  setup_mme::FIRST_EBMME = false;
  for (auto _ : state) setup_mme::SETUPLHS();
  count_store(state);
  state.counters["map_entries"] = static_cast<double>(setup_mme::scatter_bytes() / sizeof(std::int32_t));
  state.counters["scatter_MB"] = static_cast<double>(setup_mme::scatter_bytes()) / 1048576.0;
}

BENCHMARK(BM_InitLhs)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Reassembly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
