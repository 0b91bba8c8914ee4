#include "reml/likelihood.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "core/report_hooks.hpp"
#include "covariance/covariances.hpp"
#include "covariance/component_trace.hpp"
#include "covariance/dumps.hpp"
#include "covariance/parameter_vector.hpp"
#include "covariance/ratios.hpp"
#include "covariance/scaling.hpp"
#include "equations/setup_mme.hpp"
#include "equations/sparse.hpp"
#include "input/data_statistics.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"
#include "linalg/matrices.hpp"
#include "platform/format.hpp"
#include "platform/stop.hpp"
#include "reml/average_information.hpp"
#include "reml/uncmnd.hpp"
#include "solvers/solvers.hpp"

namespace likelihood {

namespace {

void allocate_state(int n) {
  allocation::register_table(mxview, INDICATORS + 1, "mxview");
  allocation::register_table(ratios, n, "ratios");
  allocation::register_table(conv_mat, 1, n, 1, CONV_SLOTS, "conv_mat");
}

void write_dumps() {
  covariances::COVSDUMPBIN(getkeys::COVDUMP.name);
  if (!aux_routines::is_blank(getkeys::COVDUMPASC.name)) covariances::COVSDUMPASCII(getkeys::COVDUMPASC.name);
  report_hooks::call(report_hooks::hooks.COVSASCII);
}

double wall_seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Relative step of the differences of the gradient: truncation error of about this
// share in the Hessian, rounding error of the gradient's precision divided by it.
constexpr double DIFFERENCE_STEP = 1.0e-4;
// Relative rounding of the objective: a sum over records and a log-determinant of the
// equations, good to about nine digits.
constexpr double VALUE_ROUNDING = 1.0e-9;
// A parameter whose curvature is below this share of the largest is on its boundary (a
// root at zero), not confounded.
constexpr double BOUNDARY_CURVATURE = 1.0e-10;
// Variance inflation beyond which estimates are not separated by the data: the estimates'
// correlation with a combination of others passes 0.9995. Separable parameters of the
// examples stay below 5; two components the data cannot tell apart reach thousands, bounded
// by the rounding of the Hessian by differences.
constexpr double INSEPARABLE_INFLATION = 1.0e3;
// A correlation this close to ±1 at the result: the two rows (traits) are collinear in that
// matrix, one is a linear function of the other, and the matrix is singular.
constexpr double COLLINEAR_CORRELATION = 0.9999;
// The best value before any evaluation (FUNKRZ at a restart, ESTIMATE before its last).
constexpr double NO_BEST_VALUE = 1.0e12;

// The step of each parameter: DIFFERENCE_STEP of its size, but never of less than the
// size of the largest root element of its matrix, so that elements near zero move too.
std::vector<double> difference_steps(std::span<const double> x) {
  std::vector<double> h(x.size());
  std::size_t at = 0;
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) {
    const auto count = static_cast<std::size_t>(covariances::V(iv).nxx);
    double scale = 0.0;
    for (std::size_t k = at; k < at + count; ++k) scale = std::max(scale, std::fabs(x[k]));
    for (std::size_t k = at; k < at + count; ++k) {
      h[k] = DIFFERENCE_STEP * std::max(std::fabs(x[k]), scale > 0.0 ? scale : 1.0);
    }
    at += count;
  }
  return h;
}

// The Hessian of the objective at x by forward differences of the analytical gradient
// (n evaluations), symmetrised.
matrices::Matrix hessian_by_differences(std::span<const double> x, std::span<const double> gradient) {
  const int n = static_cast<int>(x.size());
  const std::vector<double> h = difference_steps(x);
  matrices::Matrix hessian(n, n, 0.0);
  std::vector<double> point(x.begin(), x.end()), g(static_cast<std::size_t>(n) * (n + 1));
  for (int j = 1; j <= n; ++j) {
    const auto k = static_cast<std::size_t>(j - 1);
    std::copy(x.begin(), x.end(), point.begin());
    point[k] += h[k];
    FUNKRZ(n, point, g);
    for (int i = 1; i <= n; ++i) {
      const auto at = static_cast<std::size_t>(i - 1);
      hessian(i, j) = (g[at] - gradient[at]) / h[k];
    }
  }
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i < j; ++i) hessian(i, j) = hessian(j, i) = 0.5 * (hessian(i, j) + hessian(j, i));
  return hessian;
}

