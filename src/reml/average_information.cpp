#include "reml/average_information.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "covariance/covariances.hpp"
#include "covariance/dumps.hpp"
#include "covariance/parameter_vector.hpp"
#include "equations/setup_mme.hpp"
#include "reml/likelihood.hpp"
#include "reml/uncmnd.hpp"
#include "solvers/solvers.hpp"

namespace average_information {

namespace {

std::size_t sz(long n) { return static_cast<std::size_t>(std::max(n, 0L)); }

// Halvings of a step before the round gives up: 2^-20 of a Newton step changes nothing.
constexpr int MAX_HALVINGS = 20;
// Relative rounding of the objective (a sum over records and a log-determinant).
constexpr double VALUE_ROUNDING = 1.0e-9;
// Newton-type steps after the stopping rule is met, and the relative size of a step
// below which the result stands. Near the optimum the average information is close to the
// Hessian, so a step of 1e-6 of the scale leaves an error of about that size: well inside
// the 1e-5 at which estimates are compared, while each further step (an evaluation with
// its selected inverse) would only move the sixth digit (8,000 animals × 2 traits:
// 9 evaluations instead of 11, components within 2e-6 relative).
constexpr int MAX_POLISH = 5;
constexpr double POLISHED = 1.0e-6;
// The steps shrink geometrically near the optimum (by a factor of 0.03 to 0.07 a step at
// 8,000 animals × 2 traits): the ratio of a step to the one before predicts the steps that
// would follow it. A polishing step after which they would add up to less than POLISHED
// is the last; its end point needs its objective, to be accepted, but not the inverse,
// the gradient and the average information, which would only confirm that no step is left.
// A ratio above this one is no geometric convergence to predict from.
constexpr double CONVERGENT_RATIO = 0.5;
// The longest step relative to the point it starts from. Far from the optimum the average
// information misjudges the curvature (from a start far too large it is far too small, and
// the Newton-type step overshoots the optimum many times over): a step is no longer than
// half the point, a length the halvings would otherwise have to find one evaluation at a time.
constexpr double MAX_STEP_SHARE = 0.5;
// First ridge, relative to the largest diagonal, that makes a singular AI invertible.
constexpr double FIRST_RIDGE = 1.0e-10;

// One free element L(row, column) of the lower root of a base matrix (rows of the matrix's
// present rows) and its 0-based position in the parameter vector.
struct RootParameter {
  int row = 0;
  int column = 0;
  std::size_t position = 0;
};

// The free root elements of a base matrix and the root itself (present rows).
struct BaseRoots {
  std::vector<RootParameter> parameters;
  matrices::Matrix root;
  int rank = 0;
  const covariances::VRec* v = nullptr;
};

std::vector<BaseRoots> base_roots() {
  std::vector<BaseRoots> bases(sz(covariances::TOT_V + 1));
  std::size_t offset = 0;
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) {
    const covariances::VRec& v = covariances::V(iv);
    BaseRoots& base = bases[sz(iv)];
    base.v = &v;
    base.rank = v.rank;
    base.root.allocate(std::max(v.rank, 1), std::max(v.rank, 1), 0.0);
    for (int i = 1; i <= v.rank; ++i)
      for (int j = 1; j <= i; ++j) {
        int position = 0, local = 0;
        covariances::VADDR(v.rowmap(i), v.rowmap(j), iv, position, local);
        if (local == 0) continue;
        base.root(i, j) = v.xx(local);
        base.parameters.push_back({i, j, offset + sz(local - 1)});
      }
    offset += sz(v.nxx);
  }
  return bases;
}

// w <- (dV/dL(i, j)) h in the rows of the structure, V = L L': dV/dL(i, j) = E_ij L' + L E_ji.
void working_variate(const BaseRoots& base, const RootParameter& k, const std::vector<double>& h,
                     std::vector<double>& w) {
  std::fill(w.begin(), w.end(), 0.0);
  const auto& rowmap = base.v->rowmap;
  const double h_i = h[sz(rowmap(k.row) - 1)];
  double along_column = 0.0;
  for (int a = k.column; a <= base.rank; ++a) {
    const double l = base.root(a, k.column);
    along_column += l * h[sz(rowmap(a) - 1)];
    w[sz(rowmap(a) - 1)] += l * h_i;
  }
  w[sz(rowmap(k.row) - 1)] += along_column;
}

void multiply(const matrices::Matrix& W, const std::vector<double>& v, std::vector<double>& out) {
  const long n = W.rows();
  out.assign(sz(n), 0.0);
  for (long i = 1; i <= n; ++i) {
    double sum = 0.0;
    for (long k = 1; k <= n; ++k) sum += W(i, k) * v[sz(k - 1)];
    out[sz(i - 1)] = sum;
  }
}

double dot(std::span<const double> a, std::span<const double> b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

double norm(const std::vector<double>& a) { return std::sqrt(dot(a, a)); }

}  // namespace

matrices::Matrix INFORMATION(int n) {
  aux_routines::COL_CPU("start", "AverageInfo");
  const std::vector<BaseRoots> bases = base_roots();
  matrices::Matrix information(n, n, 0.0);
  // r_k = X' W w_k over all records, one right-hand side per parameter, one after the other
  // (the block the factor solves in one pass).
  const std::size_t equations = sz(basic::TDIMX);
  std::vector<double> rhs(sz(n) * equations, 0.0);
  const auto rhs_of = [&](const std::vector<double>& block, std::size_t k) {
    return std::span<const double>(block).subspan(k * equations, equations);
  };
  std::vector<double> h;
  std::vector<std::vector<double>> w, weighted_w;
  setup_mme::for_each_record_residual([&](std::span<const setup_mme::Entry> entries, const matrices::Matrix& W,
                                          const std::vector<double>& e, int C) {
    const BaseRoots& base = bases[sz(covariances::V(C).base)];
    const std::size_t count = base.parameters.size();
    if (count == 0) return;
    multiply(W, e, h);
    w.resize(count);
    weighted_w.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
      w[k].resize(h.size());
      working_variate(base, base.parameters[k], h, w[k]);
      multiply(W, w[k], weighted_w[k]);
      double* r = rhs.data() + base.parameters[k].position * equations;
      for (const setup_mme::Entry& entry : entries) r[sz(entry.p - 1)] += entry.x * weighted_w[k][sz(entry.t - 1)];
    }
    for (std::size_t k = 0; k < count; ++k)
      for (std::size_t l = 0; l <= k; ++l) {
        const long a = static_cast<long>(base.parameters[k].position) + 1;
        const long b = static_cast<long>(base.parameters[l].position) + 1;
        const double value = dot(w[k], weighted_w[l]);
        information(a, b) += value;
        if (a != b) information(b, a) += value;
      }
  });
  std::vector<double> solved = rhs;
  solvers::SOLVE_WITH_FACTOR(solved, n);
  for (int k = 1; k <= n; ++k)
    for (int l = 1; l <= n; ++l) information(k, l) -= dot(rhs_of(rhs, sz(k - 1)), rhs_of(solved, sz(l - 1)));
  for (int k = 1; k <= n; ++k)
    for (int l = 1; l < k; ++l) information(k, l) = information(l, k) = 0.5 * (information(k, l) + information(l, k));
  aux_routines::COL_CPU("stop", "AverageInfo");
  return information;
}

