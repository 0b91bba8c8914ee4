#include "reml/uncmnd.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include "core/printing.hpp"

namespace uncmnd {

namespace {

constexpr double EPSM = std::numeric_limits<double>::epsilon();
// Sufficient decrease: f(x + λp) ≤ f(x) + ALPHA·λ·g′p.
constexpr double ALPHA = 1.0e-4;
// A step counts as of the maximum length above this share of stepmx.
constexpr double MAX_STEP_SHARE = 0.99;
// Consecutive maximum steps that make the objective look unbounded.
constexpr int MAX_LARGE_STEPS = 5;
// Curvature condition of an extended step: g(x + λp)′p ≥ BETA·g′p.
constexpr double BETA = 0.9;
// The first trial of a line search is at most this multiple of the last step taken: after
// a step the search had to shorten, the next does not start far beyond where the model
// of the objective failed.
constexpr double REACH_GROWTH = 2.0;

// The lower triangle of an n × n column-major array holds L. Element L(i, j) (0-based,
// i ≥ j) sits at j·n + i, so column j of L, which is row j of R = L′, is contiguous.
struct Factor {
  std::span<double> a;
  int n;
  double& operator()(int i, int j) { return a[static_cast<std::size_t>(j) * n + i]; }
  double operator()(int i, int j) const { return a[static_cast<std::size_t>(j) * n + i]; }
  // R(i, j) = L(j, i), i ≤ j.
  double& r(int i, int j) { return (*this)(j, i); }
};

// The size of parameter i for relative measures: |x(i)|, but never below its typical size.
double parameter_size(double x, double sx) { return std::max(std::fabs(x), 1.0 / sx); }

// Largest |Δx(i)| / size of x(i): a step relative to the sizes of the parameters.
double relative_step(std::span<const double> step, std::span<const double> x, std::span<const double> sx) {
  double largest = 0.0;
  for (std::size_t i = 0; i < step.size(); ++i) {
    largest = std::max(largest, std::fabs(step[i]) / parameter_size(x[i], sx[i]));
  }
  return largest;
}

// ‖diag(sx)·v‖₂.
double scaled_norm(std::span<const double> sx, std::span<const double> v) {
  double sum = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) sum += (sx[i] * v[i]) * (sx[i] * v[i]);
  return std::sqrt(sum);
}

// The analytical gradient the objective left in the caller's buffer.
void TRAN_GRAD(std::span<double> gout, std::span<const double> gin, int n) {
  std::copy(gin.begin(), gin.begin() + n, gout.begin());
}

// L ← diag(sx): the initial Hessian approximation diag(sx²), factored.
void HSNNTD(Factor& l, std::span<const double> sx) {
  std::fill(l.a.begin(), l.a.end(), 0.0);
  for (int j = 0; j < l.n; ++j) l(j, j) = sx[static_cast<std::size_t>(j)];
}

// y ← L·x.
void MVMLLD(const Factor& l, std::span<const double> x, std::span<double> y) {
  for (int i = 0; i < l.n; ++i) {
    double sum = 0.0;
    for (int j = 0; j <= i; ++j) sum += l(i, j) * x[static_cast<std::size_t>(j)];
    y[static_cast<std::size_t>(i)] = sum;
  }
}

// y ← L′·x.
void MVMLUD(const Factor& l, std::span<const double> x, std::span<double> y) {
  for (int i = 0; i < l.n; ++i) {
    double sum = 0.0;
    for (int j = i; j < l.n; ++j) sum += l(j, i) * x[static_cast<std::size_t>(j)];
    y[static_cast<std::size_t>(i)] = sum;
  }
}

// Solves L·y = b (y may be b).
void FORSLD(const Factor& l, std::span<double> y, std::span<const double> b) {
  for (int i = 0; i < l.n; ++i) {
    double sum = b[static_cast<std::size_t>(i)];
    for (int j = 0; j < i; ++j) sum -= l(i, j) * y[static_cast<std::size_t>(j)];
    y[static_cast<std::size_t>(i)] = sum / l(i, i);
  }
}

// Solves L′·x = y (x may be y).
void BAKSLD(const Factor& l, std::span<double> x, std::span<const double> y) {
  for (int i = l.n - 1; i >= 0; --i) {
    double sum = y[static_cast<std::size_t>(i)];
    for (int j = i + 1; j < l.n; ++j) sum -= l(j, i) * x[static_cast<std::size_t>(j)];
    x[static_cast<std::size_t>(i)] = sum / l(i, i);
  }
}

// Solves L·L′·x = b (x may be b).
void LLTSLD(const Factor& l, std::span<double> x, std::span<const double> b) {
  FORSLD(l, x, b);
  BAKSLD(l, x, x);
}

// Rows i and i+1 of R (from column i on) rotated so that the pair (a, b) in their
// leading column becomes (√(a²+b²), 0) when (a, b) = (R(i,i), −R(i+1,i)), or, in the
// first phase of the update, so that u(i+1) becomes 0 for (a, b) = (u(i), −u(i+1)).
void QRAX1D(Factor& l, int i, double a, double b) {
  const double den = std::hypot(a, b);
  const double c = a / den;
  const double s = b / den;
  for (int j = i; j < l.n; ++j) {
    const double y = l.r(i, j);
    const double z = l.r(i + 1, j);
    l.r(i, j) = c * y - s * z;
    l.r(i + 1, j) = s * y + c * z;
  }
}

// Rows i and i+1 of R (from column i on) interchanged: the rotation for a = 0.
void QRAX2D(Factor& l, int i) {
  for (int j = i; j < l.n; ++j) std::swap(l.r(i, j), l.r(i + 1, j));
}

// R+ with Q·R+ = R + u·v′, R = L′ upper triangular (Dennis and Schnabel A3.4.1): rotations
// fold u into its first element, which turns R upper Hessenberg; the rank-one term then
// touches row 1 only, and a second sweep of rotations restores the triangle. u is
// overwritten.
void QRUPDD(Factor& l, std::span<double> u, std::span<const double> v) {
  const int n = l.n;
  int k = n - 1;
  while (k > 0 && u[static_cast<std::size_t>(k)] == 0.0) --k;
  for (int i = k - 1; i >= 0; --i) {
    const auto ui = static_cast<std::size_t>(i);
    if (u[ui] == 0.0) {
      QRAX2D(l, i);
      u[ui] = u[ui + 1];
    } else {
      QRAX1D(l, i, u[ui], -u[ui + 1]);
      u[ui] = std::hypot(u[ui], u[ui + 1]);
    }
  }
  for (int j = 0; j < n; ++j) l.r(0, j) += u[0] * v[static_cast<std::size_t>(j)];
  // The sub-diagonal R(i+1, i) lives in the upper triangle of the array, which is
  // otherwise zero; it is cleared exactly once rotated away.
  for (int i = 0; i < k; ++i) {
    if (l.r(i, i) == 0.0) {
      QRAX2D(l, i);
    } else {
      QRAX1D(l, i, l.r(i, i), -l.r(i + 1, i));
    }
    l.r(i + 1, i) = 0.0;
  }
}

// Work vectors of the secant update.
struct SecantWork {
  std::span<double> s, y, u, w;
};

// Factored BFGS update of L (Dennis and Schnabel A9.4.2) for the step from x to xpls with
// gradients g and gpls. With v = L′s and α = √(y′s / v′v), J = L + (y − α·L·v)·v′ / (α·v′v)
// satisfies J′s = α·v and J·(α·v) = y, so J·J′ is the BFGS update of L·L′; L+ is the
// triangular factor of J·J′, found by a QR update of J′. The update is skipped when the
// curvature y′s is not clearly positive (it would lose positive definiteness) and when
// L·L′ already maps s to y within the noise of the gradient. At the first update the
// initial factor is rescaled by α, so that the starting diagonal has the size of the
// curvature just seen (noupdt: no update made yet).
void SECFCD(Factor& l, std::span<const double> x, std::span<const double> g, std::span<const double> xpls,
            std::span<const double> gpls, std::span<const double> sx, double rnf, bool& noupdt,
            const SecantWork& work) {
  const int n = l.n;
  for (std::size_t i = 0; i < x.size(); ++i) {
    work.s[i] = xpls[i] - x[i];
    work.y[i] = gpls[i] - g[i];
  }
  const double den1 = DDOT(n, work.s.data(), work.y.data());
  const double ynrm2 = DNRM2(n, work.y.data());
  // Also skips y = 0 (a linear stretch), where the update would zero the factor.
  if (!(den1 > std::sqrt(EPSM) * scaled_norm(sx, work.s) * ynrm2)) return;
  MVMLUD(l, work.s, work.u);
  double den2 = DDOT(n, work.u.data(), work.u.data());
  double alp = std::sqrt(den1 / den2);
  if (noupdt) {
    for (int j = 0; j < n; ++j) {
      work.u[static_cast<std::size_t>(j)] *= alp;
      for (int i = j; i < n; ++i) l(i, j) *= alp;
    }
    noupdt = false;
    den2 = den1;
    alp = 1.0;
  }
  MVMLLD(l, work.u, work.w);
  // With an analytical gradient the noise of y is that of the objective's digits.
  bool skip = true;
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (std::fabs(work.y[k] - work.w[k]) >= rnf * std::max(std::fabs(g[k]), std::fabs(gpls[k]))) skip = false;
  }
  if (skip) return;
  const double scale = 1.0 / std::sqrt(den1 * den2);
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    work.w[k] = work.y[k] - alp * work.w[k];
    work.u[k] *= scale;
  }
  QRUPDD(l, work.u, work.w);
}

