#include "reml/uncmnd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "../capture.hpp"

namespace {

using uncmnd::Objective;

// Value and gradient of a test function at x.
using Function = std::function<double(const std::vector<double>& x, std::vector<double>& g)>;

// What a minimisation left behind.
struct Outcome {
  std::vector<double> x;
  double f = 0.0;
  int info = 0;
  int evaluations = 0;
  std::vector<double> w;  // work space: the gradient at x first
  std::vector<double> g;  // gradient buffer: the Hessian factor after the first n
};

// The objective as the optimiser calls it, counting evaluations.
Objective counted(Function fn, int& evaluations) {
  return [fn = std::move(fn), &evaluations](int n, std::span<double> x, std::span<double> g) {
    ++evaluations;
    std::vector<double> point(x.begin(), x.end());
    std::vector<double> gradient(static_cast<std::size_t>(n));
    const double value = fn(point, gradient);
    std::copy(gradient.begin(), gradient.end(), g.begin());
    return value;
  };
}

Outcome minimise(const Function& fn, std::vector<double> x0) {
  const int n = static_cast<int>(x0.size());
  Outcome out;
  out.x.assign(x0.size(), 0.0);
  const int lw = n * n + 10 * n;
  out.w.assign(static_cast<std::size_t>(lw), 0.0);
  out.g.assign(static_cast<std::size_t>(n + n * n), 0.0);
  uncmnd::UNCMND(n, x0, counted(fn, out.evaluations), out.x, out.f, out.info, out.w, lw, out.g);
  return out;
}

// The driver with changed settings (typical sizes 1).
Outcome minimise_with(const Function& fn, std::vector<double> x0, uncmnd::Settings settings) {
  const int n = static_cast<int>(x0.size());
  Outcome out;
  out.x.assign(x0.size(), 0.0);
  out.w.assign(static_cast<std::size_t>(n * n + 10 * n), 0.0);
  out.g.assign(static_cast<std::size_t>(n + n * n), 0.0);
  std::vector<double> typsiz(x0.size(), 1.0);
  settings.typsiz = typsiz;
  uncmnd::OPTDRD(n, x0, counted(fn, out.evaluations), settings, out.x, out.f, out.info, out.w, out.g);
  return out;
}

double rosenbrock(const std::vector<double>& x, std::vector<double>& g) {
  const double a = x[1] - x[0] * x[0];
  const double b = 1.0 - x[0];
  g[0] = -400.0 * x[0] * a - 2.0 * b;
  g[1] = 200.0 * a;
  return 100.0 * a * a + b * b;
}

TEST(Uncmnd, RosenbrockFromTheClassicalStart) {
  const Outcome out = minimise(rosenbrock, {-1.2, 1.0});
  EXPECT_EQ(out.info, uncmnd::GRADIENT_SMALL);
  EXPECT_NEAR(out.x[0], 1.0, 1e-4);
  EXPECT_NEAR(out.x[1], 1.0, 2e-4);
  EXPECT_LT(out.f, 1e-8);
  // w(1..n) is the gradient at the result.
  std::vector<double> g(2);
  rosenbrock(out.x, g);
  EXPECT_DOUBLE_EQ(out.w[0], g[0]);
  EXPECT_DOUBLE_EQ(out.w[1], g[1]);
  // The factor after the gradient, column by column: lower triangular, and L·L′
  // near the Hessian at the minimum, [[802, −400], [−400, 200]].
  const double l11 = out.g[2], l21 = out.g[3], l12 = out.g[4], l22 = out.g[5];
  EXPECT_EQ(l12, 0.0);
  EXPECT_NEAR(l11 * l11, 802.0, 0.1 * 802.0);
  EXPECT_NEAR(l11 * l21, -400.0, 0.1 * 400.0);
  EXPECT_NEAR(l21 * l21 + l22 * l22, 200.0, 0.1 * 200.0);
}

// An objective that leaves the gradient out of every point and completes it on request
// for the last point only: the optimiser takes the same path as with the gradient always
// given, and asks for the gradient only at the points it accepts, never at the points its
// line search rejects (from the classical start, Rosenbrock backtracks several times).
TEST(Uncmnd, GradientAskedOnlyAtAcceptedPoints) {
  const Outcome eager = minimise(rosenbrock, {-1.2, 1.0});
  std::vector<double> last;
  int values = 0, gradients = 0;
  const Objective value_only = [&](int, std::span<double> x, std::span<double> g) {
    ++values;
    last.assign(x.begin(), x.end());
    std::vector<double> unused(2);
    std::fill(g.begin(), g.begin() + 2, std::nan(""));  // a gradient read before it is asked for shows
    return rosenbrock(last, unused);
  };
  const uncmnd::GradientOfLast gradient_of_last = [&](int, std::span<double> g) {
    ++gradients;
    std::vector<double> gradient(2);
    rosenbrock(last, gradient);
    std::copy(gradient.begin(), gradient.end(), g.begin());
  };
  Outcome lazy;
  lazy.x.assign(2, 0.0);
  lazy.w.assign(24, 0.0);
  lazy.g.assign(6, 0.0);
  uncmnd::UNCMND(2, std::vector<double>{-1.2, 1.0}, value_only, lazy.x, lazy.f, lazy.info, lazy.w, 24, lazy.g,
                 gradient_of_last);
  EXPECT_EQ(lazy.info, eager.info);
  EXPECT_EQ(lazy.x, eager.x);
  EXPECT_EQ(lazy.f, eager.f);
  EXPECT_EQ(values, eager.evaluations);
  EXPECT_LT(gradients, values);
}

// A search resumed from the state it handed out at the start of any round takes the very
// steps the uninterrupted search took from there: the same result bit for bit, after
// exactly the evaluations the uninterrupted search made from that round on (Rosenbrock
// from the classical start backtracks and extends its steps, so the rounds differ).
TEST(Uncmnd, SearchResumedFromARoundStateTakesTheSameSteps) {
  std::vector<uncmnd::RoundState> rounds;
  std::vector<int> evaluations_before;  // evaluations made when each round began
  Outcome whole;
  whole.x.assign(2, 0.0);
  whole.w.assign(24, 0.0);
  whole.g.assign(6, 0.0);
  const uncmnd::Continuation keep{nullptr, [&](const uncmnd::RoundState& r) {
                                    rounds.push_back(r);
                                    evaluations_before.push_back(whole.evaluations);
                                  }};
  uncmnd::UNCMND(2, std::vector<double>{-1.2, 1.0}, counted(rosenbrock, whole.evaluations), whole.x, whole.f,
                 whole.info, whole.w, 24, whole.g, {}, keep);
  ASSERT_EQ(whole.info, uncmnd::GRADIENT_SMALL);
  ASSERT_GT(rounds.size(), 10U);
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, rounds.size() / 2, rounds.size() - 1}) {
    SCOPED_TRACE("resumed at round " + std::to_string(rounds[k].round));
    EXPECT_EQ(rounds[k].round, static_cast<int>(k) + 1);
    Outcome resumed;
    resumed.x.assign(2, 0.0);
    resumed.w.assign(24, 0.0);
    resumed.g.assign(6, 0.0);
    std::vector<int> later_rounds;
    const uncmnd::Continuation from{&rounds[k], [&](const uncmnd::RoundState& r) { later_rounds.push_back(r.round); }};
    uncmnd::UNCMND(2, rounds[k].x, counted(rosenbrock, resumed.evaluations), resumed.x, resumed.f, resumed.info,
                   resumed.w, 24, resumed.g, {}, from);
    EXPECT_EQ(resumed.info, whole.info);
    EXPECT_EQ(resumed.x, whole.x);
    EXPECT_EQ(resumed.f, whole.f);
    EXPECT_EQ(resumed.g, whole.g);  // the factor of the final Hessian approximation too
    EXPECT_EQ(resumed.evaluations, whole.evaluations - evaluations_before[k]);
    EXPECT_EQ(later_rounds.size(), rounds.size() - k);
  }
}

