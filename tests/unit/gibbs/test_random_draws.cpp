// The generator, the normal deviates and the gamma and Wishart draws: check values of the
// generator against integer arithmetic, the normal quantile against the exact one, and the
// draws against their exact distributions (moments and Kolmogorov–Smirnov statistics).
#include "gibbs/random_draws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "../capture.hpp"
#include "linalg/random_numbers.hpp"
#include "platform/stop.hpp"

namespace {

using Matrix = platform::FMat<double>;
using Cdf = std::function<double(double)>;

constexpr std::uint64_t kModulus = 2147483647;

// ---- Exact distributions, written independently of the code under test ----------------

double normal_cdf(double x, double sd = 1.0) { return 0.5 * std::erfc(-x / (sd * std::sqrt(2.0))); }

// Regularised lower incomplete gamma P(a, x) by its power series
// P(a, x) = x^a e^(−x) / Γ(a + 1) · Σ x^n / ((a + 1)···(a + n)).
double gamma_p(double a, double x) {
  if (x <= 0.0) return 0.0;
  double term = 1.0, sum = 1.0;
  for (int n = 1; term > 1e-17 * sum; ++n) {
    term *= x / (a + n);
    sum += term;
  }
  return std::exp(a * std::log(x) - x - std::lgamma(a + 1.0)) * sum;
}

Cdf gamma_cdf(double shape, double rate) {
  return [=](double x) { return gamma_p(shape, rate * x); };
}

// ---- Statistics of a sample ---------------------------------------------------------

// Kolmogorov–Smirnov statistic D = sup |F_n(x) − F(x)|.
double ks_statistic(std::vector<double> sample, const Cdf& cdf) {
  std::sort(sample.begin(), sample.end());
  const double n = static_cast<double>(sample.size());
  double d = 0.0;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    const double f = cdf(sample[i]);
    d = std::max({d, (static_cast<double>(i) + 1.0) / n - f, f - static_cast<double>(i) / n});
  }
  return d;
}

// Asymptotic critical value at level 0.001: a correct generator exceeds it once in a
// thousand seeds, a distribution off by a few per cent in the CDF always does at this n.
double ks_critical(std::size_t n) { return 1.9495 / std::sqrt(static_cast<double>(n)); }

struct Moments {
  double mean = 0.0, variance = 0.0;
};
Moments moments(const std::vector<double>& x) {
  Moments m;
  for (double v : x) m.mean += v;
  m.mean /= static_cast<double>(x.size());
  for (double v : x) m.variance += (v - m.mean) * (v - m.mean);
  m.variance /= static_cast<double>(x.size() - 1);
  return m;
}

constexpr std::size_t kDraws = 20000;

std::vector<double> normal_draws(double seed) {
  std::vector<double> x(kDraws);
  for (double& v : x) v = solvers::NORMAL(seed);
  return x;
}

std::vector<double> gamma_draws(double a, double b, double seed) {
  std::vector<double> x(kDraws);
  for (double& v : x) modgibbs::GAMMA(a, b, seed, v);
  return x;
}

// ---- Generator ------------------------------------------------------------------------

TEST(RandomNumbers, MinimalStandardCheckValues) {
  double seed = 1.0, u = 0.0;
  solvers::UNIF(seed, u);
  EXPECT_EQ(seed, 16807.0);
  EXPECT_EQ(u, 16807.0 / 2147483647.0);
  for (int i = 2; i <= 10000; ++i) solvers::UNIF(seed, u);
  EXPECT_EQ(seed, 1043618065.0);  // Park and Miller's published check value
}

TEST(RandomNumbers, StreamsAgreeWithIntegerArithmetic) {
  // Seeds below the modulus, the default mc_seed above it, and the largest usable seed,
  // which the first update reduces below the modulus.
  for (std::uint64_t start : {std::uint64_t{1}, std::uint64_t{2147483646}, std::uint64_t{5511212312},
                              static_cast<std::uint64_t>(solvers::MAX_SEED)}) {
    double seed = static_cast<double>(start);
    std::uint64_t expected = start % kModulus;
    for (int i = 0; i < 1000; ++i) {
      double u = 0.0;
      solvers::UNIF(seed, u);
      expected = expected * 16807 % kModulus;
      ASSERT_EQ(seed, static_cast<double>(expected)) << "start " << start << " draw " << i;
      ASSERT_GT(u, 0.0);
      ASSERT_LT(u, 1.0);
    }
  }
}

