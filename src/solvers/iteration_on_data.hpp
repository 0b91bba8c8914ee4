// Iterative solutions of the mixed model equations C x = r that never hold C: block
// Gauss–Seidel level by level straight from the equation records ("iod", "try"); the
// Gauss–Seidel iteration on the assembled matrix ("ioc") shares the state and the rounds. The
// samplers call it for one iteration per round; in sampling mode, with the sampling switch
// on, each level's block is drawn from its conditional normal distribution instead of
// being set to its conditional mean.
//
// The settings (iod_max, iod_stop) are SYSTEM keywords; the outcome of the last call
// (iterations, root-mean-square and largest change) is kept here, shared with the
// iteration on the coefficient matrix.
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
  // Work of one call. Every level of an effect is a block of consecutive equations;
  // equation_block maps an equation to its block, and the records touching block b are
  // block_records[block_start[b-1] .. block_start[b]-1] (each once, in record order).
  std::vector<int> equation_block, block_start, block_records;
  matrices::Matrix block{}, root{}, root_inverse{};
  matrices::Vector block_rhs{1}, draw{1};
  std::vector<double> residual;
};

inline IterationState iteration_{};
inline auto& SOLUTION = iteration_.SOLUTION;
inline auto& ADJ_RHS = iteration_.ADJ_RHS;
inline auto& XORIGIB = iteration_.XORIGIB;
inline auto& MAXDIF = iteration_.MAXDIF;
inline void reset_iteration() { iteration_ = IterationState{}; }

// Iteration on data ("iod" and "try" alike: the records are indexed by the level blocks
// they touch, so neither needs a scan of a whole record kind per level): up to iod_max rounds; from the second round on it stops when the
// largest absolute change of a round is at most iod_stop. solution (TDIMX entries) holds
// the start and receives the solutions; seed feeds the draws of sampling mode.
void SOLVERIOD(FVec<double>& solution, double& seed, int mode = SOLVE_MODE);

// The block of every equation and the records touching every block.
void index_records();
// Effect e solved level by level: every record touching a level's block contributes
// X′WX to the block and X′W(y − X x) over its entries outside the block to its
// right-hand side (ADJUSTIODA), then the block is solved (SOLVEBLOCK), so later levels
// see the new solutions.
void ADDIODGS(int e, FVec<double>& solution, double& seed, int mode);
// The contribution of record j to the block of equations first .. first + q − 1.
void ADJUSTIODA(int j, int first, int q, const FVec<double>& solution);
// The block's new solution M⁻¹b (a singular block gives 0 in its empty rows), in sampling
// mode with the switch on plus a draw with covariance M⁻¹; the changes enter MAXDIF and
// the sum of squared changes.
void SOLVEBLOCK(int first, int q, FVec<double>& solution, double& seed, int mode);

// ---- Shared by the iterative solvers ---------------------------------------------------
// Starts a round: MAXDIF and the sum of squared changes cleared.
void start_round();
// Notes the change of one solution (inline: the sweep on C calls it for every row).
inline void note_change(double old_value, double new_value) {
  const double change = std::abs(old_value - new_value);
  MAXDIF = std::max(MAXDIF, change);
  iteration_.sum_sq_changes += change * change;
}
// Ends round k: the root-mean-square change, the progress lines of a solutions-only run,
// and whether the iteration stops (k = iod_max, or from the second round on the largest
// change at most iod_stop).
bool end_round(int k, const FVec<double>& solution);

}  // namespace solvers
