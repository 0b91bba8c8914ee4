// Building the equation records at scale: the pass that finds the residual positions,
// the pass that fills the data records, and the pedigree records, on files written by
// generate_data (default: the prefix /tmp/zor_amme_bench, made with
//   generate_data --animals 1000000 --traits 4 --out /tmp/zor_amme_bench
// and chosen with ZOR_BENCH_PREFIX). The counting passes and the pedigree phase run
// before the timed part of every iteration.
//
// Counters: mmm_bytes, the bytes the record kinds hold; need_bytes, what the fields of
// the records would need if only the entries in use were stored (ny, g, C per record; t and y
// per observation; P and X per entry in use), and their ratio (below 1 where the kinds
// share their coefficients between rows).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "control/reset_all.hpp"
#include "core/basic_data.hpp"
#include "covariance/covariances.hpp"
#include "equations/amme.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "platform/stop.hpp"

namespace {

namespace fs = std::filesystem;

std::string prefix() {
  const char* value = std::getenv("ZOR_BENCH_PREFIX");
  return value ? value : "/tmp/zor_amme_bench";
}

void set_up(const fs::path& par) {
  control::reset_all();
  fs::current_path(par.parent_path());
  basic::PFILE = par.string();
  pfile_info::READPFILE(basic::PFILE);
  pfile_model::EXTRACTMODEL();
  pfile_data::EXTRACTDATA();
  covariances::EXTRACTCOVR();
  covariances::EXTRACTCOVE();
  equations::INITEFFECTII();
}

struct Bytes {
  double held = 0.0;
  double needed = 0.0;
};

Bytes record_bytes() {
  Bytes b;
  for (int k = 1; k <= equations::TOT_MMM; ++k) {
    const equations::MmmKind& kind = equations::KINDS(k);
    b.held += static_cast<double>(kind.ny.size() * 12 + kind.t.size() * 4 + kind.y.size() * 8 +
                                  kind.P.size() * 4 + kind.X.size() * 8 + kind.x_offset.size() * 4 +
                                  kind.cross_w.size() * 12);
    double used = 0.0;
    for (std::int32_t p : kind.P) used += p != 0 ? 1.0 : 0.0;
    double observations = 0.0;
    for (std::int32_t ny : kind.ny) observations += ny;
    const bool data = !kind.y.empty();
    b.needed += 12.0 * kind.count + 12.0 * used + (data ? 12.0 * observations : 4.0 * used);
  }
  return b;
}

void BM_CreateMmm(benchmark::State& state) {
  const fs::path par = prefix() + ".par";
  if (!fs::exists(par)) {
    state.SkipWithError(("no " + par.string() + ": run generate_data first").c_str());
    return;
  }
  const fs::path home = fs::current_path();
  try {
    for (auto _ : state) {
      state.PauseTiming();
      set_up(par);
      state.ResumeTiming();
      equations::CREATEMMM();
    }
  } catch (const platform::Stop& stop) {
    fs::current_path(home);
    state.SkipWithError(("stopped: " + stop.text).c_str());
    return;
  }
  fs::current_path(home);
  const Bytes b = record_bytes();
  state.counters["records"] = equations::TOT_RECORDS();
  state.counters["mmm_bytes"] = b.held;
  state.counters["need_bytes"] = b.needed;
  state.counters["ratio"] = b.held / b.needed;
}

BENCHMARK(BM_CreateMmm)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