// Variance inflation of each parameter in the Hessian: the diagonal of the inverse of its
// correlation form D^-1/2 H D^-1/2, which is scale-free. A parameter that the data cannot
// tell from a combination of others has a huge inflation (infinite when H is singular
// there). A parameter without curvature of its own (a root at zero: a variance estimated on
// its boundary) is left out with inflation 0: that is an estimate, not a confusion.
std::vector<double> variance_inflation(const matrices::Matrix& hessian) {
  const long n = hessian.rows();
  double largest = 0.0;
  for (long i = 1; i <= n; ++i) largest = std::max(largest, std::fabs(hessian(i, i)));
  std::vector<long> kept;
  for (long i = 1; i <= n; ++i)
    if (hessian(i, i) > BOUNDARY_CURVATURE * largest) kept.push_back(i);
  std::vector<double> inflation(static_cast<std::size_t>(n), 0.0);
  const long m = static_cast<long>(kept.size());
  if (m == 0) return inflation;
  matrices::Matrix r(m, m, 0.0);
  for (long j = 1; j <= m; ++j)
    for (long i = 1; i <= m; ++i) {
      const long a = kept[static_cast<std::size_t>(i - 1)], b = kept[static_cast<std::size_t>(j - 1)];
      r(i, j) = hessian(a, b) / std::sqrt(hessian(a, a) * hessian(b, b));
    }
  int rank = 0;
  matrices::CHOLESKY_DECOM(r, rank);
  matrices::Matrix u_inverse;
  if (rank == m) matrices::UTINVERSE(r, u_inverse);
  for (long i = 1; i <= m; ++i) {
    double sum = std::numeric_limits<double>::infinity();
    if (rank == m) {
      sum = 0.0;
      for (long j = i; j <= m; ++j) sum += u_inverse(i, j) * u_inverse(i, j);
    }
    inflation[static_cast<std::size_t>(kept[static_cast<std::size_t>(i - 1)] - 1)] = sum;
  }
  return inflation;
}

// "name(i,j)" of each parameter position: the structure of the matrix and the element.
std::vector<std::string> parameter_names(int n) {
  std::vector<std::string> names(static_cast<std::size_t>(n));
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) {
    int structure = 0;
    covariances::WHICHCOV(iv, structure);
    const long rows = covariances::V(iv).pattern.rows();
    for (int i = 1; i <= rows; ++i)
      for (int j = i; j <= rows; ++j) {
        int position = 0, local = 0;
        covariances::VADDR(i, j, iv, position, local);
        if (position < 1 || position > n) continue;
        names[static_cast<std::size_t>(position - 1)] = std::string(aux_routines::trim_right(
                                                             covariances::COV(structure).name)) +
                                                         "(" + std::to_string(i) + "," + std::to_string(j) + ")";
      }
  }
  return names;
}

}  // namespace

void find_inseparable(const matrices::Matrix& hessian) {
  const std::vector<double> inflation = variance_inflation(hessian);
  const std::vector<std::string> names = parameter_names(static_cast<int>(inflation.size()));
  state_.inseparable.clear();
  state_.largest_inflation = 0.0;
  for (std::size_t k = 0; k < inflation.size(); ++k) {
    if (!(inflation[k] <= INSEPARABLE_INFLATION)) {
      state_.inseparable.push_back(names[k]);
      state_.largest_inflation = std::max(state_.largest_inflation, inflation[k]);
    }
  }
}

