// The Gibbs sampler of the covariance matrices ("GI"). One round updates the location
// effects given the current covariance matrices (one sweep of an iterative solver in
// sampling mode, so every location effect is drawn from its full conditional; or, with the
// direct solver, all of them drawn jointly from their conditional distribution), imputes
// the missing residuals of every data record from their conditional normal
// distribution, forms the sums of squares of the residuals and of every random effect,
// and draws every covariance matrix from its inverted-Wishart conditional.
//
// Burn-in runs two chains in alternating blocks until the mean absolute difference of
// their ratio vectors is small; the sampling phase then runs chain 1, accumulates the
// posterior means and standard deviations of the ratios and stops when the Monte Carlo
// standard error of every posterior mean (from the effective sample size) is small
// (chain_summary.hpp).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/progress_pace.hpp"
#include "linalg/matrices.hpp"
#include "platform/farray.hpp"
#include "platform/output_file.hpp"

namespace modgibbs {

using matrices::Matrix;
using platform::FMat;
using platform::FVec;

// Sentinels of the run-time criteria: the burn-in criterion before the first comparison
// and after a chain-1 block, the sampling criterion before its first evaluation.
inline constexpr double BURN_UNSET = 1111.0;
inline constexpr double BURN_CHAIN1 = 4711.0;
inline constexpr double MARK_WAITING = -100000.0;

struct State {
  // Run-time counters, reported by the Monte Carlo section of the listing.
  int burn_done = 0;             // burn-in rounds, both chains counted
  double burn_criterion = BURN_UNSET;
  double burn_max_difference = 0.0;
  int mark_done = 0;             // sampling rounds
  double mark_criterion = 0.0;
  bool mark_converged = false;   // the sampling ended on mark_stop, not on mark_max
  int chain = 1;                 // the chain being advanced
  double files_written_at = 0.0;  // elapsed seconds when the dump was last written
  printing::ProgressPace progress;  // the pace of the round lines on the screen
  // One seed per chain; both start at mc_seed.
  std::array<double, 2> SEED{0.0, 0.0};
  FMat<double> point{};      // parameter vector of chain 1 and chain 2 (DIMXX × 2)
  FMat<double> point_sol{};  // location effects of chain 1 and chain 2 (TDIMX × 2)
  FMat<double> CHAIN_RATIO{};  // column t: ratio vector of sampling round t
  FMat<double> BIG_STAT{};     // running statistics per parameter (chain_summary.hpp)
  FMat<double> d_buf{};        // latest ratio vector of each burn-in chain
  int accumulated = 0;         // sampling rounds in BIG_STAT
  int check_counter = 0;       // rounds since the last evaluation of the criterion
  // The observation values of the data records as read; every burn-in block starts
  // from them again (the imputed values of the other chain are dropped).
  std::vector<std::vector<double>> observations;
  // (kind, index) of every data record with positions to impute.
  std::vector<std::pair<int, int>> incomplete;
  // Sums of squares, one length × length matrix per base matrix.
  FVec<Matrix> SS1{1};
  platform::OutputFile log;  // sampling log, open when OUTPUT gibbs_log asks for it
  platform::OutputFile samples;  // <job>_samples.csv, open while the chain samples
  // Sums and sums of squares of the elements of the nat matrices over the sampling
  // rounds, and their posterior means and standard deviations, kept past the chain for
  // the report; in the order of covariances::element_names.
  std::vector<double> element_sum, element_sum_sq;
  std::vector<double> component_mean, component_sd;
  // Work of one round.
  std::vector<double> residual, row_value;
  Matrix work{}, temp{}, itemp{};
};

inline State state_{};
inline auto& SEED = state_.SEED;
inline auto& CHAIN_RATIO = state_.CHAIN_RATIO;
inline auto& BIG_STAT = state_.BIG_STAT;
inline auto& SS1 = state_.SS1;
inline void reset() { state_ = State{}; }

// What one round of a sampler does; the Gibbs and the EM-type sampler share the chains
// around it.
struct Sampler {
  void (*burn_in_round)(double& seed);
  void (*sampling_round)(double& seed);
  void (*after_sampling_round)(int rounds_done);  // may be null
  std::string_view final_header;
  bool imputes_missing = false;  // rounds draw the missing observations (and so change r)
};
// The chains: state, two-chain burn-in (skipped after a restart from a binary dump), the
// sampling phase with its running statistics and stopping rules, the posterior means and
// standard deviations on the screen under the sampler's header; the registry is left at
// the posterior mean of the roots with the posterior standard deviations of the ratios in
// err. The location effects of each chain live in solvers::SOLUTION.
void run_chains(const Sampler& sampler);
// The whole run: state, two-chain burn-in (skipped after a restart from a binary dump),
// sampling, the posterior means and standard deviations on the screen; the registry is
// left at the posterior mean of the roots with the posterior standard deviations of the
// ratios in err, for the report of the estimates.
void RUVOGIBBS();
// One round of the chain whose seed is given.
void GIBBS(double& seed);

// ---- Parts of a round ------------------------------------------------------------------
// Every position of a record's residual structure that the record does not observe gets
// a residual drawn from its normal distribution given the record's other residuals
// (observed ones at the current solution, imputed ones as drawn last).
void COMPUTEMISSING(double& seed, const FVec<double>& solution);
// Σ e e′ of every data record (observed and imputed positions) into its base matrix's SS1.
void RESIDUALSS(const FVec<double>& solution);
// Σ u u′ of every record of kind `kind` into its base matrix's SS1, u(t) being the sum of
// X·solution over the entries of the rows at position t.
void RANDOMSS(int kind, const FVec<double>& solution);
// The same for two vectors in one pass over the records: Σ (u u′ + w w′), u from first and
// w from second.
void RANDOMSS(int kind, const FVec<double>& first, const FVec<double>& second);
// Degrees of freedom of every base matrix: its records, less twice its rank.
void SETDOFF();
// SS1 allocated on the first call, cleared on every call.
void ALLOSS();
// The copy of the observation values of the data records, and the list of the records
// with positions to impute.
void ALLOMMMCOPY();
// The observation values of the data records back to the copy.
void restore_observations();
// Every base matrix drawn from its inverted-Wishart conditional (scale SS1, dof), then
// all matrices rebuilt from the new roots.
void draw_covariances(double& seed);

}  // namespace modgibbs
