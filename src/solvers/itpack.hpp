// Symmetric successive over-relaxation preconditioned conjugate gradients (SSOR-PCG) for
// a sparse symmetric positive (semi-)definite system A u = b held as its upper triangle
// in compressed rows, in the manner of the ITPACK 2C package (Kincaid, Respess, Young and
// Grimes; Hageman and Young, "Applied Iterative Methods", ch. 7): the parameters travel in
// the integer and real parameter vectors IPARM(1..12) and RPARM(1..12) with the package's
// published meanings, DFAULT sets their defaults, and the package reports on the screen
// (banner, parameter tables, convergence line, fatal errors and warnings).
//
// Only the SSOR method with a fixed relaxation factor RPARM(5) is here; the adaptive
// estimation of the factor (IPARM(6)), the red-black ordering (IPARM(9)) and the other
// methods of the package are not. The system is iterated in its natural order.
//
// The method. With A = D + L + U (D the diagonal, L = Uᵀ), ω the relaxation factor and
// K = D + ωL, the SSOR preconditioner is M = K D⁻¹ Kᵀ (up to the factor ω(2 − ω), which
// conjugate gradients do not see). CG runs on the symmetric split system
//     Â ŷ = b̂,  Â = D^½ K⁻¹ A K⁻ᵀ D^½,  b̂ = D^½ K⁻¹ b,  u = K⁻ᵀ D^½ ŷ,
// whose eigenvalues are those of M⁻¹A. Eisenstat's identity A = (K + Kᵀ − (2 − ω)D)/ω
// gives Â p̂ with one backward and one forward triangular sweep,
//     t = Kᵀ⁻¹ D π,  s = K⁻¹ D (π − (2 − ω) t),  Â p̂ = D^½ (t + s)/ω   (π = D^-½ p̂),
// so an iteration costs one pass over the stored upper triangle per half sweep, and the
// update of u needs no further sweep: u += α t. The vectors are kept in the scale of u
// (divided by D^½); the inner products weight them by D.
//
// Stopping test: the estimated relative error of the iterate in the norm of M,
//     E = ‖r̂‖ / (λmin(Â) ‖ŷ‖) ≥ ‖u − u*‖_M / ‖u‖_M,
// with λmin(Â) estimated by the smallest eigenvalue of the Lanczos tridiagonal matrix
// built from the CG coefficients (found by bisection on Sturm sequences, only when
// the error could be small enough: λmin ≤ 1/(ω(2 − ω)) bounds E from below). The run
// stops when E ≤ RPARM(1) (ZETA).
//
// Rows whose off-diagonal elements are negligible beside the diagonal (IPARM(10) ≠ 0:
// Σ|a_ij| < RPARM(8)·a_ii) are removed: u_i = b_i/a_ii, the other right-hand sides are
// adjusted and the row's couplings in A are set to zero (A is changed). An empty row
// (zero diagonal and no couplings) gets u_i = 0 in the same way.
//
// Work space: WKSP of at least 6 N + 2 IPARM(1) reals (six vectors of length N and two
// numbers of the tridiagonal matrix per iteration).
#pragma once

#include <cstdint>
#include <span>

#include "platform/farray.hpp"

namespace itpack {

using platform::FVec;

inline constexpr int PARAMETERS = 12;

// Error codes of SSORCG (IER).
inline constexpr int IER_INVALID_DIMENSION = 41;
inline constexpr int IER_WORKSPACE = 42;
inline constexpr int IER_NO_CONVERGENCE = 43;  // a warning: u holds the last iterate
inline constexpr int IER_SCALING = 44;         // a negative diagonal, or a zero one with couplings
inline constexpr int IER_NOT_DEFINITE = 45;    // a search direction of non-positive curvature

// The published defaults: IPARM = (100, 0, 0, 6, 0, 1, 1, 0, -1, 0, 0, 0), RPARM =
// (5e-6, 0, 0, 0.75, 1, 0, 0.25, 500·SRELPR, 0, 0, 0, 0). IPARM and RPARM are allocated
// 1..12 here.
void DFAULT(FVec<int>& IPARM, FVec<double>& RPARM);

// Solves A u = b. ia (N + 1 row starts, 1-based), ja (1-based columns) and a: the upper
// triangle by rows, the diagonal element first in each row. u: the initial guess, and the
// solution on return. On return IPARM(1) holds the iterations used, IPARM(8) the work
// space used, RPARM(1) the stopping value used, RPARM(9) and RPARM(10) the processor
// seconds of the iteration and of the whole call (when IPARM(11) = 0), RPARM(11) and
// RPARM(12) the digits of accuracy from the estimated error and from the residual (when
// IPARM(12) = 1). IER: 0 or one of the codes above.
void SSORCG(int N, std::span<const std::int32_t> IA, std::span<const std::int32_t> JA, std::span<double> A,
            std::span<const double> RHS, std::span<double> U, std::span<double> WKSP, FVec<int>& IPARM,
            FVec<double>& RPARM, int& IER);

// Machine relative precision, and the smallest stopping value the package accepts.
double SRELPR();
double smallest_zeta();

}  // namespace itpack