namespace {

// Estimates that the data cannot separate are no estimates: the screen and the listing say
// which, and the run ends with a non-zero status after its report.
void report_inseparable() {
  if (state_.inseparable.empty()) return;
  std::string list;
  for (const std::string& name : state_.inseparable) list += (list.empty() ? "" : ", ") + name;
  const std::string inflation = std::isfinite(state_.largest_inflation)
                                    ? std::to_string(std::llround(state_.largest_inflation))
                                    : std::string("infinite");
  for (const auto channel : {printing::SCREEN, printing::LISTING}) {
    printing::APRINT("WARNING: the data do not separate these parameters: " + list, 0, channel);
    printing::APRINT("  (variance inflation " + inflation + "): their split is arbitrary and their standard", 0,
                     channel);
    printing::APRINT("  errors meaningless; drop one of the effects or add information.", 0, channel);
  }
}

}  // namespace

bool positive_definite_root(matrices::Matrix& a) {
  int rank = 0;
  matrices::CHOLESKY_DECOM(a, rank);
  if (rank < a.rows()) return false;
  for (long k = 1; k <= a.rows(); ++k)
    if (!(a(k, k) > 0.0)) return false;
  return true;
}

namespace {

// The lower root L = U' of an upper root U into factor (n x n, column by column, zeros
// above the diagonal): the layout of the optimiser's factor.
void copy_lower_factor(const matrices::Matrix& root, std::span<double> factor) {
  const long n = root.rows();
  std::fill(factor.begin(), factor.begin() + n * n, 0.0);
  for (long c = 1; c <= n; ++c)
    for (long r = c; r <= n; ++r) factor[static_cast<std::size_t>((c - 1) * n + r - 1)] = root(c, r);
}

}  // namespace

void store_hessian_factor(const matrices::Matrix& root) {
  copy_lower_factor(root, covariances::GRADIENT.span().subspan(static_cast<std::size_t>(root.rows())));
}

namespace {

// The equations of this run stand at x: it has evaluated, and last at x (a replayed
// evaluation leaves the equations where they were).
bool last_evaluated_at(std::span<const double> x) {
  if (!state_.evaluated) return false;
  std::vector<double> last(x.size());
  covariances::CONCATPOINTXX(last);
  return std::equal(x.begin(), x.end(), last.begin());
}

// What the report reads of an evaluation beyond its point (the covariance matrices follow
// from the point): the objective and the solutions.
struct Evaluated {
  std::vector<double> point;
  platform::FVec<double> solutions{1};
  double value = 0;
};

Evaluated keep_last_evaluation(std::span<const double> x, double value) {
  const auto rhs = setup_mme::MM_RHS.span();
  Evaluated kept{{x.begin(), x.end()}, platform::FVec<double>{1}, value};
  allocation::register_table(kept.solutions, static_cast<long>(rhs.size()), "kept_solutions");
  std::copy(rhs.begin(), rhs.end(), kept.solutions.span().begin());
  return kept;
}

// The state of the evaluation kept, as the evaluation left it (dumps and covariance file
// included), without evaluating again.
void restore_evaluation(const Evaluated& kept) {
  covariances::SPLITPOINTXX(kept.point);
  covariances::REPLACECOV(false);
  covariances::LV = kept.value;
  const auto solutions = kept.solutions.span();
  std::copy(solutions.begin(), solutions.end(), setup_mme::MM_RHS.span().begin());
  write_dumps();
}

// After convergence: the optimiser's Hessian is a secant approximation, good for the
// search but not for the sampling covariance, and its stopping rule measures the
// gradient relative to the objective, whose size depends on an arbitrary constant. The
// Hessian by differences of the gradient at the result replaces the optimiser's factor
// in GRADIENT(n+1 ..) (the lower factor L = U′, column by column), and one Newton step
// with it moves the result onto the optimum when it lowers the objective (value: the
// objective at x). When that Hessian is not positive definite the optimiser's factor
// stays and the listing says so. Returns the evaluation at the result when the last
// evaluation before these was made there (the report's state without a new evaluation).
std::optional<Evaluated> refine_with_hessian_by_differences(std::span<double> x, double value,
                                                            std::span<const double> gradient) {
  std::optional<Evaluated> at_result;
  if (last_evaluated_at(x)) at_result = keep_last_evaluation(x, value);
  const int n = static_cast<int>(x.size());
  matrices::Matrix root = hessian_by_differences(x, gradient);
  find_inseparable(root);
  if (!positive_definite_root(root)) {
    printing::APRINT("The Hessian by differences of the gradient is not positive definite:", 0, printing::LISTING);
    printing::APRINT("standard errors come from the optimiser's approximation of it.", 0, printing::LISTING);
    return at_result;
  }
  store_hessian_factor(root);
  matrices::Vector step(1, n, 0.0);
  for (int i = 1; i <= n; ++i) step(i) = gradient[static_cast<std::size_t>(i - 1)];
  matrices::SOLVECHOM(root, step);
  std::vector<double> newton(x.begin(), x.end()), g(static_cast<std::size_t>(n) * (n + 1));
  for (int i = 1; i <= n; ++i) newton[static_cast<std::size_t>(i - 1)] -= step(i);
  // The value decides: the inverse and the gradient there (two thirds of an evaluation)
  // serve nothing after the search. Near the optimum the step changes the value by less
  // than its rounding, and a decision on that noise would keep the step in one run and
  // drop it in another that reached the same optimum by another path (a restart): the
  // step with the exact curvature is taken unless it clearly raises the objective.
  if (FUNKRZ_VALUE(n, newton, g) <= value + VALUE_ROUNDING * std::fabs(value)) {
    std::copy(newton.begin(), newton.end(), x.begin());
  }
  return at_result;
}

// A search that did not converge says so on the screen and in the listing; the results
// that follow are those of the best finite point it found.
void report_not_converged(int status) {
  const std::string head = "REML search NOT converged (status " + std::to_string(status) + "):";
  const std::string why(uncmnd::termination_text(status));
  for (const auto channel : {printing::SCREEN, printing::LISTING}) {
    printing::APRINT(head, 0, channel);
    printing::APRINT(why, 0, channel);
    printing::APRINT(status == uncmnd::NOT_FINITE_START ? "the results below are those of the start point."
                                                        : "the results below are those of the best finite point found.",
                     0, channel);
  }
}

}  // namespace

