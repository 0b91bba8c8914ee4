// Solutions of the mixed model equations C b = r: the choice of the way (direct or
// iterative) and the direct way, a sparse Cholesky factorisation followed by forward and
// backward substitution, with the log-determinant of C and, for REML, the elements of the
// inverse of C on the pattern of the factor.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/farray.hpp"

namespace solvers {

using platform::FVec;

struct State {
  int MME_RANK = 0;        // rank of the mixed model equations
  std::string SOLVE_CPU;   // CPU time of the last factorisation and solve
  std::string INVERT_CPU;  // CPU time of the last sparse inversion
  bool first_call = true;  // no solve yet: report, and flag the dependent equations
  bool first_inversion = true;  // no sparse inverse yet: report its time and statistics
  bool analysed = false;   // the symbolic factorisation fits the stored pattern
};

inline State state_{};
inline auto& MME_RANK = state_.MME_RANK;
inline auto& SOLVE_CPU = state_.SOLVE_CPU;
inline auto& INVERT_CPU = state_.INVERT_CPU;
inline void reset() { state_ = State{}; }

// When REML takes the sparse inverse: with the factorisation, or later (INVERT_FSPAK), for
// a trial point of the line search whose gradient may never be asked for.
enum class Inverse { with_factor, later };

// Builds (first call) or refills C and r from the equation records, solves by the sparse
// package, reports. The solutions replace the right-hand side in setup_mme::MM_RHS;
// basic::LOGDET receives minus ln det C.
void SOLVERDIR(Inverse inverse = Inverse::with_factor);
// One blocked Gibbs step of all location effects: builds and factorises C = L L' as
// SOLVERDIR does, then draws solution from N(C^-1 r, C^-1), C being the precision matrix of
// the location effects given the covariance matrices: solution := C^-1 r + P' L'^-1 z with
// z standard normal from seed. The equations flagged dependent in basic::ZERO_BUF are set
// to 0 and, from the first call on, removed from the records (remove_dependent_equations),
// so that C^-1 is the generalised inverse that holds them at zero.
void SAMPLERDIR(FVec<double>& solution, double& seed);
// The equations the first factorisation flagged in basic::ZERO_BUF leave the equation
// records once (their entries set to 0; the assembly gives them a unit diagonal), so that
// every later factorisation works with a matrix of full rank. The factor in place already
// leaves them out: the equations are assembled again and solved with it. Nothing happens
// when none is flagged or the SYSTEM keyword reparameterize is off.
void remove_dependent_equations();
// The call sequence of the sparse package: ordering and symbolic factorisation on the first
// call of the run, then numerical factorisation, solve, log-determinant and, for REML, the
// sparse inverse (left in the store's A at the positions of IA/JA).
void SOLVE_FSPAK(Inverse inverse = Inverse::with_factor);
// Each of `columns` vectors (TDIMX values each, one after the other) <- C^-1 vector with the
// factor of the last factorisation (one left in place: the inverse not yet taken), all in
// one pass over the factor.
void SOLVE_WITH_FACTOR(std::span<double> vectors, int columns);
// The sparse inverse of the last factorisation, which SOLVE_FSPAK left for later.
void INVERT_FSPAK();
// Prediction error variances of the direct solutions: the diagonal of the inverse of the
// coefficient matrix (analysis scale), one per equation, NaN for a dependent equation.
// With refactor the equations are assembled and factorised again at the covariances in
// the registry (the last factorisation of an estimation may belong to another point);
// otherwise the last factorisation is inverted. The solutions in MM_RHS are those of the
// factorisation inverted.
void PREDICTION_ERROR_VARIANCES(FVec<double>& pev, bool refactor);
// Solutions by SSOR-preconditioned conjugate gradients (itpack::SSORCG) on the equations
// assembled as SOLVERDIR does them: at most 10000 iterations, stopping value iod_stop, the
// rows with negligible couplings removed, the digits of accuracy computed. The solutions go
// to SOLUTION; the outcome is reported in the listing.
void SOLVERCG();
// Stops the run with "ERROR: fspak" when a step of the sparse package failed.
void FSPAK_ERR(std::string_view step, int status);
// (i mod n) + 1: the slot of a diagonal element in a table of n slots.
int POSDIAG(std::int64_t i, int n);

}  // namespace solvers