// Trial step length after a failed trial at almbda (value fpls) with the directional
// derivative slp at 0: the minimiser of the quadratic through f, slp and fpls while there
// is no earlier finite trial (plmbda 0), later of the cubic that also passes through the
// previous trial (plmbda, pfpls). Capped at half the step; a NaN comes back for the
// caller's 1/10 rule.
double backtrack(double f, double slp, double almbda, double fpls, double plmbda, double pfpls) {
  if (plmbda == 0.0) return -slp * almbda * almbda / (2.0 * (fpls - f - slp * almbda));
  const double t1 = fpls - f - almbda * slp;
  const double t2 = pfpls - f - plmbda * slp;
  const double t3 = 1.0 / (almbda - plmbda);
  const double a = t3 * (t1 / (almbda * almbda) - t2 / (plmbda * plmbda));
  const double b = t3 * (t2 * almbda / (plmbda * plmbda) - t1 * plmbda / (almbda * almbda));
  const double disc = b * b - 3.0 * a * slp;
  double tlmbda = 0.0;
  if (a == 0.0) {
    tlmbda = -slp / (2.0 * b);  // the cubic is a quadratic
  } else if (b > 0.0) {
    tlmbda = -slp / (b + std::sqrt(disc));  // (−b + √disc)/(3a) without cancellation
  } else {
    tlmbda = (-b + std::sqrt(disc)) / (3.0 * a);
  }
  return std::min(tlmbda, 0.5 * almbda);
}

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e); });
}