namespace {

// REML needs, for every trait, observations beyond the rank of the fixed part: with none
// left the residual variance of the trait has no information, and the search would only
// return its start. The rank is counted after the first factorisation, which flagged the
// dependent equations.
void check_residual_degrees_of_freedom() {
  for (int t = 1; t <= pfile_model::TOT_YY; ++t) {
    const long records = pfile_info::STATXY(t).n, rank = covariances::fixed_rank_of_trait(t);
    if (records > rank) continue;
    printing::APRINT("Trait " + std::string(aux_routines::trim_right(pfile_model::YY(t).name)) + " has " +
                         std::to_string(records) + " records and " + std::to_string(rank) +
                     " independent fixed-effect equations:");
    printing::APRINT("no degrees of freedom are left for its residual variance; REML is not possible.");
    platform::STOP("ERROR", 1);
  }
}

covariances::SearchEvaluation& record_of_last() { return covariances::SEARCH.since[state_.record]; }

void gradient_pass(std::span<double> g) {
  setup_mme::GRADIENTSTART(covariances::LV, g, sparse::IA, sparse::JA, sparse::A);
  record_of_last().gradient.assign(g.begin(), g.end());
}

// The search went another way than the one recorded (or needs what the record lacks): the
// records from `from` on are no part of it.
void end_replay(std::size_t from) {
  auto& since = covariances::SEARCH.since;
  if (from < since.size()) since.resize(from);
  state_.replay_next = since.size();
}

// The next recorded evaluation stands for this one when it was made at the same point and
// holds what the caller needs (the gradient with the inverse, the curvature with
// at_factor): x becomes the canonical point recorded and the recorded value comes back.
std::optional<double> replay(int n, std::span<double> x, std::span<double> g, solvers::Inverse inverse,
                             bool wants_curvature) {
  const auto& since = covariances::SEARCH.since;
  if (state_.replay_next >= since.size()) return std::nullopt;
  const covariances::SearchEvaluation& e = since[state_.replay_next];
  const auto size = static_cast<std::size_t>(n);
  const bool same_point = e.point.size() == size && std::equal(e.point.begin(), e.point.end(), x.begin());
  const bool complete = (inverse != solvers::Inverse::with_factor || !e.gradient.empty()) &&
                        (!wants_curvature || !e.curvature.empty());
  if (!same_point || !complete) {
    end_replay(state_.replay_next);
    return std::nullopt;
  }
  std::copy(e.canonical.begin(), e.canonical.end(), x.begin());
  if (inverse == solvers::Inverse::with_factor) std::copy(e.gradient.begin(), e.gradient.end(), g.begin());
  state_.record = state_.replay_next++;
  state_.replayed_last = true;
  state_.gradient_pending = false;
  return e.value;
}

// A new record for an evaluation at x, in order after the others.
void open_record(std::span<const double> x) {
  auto& since = covariances::SEARCH.since;
  end_replay(state_.replay_next);
  since.push_back({{x.begin(), x.end()}, {}, 0.0, {}, {}});
  state_.record = since.size() - 1;
  state_.replay_next = since.size();
  state_.replayed_last = false;
}

// One evaluation; with Inverse::later the sparse inverse and the gradient are left for
// GRADIENT_OF_LAST.
double evaluate(int n, std::span<double> x, std::span<double> g, solvers::Inverse inverse,
                const std::function<void()>& at_factor = {}) {
  if (const std::optional<double> value = replay(n, x, g, inverse, static_cast<bool>(at_factor))) return *value;
  if (!ratios.allocated()) allocate_state(n);
  // A restart brings the best value of the earlier run; the first evaluation, made at
  // that run's best point, becomes the new best. A search that continues its state
  // evaluates elsewhere first and keeps the best point it had.
  if (setup_mme::FIRST_EBMME && !state_.resumed && !aux_routines::is_blank(getkeys::COVDUMP.name)) {
    covariances::BESTLV = NO_BEST_VALUE;
  }
  const bool first = setup_mme::FIRST_EBMME;
  open_record(x.first(static_cast<std::size_t>(n)));
  covariances::SPLITPOINTXX(x.first(static_cast<std::size_t>(n)));
  covariances::REPLACECOV(first);
  state_.evaluated = true;
  ++covariances::N_ITER;
  if (first) component_trace::start(component_trace::Axis::evaluation);
  component_trace::record(covariances::N_ITER);
  const double cpu_start = aux_routines::GTIMER();
  const double wall_start = wall_seconds();

  if (first) {
    // The first evaluation is complete, and its report shows the time of the inversion,
    // which comes after the removal of the dependent equations (an inverse of the
    // equations before it would be thrown away).
    solvers::SOLVERDIR(solvers::Inverse::later);
    solvers::remove_dependent_equations();
    check_residual_degrees_of_freedom();
    if (at_factor) at_factor();
    solvers::INVERT_FSPAK();
    report_hooks::call(report_hooks::hooks.SYSTEMINFO);
    inverse = solvers::Inverse::with_factor;
  } else if (at_factor) {
    solvers::SOLVERDIR(solvers::Inverse::later);
    at_factor();
    if (inverse == solvers::Inverse::with_factor) solvers::INVERT_FSPAK();
  } else {
    solvers::SOLVERDIR(inverse);
  }
  state_.gradient_pending = inverse == solvers::Inverse::later;
  if (state_.gradient_pending) {
    covariances::LV = setup_mme::OBJECTIVE_VALUE();
  } else {
    gradient_pass(g.first(static_cast<std::size_t>(n)));
  }
  record_of_last().value = covariances::LV;
  record_of_last().canonical.resize(static_cast<std::size_t>(n));
  covariances::CONCATPOINTXX(record_of_last().canonical);
  write_dumps();
  component_trace::record_likelihood(covariances::N_ITER, covariances::LV);
  const double seconds = aux_routines::GTIMER() - cpu_start;

  covariances::COMPUTERATIOS();
  covariances::COVTOVECTOR(ratios.span(), "rat");
  CONV_TEST(ratios, conv_mat, mxview);
  printing::PRINT(progress_line(seconds, covariances::N_ITER, covariances::LV, mxview, ratios), 0,
                  printing::LISTING);
  printing::APRINT(platform::write_text("(' REML evaluation',i6,':  -2 log L =',g20.12,'  (',f9.1,' s)')",
                                        {covariances::N_ITER, covariances::LV, wall_seconds() - wall_start}),
                   0, printing::SCREEN);
  printing::flush_progress();

  if (getkeys::MEM_MAP && first) allocation::ALLO_PRINT(" In FUNKRZ ");
  setup_mme::FIRST_EBMME = false;
  covariances::CONCATPOINTXX(x.first(static_cast<std::size_t>(n)));
  // The end of the run prints what the evaluations cost, phase by phase.
  if (basic::DEBUG_STOP && covariances::N_ITER >= 2) platform::STOP("", 0);
  // Asked to stop here: the dump just written continues the search (start_bin).
  if (basic::STOP_AFTER > 0 && covariances::N_ITER >= basic::STOP_AFTER) {
    platform::STOP("REML stopped after evaluation " + std::to_string(covariances::N_ITER) + " (stop_after)", 0);
  }
  return covariances::LV;
}

}  // namespace

