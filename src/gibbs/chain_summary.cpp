/*
 * Tracks the progress and outcome of the sampler's chains through the shared state S and the
 * matrices BIG_STAT and CHAIN_RATIO. COMPARECHAINS builds the burn-in criterion from the ratio
 * vectors of two chains. COMPUTEACCU adds each sampling round to running sums, and MARKCONVERGENCE
 * turns those sums and the stored chain into the stopping criterion. COMPUTEACCU must come first
 * in a round, because the criterion reads the SD_RATIO column that it fills. round_record formats
 * each round for the screen pace and the log. write_chain_files and set_posterior_means briefly
 * move the covariance registry to the posterior means.
 */
#include "gibbs/chain_summary.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <cmath>
#include <vector>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "core/report_hooks.hpp"
#include "covariance/covariances.hpp"
#include "covariance/dumps.hpp"
#include "covariance/elements.hpp"
#include "covariance/parameter_vector.hpp"
#include "gibbs/gibbs.hpp"
#include "input/getkeys.hpp"
#include "platform/edit.hpp"
#include "platform/format.hpp"
#include "platform/stop.hpp"

namespace modgibbs {

namespace {

using covariances::V;

// Every function below reads and writes the shared sampler state through this alias, so calls made
// in different rounds see each other's counters and sums.
auto& S = state_;

constexpr std::size_t VALUE_TEXT_LENGTH = 1600;
// Each ratio value takes six characters, a blank plus I5, and the record keeps only this many
// characters of them.
constexpr std::size_t RECORD_VALUES = 95;

void screen(std::string_view line) { printing::APRINT(line, 0, printing::SCREEN); }

// Column j (1-based) of a column-major matrix as a span over its rows; for example, j = 3 in a
// 10-row matrix starts at offset 20.
std::span<double> column(FMat<double>& m, long j) {
  return {m.data() + (j - 1) * m.rows(), static_cast<std::size_t>(m.rows())};
}

[[noreturn]] void check_iteration_parameters(std::string_view stop_text) {
  screen(" Check iteration parameters in SYSTEM section");
  platform::STOP(stop_text, 1);
}

// The ratios × 1000 of every element on or above the diagonal over the present rows of
// every matrix of the structures of types A, R, D and E.
std::string ratio_values() {
  std::string text;
  for (int s = 1; s <= covariances::TOT_COV; ++s) {
    const covariances::CovRec& cov = covariances::COV(s);
    // Structures without parameters (start ≤ 0) and types other than A, R, D and E add nothing.
    if (cov.start <= 0 || std::string_view("ARDE").find(cov.type) == std::string_view::npos) continue;
    for (int iv = cov.start; iv < cov.start + cov.level; ++iv) {
      const covariances::VRec& v = V(iv);
      for (long i = 1; i <= v.rat.rows(); ++i) {
        if (!v.mask(i)) continue;
        for (long j = i; j <= v.rat.cols(); ++j) {
          if (!v.mask(j)) continue;
          // A ratio of 0.4567 becomes 457.
          const auto permille = static_cast<int>(std::lround(v.rat(i, j) * 1000.0));
          aux_routines::CONCAT(text, " " + platform::write_value("(I5)", permille), VALUE_TEXT_LENGTH);
        }
      }
    }
  }
  return text.substr(0, std::min(text.size(), RECORD_VALUES));
}

std::string method_code() {
  std::string code = getkeys::METHOD;
  // Cut or padded with blanks to exactly two characters, so it fills the A2 field.
  code.resize(2, ' ');
  return code;
}

// The posterior mean of the roots into the registry (xx and every matrix built from it).
void registry_at_mean_roots() {
  // SPLITPOINTXX spreads the mean roots into xx, and REPLACECOV then rebuilds the matrices from
  // them.
  covariances::SPLITPOINTXX(column(BIG_STAT, MEAN_ROOT));
  covariances::REPLACECOV(false);
}

double elapsed_seconds() {
  // Seconds on a steady clock; only differences between two readings are used, for the dump
  // interval and the screen pace.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Standard deviation of count values from their sum and sum of squares.
double sample_sd(double sum, double sum_sq, double count) {
  // For the values 1, 2 and 3: ss = 14 − 6·2 = 2, and 2 / 2 = 1 gives an sd of 1. Rounding can
  // make ss slightly negative, hence the clamp. Callers pass count only when it is greater than 1.
  const double ss = sum_sq - sum * (sum / count);
  return std::sqrt(std::max(ss, 0.0) / (count - 1.0));
}

// Phases of the round lines, for the pace on the screen.
constexpr int BURN_IN_PHASE = 1;
constexpr int WAITING_PHASE = 2;  // sampling before the first check of the criterion
constexpr int SAMPLING_PHASE = 3;

struct RoundRecord {
  std::string text;  // trimmed
  int phase;
};

// The record of the current round in the first of four forms that applies. A criterion
// not evaluated yet is said so, never printed: the sampling one from mark_first until its
// first check mark_next rounds later, the burn-in one in the first block of chain 1.
RoundRecord round_record(float seconds) {
  const std::string values = ratio_values();
  const std::string code = method_code();
  std::string record;
  int phase = SAMPLING_PHASE;
  // Sampling has started but MARKCONVERGENCE has not yet replaced the MARK_WAITING sentinel.
  if (S.mark_done > 0 && S.mark_criterion == MARK_WAITING) {
    record = platform::write_text("(A2,F6.1,I6,A,A)",
                                  {code, seconds, S.mark_done, " - waiting for first check --", values});
    phase = WAITING_PHASE;
  } else if (S.mark_done > getkeys::mark_first) {
    record = platform::write_text("(A2,F6.1,I6,A3,F6.4,A4,A)",
                                  {code, seconds, S.mark_done, " - ", S.mark_criterion, " -- ", values});
  } else if (S.burn_criterion == BURN_CHAIN1 || S.burn_criterion == BURN_UNSET) {
    record = platform::write_text("(A2,F6.1,I6,A13,A)", {code, seconds, S.burn_done, " - burnin -- ", values});
    phase = BURN_IN_PHASE;
  } else {
    record = platform::write_text("(A2,F6.1,I6,A3,F6.4,A4,A)",
                                  {code, seconds, S.burn_done, " - ", S.burn_criterion, " -- ", values});
    phase = BURN_IN_PHASE;
  }
  // Trailing blanks are trimmed, including those of an empty value list.
  return {std::string(aux_routines::trim_right(record)), phase};
}

void show(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) screen(line);
  if (!lines.empty()) printing::flush_progress();
}

void write_dump() {
  covariances::COVSDUMPBIN(getkeys::COVDUMP.name);
  if (!aux_routines::is_blank(getkeys::COVDUMPASC.name)) covariances::COVSDUMPASCII(getkeys::COVDUMPASC.name);
}

}  // namespace

void COMPARECHAINS(int c) {
  const long n = covariances::DIMXX;
  if (c == 1) {
    // The first call allocates n×2 once; each later restart of chain 1 zeroes the buffer, so chain
    // 1 never meets values left from the previous comparison.
    if (!S.d_buf.allocated()) {
      allocation::R8_MAT(S.d_buf, n, 2, "d_buf");
    } else {
      S.d_buf.fill(0.0);
    }
  }
  // The current ratios go into column c of the buffer.
  covariances::COVTOVECTOR(column(S.d_buf, c), "rat");
  if (c == 1) {
    // With only one chain stored there is nothing to compare yet.
    S.burn_criterion = BURN_CHAIN1;
    return;
  }
  double sum = 0.0;
  S.burn_max_difference = 0.0;
  for (long i = 1; i <= n; ++i) {
    const double d = std::abs(S.d_buf(i, 1) - S.d_buf(i, 2));
    sum += d;
    S.burn_max_difference = std::max(S.burn_max_difference, d);
  }
  // Differences of 0.1 and 0.3 give a criterion of 0.2 and a largest difference of 0.3. With no
  // parameters the criterion is 0.
  S.burn_criterion = n > 0 ? sum / static_cast<double>(n) : 0.0;
}

void COMPUTEACCU() {
  const long n = BIG_STAT.rows();
  // The count is incremented first, so the first round divides by 1.
  const double count = ++S.accumulated;
  // The round's ratios are the column numbered mark_done, so mark_done must already count this
  // round.
  const std::span<const double> x = column(CHAIN_RATIO, S.mark_done);
  for (long i = 1; i <= n; ++i) {
    const double xi = x[static_cast<std::size_t>(i - 1)];
    BIG_STAT(i, SUM_RATIO) += xi;
    BIG_STAT(i, SUM_SQ_RATIO) += xi * xi;
    BIG_STAT(i, MEAN_RATIO) = BIG_STAT(i, SUM_RATIO) / count;
    // A standard deviation needs at least two rounds; until then the column keeps its earlier
    // value.
    if (count > 1.0) BIG_STAT(i, SD_RATIO) = sample_sd(BIG_STAT(i, SUM_RATIO), BIG_STAT(i, SUM_SQ_RATIO), count);
  }
  std::vector<double> current(static_cast<std::size_t>(n));
  covariances::COVTOVECTOR(current, "cho");
  for (long i = 1; i <= n; ++i) {
    BIG_STAT(i, SUM_ROOT) += current[static_cast<std::size_t>(i - 1)];
    BIG_STAT(i, MEAN_ROOT) = BIG_STAT(i, SUM_ROOT) / count;
  }
  const std::vector<double> elements = covariances::element_values();
  // Resizing keeps the sums already added and starts only new elements at zero.
  S.element_sum.resize(elements.size(), 0.0);
  S.element_sum_sq.resize(elements.size(), 0.0);
  for (std::size_t k = 0; k < elements.size(); ++k) {
    S.element_sum[k] += elements[k];
    S.element_sum_sq[k] += elements[k] * elements[k];
  }
  covariances::N_ITER = std::max(S.burn_done, S.mark_done);
}

void open_samples() {
  const std::string name = std::string(aux_routines::trim_right(basic::JOBNAME)) + "_samples.csv";
  printing::IOS_ERR(S.samples.open(name), "Problem opening : " + name);
  S.samples.stream() << "round";
  for (const std::string& element : covariances::element_names()) S.samples.stream() << ',' << element;
  S.samples.stream() << '\n';
  printing::check_written(S.samples);
}

void record_sample() {
  S.samples.stream() << S.mark_done;
  for (double value : covariances::element_values()) S.samples.stream() << ',' << platform::edit::put_shortest(value);
  S.samples.stream() << '\n';
  printing::check_written(S.samples);
}

// The first accumulated round always writes the files; after that they are written once
// DUMP_SECONDS have passed.
bool chain_files_due() { return S.accumulated == 1 || elapsed_seconds() - S.files_written_at >= DUMP_SECONDS; }

void write_chain_files() {
  // The covariance file shows the posterior means; the dump keeps the chain's own state.
  std::vector<double> current(static_cast<std::size_t>(BIG_STAT.rows()));
  // The current point is saved first, because the report is written at the means and the point is
  // restored before the dump, which must hold the chain's own state.
  covariances::CONCATPOINTXX(current);
  registry_at_mean_roots();
  covariances::VECTORTOCOV(column(BIG_STAT, SD_RATIO), "err");
  report_hooks::call(report_hooks::hooks.COVSASCII);
  covariances::SPLITPOINTXX(current);
  covariances::REPLACECOV(false);
  // Only files that are open are flushed and checked.
  for (platform::OutputFile* file : {&S.log, &S.samples}) {
    if (!file->is_open()) continue;
    file->stream().flush();
    printing::check_written(*file);
  }
  write_dump();
  // The time is taken after writing, so the time spent writing does not count toward the next
  // interval.
  S.files_written_at = elapsed_seconds();
}

float EFS(std::span<const double> x) {
  const std::size_t n = x.size();
  // Fewer than two values give no autocovariance, so the size is 0.
  if (n < 2) return 0.0F;
  double sum = 0.0;
  for (double v : x) sum += v;
  const double mean = sum / static_cast<double>(n);
  auto autocovariance = [&](std::size_t lag) {
    double s = 0.0;
    // Every lag is divided by n rather than by n − lag.
    for (std::size_t i = 0; i + lag < n; ++i) s += (x[i] - mean) * (x[i + lag] - mean);
    return s / static_cast<double>(n);
  };
  const double gamma0 = autocovariance(0);
  if (gamma0 <= 0.0) return 0.0F;
  double pairs = 0.0;
  // Pairs γ(2k)+γ(2k+1) are summed until the first pair that is not positive.
  for (std::size_t k = 0; 2 * k + 1 < n; ++k) {
    const double pair = autocovariance(2 * k) + autocovariance(2 * k + 1);
    if (pair <= 0.0) break;
    pairs += pair;
  }
  // Integrated autocorrelation time (2 Σ Γ_k − γ0)/γ0, at least the first pair's share.
  const double tau = (2.0 * pairs - gamma0) / gamma0;
  // For n = 100, γ0 = 1 and a single positive pair of 1.5: tau = (3 − 1) / 1 = 2, so the effective
  // size is 50.
  return tau > 0.0 ? static_cast<float>(static_cast<double>(n) / tau) : 0.0F;
}

void MARKCONVERGENCE() {
  // Until mark_first rounds are done, the counter is held at zero, so the first check comes
  // exactly mark_next rounds later.
  if (S.mark_done <= getkeys::mark_first) {
    S.mark_criterion = MARK_WAITING;
    S.check_counter = 0;
    return;
  }
  if (++S.check_counter < getkeys::mark_next) return;
  S.check_counter = 0;
  S.mark_criterion = 0.0;
  const std::size_t rounds = static_cast<std::size_t>(S.mark_done);
  for (long i = 1; i <= CHAIN_RATIO.rows(); ++i) {
    std::vector<double> chain(rounds);
    // Parameter i's chain over every round sampled so far, read across row i.
    for (std::size_t t = 0; t < rounds; ++t) chain[t] = CHAIN_RATIO(i, static_cast<long>(t) + 1);
    const float ess = EFS(chain);
    // An effective size that is not positive stops the run.
    if (ess <= 0.0F) check_iteration_parameters(" ERROR");
    // The criterion is the largest sd/√ess over all parameters; sd = 0.02 with ess = 400
    // contributes 0.001.
    S.mark_criterion = std::max(S.mark_criterion, BIG_STAT(i, SD_RATIO) / std::sqrt(static_cast<double>(ess)));
  }
}

void SAVERATIOS(float seconds, std::string_view mode) {
  const RoundRecord record = round_record(seconds);
  // The screen gets a line only in "print" mode; the log, when open, gets every record.
  if (aux_routines::trim_right(mode) == "print") show(S.progress.offer(record.text, record.phase, elapsed_seconds()));
  if (S.log.is_open()) {
    S.log.stream() << record.text << '\n';
    printing::check_written(S.log);
  }
}

void show_round(float seconds) {
  const RoundRecord record = round_record(seconds);
  show(S.progress.offer(record.text, record.phase, elapsed_seconds()));
}

void end_progress_phase() { show(S.progress.finish()); }

void set_posterior_means() {
  // Means need at least one accumulated round, since count divides below.
  if (S.accumulated < 1) check_iteration_parameters("ERROR");
  registry_at_mean_roots();
  covariances::VECTORTOCOV(column(BIG_STAT, SD_RATIO), "err");
  const double count = S.accumulated;
  S.component_mean.assign(S.element_sum.size(), 0.0);
  S.component_sd.assign(S.element_sum.size(), 0.0);
  for (std::size_t k = 0; k < S.element_sum.size(); ++k) {
    S.component_mean[k] = S.element_sum[k] / count;
    if (count > 1.0) S.component_sd[k] = sample_sd(S.element_sum[k], S.element_sum_sq[k], count);
  }
  // These mark the registry as final, with the best round taken as the last round counted.
  covariances::OPT_STAT = 1;
  covariances::N_ITER_BEST = covariances::N_ITER;
}

}  // namespace modgibbs
