// Small helpers shared by the dense-kernel tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "platform/farray.hpp"

namespace linalg_test {

// A matrix from its rows.
inline platform::FMat<double> rows(std::initializer_list<std::initializer_list<double>> r) {
  const long n = static_cast<long>(r.size());
  const long m = static_cast<long>(r.begin()->size());
  platform::FMat<double> a(n, m);
  long i = 1;
  for (const auto& row : r) {
    long j = 1;
    for (double x : row) a(i, j++) = x;
    ++i;
  }
  return a;
}

inline void expect_matrix_near(const platform::FMat<double>& got, const platform::FMat<double>& want,
                               double tol = 1e-12) {
  ASSERT_EQ(got.rows(), want.rows());
  ASSERT_EQ(got.cols(), want.cols());
  for (long i = 1; i <= want.rows(); ++i)
    for (long j = 1; j <= want.cols(); ++j) EXPECT_NEAR(got(i, j), want(i, j), tol) << "at (" << i << "," << j << ")";
}

inline std::vector<double> values(const platform::FVec<double>& v) { return {v.data(), v.data() + v.size()}; }

}  // namespace linalg_test