double FUNKRZ(int n, std::span<double> x, std::span<double> g) {
  return evaluate(n, x, g, solvers::Inverse::with_factor);
}

double FUNKRZ_VALUE(int n, std::span<double> x, std::span<double> g) {
  return evaluate(n, x, g, solvers::Inverse::later);
}

double FUNKRZ_AT_FACTOR(int n, std::span<double> x, std::span<double> g, const std::function<void()>& at_factor) {
  return evaluate(n, x, g, solvers::Inverse::later, at_factor);
}

void GRADIENT_OF_LAST(int n, std::span<double> g) {
  if (state_.replayed_last) {
    const covariances::SearchEvaluation& e = record_of_last();
    if (!e.gradient.empty()) {
      std::copy(e.gradient.begin(), e.gradient.end(), g.begin());
      return;
    }
    // The run that recorded it stopped before it took the gradient: evaluate again (the
    // curvature recorded stays with the new record).
    std::vector<double> point = e.point, curvature = e.curvature;
    end_replay(state_.record);
    evaluate(n, point, g, solvers::Inverse::with_factor);
    record_of_last().curvature = std::move(curvature);
    return;
  }
  if (!state_.gradient_pending) return;
  solvers::INVERT_FSPAK();
  gradient_pass(g.first(static_cast<std::size_t>(n)));
  state_.gradient_pending = false;
}

