// An independent dense REML reference for the tests of the estimation: the model
// y = Xb + u, Var y = V = Σk θ(k)·V(k), linear in the components θ, with the restricted
// log-likelihood written directly in the records (no mixed model equations):
//   D(θ) = −2 log L = ln|V| + ln|X′V⁻¹X| + y′Py + constant,
//   P = V⁻¹ − V⁻¹X(X′V⁻¹X)⁻¹X′V⁻¹,
//   ∂D/∂θk = tr(P·Vk) − y′P·Vk·Py,
//   ∂²D/∂θk∂θl = −tr(P·Vk·P·Vl) + 2·y′P·Vk·P·Vl·Py,
// maximised by Newton steps with the average information y′P·Vk·P·Vl·Py (Gilmour,
// Thompson and Cullis 1995) and step halving. Dense in the records: for small data only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace dense_reml {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;  // row-major, 0-based

inline Mat zeros(std::size_t rows, std::size_t cols) { return Mat(rows, Vec(cols, 0.0)); }

// Inverse of a symmetric positive definite matrix by its Cholesky factor, with ln det;
// false when the matrix is not positive definite.
inline bool spd_inverse(const Mat& a, Mat& inverse, double& log_det) {
  const std::size_t n = a.size();
  Mat l = zeros(n, n);
  log_det = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    double d = a[j][j];
    for (std::size_t k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
    if (!(d > 0.0)) return false;
    l[j][j] = std::sqrt(d);
    log_det += std::log(d);
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = a[i][j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
      l[i][j] = s / l[j][j];
    }
  }
  // Columns of L⁻¹ by forward substitution, then (L⁻¹)′L⁻¹.
  Mat li = zeros(n, n);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t i = c; i < n; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (std::size_t k = c; k < i; ++k) s -= l[i][k] * li[k][c];
      li[i][c] = s / l[i][i];
    }
  }
  inverse = zeros(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = i; k < n; ++k) s += li[k][i] * li[k][j];
      inverse[i][j] = inverse[j][i] = s;
    }
  return true;
}

inline Vec times(const Mat& a, const Vec& x) {
  Vec y(a.size(), 0.0);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < x.size(); ++k) y[i] += a[i][k] * x[k];
  return y;
}

inline double dot(const Vec& x, const Vec& y) {
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) s += x[i] * y[i];
  return s;
}

// Numerator relationship matrix by the tabular method (sire and dam by animal code
// 1..n, entry 0 unused, 0 = unknown), 0-based by code − 1. The animals are taken
// generation by generation, so parents may carry higher codes than their progeny.
inline Mat relationships(const std::vector<int>& sire, const std::vector<int>& dam) {
  const int n = static_cast<int>(sire.size()) - 1;
  std::vector<int> depth(static_cast<std::size_t>(n) + 1, 0);
  for (bool changed = true; changed;) {
    changed = false;
    for (int i = 1; i <= n; ++i)
      for (int parent : {sire[static_cast<std::size_t>(i)], dam[static_cast<std::size_t>(i)]})
        if (parent > 0 && depth[static_cast<std::size_t>(i)] <= depth[static_cast<std::size_t>(parent)]) {
          depth[static_cast<std::size_t>(i)] = depth[static_cast<std::size_t>(parent)] + 1;
          changed = true;
        }
  }
  std::vector<int> order;
  for (int level = 0; static_cast<int>(order.size()) < n; ++level)
    for (int i = 1; i <= n; ++i)
      if (depth[static_cast<std::size_t>(i)] == level) order.push_back(i);
  Mat a = zeros(static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  auto rel = [&](int i, int j) {
    return i > 0 && j > 0 ? a[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)] : 0.0;
  };
  for (std::size_t done = 0; done < order.size(); ++done) {
    const int i = order[done];
    const int s = sire[static_cast<std::size_t>(i)], d = dam[static_cast<std::size_t>(i)];
    const auto ii = static_cast<std::size_t>(i - 1);
    for (std::size_t before = 0; before < done; ++before) {
      const auto jj = static_cast<std::size_t>(order[before] - 1);
      a[ii][jj] = a[jj][ii] = 0.5 * (rel(order[before], s) + rel(order[before], d));
    }
    a[ii][ii] = 1.0 + 0.5 * rel(s, d);
  }
  return a;
}

struct Problem {
  Vec y;               // m observations
  Mat x;               // m × p, full column rank
  std::vector<Mat> v;  // the m × m matrices V(k)
};

struct Evaluation {
  bool valid = false;  // V and X′V⁻¹X positive definite
  double objective = 0.0;
  Vec gradient;
  Mat information;  // average information
  Mat hessian;      // exact second derivatives, when asked for
};

