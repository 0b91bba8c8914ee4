#include "input/data_statistics.hpp"

#include <array>
#include <cassert>
#include <cmath>
#include <utility>

#include "core/aux_routines.hpp"
#include "platform/format.hpp"

namespace pfile_info {

namespace {

constexpr std::array<std::pair<std::string_view, ScaleOption>, 6> SCALE_OPTIONS{{
    {"non", ScaleOption::non},
    {"avg", ScaleOption::avg},
    {"std", ScaleOption::std},
    {"all", ScaleOption::all},
    {"s01", ScaleOption::s01},
    {"s11", ScaleOption::s11},
}};

}  // namespace

ScaleOption scale_option(std::string_view text) {
  const std::string_view key = aux_routines::trim_right(text);
  for (const auto& [name, option] : SCALE_OPTIONS) {
    if (name == key) return option;
  }
  return ScaleOption::non;
}

void STATISTICS(std::span<VarStat> stats, std::span<const double> values, double missing_value) {
  assert(values.size() <= stats.size());
  VarStat* stat = stats.data();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double x = values[i];
    if (x == missing_value) continue;
    VarStat& s = stat[i];
    ++s.n;
    s.sum += x;
    s.sumsq += x * x;
    if (x < s.minimum) s.minimum = x;
    if (x > s.maximum) s.maximum = x;
  }
}

void COMPSTAT(std::span<VarStat> stats, double tolerance) {
  for (VarStat& s : stats) {
    s.sd = 0.0;
    s.scale = 0.0;
    if (s.n <= 1) {
      s.mean = s.sum;
      continue;
    }
    s.mean = s.sum / s.n;
    // Centred sum of squares; a variable that hardly varies is not divided by its
    // (numerically meaningless) spread.
    const double centred = s.sumsq - s.mean * s.sum;
    if (centred <= tolerance) continue;
    s.sd = std::sqrt(centred / (s.n - 1));
    s.scale = 1.0 / s.sd;
  }
}

double scaled_value(ScaleOption option, const VarStat& stat, double x) {
  const double range = stat.maximum - stat.minimum;
  switch (option) {
    case ScaleOption::non: return x;
    case ScaleOption::avg: return x - stat.mean;
    case ScaleOption::std: return x * stat.scale;
    case ScaleOption::all: return (x - stat.mean) * stat.scale;
    // A constant variable has no range to map: it goes to the lower end (like "std" and
    // "all" turn a constant into 0) instead of dividing by zero.
    case ScaleOption::s01: return range > 0.0 ? (x - stat.minimum) / range : 0.0;
    case ScaleOption::s11: return range > 0.0 ? 2.0 * (x - stat.minimum) / range - 1.0 : -1.0;
  }
  return x;
}

void STATSCALEB(std::span<const ScaleOption> options, std::span<const VarStat> stats,
                std::span<double> values, double missing_value) {
  assert(options.size() >= values.size() && values.size() <= stats.size());
  const VarStat* stat = stats.data();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == missing_value) continue;
    values[i] = scaled_value(options[i], stat[i], values[i]);
  }
}

std::string scaling_fault(std::string_view option, const VarStat& stat) {
  if (stat.n == 0) return "has no value in the data: every record misses it";
  const ScaleOption scaling = scale_option(option);
  const bool divides_by_spread = scaling == ScaleOption::std || scaling == ScaleOption::all ||
                                 scaling == ScaleOption::s01 || scaling == ScaleOption::s11;
  if (!divides_by_spread || (stat.sd > 0.0 && stat.maximum > stat.minimum)) return {};
  return "is constant (" + platform::write_list({stat.minimum}).substr(1) + "), scaley = " +
         std::string(option) + " needs its spread";
}

}  // namespace pfile_info