std::optional<covariances::SearchState> resumable_search(covariances::SearchMethod method) {
  covariances::SearchState& search = covariances::SEARCH;
  if (search.method == covariances::SearchMethod::none) return std::nullopt;
  if (search.method != method) {
    printing::APRINT("The restart file holds the search of another method: the search starts anew from its best point.",
                     0, printing::LISTING);
    covariances::reset_search();
    return std::nullopt;
  }
  state_.resumed = true;
  state_.replay_next = 0;
  return search;
}

void keep_search_state(covariances::SearchState state) {
  auto& since = covariances::SEARCH.since;
  state.since.assign(since.begin() + static_cast<std::ptrdiff_t>(state_.replay_next), since.end());
  covariances::SEARCH = std::move(state);
  state_.replay_next = 0;
  state_.replayed_last = false;
}

void record_curvature(const matrices::Matrix& curvature) {
  const auto values = std::span<const double>(curvature.data(), static_cast<std::size_t>(curvature.rows() * curvature.cols()));
  record_of_last().curvature.assign(values.begin(), values.end());
}

matrices::Matrix curvature_of_last(int n) {
  const std::vector<double>& values = record_of_last().curvature;
  matrices::Matrix curvature(n, n, 0.0);
  std::copy(values.begin(), values.end(), curvature.data());
  return curvature;
}

