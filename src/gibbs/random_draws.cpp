#include "gibbs/random_draws.hpp"

#include <cassert>
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/printing.hpp"
#include "input/getkeys.hpp"
#include "linalg/matrices.hpp"
#include "linalg/random_numbers.hpp"
#include "platform/format.hpp"

namespace modgibbs {

namespace {

void screen(std::string_view line) { printing::APRINT(line, 0, printing::SCREEN); }

// Marsaglia and Tsang, "A simple method for generating gamma variables", ACM TOMS 26
// (2000): for shape a ≥ 1, with d = a − 1/3 and c = 1/√(9d), v = (1 + c·z)³ of a standard
// normal z is accepted when ln u < z²/2 + d − d·v + d·ln v; d·v is then Gamma(a, 1).
// Exact for every shape, and it accepts more than 95 % of the proposals.
double standard_gamma_from_one(double a, double& seed) {
  const double d = a - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double z = solvers::NORMAL(seed);
    double v = 1.0 + c * z;
    if (v <= 0.0) continue;
    v = v * v * v;
    double u = 0.0;
    solvers::UNIF(seed, u);
    if (std::log(u) < 0.5 * z * z + d - d * v + d * std::log(v)) return d * v;
  }
}

// The lower factor L (L·L′ = scale) of a scale matrix, from the factor of its correlation
// matrix D^-1/2·scale·D^-1/2 with its rows multiplied by D^1/2. The pivots of the
// factorisation are then shares of a row's variance, so the test of a zero pivot does not
// depend on the units: the inverse of a sum of squares of 10^16 has elements near 10^-16,
// which a factor of the matrix as it stands would take for zero rows (and turn the draw
// singular).
void scale_factor(const platform::FMat<double>& scale, matrices::Matrix& lower) {
  const long q = scale.rows();
  std::vector<double> root_of_diagonal(static_cast<std::size_t>(q) + 1, 0.0);
  matrices::Matrix correlation(q, q);
  for (long i = 1; i <= q; ++i) root_of_diagonal[static_cast<std::size_t>(i)] = std::sqrt(std::max(scale(i, i), 0.0));
  for (long j = 1; j <= q; ++j)
    for (long i = 1; i <= q; ++i) {
      const double d = root_of_diagonal[static_cast<std::size_t>(i)] * root_of_diagonal[static_cast<std::size_t>(j)];
      correlation(i, j) = d > 0.0 ? scale(i, j) / d : 0.0;
    }
  int rank = 0;
  matrices::PackForm form = matrices::PackForm::lower;
  matrices::CHOLESKY(correlation, lower, rank, form);
  if (rank != q) screen(platform::write_list({"Check rank in wish: lower ", rank}));
  for (long j = 1; j <= q; ++j)
    for (long i = 1; i <= q; ++i) lower(i, j) *= root_of_diagonal[static_cast<std::size_t>(i)];
}

}  // namespace

void GAMMA(double a, double b, double& seed, double& x) {
  assert(a > 0.0 && b > 0.0);
  if (a >= 1.0) {
    x = standard_gamma_from_one(a, seed) / b;
    return;
  }
  // Shape below 1: Gamma(a) = Gamma(a + 1) · u^(1/a) (same paper, section 6).
  const double y = standard_gamma_from_one(a + 1.0, seed);
  double u = 0.0;
  solvers::UNIF(seed, u);
  x = y * std::pow(u, 1.0 / a) / b;
}

void WISH(int q, double nu, const platform::FMat<double>& scale, platform::FMat<double>& result,
          double& seed) {
  // Bartlett matrix T: T(i,i)² ~ chi-square with nu − i + 1 degrees of freedom, T(i,j)
  // standard normal for j < i.
  matrices::Matrix t(q, q);
  for (int i = 1; i <= q; ++i) {
    const double a = (nu - i) * 0.5 + 0.5;
    if (a <= 0.0) {
      screen(platform::write_list({"nE:", q}));
      getkeys::COLLECTERRORS("Too few levels for random effect in GIBBS", "dienow");
    }
    double chi_square = 0.0;
    GAMMA(a, 0.5, seed, chi_square);
    t(i, i) = std::sqrt(chi_square);
    for (int j = 1; j < i; ++j) t(i, j) = solvers::NORMAL(seed);
  }

  matrices::Matrix lower;
  scale_factor(scale, lower);

  // M := L·T (both lower triangular), W := M·M′.
  matrices::Matrix m(q, q);
  for (int j = 1; j <= q; ++j)
    for (int i = j; i <= q; ++i) {
      double s = 0.0;
      for (int k = j; k <= i; ++k) s += lower(i, k) * t(k, j);
      m(i, j) = s;
    }
  result.allocate(q, q);
  for (int j = 1; j <= q; ++j)
    for (int i = j; i <= q; ++i) {
      double s = 0.0;
      for (int k = 1; k <= j; ++k) s += m(i, k) * m(j, k);
      result(i, j) = result(j, i) = s;
    }
}

}  // namespace modgibbs
