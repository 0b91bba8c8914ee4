// One round of the Gibbs sampler against one assembly pass of the same equations, on files
// written by generate_data (prefix from ZOR_BENCH_PREFIX, default /tmp/zor_amme_bench):
//   generate_data --animals 1000000 --traits 1 --out /tmp/a1m
//   generate_data --animals 100000 --traits 4 --out /tmp/a100k
// The set-up up to the equation records runs once, untimed.
//
//   BM_Reassembly     one assembly pass after the first (the scatter map built), as every
//                     round of the sampler with solve = ioc makes it
//   BM_IodRound       one round of iteration on data (solve mode)
//   BM_GibbsRoundIoc  one sampler round with solve = ioc: assembly pass (a refill from the
//                     linear parts when no observation is drawn: from_parts = 1), one
//                     sampling sweep, imputation, sums of squares, covariance draws
//   BM_GibbsRoundIod  the same with solve = iod (no coefficient matrix)
//   BM_SamplingSweep  the sampling sweep of a round with solve = ioc alone
//   BM_SumsOfSquares  the sums of squares of the residuals and of the random effects
//   BM_RefillByParts  a re-assembly from the linear parts of the equations, as the EM-type
//                     sampler refills them between rounds (from_parts = 0: they do not
//                     pay on this model, and the pass over the records ran instead)
//   BM_AeRoundIoc     one sampling round of the EM-type sampler: assembly pass, the sweep
//                     drawing the prediction errors and the sweep with the data (one
//                     paired pass), the update of the covariance matrices from both
//   BM_AeSweeps       the two sweeps of that round alone (one paired pass, no assembly)
//   BM_AeUpdate       the update of the covariance matrices (CHAPU) alone
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/basic_data.hpp"
#include "covariance/covariances.hpp"
#include "equations/amme.hpp"
#include "equations/setup_mme.hpp"
#include "equations/sparse.hpp"
#include "gibbs/em_sampler.hpp"
#include "gibbs/gibbs.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "platform/stop.hpp"
#include "solvers/coefficient_iteration.hpp"
#include "solvers/iteration_on_data.hpp"
#include "generated_equations.hpp"

