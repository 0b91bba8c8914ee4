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
  // covariance estimate C⁻¹r and C⁻¹ with standard errors of about sqrt(1/N) and
  // sqrt(2/N) of the standard deviations: the bounds are five of those. A draw that left
  // out the deviation, or took it with L⁻¹ instead of L′⁻¹, fails the covariances. The
  // herd level without records (equation 2 of the pen model) is dependent and stays at 0.
  constexpr int kDraws = 20000;
  struct Case {
    const char* name;
    bool maternal;
    int empty_equation;
  };
  const Case cases[] = {{"one trait, herd, regression, pen", false, 2},
                        {"two traits, maternal effect", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.maternal ? maternal_model("method = gi") : pen_model("method = gi");
    const int n = basic::TDIMX;
    allocation::L1_ALLO(basic::ZERO_BUF, n, "zero_buf");
    const DenseSystem equations = solver_test::dense_equations();
    const std::vector<double> mean = solver_test::dense_solve(equations);
    const std::vector<double> covariance = dense_inverse(equations);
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
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(basic::ZERO_BUF(i) != 0, i == c.empty_equation) << "equation " << i;
      if (i == c.empty_equation) {
        EXPECT_EQ(sum[sz(i - 1)], 0.0);
        continue;
      }
      const double sd_i = std::sqrt(covariance[sz(i - 1) * sz(n) + sz(i - 1)]);
      const double m_i = sum[sz(i - 1)] / kDraws;
      EXPECT_NEAR(m_i, mean[sz(i - 1)], 5.0 * sd_i / std::sqrt(kDraws)) << "equation " << i;
      for (int j = 1; j <= n; ++j) {
        if (j == c.empty_equation) continue;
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
