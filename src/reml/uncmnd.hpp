// Quasi-Newton minimiser for the REML estimation: unconstrained minimisation of a smooth
// function of n real parameters with an analytical gradient, after the modular system
// of algorithms of Dennis and Schnabel (Numerical Methods for Unconstrained Optimization
// and Nonlinear Equations, Prentice-Hall 1983, Appendix A), in the variant chosen for an
// expensive objective:
//   - the Hessian is never computed; its Cholesky factor L (H = L·L′) starts as the
//     factor of a curvature matrix the caller supplies for the start point (the first
//     step then at most half as long as the start point), or else as the diagonal of the
//     parameter scales, sized so that the first step is as long as the start point (a
//     step of the size of the problem), and is refreshed after every step by the factored
//     BFGS secant update (A9.4.2), carried out as a QR update of L′ (A3.4.1);
//   - the quasi-Newton step −H⁻¹g is searched along by a backtracking line search with
//     the sufficient-decrease condition, quadratic then cubic interpolation (A6.3.1); an
//     acceptable full step along which the objective still falls steeply is doubled
//     (the curvature condition of A6.3.1mod); a point where the objective or its gradient
//     is not finite is never accepted;
//   - the stopping rule (A7.2.1) looks at the scaled gradient, the scaled step, the
//     iteration count and runs of steps of the maximum length.
//
// The objective receives the caller's gradient buffer G (n + n² values) with every point
// and leaves its gradient in G(1..n); it may replace the point it was given (the REML
// objective puts back the canonical Cholesky roots of the matrices it evaluated), and
// the search continues from the point as replaced. Nothing is printed except the
// work-space error; no finite-difference gradient and no gradient check are made.
//
// Vectors are spans, 0-based inside; an n × n array is a span of n² values stored
// column by column, element (r, c) (1-based) at position (c − 1)·n + r − 1.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace uncmnd {

// F = FCN(N, X, G): the value at X; the gradient into G(1..N). G is the caller's buffer
// of N + N² values; X may be replaced by an equivalent point.
using Objective = std::function<double(int n, std::span<double> x, std::span<double> g)>;
// Completes in G the gradient at the point of the last call of the objective, for an
// objective that leaves the gradient out (most points a line search tries are rejected,
// and their gradient is never read). Empty: the objective always gives the gradient.
using GradientOfLast = std::function<void(int n, std::span<double> g)>;
// Puts into FACTOR (n × n, column by column, zeros above the diagonal) the lower Cholesky
// factor of an approximation of the Hessian at the point of the first call of the
// objective, and returns true; false (FACTOR untouched) leaves the scaled diagonal.
using InitialHessian = std::function<bool(int n, std::span<double> factor)>;

// Choices of the general package that are fixed here (the only ones built):
//   method 1: line search (no trust region, so no initial trust radius either);
//   iexp 1:   expensive objective, secant (BFGS) updates of the factored Hessian;
//   iagflg 1: analytical gradient; iahflg 0: no analytical Hessian.
//
// The settings that remain, with the values of the REML run as defaults.
struct Settings {
  std::span<double> typsiz{};  // typical size of each parameter (n values; 0 means 1)
  double fscale = 1.0;         // typical size of the objective
  // Bit flags: 1 accepts a problem with one parameter; 2 and 4 ask to trust an
  // analytical gradient or Hessian without checking it; 8 and 16 concern printing,
  // which is never done. 9: one parameter accepted, nothing printed.
  int msg = 9;
  int ndigit = -1;            // good digits of the objective; negative: machine precision
  int itnlim = 15000;         // iteration limit
  double gradtl = 6.055454452393343e-06;  // gradient tolerance, ε^(1/3)
  double stepmx = 0.0;        // maximum scaled step; ≤ 0: max(1000·‖sx·x0‖, 1000)
  double steptl = 1.4901161193847656e-08;  // step tolerance, √ε
};

