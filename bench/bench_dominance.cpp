// The mate table at scale: collecting the parent pairs by stages, their related pairs and
// validity, the level codes, and the rows of the inverse subclass relationship matrix of
// every level (what the dominance records are built from), on a simulated pedigree of
// full-sib families (default 10^6 animals over 15 generations, 4 full sibs per mating,
// 10 % unknown parents). Size from the environment: ZOR_BENCH_ANIMALS,
// ZOR_BENCH_GENERATIONS, ZOR_BENCH_FULL_SIBS. Counters: pairs, levels, and the bytes of
// the mate table and of the dominance record entries beside those of the pedigree tables.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "control/reset_all.hpp"
#include "pedigree/dominance.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree_sim.hpp"

namespace {

double env_or(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value ? std::atof(value) : fallback;
}

const bench::Pedigree& simulated() {
  static const bench::Pedigree pedigree = [] {
    bench::PedigreeOptions o;
    o.animals = static_cast<long>(env_or("ZOR_BENCH_ANIMALS", 1e6));
    o.generations = static_cast<int>(env_or("ZOR_BENCH_GENERATIONS", 15));
    o.full_sibs = static_cast<int>(env_or("ZOR_BENCH_FULL_SIBS", 4));
    o.unknown_share = 0.1;
    bench::Rng rng(20240611);
    return bench::simulate_pedigree(o, rng);
  }();
  return pedigree;
}

void run_pedigree_phase(const bench::Pedigree& p) {
  const int n = static_cast<int>(p.sire.size()) - 1;
  control::reset_all();
  pedigree::MAXPED = n;
  pedigree::settings.animal_last_level = n;
  pedigree::settings.dominance = true;
  int next = 0;
  pedigree::WORKPEDIGREE([&](pedigree::PedRecord& r) {
    if (next == n) return false;
    ++next;
    r = pedigree::PedRecord{next, p.sire[next], p.dam[next], 1, 1};
    return true;
  });
}

std::size_t pedigree_bytes() {
  using namespace pedigree;
  return ANIM.bytes() + SIRE.bytes() + DAM.bytes() + COVA.bytes() + COVD.bytes() + DIAG.bytes() + F.bytes() +
         GENERATION.bytes() + NEXT.bytes() + ORD.bytes() + REVERSE_ORDER.bytes();
}

void BM_MateTableAndRows(benchmark::State& state) {
  const bench::Pedigree& p = simulated();
  double checksum = 0.0;
  std::size_t mate_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    run_pedigree_phase(p);
    state.ResumeTiming();
    dominance::GETPAIRS({}, 1, {});
    checksum = 0.0;
    for (int q = 1; q <= dominance::MAXPAIRS; ++q) {
      if (!dominance::MATE(q).valid()) continue;
      const dominance::InverseRow row = dominance::INVERSEF(q);
      checksum += row.coef[0];
    }
    mate_bytes = dominance::MATE.bytes() + dominance::state_.pair_index.size() * sizeof(std::int32_t) +
                 dominance::ENTRY_TABLE.capacity() * sizeof(dominance::Entries);
  }
  const double levels = dominance::CODE;
  state.counters["animals"] = static_cast<double>(p.sire.size() - 1);
  state.counters["pairs"] = dominance::MAXPAIRS;
  state.counters["levels"] = levels;
  state.counters["mean_coef1"] = levels > 0 ? checksum / levels : 0.0;
  state.counters["pedigree_MB"] = static_cast<double>(pedigree_bytes()) / 1e6;
  state.counters["mate_MB"] = static_cast<double>(mate_bytes) / 1e6;
  // A dominance record of a one-row structure: 9 entries of t, P (4 bytes) and X (8 bytes).
  state.counters["records_MB"] = levels * (9 * 16 + 12) / 1e6;
}
BENCHMARK(BM_MateTableAndRows)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
