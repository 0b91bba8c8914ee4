#include "solvers/itpack.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <limits>
#include <string>

#include "core/printing.hpp"
#include "platform/format.hpp"
#include "platform/system.hpp"

namespace itpack {

namespace {

constexpr std::array<const char*, PARAMETERS> INTEGER_NAMES = {
    "ITMAX", "LEVEL", "IRESET", "NOUT", "ISYM", "IADAPT", "ICASE", "NWKSP", "NB", "IREMOVE", "ITIME", "IDGTS"};
constexpr std::array<const char*, PARAMETERS> REAL_NAMES = {
    "ZETA", "EMAX", "EMIN", "FF", "OMEGA", "SPECR", "BETAB", "TOL", "TIME1", "TIME2", "DIGIT1", "DIGIT2"};

// Output levels: fatal errors and warnings from 1, banner, tables and convergence from 2.
constexpr int LEVEL_MESSAGES = 1;
constexpr int LEVEL_TABLES = 2;
constexpr int VECTORS = 6;  // work vectors of length N
constexpr int TRIDIAGONAL_PER_ITERATION = 2;

void out(const std::string& line) { printing::APRINT(line, 0, printing::SCREEN); }

std::string real_text(double value) { return platform::write_value("(d15.6)", value); }

void parameter_table(const std::string& title, const FVec<int>& IPARM, const FVec<double>& RPARM) {
  out("");
  out("     " + title);
  for (int i = 1; i <= PARAMETERS; ++i) {
    out("          IPARM(" + platform::write_value("(i2)", i) + ") =" + platform::write_value("(i15)", IPARM(i)) +
        "   (" + INTEGER_NAMES[static_cast<std::size_t>(i - 1)] + ")");
  }
  out("");
  for (int i = 1; i <= PARAMETERS; ++i) {
    out("          RPARM(" + platform::write_value("(i2)", i) + ") =" + real_text(RPARM(i)) + "   (" +
        REAL_NAMES[static_cast<std::size_t>(i - 1)] + ")");
  }
}

void fatal(int level, const std::string& cause, const std::string& detail = "") {
  if (level < LEVEL_MESSAGES) return;
  out("");
  out("*** F A T A L     E R R O R ************");
  out("    CALLED FROM ITPACK ROUTINE SSORCG ");
  out(cause);
  if (!detail.empty()) out(detail);
}

void warning(int level, std::initializer_list<std::string> lines) {
  if (level < LEVEL_MESSAGES) return;
  out("");
  out("*** W A R N I N G ************");
  out("    IN ITPACK ROUTINE SSORCG");
  for (const std::string& line : lines) out(line);
}

// The system in the 0-based view of the sweeps: row i holds a[first(i)] (diagonal) and
// its couplings a[first(i)+1 .. end(i)-1] with the columns col[k].
struct System {
  int n;
  const std::int32_t* ia;  // 1-based starts
  const std::int32_t* ja;  // 1-based columns
  double* a;
  std::int32_t first(int i) const { return ia[i] - 1; }
  std::int32_t end(int i) const { return ia[i + 1] - 1; }
  int col(std::int32_t k) const { return ja[k] - 1; }
};

// The six vectors of the work space, and the tridiagonal matrix of the iteration.
struct Work {
  double* d;    // diagonal (1 for removed and empty rows)
  double* p;    // search direction π
  double* t;    // Kᵀ⁻¹ D π
  double* s;    // accumulators of the forward sweep, then Â p̂ scaled like π
  double* r;    // residual ρ of the split system
  double* y;    // iterate ŷ of the split system, scaled like π
  double* diagonal;     // T(k, k)
  double* coupling_sq;  // T(k, k+1)²
};

// residual := rhs − A u over the stored upper triangle, in one pass.
void residual_of(const System& m, const double* rhs, const double* u, double* residual) {
  std::copy(rhs, rhs + m.n, residual);
  for (int i = 0; i < m.n; ++i) {
    const std::int32_t k0 = m.first(i);
    double sum = m.a[k0] * u[i];
    for (std::int32_t k = k0 + 1; k < m.end(i); ++k) {
      const int j = m.col(k);
      sum += m.a[k] * u[j];
      residual[j] -= m.a[k] * u[i];
    }
    residual[i] -= sum;
  }
}

// Rows to remove: negligible couplings beside the diagonal (when removal is on) or an
// empty row. Marked in the flags vector with 1; the solution of a removed row is set.
// Returns 0, or the 1-based number of a row with a negative diagonal (or a zero one with
// couplings), which the splitting cannot take.
int find_removed_rows(const System& m, const double* rhs, bool removal, double tol, double* off_sum, double* u,
                      double* removed) {
  std::fill(off_sum, off_sum + m.n, 0.0);
  for (int i = 0; i < m.n; ++i) {
    for (std::int32_t k = m.first(i) + 1; k < m.end(i); ++k) {
      off_sum[i] += std::abs(m.a[k]);
      off_sum[m.col(k)] += std::abs(m.a[k]);
    }
  }
  for (int i = 0; i < m.n; ++i) {
    const double diagonal = m.a[m.first(i)];
    const bool empty = diagonal == 0.0 && off_sum[i] == 0.0;
    if (!empty && diagonal <= 0.0) return i + 1;
    removed[i] = empty || (removal && off_sum[i] < tol * diagonal) ? 1.0 : 0.0;
    if (removed[i] != 0.0) u[i] = empty ? 0.0 : rhs[i] / diagonal;
  }
  return 0;
}

// The couplings of the removed rows leave A.
void cut_removed_rows(const System& m, const double* removed) {
  for (int i = 0; i < m.n; ++i)
    for (std::int32_t k = m.first(i) + 1; k < m.end(i); ++k)
      if (removed[i] != 0.0 || removed[m.col(k)] != 0.0) m.a[k] = 0.0;
}

// Backward sweep t = Kᵀ⁻¹ D π, with π := ρ + β π on the way; clears the forward
// accumulators.
void backward_sweep(const System& m, const Work& w, double omega, double beta) {
  for (int i = m.n - 1; i >= 0; --i) {
    double sum = 0.0;
    for (std::int32_t k = m.first(i) + 1; k < m.end(i); ++k) sum += m.a[k] * w.t[m.col(k)];
    w.p[i] = w.r[i] + beta * w.p[i];
    w.t[i] = w.p[i] - omega / w.d[i] * sum;
    w.s[i] = 0.0;
  }
}

// Forward sweep s = K⁻¹ D (π − (2 − ω) t), then s := (t + s)/ω = D^-½ Â p̂; returns
// (p̂, Â p̂).
double forward_sweep(const System& m, const Work& w, double omega) {
  double curvature = 0.0;
  for (int i = 0; i < m.n; ++i) {
    const double si = w.p[i] - (2.0 - omega) * w.t[i] - omega / w.d[i] * w.s[i];
    for (std::int32_t k = m.first(i) + 1; k < m.end(i); ++k) w.s[m.col(k)] += m.a[k] * si;
    w.s[i] = (w.t[i] + si) / omega;
    curvature += w.d[i] * w.p[i] * w.s[i];
  }
  return curvature;
}

// Smallest eigenvalue of the k × k tridiagonal matrix, by bisection on the number of
// eigenvalues below x (the negative pivots of T − xI). The matrix is positive definite,
// so the eigenvalue lies between 0 and the smallest diagonal element; the lower end of
// the final interval is returned, which errs toward a larger error estimate.
double smallest_eigenvalue(const double* diagonal, const double* coupling_sq, int k) {
  double low = 0.0;
  double high = *std::min_element(diagonal, diagonal + k);
  const double tiny = std::numeric_limits<double>::min();
  for (int step = 0; step < 200 && high - low > 1e-10 * high; ++step) {
    const double x = 0.5 * (low + high);
    bool below = false;
    double pivot = diagonal[0] - x;
    for (int j = 1; j < k && !below; ++j) {
      if (pivot < 0.0) below = true;
      if (pivot == 0.0) pivot = tiny;
      pivot = diagonal[j] - x - coupling_sq[j - 1] / pivot;
    }
    below = below || pivot < 0.0;
    (below ? high : low) = x;
  }
  return low;
}

struct Outcome {
  int iterations = 0;
  bool converged = false;
  bool definite = true;
  double error = std::numeric_limits<double>::infinity();  // E of the last iterate
};

// The CG iteration on the split system from u (removed rows already set).
Outcome iterate(const System& m, const Work& w, double* u, int itmax, double omega, double zeta) {
  Outcome result;
  const int n = m.n;
  double rr = 0.0, yy = 0.0;
  for (int i = 0; i < n; ++i) {
    rr += w.d[i] * w.r[i] * w.r[i];
    yy += w.d[i] * w.y[i] * w.y[i];
    w.p[i] = 0.0;
  }
  if (rr == 0.0) {
    result.converged = true;
    result.error = 0.0;
    return result;
  }
  double beta = 0.0, previous_alpha = 1.0;
  // No eigenvalue of Â exceeds 1/(ω(2 − ω)): E is at least this factor times ‖r̂‖/‖ŷ‖.
  const double bound = omega * (2.0 - omega);
  for (int k = 1; k <= itmax; ++k) {
    backward_sweep(m, w, omega, beta);
    const double curvature = forward_sweep(m, w, omega);
    result.iterations = k;
    if (!(curvature > 0.0)) {
      result.definite = false;
      return result;
    }
    const double alpha = rr / curvature;
    double rr_new = 0.0;
    yy = 0.0;
    for (int i = 0; i < n; ++i) {
      u[i] += alpha * w.t[i];
      w.y[i] += alpha * w.p[i];
      w.r[i] -= alpha * w.s[i];
      rr_new += w.d[i] * w.r[i] * w.r[i];
      yy += w.d[i] * w.y[i] * w.y[i];
    }
    w.diagonal[k - 1] = 1.0 / alpha + beta / previous_alpha;
    beta = rr_new / rr;
    w.coupling_sq[k - 1] = beta / (alpha * alpha);
    previous_alpha = alpha;
    rr = rr_new;
    const double ratio = std::sqrt(rr / yy);
    if (rr == 0.0) {
      result.error = 0.0;
    } else if (bound * ratio <= zeta) {
      result.error = ratio / smallest_eigenvalue(w.diagonal, w.coupling_sq, k);
    }
    if (result.error <= zeta) {
      result.converged = true;
      return result;
    }
  }
  return result;
}

double digits(double relative) {
  return -std::log10(std::max(relative, SRELPR()));
}

// Digits of accuracy of the scaled system's residual D^-½ (b − A u) against D^-½ b
// (empty rows left out).
double residual_digits(const System& m, const double* rhs, const double* u, double* work) {
  residual_of(m, rhs, u, work);
  double residual = 0.0, right = 0.0;
  for (int i = 0; i < m.n; ++i) {
    const double diagonal = m.a[m.first(i)];
    if (diagonal == 0.0) continue;
    residual += work[i] * work[i] / diagonal;
    right += rhs[i] * rhs[i] / diagonal;
  }
  return right == 0.0 ? digits(0.0) : digits(std::sqrt(residual / right));
}

}  // namespace

double SRELPR() { return std::numeric_limits<double>::epsilon(); }
double smallest_zeta() { return 500.0 * SRELPR(); }

void DFAULT(FVec<int>& IPARM, FVec<double>& RPARM) {
  IPARM.allocate(1, PARAMETERS, 0);
  RPARM.allocate(1, PARAMETERS, 0.0);
  IPARM(1) = 100;
  IPARM(4) = 6;
  IPARM(6) = 1;
  IPARM(7) = 1;
  IPARM(9) = -1;
  RPARM(1) = 5e-6;
  RPARM(4) = 0.75;
  RPARM(5) = 1.0;
  RPARM(7) = 0.25;
  RPARM(8) = smallest_zeta();
}

void SSORCG(int N, std::span<const std::int32_t> IA, std::span<const std::int32_t> JA, std::span<double> A,
            std::span<const double> RHS, std::span<double> U, std::span<double> WKSP, FVec<int>& IPARM,
            FVec<double>& RPARM, int& IER) {
  const double call_start = platform::cpu_seconds();
  const int level = IPARM(2);
  const double omega = RPARM(5);
  assert(IPARM(5) == 0 && omega > 0.0 && omega < 2.0);
  IER = 0;
  if (level >= LEVEL_TABLES) {
    out("");
    out("     BEGINNING OF ITPACK SOLUTION MODULE  SSORCG");
    parameter_table("INITIAL ITERATIVE PARAMETERS", IPARM, RPARM);
  }
  if (N <= 0) {
    IER = IER_INVALID_DIMENSION;
    fatal(level, "    INVALID MATRIX DIMENSION, N =" + platform::write_value("(i8)", N));
    return;
  }
  const long needed = static_cast<long>(VECTORS) * N + static_cast<long>(TRIDIAGONAL_PER_ITERATION) * IPARM(1);
  if (static_cast<long>(WKSP.size()) < needed) {
    IER = IER_WORKSPACE;
    fatal(level, "    NOT ENOUGH WORKSPACE AT START OF SSORCG",
          "    SET IPARM(8) =" + platform::write_value("(i10)", static_cast<long long>(needed)) + " (NW)");
    IPARM(8) = static_cast<int>(needed);
    return;
  }
  if (RPARM(1) < smallest_zeta()) {
    warning(level, {"    RPARM(1) =" + real_text(RPARM(1)) + " (ZETA)",
                    "    A VALUE THIS SMALL MAY HINDER CONVERGENCE ",
                    "    SINCE MACHINE PRECISION SRELPR =" + real_text(SRELPR()),
                    "    ZETA RESET TO " + real_text(smallest_zeta())});
    RPARM(1) = smallest_zeta();
  }
  assert(IA.size() >= static_cast<std::size_t>(N) + 1 && RHS.size() >= static_cast<std::size_t>(N) &&
         U.size() >= static_cast<std::size_t>(N));
  const System m{N, IA.data(), JA.data(), A.data()};
  const auto n = static_cast<std::size_t>(N);
  double* base = WKSP.data();
  const Work w{base, base + n, base + 2 * n, base + 3 * n, base + 4 * n, base + 5 * n, base + 6 * n,
               base + 6 * n + static_cast<std::size_t>(IPARM(1))};
  double* u = U.data();
  const double* rhs = RHS.data();

  // Removed rows are flagged in s until the start vectors are set.
  const int bad_row = find_removed_rows(m, rhs, IPARM(10) != 0, RPARM(8), w.t, u, w.s);
  if (bad_row != 0) {
    IER = IER_SCALING;
    fatal(level, "    ERROR DETECTED IN THE SCALING OF ROW" + platform::write_value("(i10)", bad_row),
          "    IER = " + std::to_string(IER));
    return;
  }
  residual_of(m, rhs, u, w.r);
  cut_removed_rows(m, w.s);
  for (std::size_t i = 0; i < n; ++i) {
    const bool removed = w.s[i] != 0.0;
    w.d[i] = removed ? 1.0 : A[static_cast<std::size_t>(m.first(static_cast<int>(i)))];
    // ρ0 = K⁻¹ (b − A u0) is the forward sweep of D⁻¹(b − A u0) with t = 0.
    w.p[i] = removed ? 0.0 : w.r[i] / w.d[i];
    w.t[i] = 0.0;
  }
  // ŷ0 scaled: η0 = D⁻¹ Kᵀ u0 = u0 + ω D⁻¹ U u0, and ρ0.
  for (int i = 0; i < N; ++i) {
    double sum = 0.0;
    for (std::int32_t k = m.first(i) + 1; k < m.end(i); ++k) sum += A[static_cast<std::size_t>(k)] * u[m.col(k)];
    w.y[i] = u[i] + omega / w.d[i] * sum;
    w.s[i] = 0.0;
  }
  // ρ0 = K⁻¹ (b − A u0): the forward sweep of π = D⁻¹(b − A u0) with t = 0 leaves ρ0/ω.
  forward_sweep(m, w, omega);
  for (std::size_t i = 0; i < n; ++i) w.r[i] = omega * w.s[i];

  const double iteration_start = platform::cpu_seconds();
  const Outcome outcome = iterate(m, w, u, IPARM(1), omega, RPARM(1));
  const double iteration_end = platform::cpu_seconds();

  IPARM(1) = outcome.iterations;
  IPARM(8) = static_cast<int>(VECTORS * static_cast<long>(N) + TRIDIAGONAL_PER_ITERATION * outcome.iterations);
  if (!outcome.definite) {
    IER = IER_NOT_DEFINITE;
    fatal(level, "    THE MATRIX IS NOT POSITIVE DEFINITE (ITERATION" + platform::write_value("(i6)", outcome.iterations) + ")",
          "    IER = " + std::to_string(IER));
  } else if (!outcome.converged) {
    IER = IER_NO_CONVERGENCE;
    warning(level, {"    FAILURE TO CONVERGE IN" + platform::write_value("(i6)", outcome.iterations) + " ITERATIONS"});
  } else if (level >= LEVEL_TABLES) {
    out("");
    out("     SSORCG  HAS CONVERGED IN " + std::to_string(outcome.iterations) + " ITERATIONS");
  }
  if (IPARM(12) == 1) {
    RPARM(11) = digits(outcome.error);
    RPARM(12) = residual_digits(m, rhs, u, w.t);
  }
  if (IPARM(11) == 0) {
    RPARM(9) = iteration_end - iteration_start;
    RPARM(10) = platform::cpu_seconds() - call_start;
  }
  if (level >= LEVEL_TABLES) parameter_table("FINAL ITERATIVE PARAMETERS", IPARM, RPARM);
}

}  // namespace itpack