// Termination codes (INFO). Negative codes from the settings check: −1 n < 1 (also
// UNCMND's insufficient work space), −2 one parameter without msg bit 1, −3 negative
// gradient tolerance, −4 iteration limit < 1, −5 ndigit 0, −7 msg bit 4 without an
// analytical Hessian.
enum Termination : int {
  NOT_FINISHED = 0,
  GRADIENT_SMALL = 1,    // relative gradient within gradtl: converged
  STEP_SMALL = 2,        // successive points within steptl
  NO_LOWER_POINT = 3,    // the last line search found no point lower than the current one
  ITERATION_LIMIT = 4,   // itnlim iterations made
  TOO_MANY_LARGE_STEPS = 5,  // five consecutive steps of the maximum length
  NOT_FINITE_START = 6,  // the objective or its gradient is not finite at the start point
};

// The state of the search at the start of a round: all that round and those after it
// need, so that a search resumed from it takes the very steps the search that left it
// would have taken.
struct RoundState {
  int round = 0;                // the round about to be made
  std::vector<double> x, g;     // the current point and its gradient
  double f = 0.0;               // the objective there
  std::vector<double> factor;   // n x n, column by column: the lower factor L of H = L L'
  bool secant_updated = false;  // L has had a secant update (the first one rescales it)
  double reach = 0.0;           // the longest first trial of the next line search
  int large_steps = 0;          // consecutive steps of the maximum length
  double max_step = 0.0;        // the maximum scaled step
};

// A search may start from a round state instead of its start point (from), and hands its
// state to at_round at the start of every round.
struct Continuation {
  const RoundState* from = nullptr;
  std::function<void(const RoundState&)> at_round;
};

// What a termination code says, for the run's messages ("" for an unknown code).
std::string_view termination_text(int info);

// Minimises fcn from x0 with the settings of the REML run. The result point is x, its
// value f, the termination code info. w holds lw ≥ n² + 10·n values (laid out as
// below); on return w(1..n) is the gradient at x, and g(n+1 .. n+n²) the n × n array
// whose lower triangle is the Cholesky factor L of the final Hessian approximation
// (zeros above the diagonal). With lw too small: info −1 and a message on the screen.
// initial_hessian, when given, supplies the first Hessian approximation of a search that
// does not continue a round state.
void UNCMND(int n, std::span<const double> x0, const Objective& fcn, std::span<double> x, double& f, int& info,
            std::span<double> w, int lw, std::span<double> g, const GradientOfLast& gradient_of_last = {},
            const Continuation& continuation = {}, const InitialHessian& initial_hessian = {});

// The driver. w (n² + 10·n values) holds: 1..n the gradient at the result; n+1..2n the
// typical sizes (settings.typsiz views them or other storage); 2n+1.. the current point;
// 3n+1.., 7n+1.., 8n+1.., 9n+1.. work vectors of the secant update; 4n+1.. the current
// gradient; 5n+1.. the step; 6n+1.. the scales 1/typsiz; 10n+1.. the n × n array of the
// Hessian factor. settings are completed in place by the check. info as for UNCMND.
void OPTDRD(int n, std::span<const double> x0, const Objective& fcn, Settings& settings, std::span<double> x,
            double& f, int& info, std::span<double> w, std::span<double> g,
            const GradientOfLast& gradient_of_last = {}, const Continuation& continuation = {},
            const InitialHessian& initial_hessian = {});

// Checks and completes the settings for the start point x: sx(i) = 1/typsiz(i) (a zero
// typical size taken as 1, a negative one by its magnitude), the default maximum step,
// fscale > 0, ndigit from the machine precision when negative. Returns 0, or the
// negative code of the first setting found invalid.
int OPTCHD(int n, std::span<const double> x, Settings& settings, std::span<double> sx);

// The stopping rule after iteration itncnt (0: the start point, where only the gradient
// counts). x is the previous point, xpls the new one with value fpls and gradient gpls;
// iretcd is the line search's return code (1: no lower point found), mxtake whether the
// step had the maximum length; icscmx counts consecutive maximum steps. Returns the
// termination code, 0 to go on.
int OPTSTD(std::span<const double> xpls, double fpls, std::span<const double> gpls, std::span<const double> x,
           int itncnt, int& icscmx, const Settings& settings, std::span<const double> sx, int iretcd, bool mxtake);

// Dot product and Euclidean norm of n values.
double DDOT(int n, const double* x, const double* y);
double DNRM2(int n, const double* x);

}  // namespace uncmnd