namespace {

// The records of the generated files, with the solution vector and one round per solver call.
bool records_ready(std::string& problem) {
  if (!bench::generated_equations_ready(problem)) return false;
  if (!solvers::SOLUTION.allocated()) {
    solvers::SOLUTION.allocate(1, basic::TDIMX, 0.0);
    getkeys::iod_max = 1;
  }
  return true;
}

bool ready(benchmark::State& state) {
  std::string problem;
  if (records_ready(problem)) return true;
  state.SkipWithError(problem.c_str());
  return false;
}

void count(benchmark::State& state) {
  state.counters["equations"] = basic::TDIMX;
  state.counters["records"] = equations::TOT_RECORDS();
}

// The first assembly and the pass that builds the scatter map, outside the timing.
void assembled() {
  if (sparse::IA.allocated()) return;
  setup_mme::INITLHS();
  setup_mme::FIRST_EBMME = false;
  setup_mme::SETUPLHS();
}

void BM_Reassembly(benchmark::State& state) {
  if (!ready(state)) return;
  assembled();
  for (auto _ : state) setup_mme::SETUPLHS();
  count(state);
}

void BM_RefillByParts(benchmark::State& state) {
  if (!ready(state)) return;
  assembled();
  setup_mme::refill_by_parts(true);
  setup_mme::SETUPLHS();  // builds the parts
  for (auto _ : state) setup_mme::SETUPLHS();
  const auto& parts = setup_mme::state_.parts;
  state.counters["from_parts"] = parts.usable ? 1 : 0;
  state.counters["parts"] = static_cast<double>(parts.weights.size());
  state.counters["terms_per_nonzero"] =
      static_cast<double>(parts.lhs.part.size()) / static_cast<double>(sparse::IA(basic::TDIMX + 1) - 1);
  setup_mme::refill_by_parts(false);
  count(state);
}

void BM_IodRound(benchmark::State& state) {
  if (!ready(state)) return;
  double seed = 5511212312.0;
  solvers::XORIGIB.clear();
  solvers::SOLVERIOD(solvers::SOLUTION, seed);  // indexes the records once
  for (auto _ : state) solvers::SOLVERIOD(solvers::SOLUTION, seed);
  count(state);
}

void gibbs_rounds(benchmark::State& state, const char* solver) {
  if (!ready(state)) return;
  assembled();
  getkeys::SOLVE_IOD = solver;
  solvers::XORIGIB = "normal";
  double seed = 5511212312.0;
  // As the sampler's run: the records with missing traits, and the linear parts of the
  // equations unless observations are drawn.
  modgibbs::ALLOMMMCOPY();
  setup_mme::refill_by_parts(modgibbs::state_.incomplete.empty());
  modgibbs::GIBBS(seed);  // degrees of freedom, sums-of-squares matrices, record index
  for (auto _ : state) modgibbs::GIBBS(seed);
  state.counters["from_parts"] = setup_mme::state_.parts.usable ? 1 : 0;
  setup_mme::refill_by_parts(false);
  count(state);
}

// The parts of a round with solve = ioc beside the assembly pass.
void BM_SamplingSweep(benchmark::State& state) {
  if (!ready(state)) return;
  assembled();
  solvers::XORIGIB = "normal";
  double seed = 5511212312.0;
  for (auto _ : state) solvers::SOLVERIOCA(solvers::SOLUTION, seed, 3);
  count(state);
}

void BM_SumsOfSquares(benchmark::State& state) {
  if (!ready(state)) return;
  modgibbs::ALLOSS();
  for (auto _ : state) {
    modgibbs::RESIDUALSS(solvers::SOLUTION);
    for (int k = pfile_model::N_ESETS + 1; k <= equations::TOT_MMM; ++k) modgibbs::RANDOMSS(k, solvers::SOLUTION);
  }
  count(state);
}

void BM_AeRoundIoc(benchmark::State& state) {
  if (!ready(state)) return;
  assembled();
  getkeys::SOLVE_IOD = "ioc";
  if (!modgibbs::KET_SOL.allocated()) modgibbs::KET_SOL.allocate(1, basic::TDIMX, 0.0);
  double seed = 5511212312.0;
  setup_mme::refill_by_parts(true);   // as the sampler's run does
  modgibbs::em_sampling_round(seed);  // record counts, sums-of-squares matrices, linear parts
  for (auto _ : state) modgibbs::em_sampling_round(seed);
  setup_mme::refill_by_parts(false);
  count(state);
}

void BM_AeSweeps(benchmark::State& state) {
  if (!ready(state)) return;
  assembled();
  if (!modgibbs::KET_SOL.allocated()) modgibbs::KET_SOL.allocate(1, basic::TDIMX, 0.0);
  double seed = 5511212312.0;
  for (auto _ : state) solvers::ioc_paired_sweep(modgibbs::KET_SOL, solvers::SOLUTION, seed);
  count(state);
}

void BM_AeUpdate(benchmark::State& state) {
  if (!ready(state)) return;
  if (!modgibbs::KET_SOL.allocated()) modgibbs::KET_SOL.allocate(1, basic::TDIMX, 0.0);
  for (auto _ : state) modgibbs::CHAPU();
  count(state);
}

void BM_GibbsRoundIoc(benchmark::State& state) { gibbs_rounds(state, "ioc"); }
void BM_GibbsRoundIod(benchmark::State& state) { gibbs_rounds(state, "iod"); }

BENCHMARK(BM_Reassembly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RefillByParts)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_IodRound)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SamplingSweep)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SumsOfSquares)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GibbsRoundIoc)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_AeRoundIoc)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_AeSweeps)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_AeUpdate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GibbsRoundIod)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