// What the line search needs besides the start: the objective, the gradient at the point
// it evaluated last, and room for one more trial point and its gradient.
struct LineSearchTools {
  const Objective& fcn;
  const std::function<void(std::span<double>)>& take_gradient;
  std::span<double> gbuf;     // the objective's buffer
  std::span<double> xtrial;   // a longer step tried after an acceptable full step
  std::span<double> gtrial;
};

// Evaluates x + λp into xpls (value fpls, gradient gpls). Acceptable when the value is
// finite and low enough (f + ALPHA·λ·g′p) and the gradient there is finite; the gradient
// is taken only at an acceptable value. A point where the objective or its gradient is
// not finite (a singular covariance matrix) counts as a failed trial.
bool acceptable_trial(std::span<const double> x, double f, double slp, std::span<const double> p, double almbda,
                      std::span<double> xpls, double& fpls, std::span<double> gpls, const LineSearchTools& tools) {
  const int n = static_cast<int>(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) xpls[k] = x[k] + almbda * p[k];
  fpls = tools.fcn(n, xpls, tools.gbuf);
  if (!std::isfinite(fpls) || fpls > f + slp * ALPHA * almbda) return false;
  tools.take_gradient(gpls);
  return all_finite(gpls);
}

// The next length of an extended step after λ0 → λ1 with directional derivatives d0 < d1 < 0
// there: where the derivative, linear in λ, would reach 0, but at least twice and at most
// ten times λ1 (ten times also when the derivative did not rise).
double extended_length(double l0, double d0, double l1, double d1) {
  constexpr double LEAST = 2.0, MOST = 10.0;
  if (!(d1 > d0)) return MOST * l1;
  const double zero = l1 + (l1 - l0) * (-d1) / (d1 - d0);
  return std::clamp(zero, LEAST * l1, MOST * l1);
}

