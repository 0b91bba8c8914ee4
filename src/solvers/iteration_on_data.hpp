// Iterative solutions of the mixed model equations C x = r that never hold C: block
// Gauss–Seidel level by level straight from the equation records ("iod", "try"); the
// Gauss–Seidel iteration on the assembled matrix ("ioc") shares the state and the rounds. The
// samplers call it for one iteration per round; in sampling mode, with the sampling switch
// on, each level's block is drawn from its conditional normal distribution instead of
// being set to its conditional mean.
//
// The settings (iod_max, iod_stop) are SYSTEM keywords; the outcome of the last call
// (iterations, root-mean-square and largest change, estimated error) is kept here, shared
// with the iteration on the coefficient matrix.
//
// Stopping rule. Gauss–Seidel converges linearly: once the slowest mode dominates, the
// changes shrink by a constant rate ρ per round, and the error left after round k is the
// sum of all changes still to come, Δ_k (ρ + ρ² + …) = Δ_k ρ/(1 − ρ) < Δ_k/(1 − ρ). The
// largest change alone therefore understates the error by the factor 1/(1 − ρ), which in
// animal models (ρ close to 1) is in the hundreds. The iteration estimates ρ as the ratio of
// the norms of the changes of two successive rounds and stops when the estimated largest
// error, relative to the largest absolute solution,
//     e_k = max|Δ_k| / ((1 − ρ_k) · max|x_k|),
// is at most iod_stop. While the changes do not shrink (ρ_k ≥ 1, and in the first round,
// which has no ratio) there is no estimate: e_k is infinite.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "linalg/matrices.hpp"
#include "platform/farray.hpp"

namespace solvers {

using platform::FVec;

// Mode of a solver call: solve, or any other value for sampling mode (the Gibbs sampler
// passes 3, the EM-type sampler 0).
inline constexpr int SOLVE_MODE = 1;

struct IterationState {
  FVec<double> SOLUTION{1};  // current solutions, one per equation
  FVec<double> ADJ_RHS{1};   // right-hand side adjusted for the solutions of earlier rows (ioc)
  // "normal" while the EM-type sampler wants the location effects drawn; blank otherwise.
  std::string XORIGIB;
  // Outcome of the last call.
  int iterations_done = 0;
  double rms_change = 0.0;
  double MAXDIF = -100000.0;  // largest absolute change of the current iteration
  double sum_sq_changes = 0.0;
  double largest_solution = 0.0;       // largest absolute solution set in the current round
  double previous_change_norm = 0.0;   // √(sum of squared changes) of the round before
  double relative_error = 0.0;         // e_k of the last round (see the stopping rule above)
  // Work of one call. Every level of an effect is a block of consecutive equations;
  // equation_block maps an equation to its block, and the records touching block b are
  // block_records[block_start[b-1] .. block_start[b]-1] (each once, in record order).
  std::vector<int> equation_block, block_start, block_records;
  matrices::Matrix block{}, root{}, root_inverse{};
  matrices::Vector block_rhs{1}, draw{1};
  // ADDIODA: the contributions placed ahead for the levels of the effect, q × q and q
  // numbers per level.
  std::vector<double> ahead_block, ahead_rhs;
  std::vector<double> residual;
  // The paired sweep (ioc): unknowns and adjusted right-hand sides of the two systems side
  // by side, (draw, solution) per equation.
  std::vector<double> pairs, adj_pairs;
};

inline IterationState iteration_{};
inline auto& SOLUTION = iteration_.SOLUTION;
inline auto& ADJ_RHS = iteration_.ADJ_RHS;
inline auto& XORIGIB = iteration_.XORIGIB;
inline auto& MAXDIF = iteration_.MAXDIF;
inline void reset_iteration() { iteration_ = IterationState{}; }

// Iteration on data: up to iod_max rounds, stopped earlier by the stopping rule above. The
// records are indexed by the level blocks they touch, so no level scans a whole record
// kind. With solve = try the animal and dominance effects are solved by ADDIODA, all
// others by ADDIODGS. solution (TDIMX entries) holds the
// start and receives the solutions; seed feeds the draws of sampling mode. In solve mode
// the outcome is reported (report_iteration).
void SOLVERIOD(FVec<double>& solution, double& seed, int mode = SOLVE_MODE);

// The block of every equation and the records touching every block.
void index_records();
// Effect e solved level by level: every record touching a level's block contributes
// X′WX to the block and X′W(y − X x) over its entries outside the block to its
// right-hand side (ADJUSTIODA), then the block is solved (SOLVEBLOCK), so later levels
// see the new solutions. A mode of 0 or below takes the observations as 0 (zero
// right-hand side), as the iteration on the coefficient matrix does.
void ADDIODGS(int e, FVec<double>& solution, double& seed, int mode);
// The variant of ADDIODGS (solve = try): the relationship record of level ℓ (its home:
// the level of its first entry) reaches the blocks of the later levels it touches right
// after ℓ is solved, placed ahead with the solutions of that moment, and is skipped when
// those levels come; the records of later levels and the data reach a block when it comes,
// as in ADDIODGS. Every record thus reaches every block it touches once per round.
void ADDIODA(int e, FVec<double>& solution, double& seed, int mode);
// The contribution of record j to the block of equations first .. first + q − 1.
void ADJUSTIODA(int j, int first, int q, const FVec<double>& solution, int mode = SOLVE_MODE);
// The block's new solution M⁻¹b (a singular block gives 0 in its empty rows), in sampling
// mode with the switch on plus a draw with covariance M⁻¹; the changes enter MAXDIF and
// the sum of squared changes.
void SOLVEBLOCK(int first, int q, FVec<double>& solution, double& seed, int mode);

// ---- Shared by the iterative solvers ---------------------------------------------------
// Starts a call: no round before the first.
void start_iteration();
// Starts a round: MAXDIF, the sum of squared changes and the largest solution cleared.
void start_round();
// Notes the change of one solution (inline: the sweep on C calls it for every row).
inline void note_change(double old_value, double new_value) {
  const double change = std::abs(old_value - new_value);
  MAXDIF = std::max(MAXDIF, change);
  iteration_.sum_sq_changes += change * change;
  iteration_.largest_solution = std::max(iteration_.largest_solution, std::abs(new_value));
}
// e_k from the largest change, the norms of the changes of this round and the round
// before, and the largest absolute solution: 0 when nothing changed, infinite while the
// changes do not shrink.
double estimated_relative_error(double largest_change, double change_norm, double previous_change_norm,
                                double largest_solution);
// Ends round k: the root-mean-square change, the estimated error, the progress lines of a
// solutions-only run, and whether the iteration stops (k = iod_max, or from the second
// round on the estimated error at most iod_stop).
bool end_round(int k, const FVec<double>& solution);
// end_round without the progress lines, for n solutions whose changes were noted.
bool close_round(int k, long n);
// The last call stopped by the stopping rule (not by iod_max alone).
bool converged();
// The outcome of a call in solve mode, on the screen and in the listing: rounds done, the
// largest change of the last round, the estimated error and iod_stop; when iod_max ended
// the iteration before the error reached iod_stop, a warning that the solutions are not
// converged.
void report_iteration();

}  // namespace solvers