TEST(RandomNumbers, NormalStreamIsTheStreamOfSingleDraws) {
  // The same starts: the stream's integer steps must give the single draws bit for bit,
  // and leave the same seed, after no draw, one draw or many.
  for (std::uint64_t start : {std::uint64_t{1}, std::uint64_t{2147483646}, std::uint64_t{5511212312},
                              static_cast<std::uint64_t>(solvers::MAX_SEED)}) {
    for (int draws : {0, 1, 5000}) {
      double single = static_cast<double>(start), streamed = single;
      {
        solvers::NormalStream stream(streamed);
        for (int k = 0; k < draws; ++k) ASSERT_EQ(stream.next(), solvers::NORMAL(single)) << start << " draw " << k;
      }
      EXPECT_EQ(streamed, single) << start << " after " << draws << " draws";
    }
  }
}

TEST(RandomNumbers, UsableSeeds) {
  struct Case {
    double seed;
    bool usable;
  };
  const Case cases[] = {{1.0, true},          {5511212312.0, true},  {solvers::MAX_SEED, true},
                        {0.0, false},         {-7.0, false},         {1.5, false},
                        {2147483647.0, false}, {4294967294.0, false}, {solvers::MAX_SEED + 1, false}};
  for (const Case& c : cases) EXPECT_EQ(solvers::usable_seed(c.seed), c.usable) << c.seed;
}

TEST(RandomNumbers, SameSeedSameStreamOtherSeedOtherStream) {
  const double start = 5511212312.0;
  double a = start, b = start, c = start + 1.0;
  std::vector<double> from_a, from_b, from_c;
  for (int i = 0; i < 50; ++i) {
    from_a.push_back(solvers::NORMAL(a));
    from_b.push_back(solvers::NORMAL(b));
    from_c.push_back(solvers::NORMAL(c));
  }
  EXPECT_EQ(from_a, from_b);
  EXPECT_EQ(a, b);
  int equal = 0;
  for (int i = 0; i < 50; ++i) equal += from_a[static_cast<std::size_t>(i)] == from_c[static_cast<std::size_t>(i)];
  EXPECT_EQ(equal, 0);

  // Gamma and Wishart draws repeat from the same seed as well.
  Matrix scale(2, 2);
  scale(1, 1) = 2.0, scale(2, 2) = 1.0, scale(1, 2) = scale(2, 1) = 0.5;
  double s1 = start, s2 = start, g1 = 0.0, g2 = 0.0;
  Matrix w1, w2;
  modgibbs::GAMMA(3.5, 2.0, s1, g1);
  modgibbs::WISH(2, 7.0, scale, w1, s1);
  modgibbs::GAMMA(3.5, 2.0, s2, g2);
  modgibbs::WISH(2, 7.0, scale, w2, s2);
  EXPECT_EQ(g1, g2);
  for (long i = 1; i <= 2; ++i)
    for (long j = 1; j <= 2; ++j) EXPECT_EQ(w1(i, j), w2(i, j));
  EXPECT_EQ(s1, s2);
}

// ---- Normal deviates -------------------------------------------------------------------

TEST(RandomNumbers, NormalQuantile) {
  EXPECT_EQ(solvers::XNOR(0.5), 0.0);
  EXPECT_NEAR(solvers::XNOR(0.975), 1.9604, 5e-5);
  // Against the exact quantile (bisection on the exact CDF) over the whole range.
  for (double p = 1e-6; p < 1.0; p = p < 0.01 ? p * 3.0 : p + 0.01) {
    double lo = -10.0, hi = 10.0;
    for (int k = 0; k < 100; ++k) (normal_cdf(0.5 * (lo + hi)) < p ? lo : hi) = 0.5 * (lo + hi);
    EXPECT_NEAR(solvers::XNOR(p), 0.5 * (lo + hi), 4.5e-4) << p;
  }
}

TEST(RandomNumbers, NormalDrawsFollowTheStandardNormal) {
  const std::vector<double> x = normal_draws(5511212312.0);
  const Moments m = moments(x);
  const double n = static_cast<double>(kDraws);
  EXPECT_NEAR(m.mean, 0.0, 4.0 / std::sqrt(n));
  EXPECT_NEAR(m.variance, 1.0, 4.0 * std::sqrt(2.0 / n));
  EXPECT_LT(ks_statistic(x, [](double v) { return normal_cdf(v); }), ks_critical(kDraws));
  // The test has power: the same sample against a normal with standard deviation 1.2.
  EXPECT_GT(ks_statistic(x, [](double v) { return normal_cdf(v, 1.2); }), ks_critical(kDraws));
}

