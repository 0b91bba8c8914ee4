#include "gibbs/em_sampler.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "covariance/parameter_vector.hpp"
#include "equations/amme.hpp"
#include "gibbs/gibbs.hpp"
#include "gibbs/selection_differentials.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"
#include "platform/stop.hpp"
#include "solvers/coefficient_iteration.hpp"
#include "solvers/iteration_on_data.hpp"

namespace modgibbs {

namespace {

using covariances::V;
using matrices::Matrix;

auto& E = em_;

std::size_t sz(long i) { return static_cast<std::size_t>(i); }

void screen(std::string_view line) { printing::APRINT(line, 0, printing::SCREEN); }

// Mode of the sweep of the prediction errors: the right-hand side taken as zero.
constexpr int DRAW_MODE = 0;
// Mode of the sweep with the data: sampling mode with the switch off, a plain
// Gauss–Seidel sweep that, unlike solve mode, reports nothing per call.
constexpr int DATA_MODE = 2;

// A diagonal element of the residual system below this means no record informs the
// element: its equation becomes x = d, which leaves it at 0.
constexpr double UNINFORMED = 1.0E-5;

enum class Sweep { coefficients, data };

// Records weighted by every matrix of the registry, once per run (they never change).
void count_records() {
  if (!E.records.empty()) return;
  E.records.assign(sz(covariances::TOT_MAT) + 1, 0);
  for (int k = 1; k <= equations::TOT_MMM; ++k)
    for (const std::int32_t c : equations::KINDS(k).C)
      if (c > 0) ++E.records[sz(c)];
}

// Records weighted by base matrix iv or one of its patterns: for a random effect, its levels.
long records_of_base(int iv) {
  long n = 0;
  for (int c = 1; c <= covariances::TOT_MAT; ++c)
    if (V(c).base == iv) n += E.records[sz(c)];
  return n;
}

// The residual vector of a record by position t (1-based; entries of positions the record
// lacks stay 0): v(t) = (y if with_data) − Σ X·x over the entries of the rows at t.
void record_vector(const equations::MmmKind& kind, std::size_t r, const double* x, bool with_data, double* v) {
  const std::size_t n = sz(kind.n), m = sz(kind.m);
  for (std::size_t s = 0; s < n; ++s) {
    const int t = kind.t[r * n + s];
    if (t <= 0) continue;
    double e = with_data ? kind.y[r * n + s] : 0.0;
    const std::int32_t* p = kind.P.data() + (r * n + s) * m;
    const double* coefficient = kind.X.data() + r * kind.x_stride + sz(kind.x_offset[s]);
    for (std::size_t g = 0; g < m; ++g)
      if (p[g] > 0) e -= coefficient[g] * x[p[g]];
    v[t] = e;
  }
}

void add_products(Matrix& sum, const double* v, long length) {
  for (long j = 1; j <= length; ++j)
    for (long i = 1; i <= length; ++i) sum(i, j) += v[i] * v[j];
}

// Σ v v′ of every data record into the sums of the matrix that weights it, v the record's
// drawn prediction errors W·draw and its residuals y − W·solutions, for each vector given
// (draw or solutions may be null); the record is read once for both.
void add_residual_products(const FVec<double>* draw, const FVec<double>* solutions) {
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) {
    const equations::MmmKind& kind = equations::KINDS(k);
    for (std::size_t r = 0; r < sz(kind.count); ++r) {
      const int c = kind.C[r];
      if (c <= 0) continue;
      Matrix& sum = E.pattern_sums[sz(c)];
      const long length = V(c).inv.rows();
      if (!sum.allocated()) sum.allocate(length, length, 0.0);
      if (E.residual.size() < sz(length) + 1) E.residual.resize(sz(length) + 1);
      for (const auto& [x, with_data] : {std::pair{draw, false}, std::pair{solutions, true}}) {
        if (x == nullptr) continue;
        std::fill(E.residual.begin(), E.residual.end(), 0.0);
        record_vector(kind, r, x->data() - 1, with_data, E.residual.data());
        add_products(sum, E.residual.data(), length);
      }
    }
  }
}

void add_random_products(const FVec<double>& x) {
  for (int k = pfile_model::N_ESETS + 1; k <= equations::TOT_MMM; ++k) RANDOMSS(k, x);
}

// The new matrix m of base iv becomes its parameters: the root of m over the elements its
// pattern leaves free (the others stay zero).
void set_matrix(int iv, Matrix& m) {
  covariances::VRec& v = V(iv);
  for (long j = 1; j <= m.cols(); ++j)
    for (long i = 1; i <= m.rows(); ++i)
      if (!v.pattern(std::min(i, j), std::max(i, j))) m(i, j) = 0.0;
  int rank = 0;
  matrices::CHOLESKY_DECOM(m, rank);
  matrices::MATRIXTOVECTOR(m, v.xx, matrices::PackForm::upper, &v.pattern);
}

void update_random_matrix(int iv) {
  Matrix m = SS1(iv);
  const auto levels = static_cast<double>(records_of_base(iv));
  for (double& element : m.span()) element /= levels;
  set_matrix(iv, m);
}

// The free elements (k ≤ i) of a residual base matrix, in packed order.
std::vector<std::pair<int, int>> free_elements(const covariances::VRec& v) {
  std::vector<std::pair<int, int>> free;
  const int n = static_cast<int>(v.inv.rows());
  for (int k = 1; k <= n; ++k)
    for (int i = k; i <= n; ++i)
      if (v.mask(k) && v.mask(i) && v.pattern(k, i)) free.emplace_back(k, i);
  return free;
}

// Σ Q(k, c)·Q(i, d) over the orderings of the unordered pairs {k, i} and {c, d}: the
// coefficient of element {c, d} of R in the equation of element {k, i} of Q R Q, the two
// triangles of both summed.
double pair_weight(const Matrix& q, std::pair<int, int> a, std::pair<int, int> b) {
  const auto [k, i] = a;
  const auto [c, d] = b;
  double w = q(k, c) * q(i, d);
  if (c != d) w += q(k, d) * q(i, c);
  if (k != i) {
    w += q(i, c) * q(k, d);
    if (c != d) w += q(i, d) * q(k, c);
  }
  return w;
}

// Residual base iv: Σ_r Q_r R Q_r = Σ_r Q_r S_r Q_r over its free elements, the records
// gathered by the matrix that weights them (one Q and one sum of products per pattern).
void update_residual_matrix(int iv) {
  const std::vector<std::pair<int, int>> free = free_elements(V(iv));
  const long p = static_cast<long>(free.size());
  const long n = V(iv).inv.rows();
  Matrix system(p, p, 0.0), weighted(n, n, 0.0);
  for (int c = 1; c <= covariances::TOT_MAT; ++c) {
    if (V(c).base != iv || E.records[sz(c)] == 0 || !E.pattern_sums[sz(c)].allocated()) continue;
    const Matrix& q = V(c).inv;
    const Matrix& sum = E.pattern_sums[sz(c)];
    for (long i = 1; i <= n; ++i)
      for (long j = 1; j <= n; ++j) {
        double s = 0.0;
        for (long a = 1; a <= n; ++a)
          for (long b = 1; b <= n; ++b) s += q(i, a) * sum(a, b) * q(b, j);
        weighted(i, j) += s;
      }
    const auto count = static_cast<double>(E.records[sz(c)]);
    for (long a = 1; a <= p; ++a)
      for (long b = 1; b <= p; ++b) system(a, b) += count * pair_weight(q, free[sz(a - 1)], free[sz(b - 1)]);
  }
  std::vector<double> rhs(sz(p));
  for (long a = 1; a <= p; ++a) {
    const auto [k, i] = free[sz(a - 1)];
    rhs[sz(a - 1)] = weighted(k, i) * (k == i ? 1.0 : 2.0);
    if (system(a, a) < UNINFORMED) system(a, a) = 1.0;
  }
  Matrix inverse;
  matrices::CROUT(system, inverse);
  Matrix m(n, n, 0.0);
  for (long a = 1; a <= p; ++a) {
    double x = 0.0;
    for (long b = 1; b <= p; ++b) x += inverse(a, b) * rhs[sz(b - 1)];
    const auto [k, i] = free[sz(a - 1)];
    m(k, i) = m(i, k) = x;
  }
  set_matrix(iv, m);
}

// ---- Rounds -----------------------------------------------------------------------------

Sweep burn_in_sweep() {
  const std::string_view solver = aux_routines::trim_right(getkeys::SOLVE_IOD);
  if (solver == "ioc") return Sweep::coefficients;
  if (solver == "iod" || solver == "try") return Sweep::data;
  screen("Solver " + getkeys::SOLVE_IOD + " not supported in GIBBS!");
  platform::STOP("ERROR", 1);
}

// The prediction errors drawn by a sweep of C x = 0, and the solutions moved by a sweep
// with the data; on the coefficient matrix both in one pass over the equations built once.
void sweep_twice(double& seed, Sweep sweep) {
  if (sweep == Sweep::coefficients) {
    solvers::ioc_paired(KET_SOL, solvers::SOLUTION, seed);
    return;
  }
  solvers::XORIGIB = "normal";
  solvers::SOLVERIOD(KET_SOL, seed, DRAW_MODE);
  solvers::XORIGIB.clear();
  solvers::SOLVERIOD(solvers::SOLUTION, seed, DATA_MODE);
}

void round_with(double& seed, Sweep sweep) {
  aux_routines::COL_CPU("start", "SOLVE");
  sweep_twice(seed, sweep);
  CHAPU();
  aux_routines::COL_CPU("stop", "SOLVE");
}

void burn_in_round(double& seed) { round_with(seed, burn_in_sweep()); }

void selection_round(int rounds_done) {
  const getkeys::OutFileSpec& file = getkeys::SDF;
  if (aux_routines::is_blank(file.name) || file.next <= 0 || rounds_done % file.next != 0) return;
  COMP_SELDIF(solvers::SOLUTION, rounds_done);
}

// Without a solve keyword (its default is the direct solver, which draws no prediction
// errors) or with "none" the sampler sweeps the coefficient matrix.
void choose_solver() {
  const std::string_view solver = aux_routines::trim_right(getkeys::SOLVE_IOD);
  if (solver != "none" && getkeys::keyword_given("system", "solve")) return;
  getkeys::SOLVE_IOD = "ioc";
  printing::APRINT("The EM-type sampler iterates on the coefficient matrix (solve = ioc)", 0, printing::SCREEN);
}

}  // namespace

