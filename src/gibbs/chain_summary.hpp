// When the sampler leaves burn-in and when it stops sampling, and what it reports: the
// comparison of the two burn-in chains, the running posterior moments of the sampled
// ratios, the effective sample size of a chain (Geyer's initial positive sequence
// estimator, "Practical Markov chain Monte Carlo", Statistical Science 7, 1992) with the
// Monte Carlo standard error built on it, and the per-round record of the sampling log.
#pragma once

#include <span>
#include <string_view>

namespace modgibbs {

// Columns of BIG_STAT, one row per parameter.
inline constexpr int SUM_RATIO = 1;     // Σx of the ratio
inline constexpr int SUM_SQ_RATIO = 2;  // Σx²
inline constexpr int SD_RATIO = 3;      // posterior standard deviation of the ratio
inline constexpr int MEAN_RATIO = 4;    // posterior mean of the ratio
inline constexpr int SUM_ROOT = 5;      // Σ of the Cholesky-root parameter
inline constexpr int MEAN_ROOT = 6;     // its mean

// Stores the current ratio vector as chain c's; after chain 2 the burn-in criterion is
// the mean absolute difference of the two chains' ratios (and their largest difference
// is kept); after chain 1 it is the sentinel BURN_CHAIN1.
void COMPARECHAINS(int c);
// Adds the current round to the running statistics (ratios from the round's column of
// CHAIN_RATIO), and the elements of the nat matrices to their sums.
void COMPUTEACCU();
// The samples table <job>_samples.csv: a header "round" and the names of the covariance
// elements as in the components table, then with every sampling round its number and the
// round's elements on the data scale (the input of the usual chain diagnostics).
void open_samples();
void record_sample();
// Whether the files of the run are to be rewritten after this round: at the first round
// of sampling and then whenever DUMP_SECONDS have passed since the last time.
bool chain_files_due();
// The covariance file with the posterior mean of the roots and the posterior standard
// deviations of the ratios, and the dump with the chain's current state, from which a
// restart continues; the sampling log is flushed, so that it holds every round up to the
// dumped one when the run is killed.
void write_chain_files();
// Rewriting the files costs more than a round of a small model; at most once in this many
// seconds of elapsed time a killed run loses little.
inline constexpr double DUMP_SECONDS = 2.0;
// Effective sample size of the chain x (n values): n over the integrated
// autocorrelation time, summed over the initial positive pairs of autocovariances.
// 0 for a constant chain.
float EFS(std::span<const double> x);
// Every mark_next rounds after mark_first: the largest Monte Carlo standard error
// sd/√ess of the posterior means; the sentinel MARK_WAITING before mark_first.
void MARKCONVERGENCE();
// The round's record: phase, CPU seconds, rounds, criterion and the ratios × 1000 of
// the structures; to the sampling log when it is open, and with mode "print" to the
// screen at the pace of progress lines (core/progress_pace.hpp): every round offers its
// line, and the screen shows at most two a second, with the first and the last of each
// phase (burn-in, sampling before the first check of the criterion, sampling after it).
void SAVERATIOS(float seconds, std::string_view mode);
// The record of a burn-in round inside a block (CPU seconds of the round) to the screen
// at that pace; the log holds one record per block.
void show_round(float seconds);
// A phase ends: its last line, when the pace held it back, goes to the screen.
void end_progress_phase();
// The registry at the posterior mean of the roots, with err the posterior standard
// deviations of the ratios; component_mean and component_sd of the state from the sums
// of the elements of the nat matrices.
void set_posterior_means();

}  // namespace modgibbs