// f = ½x′Ax − b′x with A = [[4, 1, 0], [1, 3, 1], [0, 1, 2]], b = (1, 2, 3): det A = 18
// and the minimum A⁻¹b = (1/18)(5·1 − 2·2 + 1·3, −2·1 + 8·2 − 4·3, 1·1 − 4·2 + 11·3) =
// (4, 2, 26)/18. With the REML tolerance the result is within the gradient test
// (|g| ≤ 6e−6·|f|); with a tight tolerance the secant steps reach it to rounding.
TEST(Uncmnd, QuadraticReachesTheExactMinimumInFewSteps) {
  const double a[3][3] = {{4, 1, 0}, {1, 3, 1}, {0, 1, 2}};
  const double b[3] = {1, 2, 3};
  const Function quadratic = [&](const std::vector<double>& x, std::vector<double>& g) {
    double f = 0.0;
    for (int i = 0; i < 3; ++i) {
      g[i] = -b[i];
      for (int j = 0; j < 3; ++j) g[i] += a[i][j] * x[j];
      f += 0.5 * x[i] * (g[i] - b[i]);
    }
    return f;
  };
  const double expected[3] = {4.0 / 18.0, 2.0 / 18.0, 26.0 / 18.0};
  const Outcome out = minimise(quadratic, {0.0, 0.0, 0.0});
  EXPECT_EQ(out.info, uncmnd::GRADIENT_SMALL);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out.x[i], expected[i], 1e-5) << i;
  EXPECT_LE(out.evaluations, 12) << out.evaluations;
  uncmnd::Settings tight;
  tight.gradtl = 1e-13;
  const Outcome exact = minimise_with(quadratic, {0.0, 0.0, 0.0}, tight);
  // Near rounding, successive points may meet the step test first.
  EXPECT_TRUE(exact.info == uncmnd::GRADIENT_SMALL || exact.info == uncmnd::STEP_SMALL) << exact.info;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(exact.x[i], expected[i], 1e-12) << i;
  EXPECT_LE(exact.evaluations, 15) << exact.evaluations;
}