// After an acceptable full step along which the objective still falls steeply (g+′p below
// BETA·g′p: the step was too short, as it is in a concave stretch or far from the
// optimum), the step is lengthened up to the maximum length as long as the longer one is
// acceptable too (the curvature condition of Dennis and Schnabel A6.3.1mod). It makes
// y′s > 0 at the points so reached, and lets a start far from the optimum be left in a
// few steps. Returns the length taken.
double extend_step(std::span<const double> x, double f, double slp, std::span<const double> p, double sln,
                   double stepmx, std::span<double> xpls, double& fpls, std::span<double> gpls,
                   const LineSearchTools& tools) {
  const int n = static_cast<int>(x.size());
  const double longest = stepmx / sln;
  double almbda = 1.0, previous = 0.0, dprevious = slp;
  double derivative = DDOT(n, gpls.data(), p.data());
  while (derivative < BETA * slp && almbda * sln < MAX_STEP_SHARE * stepmx) {
    const double longer = std::min(extended_length(previous, dprevious, almbda, derivative), longest);
    double ftrial = 0.0;
    if (!acceptable_trial(x, f, slp, p, longer, tools.xtrial, ftrial, tools.gtrial, tools)) break;
    previous = almbda;
    dprevious = derivative;
    almbda = longer;
    std::copy(tools.xtrial.begin(), tools.xtrial.end(), xpls.begin());
    std::copy(tools.gtrial.begin(), tools.gtrial.end(), gpls.begin());
    fpls = ftrial;
    derivative = DDOT(n, gpls.data(), p.data());
  }
  return almbda;
}

// Line search along p from x (value f, gradient g) (Dennis and Schnabel A6.3.1): a step
// longer than stepmx (scaled), or than twice the last step taken (reach), is shortened to
// it; trials start at the full step and backtrack until f(x + λp) ≤ f + 1e−4·λ·g′p, never
// below a tenth of the last trial; an acceptable full step may be extended (extend_step),
// up to stepmx. Returns 0 with the accepted point in xpls and its gradient in gpls, and the
// reach for the next search, or 1 when λ fell below the length at which x + λp is no
// longer distinguishable from x (steptl). mxtake: a step of maximum length was taken.
int LNSRCD(std::span<const double> x, double f, std::span<const double> g, std::span<double> p,
           std::span<double> xpls, double& fpls, std::span<double> gpls, const Settings& settings,
           std::span<const double> sx, bool& mxtake, double& reach, const LineSearchTools& tools) {
  const int n = static_cast<int>(x.size());
  mxtake = false;
  double sln = scaled_norm(sx, p);
  const double first_length = std::min(settings.stepmx, reach);
  if (sln > first_length) {
    const double shrink = first_length / sln;
    for (double& pi : p) pi *= shrink;
    sln = first_length;
  }
  const double slp = DDOT(n, g.data(), p.data());
  const double rmnlmb = settings.steptl / relative_step(p, x, sx);
  double almbda = 1.0;
  double plmbda = 0.0;
  double pfpls = 0.0;
  for (;;) {
    if (acceptable_trial(x, f, slp, p, almbda, xpls, fpls, gpls, tools)) {
      if (almbda == 1.0) almbda = extend_step(x, f, slp, p, sln, settings.stepmx, xpls, fpls, gpls, tools);
      mxtake = almbda * sln > MAX_STEP_SHARE * settings.stepmx;
      reach = REACH_GROWTH * almbda * sln;
      return 0;
    }
    if (!(almbda >= rmnlmb)) return 1;
    if (std::isfinite(fpls)) {
      const double tlmbda = backtrack(f, slp, almbda, fpls, plmbda, pfpls);
      plmbda = almbda;
      pfpls = fpls;
      almbda = tlmbda >= 0.1 * almbda ? tlmbda : 0.1 * almbda;
    } else {
      // Nothing to interpolate: half the step, and the next fit starts afresh.
      plmbda = 0.0;
      almbda *= 0.5;
    }
  }
}

