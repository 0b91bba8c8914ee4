#include "equations/sparse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control/reset_all.hpp"
#include "core/printing.hpp"
#include "platform/stop.hpp"

namespace {

using namespace sparse;

// One contribution to element (i, j), i <= j, of the upper triangle.
struct Contribution {
  int i, j;
  double value;
};

std::size_t at(long k) { return static_cast<std::size_t>(k); }

class Store : public testing::Test {
protected:
  std::ostringstream listing_;
  void SetUp() override {
    control::reset_all();
    printing::attach_listing(listing_);
  }
  // The pattern of the contributions (made in the order given) for rows 1..rows, as
  // the assembly records them: consecutive contributions to one row form a run, each
  // row lists its runs; then ECLEAN, and the values added at the positions it gives.
  // Returns each contribution's position, in the order given.
  static std::vector<std::int32_t> compress(int rows, const std::vector<Contribution>& made) {
    Contributions c;
    std::vector<std::vector<sparse::Run>> runs_of(at(rows) + 1);
    for (std::size_t k = 0; k < made.size(); ++k) {
      const Contribution& m = made[k];
      c.columns.push_back(m.value == 0.0 && m.i != m.j ? -m.j : m.j);
      if (k > 0 && made[k - 1].i == m.i) {
        ++runs_of[at(m.i)].back().count;
      } else {
        runs_of[at(m.i)].push_back(sparse::Run{k, 1});
      }
    }
    c.starts.assign(at(rows) + 2, 0);
    for (int r = 1; r <= rows; ++r) {
      c.starts[at(r) + 1] = c.starts[at(r)] + static_cast<std::int64_t>(runs_of[at(r)].size());
      c.runs.insert(c.runs.end(), runs_of[at(r)].begin(), runs_of[at(r)].end());
    }
    long n = 0;
    ECLEAN(n, rows, c);
    EXPECT_EQ(n, EB.stored);
    allocate_values();
    for (std::size_t k = 0; k < made.size(); ++k)
      if (c.columns[k] > 0) A(c.columns[k]) += made[k].value;
    return c.columns;
  }
  // The compressed store of a 5 x 5 matrix: diagonals (row 5 without contributions),
  // (1,3), (1,4), (2,3), (3,4); a zero to (2,4) creates nothing, one to (1,3) adds to it.
  static std::vector<std::int32_t> compressed_example() {
    return compress(5, {{4, 4, 4.0}, {3, 4, 34.0}, {2, 4, 0.0}, {1, 4, 14.0}, {3, 3, 3.0}, {2, 3, 23.0},
                        {1, 3, 0.0}, {2, 2, 2.0}, {1, 3, 13.0}, {1, 1, 1.0}});
  }
  static std::string stop_text(int i, int j, bool first_search) {
    try {
      bool first = first_search;
      EBMME(i, j, 1.0, first);
    } catch (const platform::Stop& stop) {
      EXPECT_NE(stop.exit_status, 0);
      return stop.text;
    }
    return "";
  }
};

TEST_F(Store, CompressionGivesSortedRowsEachStartingWithItsDiagonal) {
  const std::vector<std::int32_t> positions = compressed_example();
  const std::vector<int> ia = {1, 4, 6, 8, 9, 10};
  const std::vector<int> ja = {1, 3, 4, 2, 3, 3, 4, 4, 5};
  const std::vector<double> a = {1, 13, 14, 2, 23, 3, 34, 4, 0};
  ASSERT_EQ(IA.size(), ia.size());
  ASSERT_EQ(JA.size(), ja.size());
  ASSERT_EQ(A.size(), ja.size());
  for (int r = 1; r <= 6; ++r) EXPECT_EQ(IA(r), ia[at(r - 1)]) << r;
  for (int k = 1; k <= 9; ++k) {
    EXPECT_EQ(JA(k), ja[at(k - 1)]) << k;
    EXPECT_EQ(A(k), a[at(k - 1)]) << k;
  }
  EXPECT_EQ(positions, (std::vector<std::int32_t>{8, 7, 0, 3, 6, 5, 2, 4, 2, 1}));
}

TEST_F(Store, CompressionOfARandomMatrixEqualsOrderedAccumulation) {
  // 300 equations, 4000 random upper-triangle contributions in runs of 1 to 5 to one
  // row, drawn from a small window around the diagonal (many duplicates; every seventh a
  // zero, which creates no element of its own; every fiftieth a diagonal one); rows
  // above 290 get none. The reference accumulates the same contributions, in the same
  // order, in an ordered map over the elements that the diagonals and the non-zeros
  // create, whose traversal is the compressed order; so values must agree bit for bit.
  constexpr int rows = 300;
  std::mt19937 draw(20261216);
  std::uniform_int_distribution<int> row_of(1, 290), run_of(1, 5), offset(0, 12), value_of(-3, 3);
  std::vector<Contribution> made;
  for (int k = 0; k < 4000;) {
    const int i = row_of(draw);
    for (int n = run_of(draw); n > 0; --n, ++k) {
      const int j = k % 50 == 0 ? i : std::min(rows, i + offset(draw));
      made.push_back({i, j, k % 7 == 0 ? 0.0 : 0.25 * value_of(draw) + 0.001 * k});
    }
  }
  std::set<std::pair<int, int>> pattern;
  for (int i = 1; i <= rows; ++i) pattern.insert({i, i});
  for (const Contribution& c : made)
    if (c.value != 0.0) pattern.insert({c.i, c.j});
  std::map<std::pair<int, int>, double> reference;
  for (const auto& element : pattern) reference[element] = 0.0;
  for (const Contribution& c : made)
    if (pattern.count({c.i, c.j})) reference[{c.i, c.j}] += c.value;

  const std::vector<std::int32_t> positions = compress(rows, made);
  ASSERT_EQ(EB.stored, static_cast<long>(reference.size()));
  EXPECT_EQ(static_cast<long>(JA.size()), EB.stored);
  EXPECT_EQ(static_cast<long>(IA.size()), rows + 1);
  int k = 1;
  int row = 0;
  for (const auto& [element, value] : reference) {
    if (element.first != row) {
      row = element.first;
      EXPECT_EQ(IA(row), k) << row;
    }
    EXPECT_EQ(JA(k), element.second) << k;
    EXPECT_EQ(A(k), value) << k;
    ++k;
  }
  EXPECT_EQ(IA(rows + 1), EB.stored + 1);
  // Every contribution points at its own element, or nowhere when it created none.
  for (std::size_t c = 0; c < made.size(); ++c) {
    const std::int32_t position = positions[c];
    EXPECT_EQ(position, POSITION(made[c].i, made[c].j, IA, JA)) << c;
    EXPECT_EQ(position == 0, pattern.count({made[c].i, made[c].j}) == 0) << c;
  }
}

TEST_F(Store, WideRowsAreCompressedAsNarrowOnes) {
  // 300,000 equations: some rows receive a few contributions spread over all columns
  // (listed and sorted), others thousands (read off the bits, over many words of
  // 4096 columns), with repeats and zeros; a zero to a column the row holds otherwise
  // must find it. Each row's pattern is its diagonal and its columns with a non-zero;
  // the values add up in the order made.
  constexpr int rows = 300000;
  std::mt19937 draw(7);
  std::uniform_int_distribution<int> row_of(1, rows - 5000), few(1, 8), many(2000, 6000), value_of(-2, 2);
  std::vector<Contribution> made;
  std::map<int, std::map<int, double>> expected;
  for (int n = 0; n < 60; ++n) {
    const int i = row_of(draw);
    std::uniform_int_distribution<int> column_of(i, rows);
    std::vector<int> pool(static_cast<std::size_t>(n % 3 == 0 ? many(draw) : few(draw)));
    for (int& j : pool) j = column_of(draw);
    for (int k = 0; k < 2 * static_cast<int>(pool.size()); ++k) {
      const int j = pool[at(k) % pool.size()];
      made.push_back({i, j, k % 5 == 0 ? 0.0 : 0.5 * value_of(draw) + 0.001 * k});
    }
  }
  for (int i = 1; i <= rows; ++i) expected[i][i] = 0.0;
  for (const Contribution& c : made)
    if (c.value != 0.0) expected[c.i][c.j] = 0.0;
  for (const Contribution& c : made)
    if (expected[c.i].count(c.j)) expected[c.i][c.j] += c.value;

  const std::vector<std::int32_t> positions = compress(rows, made);
  int k = 1;
  for (const auto& [i, row] : expected) {
    ASSERT_EQ(IA(i), k) << i;
    for (const auto& [j, value] : row) {
      ASSERT_EQ(JA(k), j) << i;
      ASSERT_EQ(A(k), value) << i << "," << j;
      ++k;
    }
  }
  EXPECT_EQ(IA(rows + 1), k);
  for (std::size_t c = 0; c < made.size(); ++c) {
    ASSERT_EQ(positions[c], POSITION(made[c].i, made[c].j, IA, JA)) << c;
  }
}

TEST_F(Store, PositionIsSymmetricAndZeroForMissingOrZeroIndex) {
  compressed_example();
  struct Case { int i, j, want; };
  const std::vector<Case> cases = {{1, 1, 1}, {1, 3, 2}, {3, 1, 2}, {4, 1, 3}, {1, 4, 3}, {2, 3, 5}, {3, 2, 5},
                                   {4, 3, 7}, {4, 4, 8}, {5, 5, 9}, {1, 2, 0}, {2, 4, 0}, {0, 3, 0}, {3, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(POSITION(c.i, c.j, IA, JA), c.want) << c.i << "," << c.j;
}

TEST_F(Store, CompressedPhaseSearchesTheRow) {
  compressed_example();
  bool first = true;
  EBMME(1, 4, 0.5, first);  // fresh search, the last element of the row
  EXPECT_FALSE(first);
  EXPECT_DOUBLE_EQ(A(3), 14.5);
  first = true;
  EBMME(1, 1, 1.0, first);
  EBMME(1, 3, 1.0, first);  // the next position
  EBMME(1, 2, 0.0, first);  // an off-diagonal zero is ignored, found or not
  EXPECT_DOUBLE_EQ(A(1), 2.0);
  EXPECT_DOUBLE_EQ(A(2), 14.0);
  // Elements outside the pattern stop the run, by the search that missed them.
  struct Case { int i, j; bool first; const char* text; };
  const std::vector<Case> cases = {{2, 4, true, "error ebmme IBSEARCH 3"},
                                   {1, 2, true, "error ebmme IBSEARCH 4"},
                                   {1, 5, false, "error ebmme IBSEARCH 1"}};
  for (const Case& c : cases) EXPECT_EQ(stop_text(c.i, c.j, c.first), c.text) << c.i << "," << c.j;
}

TEST_F(Store, SearchAfterTheLastFoundBisectsTheRestOfTheRow) {
  // One row of ten columns 1, 3, 5, ..., 19 (row 1 of a 19-equation matrix).
  std::vector<Contribution> made;
  for (int j = 3; j <= 19; j += 2) made.push_back({1, j, 1.0});
  compress(19, made);
  bool first = true;
  EBMME(1, 1, 1.0, first);
  EBMME(1, 13, 1.0, first);  // beyond +1 and +2: bisection of the rest
  EXPECT_DOUBLE_EQ(A(7), 2.0);
  EBMME(1, 15, 1.0, first);
  EXPECT_DOUBLE_EQ(A(8), 2.0);
  EXPECT_EQ(stop_text(1, 4, false), "error ebmme IBSEARCH 1");  // before the rest of the row
  first = true;
  EBMME(1, 3, 1.0, first);
  EXPECT_EQ(stop_text(1, 10, false), "error ebmme IBSEARCH 2");  // inside the rest, absent
}

}  // namespace