// One parameter, f = 3(x − 2)² from 0: the unit step lands on 12; the quadratic
// backtrack through f(0) = 12, f′(0) = −12 (step 12, slope −144) and f(12) = 300 gives
// λ = 144 / (2·(300 − 12 + 144)) = 1/6, the exact minimum. Three evaluations.
TEST(Uncmnd, SingleParameterIsOptimisedLikeAnyOther) {
  const Outcome out = minimise(
      [](const std::vector<double>& x, std::vector<double>& g) {
        g[0] = 6.0 * (x[0] - 2.0);
        return 3.0 * (x[0] - 2.0) * (x[0] - 2.0);
      },
      {0.0});
  EXPECT_EQ(out.info, uncmnd::GRADIENT_SMALL);
  EXPECT_NEAR(out.x[0], 2.0, 1e-12);
  EXPECT_EQ(out.evaluations, 3);
}

// Minima that are not isolated points or not quadratic: the search still stops at a
// point of the valley floor with a value close to the floor's.
TEST(Uncmnd, MinimumOnAFlatValley) {
  struct Case {
    std::string name;
    Function fn;
    std::vector<double> x0;
    std::function<double(const std::vector<double>&)> off_floor;  // distance from the floor
  };
  const std::vector<Case> cases{
      {"line of minima (x1 − 2·x2 − 1)²",
       [](const std::vector<double>& x, std::vector<double>& g) {
         const double r = x[0] - 2.0 * x[1] - 1.0;
         g[0] = 2.0 * r;
         g[1] = -4.0 * r;
         return r * r;
       },
       {3.0, -2.0}, [](const std::vector<double>& x) { return std::fabs(x[0] - 2.0 * x[1] - 1.0); }},
      {"flat bottom x1⁴ + (x2 − 1)²",
       [](const std::vector<double>& x, std::vector<double>& g) {
         g[0] = 4.0 * x[0] * x[0] * x[0];
         g[1] = 2.0 * (x[1] - 1.0);
         return std::pow(x[0], 4) + (x[1] - 1.0) * (x[1] - 1.0);
       },
       {1.5, -1.0}, [](const std::vector<double>& x) { return std::fabs(x[0]) + std::fabs(x[1] - 1.0); }},
  };
  for (const Case& c : cases) {
    const Outcome out = minimise(c.fn, c.x0);
    EXPECT_EQ(out.info, uncmnd::GRADIENT_SMALL) << c.name;
    EXPECT_LT(out.f, 1e-5) << c.name;
    EXPECT_LT(c.off_floor(out.x), 0.05) << c.name;
  }
}