void clear_em_sums() {
  count_records();
  ALLOSS();
  E.pattern_sums.resize(sz(covariances::TOT_MAT) + 1);
  for (Matrix& sum : E.pattern_sums)
    if (sum.allocated()) sum.fill(0.0);
}

void add_draw_products(const FVec<double>& draw) {
  add_random_products(draw);
  add_residual_products(&draw, nullptr);
}

void add_round_products(const FVec<double>& draw, const FVec<double>& solutions) {
  for (int k = pfile_model::N_ESETS + 1; k <= equations::TOT_MMM; ++k) RANDOMSS(k, draw, solutions);
  add_residual_products(&draw, &solutions);
}

void update_covariances() {
  for (int s = 1; s <= covariances::TOT_COV; ++s) {
    const covariances::CovRec& cov = covariances::COV(s);
    if (cov.start <= 0) continue;
    for (int iv = cov.start; iv < cov.start + cov.level; ++iv) {
      if (cov.type == 'R' || cov.type == 'A' || cov.type == 'D') update_random_matrix(iv);
      if (cov.type == 'E') update_residual_matrix(iv);
    }
  }
  covariances::REPLACECOV(false);
}

void CHAPU() {
  clear_em_sums();
  add_round_products(KET_SOL, solvers::SOLUTION);
  update_covariances();
}

void em_sampling_round(double& seed) { round_with(seed, Sweep::coefficients); }

void KETEM() {
  choose_solver();
  if (!aux_routines::is_blank(getkeys::SDF.name)) prepare_selection_differentials();
  allocation::R8_ALLO(KET_SOL, basic::TDIMX, "ket_sol");
  run_chains({burn_in_round, em_sampling_round, selection_round, "***final results (averages, standard, dev.)***"});
  allocation::DEALLO("ket_sol");
  KET_SOL.release();
}

}  // namespace modgibbs
