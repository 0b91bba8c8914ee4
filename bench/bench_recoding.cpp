// Recoding of text identifiers (recode = yes) at scale: a pedigree of 10^6 animals with
// alphanumeric labels, its lines shuffled (offspring before parents), and 10^6 data
// records naming the animal, its herd and its sex by labels; the whole recoding (reading,
// numbering parents first, writing the coded files) is timed in processor time, because
// the machine is shared. Size from the environment: ZOR_BENCH_ANIMALS (10^6),
// ZOR_BENCH_RECORDS (10^6), ZOR_BENCH_GENERATIONS (15). The files go to /tmp.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/reset_all.hpp"
#include "core/basic_data.hpp"
#include "cpu_seconds.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "input/recoding.hpp"
#include "pedigree_sim.hpp"
#include "platform/stop.hpp"

namespace {

namespace fs = std::filesystem;

long env_or(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value ? std::atol(value) : fallback;
}

// A label of the kind breed books use: country, sex letter, a twelve-digit number.
std::string animal_label(std::int32_t code, const bench::Pedigree& p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "DEU%c%012d", p.male[static_cast<std::size_t>(code)] ? 'M' : 'F',
                7919 * code % 1000000007);
  return buf;
}

std::string parent_label(std::int32_t code, const bench::Pedigree& p, std::size_t line) {
  if (code > 0) return animal_label(code, p);
  return line % 2 == 0 ? "NA" : "0";
}

struct Files {
  fs::path folder = fs::temp_directory_path() / "zor_bench_recoding";
  fs::path par = folder / "run.par";
};

// Writes the labelled pedigree (lines shuffled) and data file, and the parameter file.
Files write_files() {
  Files f;
  fs::create_directories(f.folder);
  bench::PedigreeOptions o;
  o.animals = env_or("ZOR_BENCH_ANIMALS", 1000000);
  o.generations = static_cast<int>(env_or("ZOR_BENCH_GENERATIONS", 15));
  o.unknown_share = 0.1;
  bench::Rng rng(25);
  const bench::Pedigree p = bench::simulate_pedigree(o, rng);
  std::vector<std::int32_t> order(static_cast<std::size_t>(o.animals));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i + 1);
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
  {
    std::ofstream ped(f.folder / "pedigree.txt");
    ped << "animal sire dam\n";
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::int32_t a = order[i];
      ped << animal_label(a, p) << ' ' << parent_label(p.sire[static_cast<std::size_t>(a)], p, i) << ' '
          << parent_label(p.dam[static_cast<std::size_t>(a)], p, i + 1) << '\n';
    }
  }
  {
    std::ofstream data(f.folder / "data.txt");
    data << "y animal herd sex\n";
    const long records = env_or("ZOR_BENCH_RECORDS", 1000000);
    char buf[96];
    for (long r = 0; r < records; ++r) {
      const auto a = static_cast<std::int32_t>(1 + rng.below(static_cast<std::size_t>(o.animals)));
      std::snprintf(buf, sizeof buf, "%.2f %s HERD-%05zu %s\n", 200.0 + rng.normal() * 20.0, animal_label(a, p).c_str(),
                    rng.below(20000), p.male[static_cast<std::size_t>(a)] ? "male" : "female");
      data << buf;
    }
  }
  std::ofstream(f.par) << "DATA\n datfile = '"
                       << (f.folder / "data.txt").string() << "' dep = y indep = animal herd sex;\n pedfile = '"
                       << (f.folder / "pedigree.txt").string()
                       << "' indep = animal sire dam link = animal;\nMODEL\n y = herd sex animal;\n"
                          "COVARIANCE\n animal;\n residual;\nSYSTEM\n recode = yes;\nEND\n";
  return f;
}

void set_up(const Files& f) {
  control::reset_all();
  basic::PFILE = f.par.string();
  pfile_info::READPFILE(basic::PFILE);
  basic::JOBNAME = (f.folder / "bench").string();  // the coded files beside the labelled ones
  pfile_model::EXTRACTMODEL();
  pfile_data::EXTRACTDATA();
}

// Manual time = processor time of the recoding alone; the set-up of each round is not timed.
void BM_Recode(benchmark::State& state) {
  static const Files files = write_files();
  try {
    for (auto _ : state) {
      set_up(files);
      state.SetIterationTime(bench::cpu_seconds([] { recoding::RECODE(); }));
    }
  } catch (const platform::Stop& stop) {
    state.SkipWithError(("the recoding stopped: " + stop.text).c_str());
    return;
  }
  state.counters["animals"] = static_cast<double>(recoding::state_.animals.size());
}
BENCHMARK(BM_Recode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
