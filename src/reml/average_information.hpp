// Average-information REML (method "AI"): Newton-type steps on the packed Cholesky roots of
// the covariance matrices, the same parameters, objective (-2 log L), gradient, progress
// lines, dumps and stopping rule as the quasi-Newton search, with the average-information
// matrix in place of the secant approximation of the Hessian (Gilmour, Thompson & Cullis
// 1995, Biometrics 51:1440; Johnson & Thompson 1995, J. Dairy Sci. 78:449).
//
// Every equation record, data or not, is an observation e_j with covariance V_j (its
// weight W_j = V_j^-1): the REML likelihood of the mixed model is that of these records
// with all effects fixed. For a root element x_k the working variate of record j is
// w_kj = (dV_j/dx_k) W_j e_j at the solutions, and
//   AI_kl = w_k' P w_l = sum_j w_kj' W_j w_lj - r_k' C^-1 r_l,   r_k = sum_j X_j' W_j w_kj,
// one solve with the factor of the equations per parameter. For a random effect this is
// Z (dG/dx_k) G^-1 u, for the residual (dR/dx_k) R^-1 e. With V = L L' every step keeps
// the matrices positive semi-definite; a step to a singular matrix (infinite objective)
// or to a higher objective is halved.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "linalg/matrices.hpp"

namespace average_information {

// The average-information matrix (n x n, n = DIMXX) at the solutions of the last
// evaluation, whose factor must still be in place (no inverse taken yet).
matrices::Matrix INFORMATION(int n);

// The upper root U (U'U = AI + ridge) of the average-information matrix: a ridge of growing
// size keeps AI positive definite where it is singular (a root on its boundary, zero).
// Empty when AI is not finite.
std::optional<matrices::Matrix> regularised_root(const matrices::Matrix& information);

// The Newton-type step d = -(AI + ridge)^-1 g with the root above.
std::vector<double> newton_step(const matrices::Matrix& information, std::span<const double> gradient);

// The REML estimation by average information from the start point of the covariance
// registry; OPT_STAT receives the termination code (as the quasi-Newton search gives it).
// The standard errors come from the inverse of the average-information matrix at the
// result, whose factor goes into GRADIENT after the gradient.
void ESTIMATE();

}  // namespace average_information
