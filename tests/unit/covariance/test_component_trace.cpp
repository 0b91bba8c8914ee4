#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "covariance/component_trace.hpp"

namespace {

using component_trace::Point;
using component_trace::ThinnedSeries;

// The points thinning must keep of n added ones (x = sequence number, y = 10 x): every
// stride-th from the first and the last, stride the least power of two that keeps at
// most max of the multiples.
std::vector<double> expected_x(std::size_t max, std::size_t n) {
  std::size_t stride = 1;
  while ((n + stride - 1) / stride > max) stride *= 2;
  std::vector<double> xs;
  for (std::size_t i = 0; i < n; i += stride) xs.push_back(static_cast<double>(i));
  if (n > 0 && (n - 1) % stride != 0) xs.push_back(static_cast<double>(n - 1));
  return xs;
}

TEST(ThinnedSeries, KeepsEveryStrideThPointAndTheLast) {
  struct Case {
    std::size_t max, n;
  };
  for (const Case& c : {Case{5, 0}, Case{5, 1}, Case{5, 5}, Case{5, 6}, Case{5, 11}, Case{4, 100}, Case{2000, 2001},
                        Case{2000, 100000}}) {
    ThinnedSeries series(c.max);
    for (std::size_t i = 0; i < c.n; ++i) series.add(static_cast<double>(i), 10.0 * static_cast<double>(i));
    const std::vector<Point> points = series.points();
    const std::vector<double> xs = expected_x(c.max, c.n);
    ASSERT_EQ(points.size(), xs.size()) << "max " << c.max << " n " << c.n;
    EXPECT_LE(points.size(), c.max + 1);
    for (std::size_t k = 0; k < xs.size(); ++k) {
      EXPECT_EQ(points[k].x, xs[k]) << "max " << c.max << " n " << c.n << " point " << k;
      EXPECT_EQ(points[k].y, 10.0 * xs[k]);
    }
    EXPECT_EQ(series.added(), c.n);
  }
}

TEST(ThinnedSeries, LeavesOutValuesThatAreNotFinite) {
  ThinnedSeries series(10);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (const Point& p : {Point{1, 2}, Point{2, nan}, Point{3, inf}, Point{4, -inf}, Point{5, 6}}) series.add(p.x, p.y);
  const std::vector<Point> points = series.points();
  ASSERT_EQ(points.size(), 2U);
  EXPECT_EQ(points[0].x, 1.0);
  EXPECT_EQ(points[1].x, 5.0);
  EXPECT_EQ(series.added(), 2U);
}

}  // namespace