// A start that already satisfies the gradient test: one evaluation, the start returned,
// and the factor defined (the initial identity).
TEST(Uncmnd, StartAtTheMinimumStopsAfterOneEvaluation) {
  const Outcome out = minimise(rosenbrock, {1.0, 1.0});
  EXPECT_EQ(out.info, uncmnd::GRADIENT_SMALL);
  EXPECT_EQ(out.evaluations, 1);
  EXPECT_EQ(out.x, (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(out.f, 0.0);
  EXPECT_EQ(std::vector<double>(out.g.begin() + 2, out.g.end()), (std::vector<double>{1.0, 0.0, 0.0, 1.0}));
}

TEST(Uncmnd, TerminationCodes) {
  // The iteration limit: three iterations of Rosenbrock, a lower point than the start.
  {
    uncmnd::Settings settings;
    settings.itnlim = 3;
    const Outcome out = minimise_with(rosenbrock, {-1.2, 1.0}, settings);
    EXPECT_EQ(out.info, uncmnd::ITERATION_LIMIT);
    EXPECT_LT(out.f, 24.2);  // f(−1.2, 1) = 24.2
  }
  // A linear function with steps limited to length 1: five full steps along −g, then
  // the objective looks unbounded.
  {
    uncmnd::Settings settings;
    settings.stepmx = 1.0;
    const Outcome out = minimise_with(
        [](const std::vector<double>& x, std::vector<double>& g) {
          g = {3.0, 4.0};
          return 3.0 * x[0] + 4.0 * x[1];
        },
        {0.0, 0.0}, settings);
    EXPECT_EQ(out.info, uncmnd::TOO_MANY_LARGE_STEPS);
    EXPECT_EQ(out.evaluations, 6);
    EXPECT_NEAR(out.x[0], -3.0, 1e-12);  // 5 steps of (−0.6, −0.8)
    EXPECT_NEAR(out.x[1], -4.0, 1e-12);
  }
  // A value that does not fall along the direction the gradient promises: the line
  // search fails and the start point is the result.
  {
    const Outcome out = minimise_with(
        [](const std::vector<double>&, std::vector<double>& g) {
          g = {1.0, -1.0};
          return 5.0;
        },
        {2.0, 3.0}, uncmnd::Settings{});
    EXPECT_EQ(out.info, uncmnd::NO_LOWER_POINT);
    EXPECT_EQ(out.x, (std::vector<double>{2.0, 3.0}));
    EXPECT_EQ(out.f, 5.0);
    EXPECT_EQ(out.w[0], 1.0);
    EXPECT_EQ(out.w[1], -1.0);
  }
}

// A point the objective replaces is where the search goes on: an objective that is
// symmetric in the sign of x and puts back |x| ends on the positive side.
TEST(Uncmnd, TheObjectiveMayReplaceThePoint) {
  int evaluations = 0;
  std::vector<double> x(1), w(11), g(2);
  double f = 0.0;
  int info = 0;
  const Objective fold = [&evaluations](int, std::span<double> point, std::span<double> grad) {
    ++evaluations;
    point[0] = std::fabs(point[0]);
    grad[0] = 2.0 * (point[0] - 3.0);
    return (point[0] - 3.0) * (point[0] - 3.0);
  };
  uncmnd::UNCMND(1, std::vector<double>{-1.0}, fold, x, f, info, w, 11, g);
  EXPECT_EQ(info, uncmnd::GRADIENT_SMALL);
  EXPECT_NEAR(x[0], 3.0, 1e-6);
}

TEST(Uncmnd, WorkSpaceCheck) {
  int evaluations = 0;
  const Objective fcn = counted(rosenbrock, evaluations);
  std::vector<double> x(2), w(24), g(6);
  double f = 0.0;
  int info = 0;
  {
    testing_support::CaptureStdout screen;
    uncmnd::UNCMND(2, std::vector<double>{-1.2, 1.0}, fcn, x, f, info, w, 23, g);
    EXPECT_NE(screen.text().find("UNCMND ERROR (INFO=-1) -- INSUFFICIENT WORKSPACE, LW = 23"), std::string::npos);
  }
  EXPECT_EQ(info, -1);
  EXPECT_EQ(evaluations, 0);
  uncmnd::UNCMND(2, std::vector<double>{-1.2, 1.0}, fcn, x, f, info, w, 24, g);
  EXPECT_EQ(info, uncmnd::GRADIENT_SMALL);
}

TEST(Uncmnd, SettingsCheck) {
  struct Case {
    std::string name;
    int n;
    uncmnd::Settings settings;
    int code;
  };
  auto with = [](auto change) {
    uncmnd::Settings s;
    change(s);
    return s;
  };
  const std::vector<Case> cases{
      {"no parameters", 0, {}, -1},
      {"one parameter without msg bit 1", 1, with([](auto& s) { s.msg = 8; }), -2},
      {"one parameter with msg bit 1", 1, {}, 0},
      {"negative gradient tolerance", 2, with([](auto& s) { s.gradtl = -1e-6; }), -3},
      {"iteration limit 0", 2, with([](auto& s) { s.itnlim = 0; }), -4},
      {"no good digits", 2, with([](auto& s) { s.ndigit = 0; }), -5},
      {"analytical Hessian to be trusted", 2, with([](auto& s) { s.msg = 13; }), -7},
      {"the settings of the REML run", 2, {}, 0},
  };
  for (Case c : cases) {
    std::vector<double> typsiz(2, 1.0), sx(2), x{3.0, 4.0};
    c.settings.typsiz = typsiz;
    EXPECT_EQ(uncmnd::OPTCHD(c.n, x, c.settings, sx), c.code) << c.name;
  }
  // Completion: typical sizes 0 and −2 give scales 1 and 0.5; the default maximum step
  // is 1000·‖(3·1, 4·0.5)‖ = 1000·√13; fscale by its magnitude; digits of the machine.
  std::vector<double> typsiz{0.0, -2.0}, sx(2), x{3.0, 4.0};
  uncmnd::Settings settings;
  settings.typsiz = typsiz;
  settings.fscale = -5.0;
  ASSERT_EQ(uncmnd::OPTCHD(2, x, settings, sx), 0);
  EXPECT_EQ(sx, (std::vector<double>{1.0, 0.5}));
  EXPECT_NEAR(settings.stepmx, 1000.0 * std::sqrt(13.0), 1e-9);
  EXPECT_EQ(settings.fscale, 5.0);
  EXPECT_EQ(settings.ndigit, 15);
  // A small start gets the floor of 1000.
  settings.stepmx = 0.0;
  x = {0.1, 0.2};
  ASSERT_EQ(uncmnd::OPTCHD(2, x, settings, sx), 0);
  EXPECT_EQ(settings.stepmx, 1000.0);
  // Invalid settings stop the driver before any evaluation, with the check's code.
  uncmnd::Settings bad;
  bad.itnlim = -1;
  const Outcome out = minimise_with(rosenbrock, {-1.2, 1.0}, bad);
  EXPECT_EQ(out.info, -4);
  EXPECT_EQ(out.evaluations, 0);
}

// The stopping rule on hand-made points (scales 1, fscale 1, gradtl 1e−5, steptl 1e−8,
// itnlim 10). Relative gradient: |g|·max(|x|, 1)/max(|f|, 1); relative step:
// |Δx|/max(|x|, 1).
TEST(Uncmnd, StoppingRule) {
  struct Case {
    std::string name;
    double xpls, fpls, gpls, x;
    int itncnt, iretcd;
    bool mxtake;
    int icscmx_before, code, icscmx_after;
  };
  const std::vector<Case> cases{
      {"failed line search first", 0.0, 0.0, 0.0, 0.0, 3, 1, false, 0, 3, 0},
      {"gradient within tolerance", 2.0, 4.0, 1.9e-5, 1.0, 3, 0, false, 0, 1, 0},
      {"gradient relative to f", 1.0, 100.0, 9e-4, 0.0, 3, 0, false, 0, 1, 0},
      {"gradient just outside", 2.0, 4.0, 2.1e-5, 1.0, 3, 0, false, 0, 0, 0},
      {"start: only the gradient counts", 1.0, 1.0, 1.0, 1.0, 0, -1, false, 0, 0, 0},
      {"step within tolerance", 200.0, 1.0, 1.0, 200.0 - 1.9e-6, 3, 0, false, 0, 2, 0},
      {"iteration limit", 1.0, 1.0, 1.0, 2.0, 10, 0, false, 0, 4, 0},
      {"ordinary step resets the run of maximum steps", 1.0, 1.0, 1.0, 2.0, 3, 0, false, 3, 0, 0},
      {"fourth maximum step", 1.0, 1.0, 1.0, 2.0, 3, 0, true, 3, 0, 4},
      {"fifth maximum step", 1.0, 1.0, 1.0, 2.0, 3, 0, true, 4, 5, 5},
  };
  uncmnd::Settings settings;
  settings.gradtl = 1e-5;
  settings.steptl = 1e-8;
  settings.itnlim = 10;
  const std::vector<double> sx{1.0};
  for (const Case& c : cases) {
    int icscmx = c.icscmx_before;
    const std::vector<double> xpls{c.xpls}, gpls{c.gpls}, x{c.x};
    EXPECT_EQ(uncmnd::OPTSTD(xpls, c.fpls, gpls, x, c.itncnt, icscmx, settings, sx, c.iretcd, c.mxtake), c.code)
        << c.name;
    EXPECT_EQ(icscmx, c.icscmx_after) << c.name;
  }
}

}  // namespace

namespace {

// −2 log L of one variance u² (u its root) from n = 100 records of sum of squares 400:
// f = n·ln u² + 400/u², minimum at u² = 400/100, u = 2. Far below the minimum f grows as
// 1/u², far above it is concave; the root parameter makes both ends hard for a search.
double one_variance(const std::vector<double>& x, std::vector<double>& g) {
  const double u = x[0];
  g[0] = 200.0 / u - 800.0 / (u * u * u);
  return 100.0 * std::log(u * u) + 400.0 / (u * u);
}

}  // namespace

// Starts a hundred times too small or too large in the variance (ten times in the root)
// reach the minimum u = 2 in a few times the evaluations of a good start (with the
// identity as the first Hessian, the start ×0.1 jumped a thousand times its size and
// crawled back for thousands of evaluations).
TEST(Uncmnd, StartsFarFromTheMinimumConvergeInFewEvaluations) {
  const Outcome good = minimise(one_variance, {2.2});
  ASSERT_EQ(good.info, uncmnd::GRADIENT_SMALL);
  for (const double start : {0.2, 0.6, 6.0, 20.0}) {
    const Outcome out = minimise(one_variance, {start});
    EXPECT_EQ(out.info, uncmnd::GRADIENT_SMALL) << start;
    EXPECT_NEAR(out.x[0], 2.0, 1e-4) << start;
    EXPECT_LE(out.evaluations, 3 * good.evaluations) << start << ": " << out.evaluations << " against "
                                                      << good.evaluations;
  }
}

// A point where the objective is not finite (a singular matrix: +∞, a log of a negative
// number: NaN, a determinant going the wrong way: −∞) or where only its gradient is not
// finite is a failed trial, never a result: the search backtracks to (x − 3)² on the
// finite side and ends at 3.
TEST(Uncmnd, NonFiniteTrialsAreNeverAccepted) {
  struct Case {
    std::string name;
    double value, gradient;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      {"+inf", inf, 0.0}, {"nan", std::nan(""), 0.0}, {"-inf", -inf, 0.0}, {"gradient nan", -1e6, std::nan("")}};
  for (const Case& c : cases) {
    const Outcome out = minimise(
        [&c](const std::vector<double>& x, std::vector<double>& g) {
          if (x[0] > 3.5) {
            g[0] = c.gradient;
            return c.value;
          }
          g[0] = 2.0 * (x[0] - 3.0);
          return (x[0] - 3.0) * (x[0] - 3.0);
        },
        {-20.0});
    EXPECT_EQ(out.info, uncmnd::GRADIENT_SMALL) << c.name;
    EXPECT_NEAR(out.x[0], 3.0, 1e-5) << c.name;
    EXPECT_TRUE(std::isfinite(out.f)) << c.name;
  }
}

// Nothing to search from: a start whose value or gradient is not finite ends at once with
// its own code, the start as the result.
TEST(Uncmnd, NonFiniteStartEndsAtOnce) {
  for (const double value : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    const Outcome out = minimise(
        [value](const std::vector<double>&, std::vector<double>& g) {
          g[0] = 1.0;
          return value;
        },
        {1.5});
    EXPECT_EQ(out.info, uncmnd::NOT_FINITE_START);
    EXPECT_EQ(out.evaluations, 1);
    EXPECT_EQ(out.x[0], 1.5);
  }
}

namespace {

// f = ½ (x − m)′A(x − m), A = [[100, 30], [30, 10]] = L·L′ with L = [[10, 0], [3, 1]]: a
// narrow valley, badly scaled for a diagonal start.
double valley(const std::vector<double>& x, std::vector<double>& g) {
  const double d0 = x[0] - 10.0, d1 = x[1] + 20.0;
  g[0] = 100.0 * d0 + 30.0 * d1;
  g[1] = 30.0 * d0 + 10.0 * d1;
  return 0.5 * (d0 * g[0] + d1 * g[1]);
}

Outcome minimise_from_curvature(const uncmnd::InitialHessian& initial_hessian, int& calls) {
  Outcome out;
  out.x.assign(2, 0.0);
  out.w.assign(24, 0.0);
  out.g.assign(6, 0.0);
  const uncmnd::InitialHessian counted_hessian = [&](int n, std::span<double> factor) {
    ++calls;
    return initial_hessian(n, factor);
  };
  uncmnd::UNCMND(2, std::vector<double>{10.5, -21.0}, counted(valley, out.evaluations), out.x, out.f, out.info,
                 out.w, 24, out.g, {}, {}, counted_hessian);
  return out;
}

}  // namespace

// With the exact Hessian as the first approximation the first step (shorter than half the
// start point) is the Newton step, which lands on the minimum (10, −20): two evaluations.
// A caller that declines leaves the search of the scaled diagonal, which needs more.
TEST(Uncmnd, InitialHessianFromTheCaller) {
  int exact_calls = 0, declined_calls = 0;
  const Outcome exact = minimise_from_curvature(
      [](int, std::span<double> factor) {
        std::copy_n(std::vector<double>{10.0, 3.0, 0.0, 1.0}.begin(), 4, factor.begin());
        return true;
      },
      exact_calls);
  EXPECT_EQ(exact_calls, 1);
  EXPECT_EQ(exact.info, uncmnd::GRADIENT_SMALL);
  EXPECT_EQ(exact.evaluations, 2);
  EXPECT_NEAR(exact.x[0], 10.0, 1e-10);
  EXPECT_NEAR(exact.x[1], -20.0, 1e-10);
  const Outcome declined = minimise_from_curvature([](int, std::span<double>) { return false; }, declined_calls);
  const Outcome plain = minimise(valley, {10.5, -21.0});
  EXPECT_EQ(declined_calls, 1);
  EXPECT_EQ(declined.evaluations, plain.evaluations);
  EXPECT_GT(declined.evaluations, 2);
  EXPECT_EQ(declined.x, plain.x);
}
