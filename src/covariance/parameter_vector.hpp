// The parameter vector of the estimation. The optimiser and the samplers see the
// covariance matrices as one real vector: for every base matrix (V order 1..TOT_V) the
// elements of the upper-triangular Cholesky root U (ori = U′U, analysis scale), row by
// row over the upper triangle, restricted to the free elements of its pattern. Every
// point of that space is a positive semi-definite set of matrices, and an element fixed
// at zero by the pattern can never move.
//
// Positions in a parameter vector passed as a span are 0-based inside the span:
// parameter p (1-based, as VADDR reports it) is x[p - 1].
#pragma once

#include <span>
#include <string_view>

#include "covariance/covariances.hpp"

namespace covariances {

// Which matrix of a V entry a conversion reads or writes.
//   cho  the root cho as it is        ori  ori (its upper triangle)
//   dec  the root of ori, into cho    nat  the root of nat, into cho
//   rat  rat (its upper triangle)     err  err (its upper triangle)
enum class CovForm { ori, nat, rat, err, cho, dec };

struct ParameterState {
  double LV = 0.0;                // objective value of the last evaluation
  double BESTLV = 999999995904.0; // best objective value so far (1.0E12 in single precision)
  int N_ITER = 0;                 // evaluations so far
  int N_ITER_BEST = 0;            // evaluation that reached BESTLV
  int OPT_STAT = 0;               // status of the optimiser: 0 while it is running
  // The optimiser's gradient buffer: the gradient (DIMXX values), then the factor of the
  // Hessian at the estimates (DIMXX x DIMXX, column by column), read by the standard errors:
  // by differences of the gradient after convergence, else the optimiser's approximation.
  platform::FVec<double> GRADIENT{1};
};
inline ParameterState parameter_state_{};
inline auto& LV = parameter_state_.LV;
inline auto& BESTLV = parameter_state_.BESTLV;
inline auto& N_ITER = parameter_state_.N_ITER;
inline auto& N_ITER_BEST = parameter_state_.N_ITER_BEST;
inline auto& OPT_STAT = parameter_state_.OPT_STAT;
inline auto& GRADIENT = parameter_state_.GRADIENT;
inline void reset_parameters() { parameter_state_ = ParameterState{}; }

// x ← the xx of every base matrix, concatenated (x holds DIMXX values).
void CONCATPOINTXX(std::span<double> x);
// Every base matrix's xx ← its slice of x.
void SPLITPOINTXX(std::span<const double> x);
// x ← every base matrix's `form` matrix packed ("upper", free elements only); forms
// cho, ori, dec, nat, rat. Any other form (err included) stops the run.
void COVTOVECTOR(std::span<double> x, std::string_view form);
// The inverse: each slice unpacked into the `form` matrix (cho as an upper triangle;
// ori, err, rat mirrored); elements that are not free become zero. Forms cho, ori, err,
// rat; any other stops the run.
void VECTORTOCOV(std::span<const double> x, std::string_view form);
// COVTOVECTOR into a work vector, then SPLITPOINTXX.
void COVTOPOINTXX(std::string_view form);
// Rebuilds every matrix from xx: ori = U′U; the crossbreeding adjustment unless
// skip_cross_adjustment; root, inverse and determinant of every base and pattern matrix;
// the canonical roots written back into xx; natural scale and ratios.
void REPLACECOV(bool skip_cross_adjustment);
// Records the current point as the best one when LV ≤ BESTLV, or always when the method
// is not REML ("AG" or "AI").
void POINTTOBESTXX();
// Position of element (i, j) of base matrix iv in the parameter vector (position) and
// among the matrix's own parameters (local); both 0 when the element is not free.
// (i, j) and (j, i) give the same positions.
void VADDR(int i, int j, int iv, int& position, int& local);
// Number of free elements of V(iv) on and above the diagonal.
void COUNTUPPERNZE(int iv, int& count);

// The form named by a three-letter code, if it is one of the six.
bool find_cov_form(std::string_view text, CovForm& form);

}  // namespace covariances