namespace {

// The round state of the optimiser in the dumps' search state, and back.
void keep_round(const uncmnd::RoundState& r) {
  keep_search_state({covariances::SearchMethod::quasi_newton, r.round, r.large_steps, r.secant_updated, r.f, r.reach,
                     r.max_step, r.x, r.g, r.factor, {}});
}

std::optional<uncmnd::RoundState> resumable_round() {
  const std::optional<covariances::SearchState> s = resumable_search(covariances::SearchMethod::quasi_newton);
  if (!s) return std::nullopt;
  return uncmnd::RoundState{s->round, s->point, s->gradient, s->value, s->curvature, s->secant_updated, s->reach,
                            s->large_steps, s->max_step};
}

}  // namespace

void ESTIMATE() {
  const int n = covariances::DIMXX;
  platform::FVec<double> start{1}, result{1}, work{1};
  allocation::register_table(result, n, "local_x");
  allocation::register_table(work, static_cast<long>(n) * (n + 10), "work_unc");
  allocation::register_table(covariances::GRADIENT, static_cast<long>(n) * n + n, "gradient");
  allocation::register_table(start, n, "vector");
  covariances::CONCATPOINTXX(start.span());
  const std::optional<uncmnd::RoundState> from = resumable_round();
  if (from) std::copy(from->x.begin(), from->x.end(), start.span().begin());
  const uncmnd::Continuation continuation{from ? &*from : nullptr, keep_round};
  // A new search starts from the average information of its start point (its first
  // evaluation forms it while the factor is there: one solve per parameter), so that its
  // first step is a Newton-type step of the right size however far the start is.
  bool at_start = !from;
  const uncmnd::Objective objective = [&at_start](int count, std::span<double> x, std::span<double> g) {
    if (!at_start) return FUNKRZ_VALUE(count, x, g);
    at_start = false;
    return FUNKRZ_AT_FACTOR(count, x, g, [count] { record_curvature(average_information::INFORMATION(count)); });
  };
  const uncmnd::InitialHessian initial_hessian = [](int count, std::span<double> factor) {
    const std::optional<matrices::Matrix> root = average_information::regularised_root(curvature_of_last(count));
    if (root) copy_lower_factor(*root, factor);
    return root.has_value();
  };
  double value = 0.0;
  uncmnd::UNCMND(n, start.span(), objective, result.span(), value, covariances::OPT_STAT, work.span(),
                 static_cast<int>(work.size()), covariances::GRADIENT.span(), GRADIENT_OF_LAST, continuation,
                 initial_hessian);
  const std::span<double> x = result.span();
  std::optional<Evaluated> at_result;
  if (covariances::OPT_STAT == uncmnd::GRADIENT_SMALL) {
    // The gradient at the result is the first n values of the work space.
    const std::vector<double> gradient(work.span().begin(), work.span().begin() + n);
    at_result = refine_with_hessian_by_differences(x, value, gradient);
  }
  CONCLUDE(x, at_result ? &at_result->point : nullptr, [&] { restore_evaluation(*at_result); });
}

void CONCLUDE(std::span<const double> x, const std::vector<double>* kept_point,
              const std::function<void()>& restore_kept) {
  const int n = static_cast<int>(x.size());
  // The search may have evaluated other points after the result: matrices, solutions and
  // dumps must agree with it again. The result is the best point the report and the dump
  // show (a trial point may be lower by rounding). The report needs the solutions, not the
  // inverse: those kept at the result, or an evaluation of the value alone.
  covariances::BESTLV = NO_BEST_VALUE;
  // What a restarted search did not need to replay is no part of its result.
  end_replay(state_.replay_next);
  if (!last_evaluated_at(x)) {
    if (kept_point != nullptr && std::equal(x.begin(), x.end(), kept_point->begin())) {
      restore_kept();
    } else {
      std::vector<double> point(x.begin(), x.end()), unused(static_cast<std::size_t>(n) * (n + 1));
      FUNKRZ_VALUE(n, point, unused);
    }
  }
  covariances::COVSDUMPBIN(getkeys::COVDUMP.name);
  if (!aux_routines::is_blank(getkeys::COVDUMPASC.name)) covariances::COVSDUMPASCII(getkeys::COVDUMPASC.name);
  if (covariances::OPT_STAT != uncmnd::GRADIENT_SMALL) report_not_converged(covariances::OPT_STAT);
  report_inseparable();
  report_collinear();
}

