#include "covariance/standard_errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "control/reset_all.hpp"
#include "covariance/parameter_vector.hpp"
#include "covariance/ratios.hpp"
#include "covariance/scaling.hpp"
#include "registry_fixture.hpp"
#include "reml/uncmnd.hpp"

namespace {

using namespace covariances;
using namespace registry_fixture;

using Dense = std::vector<double>;  // square, column-major

// Lower Cholesky factor of an order-n matrix in place; returns log det.
double cholesky(Dense& a, int n) {
  double logdet = 0.0;
  for (int j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (int k = 0; k < j; ++k) d -= a[k * n + j] * a[k * n + j];
    const double root = std::sqrt(d);
    a[j * n + j] = root;
    logdet += 2.0 * std::log(root);
    for (int i = j + 1; i < n; ++i) {
      double s = a[j * n + i];
      for (int k = 0; k < j; ++k) s -= a[k * n + i] * a[k * n + j];
      a[j * n + i] = s / root;
    }
    for (int i = 0; i < j; ++i) a[j * n + i] = 0.0;
  }
  return logdet;
}

// b ← (L·L′)⁻¹ b.
void solve(const Dense& l, int n, std::vector<double>& b) {
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < i; ++k) b[i] -= l[k * n + i] * b[k];
    b[i] /= l[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    for (int k = i + 1; k < n; ++k) b[i] -= l[i * n + k] * b[k];
    b[i] /= l[i * n + i];
  }
}

// A multi-trait one-way random model on the analysis scale, every record observed for
// every trait: y(t, r) = μ(t) + a(t, level of r) + e(t, r), Var a = G ⊗ I, Var e = R ⊗ I.
// −2 log L of REML up to a constant: log|V| + log|X′V⁻¹X| + y′Py, dense.
struct OneWayModel {
  int traits = 1;
  int levels = 12;
  int per_level = 4;
  std::vector<double> y;  // trait-major

  int records() const { return levels * per_level; }

  double objective(const Dense& g, const Dense& r) const {
    const int m = records();
    const int n = traits * m;
    Dense v(static_cast<std::size_t>(n) * n, 0.0);
    for (int t1 = 0; t1 < traits; ++t1)
      for (int t2 = 0; t2 < traits; ++t2)
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < m; ++j) {
            double value = i / per_level == j / per_level ? g[t2 * traits + t1] : 0.0;
            if (i == j) value += r[t2 * traits + t1];
            v[static_cast<std::size_t>(t2 * m + j) * n + t1 * m + i] = value;
          }
    const double logdet_v = cholesky(v, n);
    // V⁻¹X for X = blockdiag of ones, V⁻¹y.
    std::vector<std::vector<double>> vx(static_cast<std::size_t>(traits), std::vector<double>(n, 0.0));
    for (int t = 0; t < traits; ++t) {
      for (int i = 0; i < m; ++i) vx[t][t * m + i] = 1.0;
      solve(v, n, vx[t]);
    }
    std::vector<double> vy = y;
    solve(v, n, vy);
    Dense xvx(static_cast<std::size_t>(traits) * traits);
    std::vector<double> xvy(traits, 0.0);
    double yvy = 0.0;
    for (int i = 0; i < n; ++i) yvy += y[i] * vy[i];
    for (int t = 0; t < traits; ++t) {
      for (int i = 0; i < m; ++i) xvy[t] += vy[t * m + i];
      for (int u = 0; u < traits; ++u) {
        double s = 0.0;
        for (int i = 0; i < m; ++i) s += vx[u][t * m + i];
        xvx[u * traits + t] = s;
      }
    }
    const double logdet_xvx = cholesky(xvx, traits);
    std::vector<double> beta = xvy;
    solve(xvx, traits, beta);
    double ypy = yvy;
    for (int t = 0; t < traits; ++t) ypy -= xvy[t] * beta[t];
    return logdet_v + logdet_xvx + ypy;
  }
};

OneWayModel simulate(int traits, const Dense& g_chol, const Dense& r_chol, unsigned seed) {
  OneWayModel model;
  model.traits = traits;
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  const int m = model.records();
  model.y.assign(static_cast<std::size_t>(traits) * m, 0.0);
  for (int level = 0; level < model.levels; ++level) {
    std::vector<double> z(traits);
    for (double& zi : z) zi = normal(engine);
    for (int k = 0; k < model.per_level; ++k) {
      const int record = level * model.per_level + k;
      std::vector<double> e(traits);
      for (double& ei : e) ei = normal(engine);
      for (int t = 0; t < traits; ++t)
        for (int u = 0; u <= t; ++u) {
          model.y[t * m + record] += g_chol[u * traits + t] * z[u] + r_chol[u * traits + t] * e[u];
        }
      for (int t = 0; t < traits; ++t) model.y[t * m + record] += 10.0 * (t + 1);
    }
  }
  return model;
}