// ---- Gamma draws ---------------------------------------------------------------------

TEST(RandomDraws, GammaDrawsFollowTheGammaDistribution) {
  struct Case {
    double shape, rate;
  };
  // Shapes below and at 1 occur in the Wishart draw when the degrees of freedom barely
  // exceed the dimension; chi-square with k degrees of freedom is (k/2, 0.5).
  const Case cases[] = {{0.5, 0.5}, {1.0, 2.0}, {1.5, 0.5}, {5.0, 0.5}, {3.7, 10.0}, {50.0, 2.0}};
  const double n = static_cast<double>(kDraws);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shape " << c.shape << " rate " << c.rate);
    const std::vector<double> x = gamma_draws(c.shape, c.rate, 1234567.0);
    EXPECT_GE(*std::min_element(x.begin(), x.end()), 0.0);
    const Moments m = moments(x);
    const double mean = c.shape / c.rate, variance = c.shape / (c.rate * c.rate);
    EXPECT_NEAR(m.mean, mean, 4.0 * std::sqrt(variance / n));
    // sd of a sample variance: σ² √((2 + 6/a)/n), the gamma's excess kurtosis being 6/a
    EXPECT_NEAR(m.variance, variance, 5.0 * variance * std::sqrt((2.0 + 6.0 / c.shape) / n));
    EXPECT_LT(ks_statistic(x, gamma_cdf(c.shape, c.rate)), ks_critical(kDraws));
  }
}

TEST(RandomDraws, KolmogorovSmirnovRejectsAWrongDegreeOfFreedom) {
  // Chi-square draws with 5 degrees of freedom tested as if they had 6.
  const std::vector<double> x = gamma_draws(2.5, 0.5, 1234567.0);
  EXPECT_GT(ks_statistic(x, gamma_cdf(3.0, 0.5)), ks_critical(kDraws));
}

// ---- Wishart draws -------------------------------------------------------------------

// Mean of a matrix-valued draw, element by element, with each element's standard error.
struct MatrixMoments {
  Matrix mean, standard_error;
};
MatrixMoments wishart_moments(int q, double nu, const Matrix& scale, bool inverted, double seed,
                              std::vector<double>* first_diagonal = nullptr) {
  Matrix sum(q, q), sum_sq(q, q), w;
  for (std::size_t k = 0; k < kDraws; ++k) {
    modgibbs::WISH(q, nu, scale, w, seed);
    if (first_diagonal != nullptr) first_diagonal->push_back(w(1, 1));
    if (inverted) {
      // Inverse of the small draw by Gauss–Jordan on [W | I].
      Matrix a(q, 2 * q);
      for (long i = 1; i <= q; ++i) {
        for (long j = 1; j <= q; ++j) a(i, j) = w(i, j);
        a(i, q + i) = 1.0;
      }
      for (long p = 1; p <= q; ++p) {
        const double d = a(p, p);
        for (long j = 1; j <= 2 * q; ++j) a(p, j) /= d;
        for (long i = 1; i <= q; ++i) {
          if (i == p) continue;
          const double f = a(i, p);
          for (long j = 1; j <= 2 * q; ++j) a(i, j) -= f * a(p, j);
        }
      }
      for (long i = 1; i <= q; ++i)
        for (long j = 1; j <= q; ++j) w(i, j) = a(i, q + j);
    }
    for (long i = 1; i <= q; ++i)
      for (long j = 1; j <= q; ++j) {
        sum(i, j) += w(i, j);
        sum_sq(i, j) += w(i, j) * w(i, j);
      }
  }
  const double n = static_cast<double>(kDraws);
  MatrixMoments m{Matrix(q, q), Matrix(q, q)};
  for (long i = 1; i <= q; ++i)
    for (long j = 1; j <= q; ++j) {
      m.mean(i, j) = sum(i, j) / n;
      const double variance = (sum_sq(i, j) - n * m.mean(i, j) * m.mean(i, j)) / (n - 1.0);
      m.standard_error(i, j) = std::sqrt(variance / n);
    }
  return m;
}

