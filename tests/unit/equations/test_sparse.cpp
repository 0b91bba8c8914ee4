#include "equations/sparse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <tuple>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "control/reset_all.hpp"
#include "core/printing.hpp"
#include "platform/stop.hpp"

namespace {

using namespace sparse;

class Store : public testing::Test {
protected:
  std::ostringstream listing_;
  void SetUp() override {
    control::reset_all();
    printing::attach_listing(listing_);
  }
  static void fresh(int slots) {
    LVEC = slots;
    IA.allocate(1, slots, 0);
    JA.allocate(1, slots, 0);
    A.allocate(1, slots, 0.0);
    EB = Counters{};
  }
  static void add(int i, int j, double value) {
    bool first = true;
    EBMME(i, j, value, true, first, 0);
  }
  // Slot of (i, j) in the hash table, 0 when absent.
  static int slot_of(int i, int j) {
    for (int s = 1; s <= LVEC; ++s)
      if (IA(s) == i && JA(s) == j) return s;
    return 0;
  }
  // The compressed store of a 4 x 4 matrix: diagonals, (1,3), (1,4), (2,3), (3,4).
  static void compressed_example() {
    fresh(20);
    for (int i = 4; i >= 1; --i) add(i, i, i);
    add(3, 4, 34.0);
    add(1, 4, 14.0);
    add(2, 3, 23.0);
    add(1, 3, 13.0);
    long n = 0;
    ECLEAN(n, 4);
    ASSERT_EQ(n, 8);
  }
  static std::string stop_text(int i, int j, bool first_search) {
    try {
      bool first = first_search;
      EBMME(i, j, 1.0, false, first, 7);
    } catch (const platform::Stop& stop) {
      EXPECT_NE(stop.exit_status, 0);
      return stop.text;
    }
    return "";
  }
};

TEST_F(Store, HashPhaseAccumulatesStoresZeroDiagonalsOnlyAndWraps) {
  fresh(5);
  // With 211 = 510511 = 1 (mod 5) the home slot is (i + j) mod 5 + 1.
  add(1, 3, 1.5);
  add(1, 3, 2.0);  // same element: one slot
  EXPECT_EQ(EB.stored, 1);
  EXPECT_EQ(slot_of(1, 3), 5);
  EXPECT_DOUBLE_EQ(A(5), 3.5);
  add(2, 2, 0.0);  // zero diagonal: stored; home slot 5 taken, wraps to slot 1
  EXPECT_EQ(slot_of(2, 2), 1);
  EXPECT_EQ(EB.collisions, 1);
  add(1, 2, 0.0);  // zero off-diagonal: not stored
  EXPECT_EQ(slot_of(1, 2), 0);
  EXPECT_EQ(EB.stored, 2);
  // Three more fill the table; a sixth element finds it full and is not taken.
  add(1, 1, 1.0);
  add(3, 3, 1.0);
  add(4, 4, 1.0);
  EXPECT_EQ(EB.stored, 5);
  add(2, 4, 9.0);
  EXPECT_EQ(EB.stored, 5);
  EXPECT_EQ(slot_of(2, 4), 0);
  EXPECT_DOUBLE_EQ(EB.filling, 100.0);
}

TEST_F(Store, SlotOfLargeIndicesStaysInsideTheTable) {
  // (2^31 - 1)(211 + 510511) mod 7: 2^31 - 1 = 1 and 510722 = 2 (mod 7), so slot 3.
  fresh(7);
  add(INT_MAX, INT_MAX, 1.0);
  EXPECT_EQ(IA(3), INT_MAX);
}

TEST_F(Store, ProgressLineEvery50000StoredElements) {
  fresh(100000);
  for (int i = 1; i <= 50000; ++i) add(i, i, 1.0);
  EXPECT_DOUBLE_EQ(EB.filling, 50.0);
  EXPECT_NE(listing_.str().find("Non zero coefficients stored"), std::string::npos);
  EXPECT_NE(listing_.str().find("     50000, filled:  50.0% hit rate:"), std::string::npos);
}

TEST_F(Store, CompressionGivesSortedRowsEachStartingWithItsDiagonal) {
  compressed_example();
  const std::vector<int> ia = {1, 4, 6, 8, 9};
  const std::vector<int> ja = {1, 3, 4, 2, 3, 3, 4, 4};
  const std::vector<double> a = {1, 13, 14, 2, 23, 3, 34, 4};
  for (int r = 1; r <= 5; ++r) EXPECT_EQ(IA(r), ia[r - 1]) << r;
  for (int k = 1; k <= 8; ++k) {
    EXPECT_EQ(JA(k), ja[k - 1]) << k;
    EXPECT_EQ(A(k), a[k - 1]) << k;
  }
}

TEST_F(Store, CompressionOfARandomMatrixEqualsOrderedAccumulation) {
  // 300 equations, 4000 random upper-triangle additions drawn from a small window around
  // the diagonal (many duplicates, some zero values), entered after the zero diagonals
  // into a table 70 % full. The reference accumulates the same additions, in the same
  // order, in an ordered map, whose traversal is the compressed order; so values must
  // agree bit for bit.
  constexpr int rows = 300;
  std::mt19937 draw(20261216);
  std::uniform_int_distribution<int> row_of(1, rows), offset(0, 12), value_of(-3, 3);
  std::map<std::pair<int, int>, double> reference;
  std::vector<std::tuple<int, int, double>> additions;
  for (int i = 1; i <= rows; ++i) additions.emplace_back(i, i, 0.0);
  for (int k = 0; k < 4000; ++k) {
    const int i = row_of(draw);
    const int j = std::min(rows, i + offset(draw));
    additions.emplace_back(i, j, 0.25 * value_of(draw) + 0.001 * k);
    if (k % 10 == 0) additions.emplace_back(i, std::min(rows, j + 1), 0.0);  // ignored unless stored
  }
  for (const auto& [i, j, v] : additions) {
    if (v == 0.0 && i != j && !reference.count({i, j})) continue;
    reference[{i, j}] += v;
  }
  const int slots = static_cast<int>(reference.size() * 10 / 7);
  fresh(slots);
  for (const auto& [i, j, v] : additions) add(i, j, v);
  long n = 0;
  ECLEAN(n, rows);
  ASSERT_EQ(n, static_cast<long>(reference.size()));
  EXPECT_EQ(LVEC, slots);
  EXPECT_EQ(static_cast<long>(JA.size()), n);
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
  EXPECT_EQ(IA(rows + 1), n + 1);
}

TEST_F(Store, EsqezeMovesOccupiedSlotsToTheFront) {
  fresh(6);
  IA(2) = 5;
  IA(4) = 6;
  IA(6) = 7;
  JA(6) = 70;
  A(6) = 7.5;
  EXPECT_EQ(ESQEZE(), 3);
  EXPECT_EQ(IA(1), 7);  // the last occupied slot fills the first hole
  EXPECT_EQ(JA(1), 70);
  EXPECT_EQ(A(1), 7.5);
  EXPECT_EQ(IA(2), 5);
  EXPECT_EQ(IA(3), 6);
  for (int s = 4; s <= 6; ++s) EXPECT_EQ(IA(s), 0) << s;
}

TEST_F(Store, PositionIsSymmetricAndZeroForMissingOrZeroIndex) {
  compressed_example();
  struct Case { int i, j, want; };
  const std::vector<Case> cases = {{1, 1, 1}, {1, 3, 2}, {3, 1, 2}, {4, 1, 3}, {1, 4, 3}, {2, 3, 5},
                                   {3, 2, 5}, {4, 3, 7}, {4, 4, 8}, {1, 2, 0}, {2, 4, 0}, {0, 3, 0}, {3, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(POSITION(c.i, c.j, IA, JA), c.want) << c.i << "," << c.j;
}

TEST_F(Store, CompressedPhaseSearchesTheRow) {
  compressed_example();
  bool first = true;
  EBMME(1, 4, 0.5, false, first, 1);  // fresh search, the last element of the row
  EXPECT_FALSE(first);
  EXPECT_DOUBLE_EQ(A(3), 14.5);
  first = true;
  EBMME(1, 1, 1.0, false, first, 1);
  EBMME(1, 3, 1.0, false, first, 1);  // the next position
  EBMME(1, 2, 0.0, false, first, 1);  // an off-diagonal zero is ignored, found or not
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
  fresh(40);
  for (int i = 1; i <= 19; ++i) add(i, i, 0.0);
  for (int j = 3; j <= 19; j += 2) add(1, j, 1.0);
  long n = 0;
  ECLEAN(n, 19);
  bool first = true;
  EBMME(1, 1, 1.0, false, first, 1);
  EBMME(1, 13, 1.0, false, first, 1);  // beyond +1 and +2: bisection of the rest
  EXPECT_DOUBLE_EQ(A(7), 2.0);
  EBMME(1, 15, 1.0, false, first, 1);
  EXPECT_DOUBLE_EQ(A(8), 2.0);
  EXPECT_EQ(stop_text(1, 4, false), "error ebmme IBSEARCH 1");  // before the rest of the row
  first = true;
  EBMME(1, 3, 1.0, false, first, 1);
  EXPECT_EQ(stop_text(1, 10, false), "error ebmme IBSEARCH 2");  // inside the rest, absent
}

}  // namespace