// A component: element (i, j), i ≤ j, of base matrix iv, in the order of the parameter
// vector (every element free).
struct Component {
  int iv, i, j;
};

std::vector<Component> components(int traits) {
  std::vector<Component> list;
  for (int iv = 1; iv <= 2; ++iv)
    for (int i = 1; i <= traits; ++i)
      for (int j = i; j <= traits; ++j) list.push_back({iv, i, j});
  return list;
}

// Finite-difference Hessian of f at x with steps h (second differences of values).
Dense hessian(const std::function<double(const std::vector<double>&)>& f, const std::vector<double>& x,
              const std::vector<double>& h) {
  const int n = static_cast<int>(x.size());
  Dense hess(static_cast<std::size_t>(n) * n);
  auto at = [&](int a, double da, int b, double db) {
    std::vector<double> p = x;
    p[a] += da;
    p[b] += db;
    return f(p);
  };
  const double f0 = f(x);
  for (int a = 0; a < n; ++a) {
    hess[a * n + a] = (at(a, h[a], a, 0.0) - 2.0 * f0 + at(a, -h[a], a, 0.0)) / (h[a] * h[a]);
    for (int b = 0; b < a; ++b) {
      const double value = (at(a, h[a], b, h[b]) - at(a, h[a], b, -h[b]) - at(a, -h[a], b, h[b]) +
                            at(a, -h[a], b, -h[b])) / (4.0 * h[a] * h[b]);
      hess[a * n + b] = value;
      hess[b * n + a] = value;
    }
  }
  return hess;
}

// Inverse of a symmetric positive-definite matrix through its Cholesky factor.
Dense inverse(Dense a, int n) {
  cholesky(a, n);
  Dense inv(static_cast<std::size_t>(n) * n);
  for (int c = 0; c < n; ++c) {
    std::vector<double> e(n, 0.0);
    e[c] = 1.0;
    solve(a, n, e);
    for (int r = 0; r < n; ++r) inv[c * n + r] = e[r];
  }
  return inv;
}

// A one-way model of `traits` traits with trait scales `sd` ("std"), its registry (an
// 'R' structure and the residual), the REML objective over the parameter vector through
// the rebuild of the matrices, and the minimisation.
class OneWay {
public:
  OneWay(int traits, std::vector<double> sd, const Dense& g_chol, const Dense& r_chol, unsigned seed)
      : traits_(traits), sd_(std::move(sd)), model_(simulate(traits, g_chol, r_chol, seed)) {
    std::vector<TraitSpec> specs;
    std::vector<int> rows;
    for (int t = 1; t <= traits; ++t) {
      specs.push_back({"std", sd_[t - 1], 0.0, 1.0});
      rows.push_back(t);
    }
    define_traits(specs);
    define_structures({{'R', trait_rows(rows, 1)}, {'E', trait_rows(rows, 2)}});
    free_everything();
    GETSCALEINFO();
    GETSCALEGRAD();
  }

  int dimension() const { return DIMXX; }

  // −2 log L at the analysis-scale matrices.
  double at_matrices(const Matrix& g, const Matrix& r) const {
    Dense gd(static_cast<std::size_t>(traits_) * traits_), rd(gd.size());
    for (int i = 1; i <= traits_; ++i)
      for (int j = 1; j <= traits_; ++j) {
        gd[(j - 1) * traits_ + i - 1] = g(i, j);
        rd[(j - 1) * traits_ + i - 1] = r(i, j);
      }
    return model_.objective(gd, rd);
  }

  // The objective over the parameter vector: the matrices rebuilt from the roots by the
  // program's own rebuild, which also puts back the canonical roots.
  double at_point(std::span<double> x) const {
    SPLITPOINTXX(x);
    REPLACECOV(true);
    CONCATPOINTXX(x);
    return at_matrices(V(1).ori, V(2).ori);
  }

  // The same with a central-difference gradient; the registry is left at x.
  double with_gradient(std::span<double> x, std::span<double> g) const {
    std::vector<double> p(x.begin(), x.end());
    for (std::size_t k = 0; k < p.size(); ++k) {
      const double h = 1e-6 * std::max(std::fabs(x[k]), 1.0);
      std::vector<double> up = p, down = p;
      up[k] += h;
      down[k] -= h;
      g[k] = (at_point(up) - at_point(down)) / (2.0 * h);
    }
    return at_point(x);
  }

