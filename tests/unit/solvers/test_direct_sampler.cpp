#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/allocation.hpp"
#include "solver_fixture.hpp"
#include "solvers/solvers.hpp"

namespace {

using solver_test::DenseSystem;

std::size_t sz(long i) { return static_cast<std::size_t>(i); }

// C⁻¹ column by column from the dense system (row-major, n × n).
std::vector<double> dense_inverse(const DenseSystem& s) {
  std::vector<double> inverse(sz(s.n) * sz(s.n));
  for (int j = 1; j <= s.n; ++j) {
    DenseSystem unit = s;
    std::fill(unit.r.begin(), unit.r.end(), 0.0);
    unit.r[sz(j - 1)] = 1.0;
    const std::vector<double> column = solver_test::dense_solve(unit);
    for (int i = 1; i <= s.n; ++i) inverse[sz(i - 1) * sz(s.n) + sz(j - 1)] = column[sz(i - 1)];
  }
  return inverse;
}

class DirectSampler : public solver_test::SmallModel {};

TEST_F(DirectSampler, DrawsAreFromTheJointConditionalNormal) {
  // Given the covariance matrices the draws are independent, so their sample mean and
  // covariance estimate C⁻r and C⁻ with standard errors of about sqrt(1/N) and sqrt(2/N)
  // of the standard deviations: the bounds are five of those. C⁻ is the generalised
  // inverse that sets the equations flagged as dependent to zero (the inverse of C over
  // the other equations), computed densely; under any generalised inverse the estimable
  // functions (animal effects, contrasts of fixed classes) have the same distribution, so
  // matching this one on every equation is the stronger check. A draw that left out the
  // deviation, took it with L⁻¹ instead of L′⁻¹, or let a dependent equation pass noise
  // to the others fails the covariances.
  constexpr int kDraws = 20000;
  struct Case {
    const char* name;
    int model;  // 0 pen, 1 maternal, 2 crossed
    int dependent;  // equations flagged: empty levels and dependencies among the fixed classes
  };
  const Case cases[] = {{"one trait, herd, regression, pen (an empty herd level)", 0, 1},
                        {"two traits, maternal effect", 1, 0},
                        {"two traits, herd and sex crossed, regression, a missing trait",
                         2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.model == 0) pen_model("method = gi");
    if (c.model == 1) maternal_model("method = gi");
    if (c.model == 2) crossed_model("method = gi");
    const int n = basic::TDIMX;
    allocation::L1_ALLO(basic::ZERO_BUF, n, "zero_buf");
    platform::FVec<double> solution;
    solution.allocate(1, n, 0.0);
    std::vector<double> sum(sz(n), 0.0), products(sz(n) * sz(n), 0.0);
    double seed = 5511212312.0;
    for (int draw = 0; draw < kDraws; ++draw) {
      solvers::SAMPLERDIR(solution, seed);
      for (int i = 1; i <= n; ++i) {
        sum[sz(i - 1)] += solution(i);
        for (int j = 1; j <= n; ++j) products[sz(i - 1) * sz(n) + sz(j - 1)] += solution(i) * solution(j);
      }
    }
    const auto dependent = [](int i) { return basic::ZERO_BUF(i) != 0; };
    int flagged = 0;
    for (int i = 1; i <= n; ++i) flagged += dependent(i) ? 1 : 0;
    ASSERT_EQ(flagged, c.dependent);
    DenseSystem equations = solver_test::dense_equations();
    for (int i = 1; i <= n; ++i) {
      if (!dependent(i)) continue;
      for (int j = 1; j <= n; ++j) equations.at(i, j) = equations.at(j, i) = 0.0;
      equations.at(i, i) = 1.0;
      equations.r[sz(i - 1)] = 0.0;
    }
    const std::vector<double> mean = solver_test::dense_solve(equations);
    const std::vector<double> covariance = dense_inverse(equations);
    for (int i = 1; i <= n; ++i) {
      if (dependent(i)) {
        EXPECT_EQ(sum[sz(i - 1)], 0.0) << "equation " << i;
        continue;
      }
      const double sd_i = std::sqrt(covariance[sz(i - 1) * sz(n) + sz(i - 1)]);
      const double m_i = sum[sz(i - 1)] / kDraws;
      EXPECT_NEAR(m_i, mean[sz(i - 1)], 5.0 * sd_i / std::sqrt(kDraws)) << "equation " << i;
      for (int j = 1; j <= n; ++j) {
        if (dependent(j)) continue;
        const double sd_j = std::sqrt(covariance[sz(j - 1) * sz(n) + sz(j - 1)]);
        const double m_j = sum[sz(j - 1)] / kDraws;
        const double sample = products[sz(i - 1) * sz(n) + sz(j - 1)] / kDraws - m_i * m_j;
        EXPECT_NEAR(sample, covariance[sz(i - 1) * sz(n) + sz(j - 1)], 5.0 * sd_i * sd_j * std::sqrt(2.0 / kDraws))
            << "equations " << i << ", " << j;
      }
    }
  }
}

TEST_F(DirectSampler, SameSeedSameDraws) {
  fresh();
  pen_model("method = gi");
  allocation::L1_ALLO(basic::ZERO_BUF, basic::TDIMX, "zero_buf");
  platform::FVec<double> first, second;
  first.allocate(1, basic::TDIMX, 0.0);
  second.allocate(1, basic::TDIMX, 0.0);
  double seed_a = 12345.0, seed_b = 12345.0;
  solvers::SAMPLERDIR(first, seed_a);
  solvers::SAMPLERDIR(second, seed_b);
  EXPECT_EQ(seed_a, seed_b);
  for (int i = 1; i <= basic::TDIMX; ++i) EXPECT_EQ(first(i), second(i)) << "equation " << i;
  solvers::SAMPLERDIR(second, seed_b);
  EXPECT_NE(first(1), second(1));
}

}  // namespace