// The initial Hessian diag(sx²) times the scalar that makes the first quasi-Newton step
// −H⁻¹g as long (scaled) as the start point itself, or 1 for a start at 0: a step of the
// size of the problem whatever the units of the objective and the parameters (with H = I
// a start far too small, whose gradient is huge, jumps a thousand times its own size).
// The secant update rescales the factor again with the curvature of that first step.
void scale_initial_factor(Factor& l, std::span<const double> g, std::span<const double> x,
                          std::span<const double> sx) {
  std::vector<double> gscaled(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) gscaled[i] = g[i] / sx[i];
  const double gnorm = DNRM2(static_cast<int>(g.size()), gscaled.data());
  if (!(gnorm > 0.0)) return;
  const double xnorm = scaled_norm(sx, x);
  const double root = std::sqrt(gnorm / (xnorm > 0.0 ? xnorm : 1.0));
  for (int j = 0; j < l.n; ++j) l(j, j) *= root;
}

// The share of the start point's size that the first trial step from a supplied curvature
// matrix may move.
constexpr double FIRST_REACH_FROM_CURVATURE = 0.5;

// The first Hessian approximation of a new search, and the reach of its first line search.
// A curvature matrix of the start point supplied by the caller (for REML the average
// information) gives the first step the right direction and size near the optimum; far
// from it that matrix misjudges the curvature (from a start far too large it is far too
// small, and its full step overshoots the optimum), so the first trial is kept within half
// the start point's size. The first secant update then rescales the factor with the
// curvature met along that step, as it does the scaled diagonal that stands in without
// such a matrix.
double start_factor(Factor& l, std::span<const double> g, std::span<const double> x, std::span<const double> sx,
                    double stepmx, const InitialHessian& initial_hessian) {
  if (initial_hessian && initial_hessian(l.n, l.a)) {
    return std::min(stepmx, FIRST_REACH_FROM_CURVATURE * std::max(scaled_norm(sx, x), 1.0));
  }
  scale_initial_factor(l, g, x, sx);
  return stepmx;
}

}  // namespace

int OPTCHD(int n, std::span<const double> x, Settings& settings, std::span<double> sx) {
  if (n < 1) return -1;
  if (n == 1 && (settings.msg & 1) == 0) return -2;
  for (int i = 0; i < n; ++i) {
    double& typical = settings.typsiz[static_cast<std::size_t>(i)];
    if (typical == 0.0) typical = 1.0;
    typical = std::fabs(typical);
    sx[static_cast<std::size_t>(i)] = 1.0 / typical;
  }
  if (settings.stepmx <= 0.0) {
    const auto nn = static_cast<std::size_t>(n);
    settings.stepmx = std::max(1000.0 * scaled_norm(sx.first(nn), x.first(nn)), 1000.0);
  }
  if (settings.fscale == 0.0) settings.fscale = 1.0;
  settings.fscale = std::fabs(settings.fscale);
  if (settings.gradtl < 0.0) return -3;
  if (settings.itnlim <= 0) return -4;
  if (settings.ndigit == 0) return -5;
  if (settings.ndigit < 0) settings.ndigit = static_cast<int>(-std::log10(EPSM));
  // Trusting an analytical Hessian is asked for, but none is supplied.
  if ((settings.msg & 4) != 0) return -7;
  return 0;
}