  // The objective over the natural-scale components (in the order of components()).
  double at_natural(const std::vector<double>& sigma) const {
    Matrix g(traits_, traits_, 0.0), r(traits_, traits_, 0.0);
    const std::vector<Component> list = components(traits_);
    for (std::size_t k = 0; k < list.size(); ++k) {
      const Component& c = list[k];
      Matrix& m = c.iv == 1 ? g : r;
      const double value = sigma[k] / (sd_[c.i - 1] * sd_[c.j - 1]);
      m(c.i, c.j) = value;
      m(c.j, c.i) = value;
    }
    return at_matrices(g, r);
  }

  std::vector<double> natural_estimates() const {
    std::vector<double> sigma;
    for (const Component& c : components(traits_)) sigma.push_back(V(c.iv).nat(c.i, c.j));
    return sigma;
  }

  // Minimises from identity matrices; returns the optimiser's Hessian factor.
  std::vector<double> minimise() {
    const int n = DIMXX;
    for (int iv = 1; iv <= 2; ++iv) {
      V(iv).ori.fill(0.0);
      for (int t = 1; t <= traits_; ++t) V(iv).ori(t, t) = 1.0;
    }
    COVTOPOINTXX("dec");
    std::vector<double> x0(n), x(n), w(n * n + 10 * n), g(n + n * n);
    CONCATPOINTXX(x0);
    double f = 0.0;
    int info = 0;
    const uncmnd::Objective objective = [this](int, std::span<double> point, std::span<double> grad) {
      return with_gradient(point, grad);
    };
    uncmnd::UNCMND(n, x0, objective, x, f, info, w, n * n + 10 * n, g);
    EXPECT_EQ(info, uncmnd::GRADIENT_SMALL);
    at_point(x);
    return {g.begin() + n, g.end()};
  }

  // The factor of the finite-difference Hessian over the roots at the current point, in
  // the optimiser's layout.
  std::vector<double> exact_factor() const {
    const int n = DIMXX;
    std::vector<double> x(n);
    CONCATPOINTXX(x);
    std::vector<double> h(n);
    for (int k = 0; k < n; ++k) h[k] = 1e-4 * std::max(std::fabs(x[k]), 0.1);
    Dense hess = hessian([this](const std::vector<double>& p) {
      std::vector<double> q = p;
      return at_point(q);
    }, x, h);
    at_point(x);
    cholesky(hess, n);
    return hess;
  }

  // Reference standard errors: 2·H⁻¹ of the objective over the natural-scale components
  // (finite differences at the optimum); the components' errors from its diagonal, the
  // ratios' by the delta method with finite-difference derivatives of their definitions.
  struct Reference {
    std::vector<double> components, ratios;
  };
  Reference reference() const {
    const std::vector<double> sigma = natural_estimates();
    const int n = static_cast<int>(sigma.size());
    std::vector<double> h(n);
    for (int k = 0; k < n; ++k) h[k] = 1e-4 * std::max(std::fabs(sigma[k]), 0.1 * sigma_scale(k));
    Dense cov = inverse(hessian([this](const std::vector<double>& s) { return at_natural(s); }, sigma, h), n);
    for (double& c : cov) c *= 2.0;
    Reference ref;
    for (int k = 0; k < n; ++k) ref.components.push_back(std::sqrt(cov[k * n + k]));
    for (int k = 0; k < n; ++k) {
      std::vector<double> grad(n);
      for (int b = 0; b < n; ++b) {
        std::vector<double> up = sigma, down = sigma;
        up[b] += h[b];
        down[b] -= h[b];
        grad[b] = (ratio(k, up) - ratio(k, down)) / (2.0 * h[b]);
      }
      double var = 0.0;
      for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) var += grad[a] * cov[b * n + a] * grad[b];
      ref.ratios.push_back(std::sqrt(var));
    }
    return ref;
  }

private:
  double sigma_scale(int k) const {
    const Component c = components(traits_)[static_cast<std::size_t>(k)];
    return sd_[c.i - 1] * sd_[c.j - 1];
  }

  // Ratio k from natural-scale components: a variance over the trait's phenotypic
  // variance (random effect + residual), a covariance over the root of the product of
  // its variances.
  double ratio(int k, const std::vector<double>& sigma) const {
    const std::vector<Component> list = components(traits_);
    auto find = [&](int iv, int i, int j) {
      for (std::size_t m = 0; m < list.size(); ++m) {
        if (list[m].iv == iv && list[m].i == std::min(i, j) && list[m].j == std::max(i, j)) return sigma[m];
      }
      return 0.0;
    };
    const Component c = list[static_cast<std::size_t>(k)];
    if (c.i == c.j) return sigma[k] / (find(1, c.i, c.i) + find(2, c.i, c.i));
    return sigma[k] / std::sqrt(find(c.iv, c.i, c.i) * find(c.iv, c.j, c.j));
  }

  int traits_;
  std::vector<double> sd_;
  OneWayModel model_;
};