// S = sum-of-squares matrix of a three-trait effect, and its inverse by cofactors
// (det S = 49.25).
Matrix sum_of_squares() {
  Matrix s(3, 3);
  const double v[3][3] = {{4.0, 1.0, 0.5}, {1.0, 3.0, -1.0}, {0.5, -1.0, 5.0}};
  for (long i = 1; i <= 3; ++i)
    for (long j = 1; j <= 3; ++j) s(i, j) = v[i - 1][j - 1];
  return s;
}
Matrix sum_of_squares_inverse() {
  Matrix s(3, 3);
  const double v[3][3] = {{14.0, -5.5, -2.5}, {-5.5, 19.75, 4.5}, {-2.5, 4.5, 11.0}};
  for (long i = 1; i <= 3; ++i)
    for (long j = 1; j <= 3; ++j) s(i, j) = v[i - 1][j - 1] / 49.25;
  return s;
}

TEST(RandomDraws, WishartMeanIsDegreesOfFreedomTimesScale) {
  // ν = q and q + 1 give the Bartlett diagonal chi-square shapes 0.5 and 1.
  const Matrix scale = sum_of_squares();
  for (double nu : {3.0, 4.0, 12.0}) {
    SCOPED_TRACE(testing::Message() << "nu " << nu);
    std::vector<double> first_diagonal;
    const MatrixMoments m = wishart_moments(3, nu, scale, false, 987654321.0, &first_diagonal);
    for (long i = 1; i <= 3; ++i)
      for (long j = 1; j <= 3; ++j)
        EXPECT_NEAR(m.mean(i, j), nu * scale(i, j), 5.0 * m.standard_error(i, j)) << i << "," << j;
    // W(1,1)/scale(1,1) is chi-square with ν degrees of freedom.
    for (double& v : first_diagonal) v /= scale(1, 1);
    EXPECT_LT(ks_statistic(first_diagonal, gamma_cdf(nu / 2.0, 0.5)), ks_critical(kDraws));
  }
}

TEST(RandomDraws, InvertedWishartMeanIsSumOfSquaresOverDegreesOfFreedomLessQPlusOne) {
  // The sampler's use: scale S⁻¹, the draw inverted, E = S / (ν − q − 1). The draw does
  // not depend on the units: a sum of squares of 10^16 (traits in small units, or a chain
  // that has wandered far) has an inverse with elements near 10^-17, which must not be
  // taken for zero rows.
  const double nu = 12.0;
  for (double magnitude : {1.0, 1.0e16}) {
    SCOPED_TRACE(testing::Message() << "sum of squares times " << magnitude);
    Matrix s = sum_of_squares(), inverse = sum_of_squares_inverse();
    for (long i = 1; i <= 3; ++i)
      for (long j = 1; j <= 3; ++j) {
        s(i, j) *= magnitude;
        inverse(i, j) /= magnitude;
      }
    const MatrixMoments m = wishart_moments(3, nu, inverse, true, 42.0);
    for (long i = 1; i <= 3; ++i)
      for (long j = 1; j <= 3; ++j)
        EXPECT_NEAR(m.mean(i, j), s(i, j) / (nu - 3.0 - 1.0), 5.0 * m.standard_error(i, j))
            << i << "," << j;
  }
}

TEST(RandomDraws, WishartWithTooFewDegreesOfFreedomStops) {
  testing_support::CaptureStdout screen;
  double seed = 1.0;
  Matrix w;
  try {
    modgibbs::WISH(3, 2.0, sum_of_squares(), w, seed);
    ADD_FAILURE() << "the draw did not stop the run";
  } catch (const platform::Stop& stop) {
    EXPECT_NE(stop.exit_status, 0);
  }
  EXPECT_NE(screen.text().find("nE:"), std::string::npos);
  EXPECT_NE(screen.text().find("Too few levels for random effect in GIBBS"), std::string::npos);
}

TEST(RandomDraws, WishartWithSingularScaleWarnsAndDraws) {
  // Rank 1: W = L·T·T′·L′ with L's second column zero stays inside the span of (1, 2).
  Matrix scale(2, 2);
  scale(1, 1) = 1.0, scale(1, 2) = scale(2, 1) = 2.0, scale(2, 2) = 4.0;
  testing_support::CaptureStdout screen;
  double seed = 77.0;
  Matrix w;
  modgibbs::WISH(2, 5.0, scale, w, seed);
  EXPECT_NE(screen.text().find("Check rank in wish: lower"), std::string::npos);
  EXPECT_GT(w(1, 1), 0.0);
  EXPECT_DOUBLE_EQ(w(1, 2), 2.0 * w(1, 1));
  EXPECT_DOUBLE_EQ(w(2, 2), 4.0 * w(1, 1));
}

}  // namespace