int OPTSTD(std::span<const double> xpls, double fpls, std::span<const double> gpls, std::span<const double> x,
           int itncnt, int& icscmx, const Settings& settings, std::span<const double> sx, int iretcd, bool mxtake) {
  if (iretcd == 1) return NO_LOWER_POINT;
  // The gradient relative to the sizes of the parameters and of the objective: the
  // relative change of f for a relative change of x(i).
  const double d = std::max(std::fabs(fpls), settings.fscale);
  double rgx = 0.0;
  for (std::size_t i = 0; i < xpls.size(); ++i) {
    rgx = std::max(rgx, std::fabs(gpls[i]) * parameter_size(xpls[i], sx[i]) / d);
  }
  if (rgx <= settings.gradtl) return GRADIENT_SMALL;
  if (itncnt == 0) return NOT_FINISHED;
  double rsx = 0.0;
  for (std::size_t i = 0; i < xpls.size(); ++i) {
    rsx = std::max(rsx, std::fabs(xpls[i] - x[i]) / parameter_size(xpls[i], sx[i]));
  }
  if (rsx <= settings.steptl) return STEP_SMALL;
  if (itncnt >= settings.itnlim) return ITERATION_LIMIT;
  if (!mxtake) {
    icscmx = 0;
    return NOT_FINISHED;
  }
  ++icscmx;
  return icscmx >= MAX_LARGE_STEPS ? TOO_MANY_LARGE_STEPS : NOT_FINISHED;
}

void OPTDRD(int n, std::span<const double> x0, const Objective& fcn, Settings& settings, std::span<double> x,
            double& f, int& info, std::span<double> w, std::span<double> g, const GradientOfLast& gradient_of_last,
            const Continuation& continuation, const InitialHessian& initial_hessian) {
  const auto nn = static_cast<std::size_t>(std::max(n, 0));
  auto vec = [&](std::size_t k) { return w.subspan(k * nn, nn); };
  const std::span<double> gpls = vec(0), xc = vec(2), gc = vec(4), p = vec(5), sx = vec(6);
  const SecantWork work{vec(3), vec(7), vec(8), vec(9)};
  const RoundState* from = continuation.from;
  if (from != nullptr) settings.stepmx = from->max_step;
  info = OPTCHD(n, x0, settings, sx);
  if (info < 0) return;
  assert(w.size() >= nn * nn + 10 * nn && g.size() >= nn + nn * nn && x.size() >= nn);
  Factor l{w.subspan(10 * nn, nn * nn), n};
  const double rnf = std::max(std::pow(10.0, -settings.ndigit), EPSM);
  // The factor is set before the first test, so that it is defined whatever the outcome.
  HSNNTD(l, sx);
  // The gradient at the point of the last call of the objective.
  const std::function<void(std::span<double>)> take_gradient = [&](std::span<double> out) {
    if (gradient_of_last) gradient_of_last(n, g);
    TRAN_GRAD(out, g, n);
  };
  double fc = 0.0;
  int icscmx = 0;
  int itrmcd = NOT_FINISHED;
  bool noupdt = true;
  double reach = settings.stepmx;
  int first_round = 1;
  if (from != nullptr) {
    std::copy(from->x.begin(), from->x.end(), xc.begin());
    std::copy(from->g.begin(), from->g.end(), gc.begin());
    std::copy(from->factor.begin(), from->factor.end(), l.a.begin());
    fc = from->f;
    icscmx = from->large_steps;
    noupdt = !from->secant_updated;
    reach = from->reach;
    first_round = from->round;
  } else {
    std::copy(x0.begin(), x0.begin() + n, xc.begin());
    fc = fcn(n, xc, g);
    take_gradient(gc);
    if (!std::isfinite(fc) || !all_finite(gc)) {
      // Nothing to search from: the start is the result, with the code that says why.
      std::copy(xc.begin(), xc.end(), x.begin());
      std::copy(gc.begin(), gc.end(), gpls.begin());
      f = fc;
      info = NOT_FINITE_START;
      return;
    }
    itrmcd = OPTSTD(xc, fc, gc, xc, 0, icscmx, settings, sx, -1, false);
    if (itrmcd == NOT_FINISHED) reach = start_factor(l, gc, xc, sx, settings.stepmx, initial_hessian);
  }
  const std::span<double> xpls = x.first(nn);
  double fpls = fc;
  // The search ends where it stands when the start point already passes the test or
  // when the last line search found no lower point.
  bool ends_at_current = itrmcd != NOT_FINISHED;
  const LineSearchTools tools{fcn, take_gradient, g, work.s, work.y};
  for (int itncnt = first_round; itrmcd == NOT_FINISHED; ++itncnt) {
    if (continuation.at_round) {
      continuation.at_round({itncnt, {xc.begin(), xc.end()}, {gc.begin(), gc.end()}, fc,
                             {l.a.begin(), l.a.end()}, !noupdt, reach, icscmx, settings.stepmx});
    }
    for (std::size_t i = 0; i < nn; ++i) p[i] = -gc[i];
    LLTSLD(l, p, p);
    bool mxtake = false;
    const int iretcd = LNSRCD(xc, fc, gc, p, xpls, fpls, gpls, settings, sx, mxtake, reach, tools);
    itrmcd = OPTSTD(xpls, fpls, gpls, xc, itncnt, icscmx, settings, sx, iretcd, mxtake);
    if (itrmcd != NOT_FINISHED) {
      ends_at_current = itrmcd == NO_LOWER_POINT;
      break;
    }
    SECFCD(l, xc, gc, xpls, gpls, sx, rnf, noupdt, work);
    std::copy(xpls.begin(), xpls.end(), xc.begin());
    std::copy(gpls.begin(), gpls.end(), gc.begin());
    fc = fpls;
  }
  if (ends_at_current) {
    std::copy(xc.begin(), xc.end(), xpls.begin());
    std::copy(gc.begin(), gc.end(), gpls.begin());
    fpls = fc;
  }
  f = fpls;
  info = itrmcd;
}