std::optional<matrices::Matrix> regularised_root(const matrices::Matrix& information) {
  const long n = information.rows();
  const std::span<const double> values(information.data(), static_cast<std::size_t>(n * n));
  if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  double largest = 0.0;
  for (long i = 1; i <= n; ++i) largest = std::max(largest, information(i, i));
  matrices::Matrix root = information;
  for (double ridge = FIRST_RIDGE * largest; !likelihood::positive_definite_root(root); ridge *= 100.0) {
    root = information;
    for (long i = 1; i <= n; ++i) root(i, i) += std::max(ridge, 1.0e-300);
  }
  return root;
}

std::vector<double> newton_step(const matrices::Matrix& information, std::span<const double> gradient) {
  const long n = information.rows();
  const std::optional<matrices::Matrix> root = regularised_root(information);
  // No step without a finite matrix: every trial along it fails.
  if (!root) return std::vector<double>(sz(n), std::numeric_limits<double>::quiet_NaN());
  matrices::Vector step(1, n, 0.0);
  for (long i = 1; i <= n; ++i) step(i) = -gradient[sz(i - 1)];
  matrices::SOLVECHOM(*root, step);
  std::vector<double> d(sz(n));
  for (long i = 1; i <= n; ++i) d[sz(i - 1)] = step(i);
  return d;
}

