// Scaling of covariance parameters between the scale of the analysis and the natural
// scale of the data. Traits and covariables are scaled when the records are coded, so the
// equations and every covariance matrix live on the analysis scale. Each row of a
// structure carries the factor that takes it back: scale = trait factor / covariable
// factor, since a regression on a covariable divided by s_x and a trait divided by s_y
// has its coefficient multiplied by s_x / s_y. An element (i, j) of a covariance matrix
// goes back by scale(i) × scale(j).
//
// The crossbreeding adjustment, the other transformation of ori before use, lives here
// as well: the residual matrix of crossbred records is reduced by the parents' weighted
// additive genetic matrices, averaged over the records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <utility>

#include "covariance/covariances.hpp"
#include "input/data_statistics.hpp"

namespace covariances {

struct ScalingState {
  // Per free parameter (parameter-vector order): the factor that takes the component at
  // its position, σ(i, j), to the natural scale, scale(i) × scale(j). The sampling
  // covariance of two components is multiplied by both their factors.
  FVec<double> SCALEGRAD{1};
  // Crossbred records, summed once when they are registered, since the weights and
  // matrix numbers never change during the run:
  //   residual base matrix -> number of crossbred records it serves;
  //   (residual base matrix, parent's additive matrix) -> sum of the parent weights.
  std::map<int, int> cross_records{};
  std::map<std::pair<int, int>, double> cross_weights{};
};
inline ScalingState scaling_state_{};
inline auto& SCALEGRAD = scaling_state_.SCALEGRAD;
inline void reset_scaling() { scaling_state_ = ScalingState{}; }

// Factor of a variable from its scaling option and statistics: standard deviation for
// "std" and "all", range for "s01", half the range for "s11", 1 otherwise.
double SCALINGFACTOR(std::string_view option, const pfile_info::VarStat& stat);
// What the scaling subtracted from a variable before it divided by SCALINGFACTOR: a value
// is scaled × factor + shift on the data scale (the mean for avg and all, the minimum for
// s01, the midrange for s11, 0 for non and std).
double SCALINGSHIFT(std::string_view option, const pfile_info::VarStat& stat);

// The trait of row `row` of structure `structure` (0 when the row has none). A residual
// structure whose rows were not listed has the traits in table order as rows.
int row_trait(int structure, int row);

// The rank of trait t's fixed part: its fixed-effect equations not flagged as dependent in
// basic::ZERO_BUF (all of them before a factorisation has flagged any).
int fixed_rank_of_trait(int t);

// scale of every structure of type A, D, R, E and F (M is skipped); once, after the data
// have been coded. A factor of 0 (a variable that does not vary) stops the run.
void GETSCALEINFO();
// SCALEGRAD from the scales and the patterns; once, after the start matrices.
void GETSCALEGRAD();
// nat ← ori rescaled, for every base matrix of every structure of type A, D, R or E.
void ORIGINALTONATURAL();
// to(i, j) = from(i, j) × scale(i) × scale(j) of the structure (analysis → natural).
void RESCALEMATRIX(int structure, const Matrix& from, Matrix& to);
// row(i) × scale(i) of the structure; solutions go back to the data scale this way.
void RESCALEROW(int structure, FVec<double>& row);
// to(i, j) = from(i, j) / (scale(i) × scale(j)) (natural → analysis).
void SCALEMATRIX(int structure, const Matrix& from, Matrix& to);
// row(i) / scale(i).
void SCALEROW(int structure, FVec<double>& row);
// Sampling covariance of the components at the parameter positions (DIMXX × DIMXX) to
// the natural scale: element (a, b) × SCALEGRAD(a) × SCALEGRAD(b).
void RESCALEGRAD(Matrix& matrix);

// Registers one crossbred data record: its residual matrix C (any pattern matrix; its
// base matrix is adjusted) and, for sire and dam, the V number of the parent's additive
// matrix and its weight 0.25 (1 − F).
void add_crossbred_record(int residual_matrix, std::span<const std::int32_t> parent_matrices,
                          std::span<const double> parent_weights);
// ori of every residual base matrix with crossbred records ← its ori minus the
// parents' weighted additive matrices, averaged over those records; cross and ncross
// keep the sum and the count.
void CROSSADJUSTCOV();
// target(p, q) += factor × w × source(r1, r2) for every pair of source rows (r1, r2)
// and every pair of target rows (p, q) with the same traits; w is the block weight of
// the phenotypic covariance for the block bounds am (ratios::block_weight). Used for
// the parents' additive matrices of a crossbred record in the residual's rows.
void add_by_traits(Matrix& target, int target_structure, double factor, const Matrix& source,
                   int source_structure, const std::array<int, 3>& am);

}  // namespace covariances
