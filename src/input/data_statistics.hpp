// Descriptive statistics of traits, covariables and covariate-function coefficients, and
// the six scaling options that move a value onto the scale of the analysis. The first
// pass over the data accumulates the sums; every later pass scales with the statistics
// the first pass found, so a value is scaled the same way in every pass.
#pragma once

#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "platform/farray.hpp"


namespace pfile_info {

// Statistics of one variable.
struct VarStat {
  int n = 0;
  double sum = 0.0;
  double sumsq = 0.0;
  double minimum = std::numeric_limits<double>::max();
  double maximum = std::numeric_limits<double>::lowest();
  double mean = 0.0;
  double sd = 0.0;
  double scale = 0.0;  // 1 / sd, 0 when the variable does not vary
};

// The three-letter scaling options, resolved once from their text.
// Statistics of the first pass over the data, read by the scaling of the covariance
// parameters: STATXY for the traits then the covariables (in the order of XY_NAME), STATX
// for the covariate-function coefficient columns.
struct StatisticsState {
  platform::FVec<VarStat> STATXY{1};
  platform::FVec<VarStat> STATX{1};
};
inline StatisticsState statistics_state_{};
inline auto& STATXY = statistics_state_.STATXY;
inline auto& STATX = statistics_state_.STATX;
inline void reset_statistics() { statistics_state_ = StatisticsState{}; }

enum class ScaleOption { non, avg, std, all, s01, s11 };
// The option of a text; an unknown text scales nothing ("non").
ScaleOption scale_option(std::string_view text);

// Adds every value that is not missing_value to the sums of its variable:
// values[i] belongs to stats[i] (a table or a run of rows of one).
void STATISTICS(std::span<VarStat> stats, std::span<const double> values, double missing_value);
// Mean, standard deviation and scale factor from the sums. A variable whose centred sum
// of squares is not above tolerance gets standard deviation and scale factor 0.
void COMPSTAT(std::span<VarStat> stats, double tolerance);
// Scales every non-missing value in place with its option and its statistics:
// values[i] uses options[i] and stats[i].
void STATSCALEB(std::span<const ScaleOption> options, std::span<const VarStat> stats,
                std::span<double> values, double missing_value);
// Why a trait cannot be put on the scale of the analysis with its option: it has no value
// at all, or it does not vary and the option divides by its spread (std, all, s01, s11).
// Empty when it can.
std::string scaling_fault(std::string_view option, const VarStat& stat);
// One value; the scaling routine of a single covariate-function coefficient.
double scaled_value(ScaleOption option, const VarStat& stat, double x);

}  // namespace pfile_info