namespace {

// A point of the search: the parameters, the objective, its gradient and the
// average-information matrix there, and the relative size of the step that led to it
// (infinite for the first point).
struct Point {
  std::vector<double> x;
  double value = 0.0;
  std::vector<double> gradient;  // n values once complete (the evaluation's buffer before)
  matrices::Matrix information;
  double step_size = std::numeric_limits<double>::infinity();
};

// What an evaluation of a trial point gives: the objective with the average information,
// or the objective alone at the last point of the search.
enum class Evaluation { with_information, objective_only };

// The objective (and the average information) at x (the point may be replaced by the
// canonical roots); the gradient waits for complete_gradient.
Point evaluate_value(int n, std::vector<double> x, Evaluation evaluation = Evaluation::with_information) {
  Point p;
  p.gradient.assign(sz(n) * sz(n + 1), 0.0);
  if (evaluation == Evaluation::objective_only) {
    p.value = likelihood::FUNKRZ_VALUE(n, x, p.gradient);
  } else {
    p.value = likelihood::FUNKRZ_AT_FACTOR(n, x, p.gradient, [&] { likelihood::record_curvature(INFORMATION(n)); });
    p.information = likelihood::curvature_of_last(n);
  }
  p.x = std::move(x);
  return p;
}

// The largest change of a parameter by the step d from x, relative to the largest
// parameter (at least 1).
double relative_size(std::span<const double> x, std::span<const double> d) {
  double size = 1.0, change = 0.0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    size = std::max(size, std::fabs(x[i]));
    change = std::max(change, std::fabs(d[i]));
  }
  return change / size;
}

// The gradient at p, the point of the last evaluation (the first evaluation of a run
// gives it at once); false when it is not finite.
bool complete_gradient(int n, Point& p) {
  likelihood::GRADIENT_OF_LAST(n, p.gradient);
  p.gradient.resize(sz(n));
  return std::all_of(p.gradient.begin(), p.gradient.end(), [](double v) { return std::isfinite(v); });
}

