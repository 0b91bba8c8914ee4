#include "linalg/linpack_inv.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_linalg_common.hpp"

namespace {

using linalg_test::rows;

// A = U′U with U = [2 1 1; 0 2 1; 0 0 2]: det 64, inverse adj(A)/64 worked by cofactors.
const platform::FMat<double> A3 = rows({{4, 2, 2}, {2, 5, 3}, {2, 3, 6}});
const platform::FMat<double> A3_INV = rows({{21.0 / 64, -6.0 / 64, -4.0 / 64},
                                            {-6.0 / 64, 20.0 / 64, -8.0 / 64},
                                            {-4.0 / 64, -8.0 / 64, 16.0 / 64}});

TEST(Linpack, FactorDeterminantAndInverseOfAHandWorkedMatrix) {
  platform::FMat<double> a = A3;
  int info = -1;
  linpack_inv::DPOFA(a, 3, info);
  EXPECT_EQ(info, 0);
  const double r[3][3] = {{2, 1, 1}, {0, 2, 1}, {0, 0, 2}};
  for (int i = 1; i <= 3; ++i)
    for (int j = i; j <= 3; ++j) EXPECT_NEAR(a(i, j), r[i - 1][j - 1], 1e-15);

  double det[2];
  linpack_inv::DPODI(a, 3, det, 11);
  EXPECT_NEAR(det[0], 6.4, 1e-14);
  EXPECT_EQ(det[1], 1.0);
  for (int i = 1; i <= 3; ++i)
    for (int j = i; j <= 3; ++j) EXPECT_NEAR(a(i, j), A3_INV(i, j), 1e-15);
}

TEST(Linpack, ConditionEstimate) {
  struct Case {
    platform::FMat<double> a;
    double rcond;  // traced by hand through the estimator
  };
  const Case cases[] = {
      // Exact here: ‖A‖₁ = 3 and A⁻¹ = [2 −1; −1 2]/3 has norm 1.
      {rows({{2, 1}, {1, 2}}), 1.0 / 3.0},
      // The estimate of ‖A⁻¹‖₁ is a lower bound: the trace gives ynorm = 16/13 with
      // ‖A‖₁ = 16, so 1/13 against the true 1/16.
      {rows({{1, 0, 0}, {0, 4, 0}, {0, 0, 16}}), 1.0 / 13.0},
  };
  for (const auto& c : cases) {
    platform::FMat<double> a = c.a;
    platform::FVec<double> z(1, a.rows());
    double rcond = -1;
    int info = -1;
    linpack_inv::DPOCO(a, a.rows(), rcond, z, info);
    EXPECT_EQ(info, 0);
    EXPECT_NEAR(rcond, c.rcond, 1e-12);
  }
}

TEST(Linpack, IndefiniteMatrixReportsTheLeadingMinor) {
  platform::FMat<double> a = rows({{1, 2, 0}, {2, 1, 0}, {0, 0, 3}});
  platform::FVec<double> z(1, 3);
  double rcond = -1;
  int info = 0;
  linpack_inv::DPOCO(a, 3, rcond, z, info);
  EXPECT_EQ(info, 2);
}

TEST(Linpack, LevelOneRoutinesHonourIncrements) {
  double x[6] = {1, -2, 3, -4, 5, -6};
  double y[3] = {1, 1, 1};
  EXPECT_EQ(linpack_inv::DASUM(3, x, 2), 9.0);          // |1| + |3| + |5|
  EXPECT_EQ(linpack_inv::DDDOT(3, x + 1, 2, y, 1), -12.0);  // −2 − 4 − 6
  linpack_inv::DAXPY(3, 2.0, x, 2, y, 1);
  EXPECT_EQ(y[0], 3.0);
  EXPECT_EQ(y[2], 11.0);
  linpack_inv::DSCAL(2, -1.0, x, 3);
  EXPECT_EQ(x[0], -1.0);
  EXPECT_EQ(x[3], 4.0);
}

}  // namespace