inline Evaluation evaluate(const Problem& problem, const Vec& theta, bool with_hessian = false) {
  const std::size_t m = problem.y.size(), p = problem.x.front().size(), nk = problem.v.size();
  Evaluation ev;
  Mat v = zeros(m, m);
  for (std::size_t k = 0; k < nk; ++k)
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) v[i][j] += theta[k] * problem.v[k][i][j];
  Mat vi;
  double log_det_v = 0.0;
  if (!spd_inverse(v, vi, log_det_v)) return ev;
  Mat vix = zeros(m, p);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t k = 0; k < m; ++k)
      for (std::size_t c = 0; c < p; ++c) vix[i][c] += vi[i][k] * problem.x[k][c];
  Mat xvix = zeros(p, p);
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < p; ++b)
      for (std::size_t k = 0; k < m; ++k) xvix[a][b] += problem.x[k][a] * vix[k][b];
  Mat xvix_inverse;
  double log_det_xvix = 0.0;
  if (!spd_inverse(xvix, xvix_inverse, log_det_xvix)) return ev;
  Mat proj = vi;  // P
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b) proj[i][j] -= vix[i][a] * xvix_inverse[a][b] * vix[j][b];
  const Vec py = times(proj, problem.y);
  ev.valid = true;
  ev.objective = log_det_v + log_det_xvix + dot(problem.y, py);
  std::vector<Vec> vpy(nk), pvpy(nk);
  ev.gradient.assign(nk, 0.0);
  for (std::size_t k = 0; k < nk; ++k) {
    vpy[k] = times(problem.v[k], py);
    pvpy[k] = times(proj, vpy[k]);
    double trace = 0.0;
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) trace += proj[i][j] * problem.v[k][j][i];
    ev.gradient[k] = trace - dot(py, vpy[k]);
  }
  ev.information = zeros(nk, nk);
  for (std::size_t k = 0; k < nk; ++k)
    for (std::size_t l = 0; l < nk; ++l) ev.information[k][l] = dot(vpy[k], pvpy[l]);
  if (!with_hessian) return ev;
  std::vector<Mat> pv(nk, zeros(m, m));
  for (std::size_t k = 0; k < nk; ++k)
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t a = 0; a < m; ++a)
        for (std::size_t j = 0; j < m; ++j) pv[k][i][j] += proj[i][a] * problem.v[k][a][j];
  ev.hessian = zeros(nk, nk);
  for (std::size_t k = 0; k < nk; ++k)
    for (std::size_t l = 0; l < nk; ++l) {
      double trace = 0.0;
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) trace += pv[k][i][j] * pv[l][j][i];
      ev.hessian[k][l] = -trace + 2.0 * ev.information[k][l];
    }
  return ev;
}

// Solves a·x = b for a small positive definite a.
inline Vec spd_solve(const Mat& a, const Vec& b) {
  Mat inverse;
  double log_det = 0.0;
  if (!spd_inverse(a, inverse, log_det)) return Vec(b.size(), std::numeric_limits<double>::quiet_NaN());
  return times(inverse, b);
}

// The REML estimates from the start θ: average-information Newton steps, halved until
// the objective decreases, until the step is below 1e-12 of the components' size.
inline Vec maximise(const Problem& problem, Vec theta) {
  Evaluation at = evaluate(problem, theta);
  for (int iteration = 0; iteration < 200 && at.valid; ++iteration) {
    const Vec step = spd_solve(at.information, at.gradient);
    double size = 0.0, change = 0.0;
    for (std::size_t k = 0; k < theta.size(); ++k) {
      size = std::max(size, std::fabs(theta[k]));
      change = std::max(change, std::fabs(step[k]));
    }
    for (double lambda = 1.0; lambda > 1e-6; lambda /= 2.0) {
      Vec trial = theta;
      for (std::size_t k = 0; k < theta.size(); ++k) trial[k] -= lambda * step[k];
      Evaluation next = evaluate(problem, trial);
      if (next.valid && next.objective <= at.objective + 1e-12 * std::fabs(at.objective)) {
        theta = trial;
        at = std::move(next);
        break;
      }
    }
    if (change <= 1e-12 * size) break;
  }
  return theta;
}

// Which second derivatives of −2 log L the sampling covariance comes from.
enum class Curvature { exact, average_information };

// Sampling covariance of the components at the estimates: the inverse of half the exact
// Hessian of −2 log L (the observed information), or of half the average information.
inline Mat sampling_covariance(const Problem& problem, const Vec& theta, Curvature curvature = Curvature::exact) {
  const Evaluation at = evaluate(problem, theta, true);
  Mat half = curvature == Curvature::exact ? at.hessian : at.information;
  for (Vec& row : half)
    for (double& h : row) h *= 0.5;
  Mat inverse;
  double log_det = 0.0;
  spd_inverse(half, inverse, log_det);
  return inverse;
}

}  // namespace dense_reml