// The step d from p, halved (at most `halvings` times) until the objective does not rise
// (within its rounding when tolerant) at a finite point; nothing when every try fails. The
// gradient of the point returned is left to the caller.
std::optional<Point> step_along(int n, const Point& p, const std::vector<double>& d, bool tolerant,
                                Evaluation evaluation, int halvings = MAX_HALVINGS) {
  if (!std::all_of(d.begin(), d.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  const double limit = p.value + (tolerant ? VALUE_ROUNDING * std::fabs(p.value) : 0.0);
  double length = std::min(1.0, MAX_STEP_SHARE * std::max(norm(p.x), 1.0) / norm(d));
  for (int halving = 0; halving <= halvings; ++halving, length *= 0.5) {
    std::vector<double> x = p.x;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += length * d[i];
    Point trial = evaluate_value(n, std::move(x), evaluation);
    trial.step_size = length * relative_size(p.x, d);
    if (std::isfinite(trial.value) && trial.value <= limit) return trial;
  }
  return std::nullopt;
}

// The Newton-type step from p, as step_along takes it.
std::optional<Point> step_from(int n, const Point& p, bool tolerant) {
  return step_along(n, p, newton_step(p.information, p.gradient), tolerant, Evaluation::with_information);
}

// The relative gradient test stops early for a large objective (-2 log L carries an
// arbitrary constant), with the components a few 1e-5 off. Near the optimum the
// objective changes by less than its rounding, so the size of the Newton-type step
// decides: steps are taken while one moves a parameter by more than POLISHED of its
// matrix's scale (at most MAX_POLISH of them; each gains digits, the average information
// being close to the Hessian there), unless a step clearly raises the objective.
// A step predicted to be the last ends the search at its objective alone: the point
// returned keeps the average information of the point it came from (the standard errors
// read it), which a step this small does not change in the digits they show. Such a step
// is taken whole or not at all: a shortened one would leave the rest of it, and the
// polishing goes on as before.
void polish(int n, Point& current) {
  for (int step = 1; step <= MAX_POLISH; ++step) {
    const std::vector<double> d = newton_step(current.information, current.gradient);
    const double change = relative_size(current.x, d);
    if (!(change > POLISHED)) return;
    // The start point of a search came by no step: nothing to predict from.
    const double ratio = change / current.step_size;
    const bool last = std::isfinite(current.step_size) && ratio < CONVERGENT_RATIO &&
                      change * ratio / (1.0 - ratio) <= POLISHED;
    std::vector<double> along = d;
    if (last) {
      std::optional<Point> end = step_along(n, current, d, true, Evaluation::objective_only, 0);
      if (end) {
        end->information = std::move(current.information);
        current = std::move(*end);
        return;
      }
      // The whole step raised the objective: the halvings go on from half of it.
      for (double& value : along) value *= 0.5;
    }
    std::optional<Point> next = step_along(n, current, along, true, Evaluation::with_information);
    if (!next || !complete_gradient(n, *next)) return;
    current = std::move(*next);
  }
}

// The point a round starts from in the dumps' search state, and back.
void keep_round(int round, int large_steps, const Point& p) {
  const auto& a = p.information;
  likelihood::keep_search_state({covariances::SearchMethod::average_information, round, large_steps, false, p.value,
                                 0.0, 0.0, p.x, p.gradient, {a.data(), a.data() + a.rows() * a.cols()}, {}});
}

Point point_of(int n, const covariances::SearchState& s) {
  Point p{s.point, s.value, s.gradient, matrices::Matrix(n, n, 0.0)};
  std::copy(s.curvature.begin(), s.curvature.end(), p.information.data());
  return p;
}

// The first point of the search: the start point, evaluated, or the point of the round the
// dump's search state begins; finite tells whether a search can start there.
Point first_point(int n, const std::optional<covariances::SearchState>& from, bool& finite) {
  if (from) {
    finite = true;
    return point_of(n, *from);
  }
  std::vector<double> start(sz(n));
  covariances::CONCATPOINTXX(start);
  Point p = evaluate_value(n, start);
  finite = std::isfinite(p.value) && complete_gradient(n, p);
  return p;
}

}  // namespace

void ESTIMATE() {
  const int n = covariances::DIMXX;
  likelihood::state_.method_code = "AI";
  allocation::register_table(covariances::GRADIENT, static_cast<long>(n) * n + n, "gradient");
  const std::optional<covariances::SearchState> from =
      likelihood::resumable_search(covariances::SearchMethod::average_information);
  bool finite_start = false;
  Point current = first_point(n, from, finite_start);
  // The stopping rule of the quasi-Newton search, with its settings (unit typical sizes).
  std::vector<double> typical_size(sz(n), 1.0), sx(sz(n));
  uncmnd::Settings settings{.typsiz = typical_size};
  uncmnd::OPTCHD(n, current.x, settings, sx);
  int large_steps = from ? from->large_steps : 0;
  // A continued search resumes a round its stopping rule let begin.
  int status = from            ? uncmnd::NOT_FINISHED
               : finite_start ? uncmnd::OPTSTD(current.x, current.value, current.gradient, current.x, 0, large_steps,
                                               settings, sx, 0, false)
                              : uncmnd::NOT_FINITE_START;
  for (int round = from ? from->round : 1; status == uncmnd::NOT_FINISHED; ++round) {
    keep_round(round, large_steps, current);
    std::optional<Point> next = step_from(n, current, false);
    if (!next || !complete_gradient(n, *next)) {
      status = uncmnd::OPTSTD(current.x, current.value, current.gradient, current.x, round, large_steps, settings,
                              sx, 1, false);
      break;
    }
    status = uncmnd::OPTSTD(next->x, next->value, next->gradient, current.x, round, large_steps, settings, sx, 0,
                            false);
    current = std::move(*next);
  }
  covariances::OPT_STAT = status;
  if (status == uncmnd::GRADIENT_SMALL) {
    polish(n, current);
    likelihood::find_inseparable(current.information);
  }
  // The standard errors: from the average information at the result, as far as it is
  // there and positive definite (the buffer stays zero otherwise).
  matrices::Matrix root = current.information;
  if (root.rows() == n && likelihood::positive_definite_root(root)) likelihood::store_hessian_factor(root);
  likelihood::CONCLUDE(current.x, nullptr, {});
}

}  // namespace average_information