void UNCMND(int n, std::span<const double> x0, const Objective& fcn, std::span<double> x, double& f, int& info,
            std::span<double> w, int lw, std::span<double> g, const GradientOfLast& gradient_of_last,
            const Continuation& continuation, const InitialHessian& initial_hessian) {
  const long needed = static_cast<long>(n) * n + 10L * n;
  if (lw < needed) {
    info = -1;
    printing::APRINT("UNCMND ERROR (INFO=-1) -- INSUFFICIENT WORKSPACE, LW = " + std::to_string(lw), 0,
                     printing::SCREEN);
    return;
  }
  const auto nn = static_cast<std::size_t>(std::max(n, 0));
  const std::span<double> typsiz = w.subspan(nn, nn);
  std::fill(typsiz.begin(), typsiz.end(), 1.0);
  Settings settings{.typsiz = typsiz};
  OPTDRD(n, x0, fcn, settings, x, f, info, w.first(static_cast<std::size_t>(lw)), g, gradient_of_last, continuation,
         initial_hessian);
  if (info <= 0) return;
  // The factor for the standard errors, column by column after the gradient.
  const std::span<const double> factor = w.subspan(10 * nn, nn * nn);
  std::copy(factor.begin(), factor.end(), g.begin() + static_cast<std::ptrdiff_t>(nn));
}

std::string_view termination_text(int info) {
  switch (info) {
    case GRADIENT_SMALL: return "converged: the relative gradient is within the tolerance";
    case STEP_SMALL: return "the last steps were within the step tolerance, but the gradient is not small";
    case NO_LOWER_POINT: return "the last line search found no point lower than the current one";
    case ITERATION_LIMIT: return "the iteration limit was reached";
    case TOO_MANY_LARGE_STEPS: return "five steps of the maximum length in a row: the likelihood looks unbounded";
    case NOT_FINITE_START: return "the likelihood or its gradient is not finite at the start point";
    default: return "";
  }
}

double DDOT(int n, const double* x, const double* y) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

double DNRM2(int n, const double* x) { return std::sqrt(DDOT(n, x, x)); }

}  // namespace uncmnd

