// The Monte Carlo EM sampler of the covariance matrices ("AE", and the second stage of
// "MT"). EM-REML replaces every covariance matrix by the expectation, given the data, of
// the sums of squares the model's random vectors would have if they were known:
//   random effect u with G ⊗ A:  G := (Û′A⁻¹Û + E[Ê′A⁻¹Ê]) / q,
//   residual R:                  solve Σ_r Q_r R Q_r = Σ_r Q_r (ê_r ê_r′ + E[ε_r ε_r′]) Q_r,
// where Û are the solutions, Ê the prediction errors of u (covariance C⁻¹ of the mixed
// model equations C x = r), q the number of levels, ê_r = y_r − W_r x̂ the residuals of
// data record r, ε_r = W_r(x − x̂) their prediction errors and Q_r the inverse of the
// record's own residual matrix (its observed rows). For complete records the residual
// system reduces to R := Σ_r E[e_r e_r′] / N; with missing traits it is the REML score
// equation of R with its weights held at the current R, whose fixed point is the REML
// estimate.
//
// The traces of C⁻¹ are not computed: each round draws the prediction errors instead.
// A Gauss–Seidel sweep of C x = 0 in sampling mode (each unknown drawn from its
// conditional normal) is a Markov chain whose stationary distribution is N(0, C⁻¹), so
// the products of that draw are an unbiased estimate of the trace terms. A second sweep
// with the data moves the solutions. The chains around the rounds are the Gibbs
// sampler's (gibbs.hpp): burn-in with two chains, then running means of the estimates.
#pragma once

#include <vector>

#include "linalg/matrices.hpp"
#include "platform/farray.hpp"

namespace modgibbs {

using platform::FVec;

struct EmState {
  // The draw of the prediction errors (the sweeps with zero right-hand side). The
  // solutions of the data are solvers::SOLUTION, which the chains keep per chain.
  FVec<double> KET_SOL{1};
  // Per matrix of the registry (V entry, 1..TOT_MAT at 0..TOT_MAT): Σ v v′ of the data
  // records it weights, v the residuals and the drawn prediction errors carried to them.
  std::vector<matrices::Matrix> pattern_sums;
  // Per matrix of the registry: the equation records it weights.
  std::vector<long> records;
  std::vector<double> residual;  // one record's vector by residual position
};

inline EmState em_{};
inline auto& KET_SOL = em_.KET_SOL;
inline void reset_em() { em_ = EmState{}; }

// The whole run: the solver of the burn-in rounds (an absent or "none" solve becomes the
// sweep on the coefficient matrix, said on the screen), the chains with the two sweeps
// and the update of every round, the selection differentials every n-th sampling round
// when OUTPUT seldif_file asks for them, and the final averages under their own header.
void KETEM();
// One round of the sampling phase: the sweeps of the coefficient matrix (whatever solve
// says) drawing the prediction errors and moving the solutions, then CHAPU.
void em_sampling_round(double& seed);
// The update of every covariance matrix from the draw (KET_SOL) and the solutions.
void CHAPU();

// ---- Parts of the update ------------------------------------------------------------------
// The sums cleared (the record counts are taken on the first call of the run).
void clear_em_sums();
// The products of a draw of the prediction errors: u u′ of every random record into the
// sums of its base matrix (u′A⁻¹u for an additive effect), and (W x)(W x)′ of every data
// record into the sums of its residual matrix.
void add_draw_products(const FVec<double>& draw);
// The products of a draw as above and those of the solutions, u u′ and (y − W x)(y − W x)′
// of every data record, in one pass over the records, as every round of the sampler adds them.
void add_round_products(const FVec<double>& draw, const FVec<double>& solutions);
// Every random-effect matrix := its sums / its number of levels; every residual matrix
// := the solution of the weighted system over its free elements (an element that the
// pattern fixes keeps its value); then all matrices rebuilt from their new roots.
void update_covariances();

}  // namespace modgibbs
