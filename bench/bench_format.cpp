// Reading data records, the hot path of the data passes: a fixed-format record read
// into single-precision items, and the same values read list-directed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/format.hpp"

namespace {

constexpr int kRecords = 1000000;

// Records laid out for "(2f8.2,3x,4f6.0)", varied so the parser sees different digits.
std::vector<std::string> fixed_records() {
  std::vector<std::string> recs;
  recs.reserve(kRecords);
  char buf[64];
  for (int i = 0; i < kRecords; ++i) {
    std::snprintf(buf, sizeof buf, "%8d%8.2f   %6d%6.1f%6d%6d", 10000 + i % 90000, (i % 1000) * 0.25, i % 7, (i % 50) * 1.5,
                  i % 3, i % 11);
    recs.emplace_back(buf);
  }
  return recs;
}

std::vector<std::string> list_records() {
  std::vector<std::string> recs;
  recs.reserve(kRecords);
  char buf[96];
  for (int i = 0; i < kRecords; ++i) {
    std::snprintf(buf, sizeof buf, "%d %.2f %d %.1f, %d %d", 10000 + i % 90000, (i % 1000) * 0.25, i % 7, (i % 50) * 1.5,
                  i % 3, i % 11);
    recs.emplace_back(buf);
  }
  return recs;
}

void BM_FormattedRead(benchmark::State& state) {
  const std::vector<std::string> recs = fixed_records();
  const platform::Format& f = platform::format_or_stop("(2f8.2,3x,4f6.0)");
  float values[6];
  for (auto _ : state) {
    for (const std::string& r : recs) {
      if (platform::read_record(f, r, std::span<float>(values))) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(values);
    }
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FormattedRead)->Unit(benchmark::kMillisecond);

void BM_ListDirectedRead(benchmark::State& state) {
  const std::vector<std::string> recs = list_records();
  float values[6];
  const std::vector<platform::InItem> items = {values[0], values[1], values[2], values[3], values[4], values[5]};
  std::size_t done = 0;
  for (auto _ : state) {
    for (const std::string& r : recs) {
      if (platform::read_list(r, items, done)) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(values);
    }
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListDirectedRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