bool INSEPARABLE() { return !state_.inseparable.empty(); }

namespace {

// The name of the trait of row r of structure s, or the row number when it has none.
std::string row_name(int s, int r) {
  const int trait = covariances::row_trait(s, r);
  return trait > 0 ? std::string(aux_routines::trim_right(pfile_model::YY(trait).name)) : std::to_string(r);
}

}  // namespace

void report_collinear() {
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) {
    const matrices::Matrix& m = covariances::V(iv).ori;
    int structure = 0;
    covariances::WHICHCOV(iv, structure);
    for (long j = 2; j <= m.cols(); ++j)
      for (long i = 1; i < j; ++i) {
        const double d = m(i, i) * m(j, j);
        if (!(d > 0.0) || std::fabs(m(i, j)) < COLLINEAR_CORRELATION * std::sqrt(d)) continue;
        const std::string text = "WARNING: " + std::string(aux_routines::trim_right(covariances::COV(structure).name)) +
                                 ": rows " + row_name(structure, static_cast<int>(i)) + " and " +
                                 row_name(structure, static_cast<int>(j)) + " are collinear (correlation " +
                                 platform::write_value("(f8.5)", m(i, j) / std::sqrt(d)) + ")";
        printing::APRINT(text);
      }
  }
}

void CONV_TEST(const platform::FVec<double>& r, platform::FMat<float>& buffer, platform::FVec<int>& view) {
  const long n = r.size();
  if (n > buffer.rows()) {
    getkeys::COLLECTERRORS("Buffer size exceeded for CONV_MAT increase MXPAR ", "dienow");
    return;
  }
  int& slot = state_.slot;
  slot = slot % CONV_SLOTS + 1;
  for (long i = 1; i <= n; ++i) buffer(i, slot) = static_cast<float>(r(i));
  auto column = [&](int back) { return ((slot - back) % CONV_SLOTS + CONV_SLOTS) % CONV_SLOTS + 1; };
  for (int j = 1; j <= INDICATORS; ++j) {
    const int newer = column(j - 1), older = column(j);
    float largest = 0.0F;
    for (long i = 1; i <= n; ++i) largest = std::max(largest, std::fabs(buffer(i, newer) - buffer(i, older)));
    view(j) = static_cast<int>(1000.0F * largest);
  }
}

std::string progress_line(double seconds, int iteration, double value, const platform::FVec<int>& view,
                          const platform::FVec<double>& r) {
  const double magnitude = value == 0.0 ? 0.0 : std::log10(std::fabs(value)) + 4.0;
  const bool general = magnitude >= 6.0 && magnitude <= 14.0;
  std::vector<platform::OutItem> items{seconds, iteration, value};
  for (int j = 1; j <= INDICATORS; ++j) items.emplace_back(view(j));
  items.emplace_back(" -- ");
  const long shown = std::min<long>(r.size(), RATIOS_SHOWN);
  for (long i = 1; i <= shown; ++i) items.emplace_back(static_cast<int>(std::trunc(1000.0 * r(i))));
  const auto records = platform::write_records(
      general ? "('" + state_.method_code + "',F6.1,I6,G14.7,9I4,A4,40I4)"
              : "('" + state_.method_code + " ',F6.1,I6, E14.6,9I4,A4,40I4)",
      items);
  return records.empty() ? std::string() : records.front();
}

}  // namespace likelihood
