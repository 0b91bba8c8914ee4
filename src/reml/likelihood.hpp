// The objective of the REML estimation: -2 log L of the restricted likelihood (up to a
// constant) and its analytical gradient with respect to the packed Cholesky roots of all
// covariance matrices. One evaluation rebuilds the matrices from the point, assembles,
// factorises and solves the mixed model equations, computes the inverse elements on the
// pattern of the factor, runs the gradient pass over the equation records, rewrites the
// dumps and prints one progress line.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "covariance/dumps.hpp"
#include "linalg/matrices.hpp"
#include "platform/farray.hpp"

namespace likelihood {

// Ratio vectors kept for the convergence indicators: those of the last ten evaluations.
inline constexpr int CONV_SLOTS = 10;
// Convergence indicators on the progress line.
inline constexpr int INDICATORS = 9;
// Ratios shown on the progress line.
inline constexpr int RATIOS_SHOWN = 10;

struct State {
  platform::FVec<int> mxview{1};       // indicators of the last evaluation
  platform::FVec<double> ratios{1};    // packed ratios of the last evaluation
  platform::FMat<float> conv_mat{};    // ratios of the last evaluations, one per column
  int slot = 0;                        // column written last, 0 before the first
  bool gradient_pending = false;       // the last evaluation left its inverse and gradient out
  std::vector<std::string> inseparable;  // parameters the data do not separate, at the result
  double largest_inflation = 0.0;        // their largest variance inflation
  std::string method_code = "AG";        // the method's code at the head of the progress lines
  // A restarted search replays the evaluations its dump recorded since its state
  // (covariances::SEARCH.since) from replay_next on; record is that of the last evaluation,
  // replayed when replayed_last. evaluated: this run has evaluated (its equations stand at
  // the point of the registry). resumed: the search continues the state of its dump.
  std::size_t replay_next = 0;
  std::size_t record = 0;
  bool replayed_last = false;
  bool evaluated = false;
  bool resumed = false;
};

inline State state_{};
inline auto& mxview = state_.mxview;
inline auto& ratios = state_.ratios;
inline auto& conv_mat = state_.conv_mat;
inline void reset() { state_ = State{}; }

// The REML estimation: the optimiser minimises FUNKRZ from the start point of the
// covariance registry; OPT_STAT receives its termination code. After convergence (code 1)
// the Hessian at the result is formed by differences of the analytical gradient; its
// factor goes into GRADIENT after the gradient and one Newton step with it polishes the
// result (the optimiser's relative gradient test stops early); when it is not positive
// definite the optimiser's own factor stays. The registry, the solutions and the dumps
// end at the estimates, which are the best point.
void ESTIMATE();
// The result holds parameters that the data do not separate from others (their estimates'
// variance inflation in the Hessian at the result passes a thousand); ESTIMATE named them.
bool INSEPARABLE();
// The end of an estimation at its result x: the evaluation state back at x (restore_kept
// when x is kept_point, else an evaluation of the value), the dumps, and the messages on a
// search not converged (OPT_STAT), parameters not separable and collinear rows.
void CONCLUDE(std::span<const double> x, const std::vector<double>* kept_point,
              const std::function<void()>& restore_kept);
// The parameters whose estimates the data cannot separate from others, by their variance
// inflation in the curvature matrix (Hessian) at the result; INSEPARABLE and CONCLUDE report them.
void find_inseparable(const matrices::Matrix& hessian);
// Upper root U of a positive definite matrix in place; false when a pivot is not positive.
bool positive_definite_root(matrices::Matrix& a);
// The lower root L = U' of the curvature matrix (from its upper root U) into
// GRADIENT(n+1 ..), column by column, where the standard errors read it.
void store_hessian_factor(const matrices::Matrix& root);
// Every pair of rows whose correlation at the result is ±1 within 1e-4 (collinear traits,
// a singular matrix) named on the screen and in the listing.
void report_collinear();
// One evaluation at x (n = DIMXX values; replaced by the canonical roots of the matrices
// evaluated); the gradient goes into g(1..n). Returns the objective, also kept in LV.
double FUNKRZ(int n, std::span<double> x, std::span<double> g);
// The same evaluation without the sparse inverse and the gradient, which cost about twice
// the factorisation: the optimiser asks for them (GRADIENT_OF_LAST) only at the points its
// line search accepts. The first evaluation of a run is always complete.
double FUNKRZ_VALUE(int n, std::span<double> x, std::span<double> g);
// FUNKRZ_VALUE that runs at_factor once the equations are solved, while their factor is
// in place (the first evaluation of a run, which takes the inverse at once, runs it
// before the inversion).
double FUNKRZ_AT_FACTOR(int n, std::span<double> x, std::span<double> g, const std::function<void()>& at_factor);
// The inverse and the gradient (into g) at the point of the last evaluation, when it left
// them out.
void GRADIENT_OF_LAST(int n, std::span<double> g);
// The state of the dump for a search of this method: the search continues it, and its
// evaluations since are replayed (a state of another method is dropped, with a note in
// the listing). Empty when there is none.
std::optional<covariances::SearchState> resumable_search(covariances::SearchMethod method);
// The state at the start of a round becomes the one the dumps carry; the evaluations
// recorded before it are no longer needed (those still to be replayed stay).
void keep_search_state(covariances::SearchState state);
// The curvature (average information, n x n) at the point of the evaluation in progress,
// recorded with it; and that of the last evaluation, recorded or replayed.
void record_curvature(const matrices::Matrix& curvature);
matrices::Matrix curvature_of_last(int n);
// Stores the ratios in the next column of the ring buffer and sets mxview(j) to 1000 x
// the largest change of any ratio between the evaluations j and j + 1 back.
void CONV_TEST(const platform::FVec<double>& ratios, platform::FMat<float>& conv_mat,
               platform::FVec<int>& mxview);
// The progress line of one evaluation.
std::string progress_line(double seconds, int iteration, double value, const platform::FVec<int>& view,
                          const platform::FVec<double>& ratios);

}  // namespace likelihood