void expect_relative(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                     const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(actual[k], expected[k], tolerance * std::fabs(expected[k])) << what << " " << k;
  }
}

std::vector<double> errors(int traits) {
  std::vector<double> se;
  for (const Component& c : components(traits)) se.push_back(V(c.iv).err(c.i, c.j));
  return se;
}

struct ModelCase {
  std::string name;
  int traits;
  std::vector<double> sd;
  Dense g_chol, r_chol;  // roots (lower, column-major) of the simulated matrices
};

const std::vector<ModelCase>& model_cases() {
  static const std::vector<ModelCase> cases{
      {"univariate", 1, {3.0}, {1.0}, {1.2}},
      {"two traits", 2, {2.0, 0.5}, {1.0, 0.5, 0.0, 1.1}, {1.0, 0.3, 0.0, 0.9}},
  };
  return cases;
}

// With the exact Hessian of the objective the standard errors are those of 2·H⁻¹ over
// the natural-scale components, within the finite differences.
TEST(StandardErrors, ExactHessianGivesTheInverseInformationOnTheNaturalScale) {
  for (const ModelCase& c : model_cases()) {
    control::reset_all();
    OneWay model(c.traits, c.sd, c.g_chol, c.r_chol, 17);
    model.minimise();
    const OneWay::Reference ref = model.reference();
    const std::vector<double> factor = model.exact_factor();
    STDERROR("nat", factor);
    expect_relative(errors(c.traits), ref.components, 2e-3, c.name + " components");
    STDERROR("rat", factor);
    expect_relative(errors(c.traits), ref.ratios, 2e-3, c.name + " ratios");
  }
}

// The secant (BFGS) approximation the optimiser leaves behind is not the Hessian: it is
// right along the steps taken and only near it elsewhere, by how much depends on the path
// of the search; the standard errors from it are approximate, within 10 % here.
TEST(StandardErrors, OptimiserHessianGivesApproximateErrors) {
  for (const ModelCase& c : model_cases()) {
    control::reset_all();
    OneWay model(c.traits, c.sd, c.g_chol, c.r_chol, 17);
    const std::vector<double> factor = model.minimise();
    const OneWay::Reference ref = model.reference();
    STDERROR("nat", factor);
    expect_relative(errors(c.traits), ref.components, 0.1, c.name + " components");
    STDERROR("rat", factor);
    expect_relative(errors(c.traits), ref.ratios, 0.1, c.name + " ratios");
  }
}

// Worked by hand: a residual of two traits never observed together (scales 3 and 0.5),
// so only the variances are free; roots 2 and 1, Hessian diag(4, 25) (factor diag(2, 5)).
// var u = 2/4 and 2/25; σ = u², ∂σ/∂u = 2u: var σ11 = 16·0.5 = 8, var σ22 = 4·0.08 =
// 0.32; natural scale × 3⁴ and × 0.5⁴: 648 and 0.02. Each variance is the whole
// phenotypic variance of its trait, so its ratio is 1 for any values: error 0. The
// covariance is fixed by the pattern: no error.
TEST(StandardErrors, HandWorkedResidualWithACovarianceFixedByThePattern) {
  define_traits({{"std", 3.0, 0.0, 1.0}, {"std", 0.5, 0.0, 1.0}});
  define_structures({{'E', trait_rows({1, 2}, 1)}});
  for (int t = 1; t <= 2; ++t) {
    Mask alone(1, 2, Logical{0});
    alone(t) = 1;
    WHATRESIDUAL(1, alone);
  }
  PATTERNMATRICES(0);
  GETSCALEINFO();
  GETSCALEGRAD();
  ASSERT_EQ(DIMXX, 2);
  V(1).ori = matrix({{4.0, 0.0}, {0.0, 1.0}});
  COVTOPOINTXX("dec");
  REPLACECOV(true);
  const std::vector<double> factor{2.0, 0.0, 0.0, 5.0};
  STDERROR("nat", factor);
  expect_matrix_near(V(1).err, matrix({{std::sqrt(648.0), 0.0}, {0.0, std::sqrt(0.02)}}), 1e-12, "components");
  STDERROR("rat", factor);
  expect_matrix_near(V(1).err, matrix({{0.0, 0.0}, {0.0, 0.0}}), 1e-12, "ratios");
}

}  // namespace
