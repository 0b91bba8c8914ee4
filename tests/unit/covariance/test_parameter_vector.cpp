/*
 * Tests how covariance parameters are packed into one vector and unpacked again, how matrices are
 * rebuilt from a point, where each element sits in the vector, how the best point is kept, and how
 * absent rows are skipped. Most tests use a fixture with a fully free two-row random effect and a
 * residual whose two traits never appear in the same record, so its covariance is fixed at zero.
 * Each pack and unpack pair is checked against explicit vectors and matrices.
 */
#include "covariance/parameter_vector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../capture.hpp"
#include "input/getkeys.hpp"
#include "platform/stop.hpp"
#include "registry_fixture.hpp"

namespace {

using namespace covariances;
using namespace registry_fixture;

// Builds a 1-based mask from a string, where each '1' is true and any other character false.
Mask mask_of(const std::string& flags) {
  Mask mask(1, static_cast<long>(flags.size()), Logical{0});
  for (std::size_t i = 0; i < flags.size(); ++i) mask(static_cast<long>(i) + 1) = flags[i] == '1';
  return mask;
}

// The first nxx values of V(iv).xx, the parameters that matrix holds.
std::vector<double> xx_of(int iv) { return {V(iv).xx.data(), V(iv).xx.data() + V(iv).nxx}; }

// V(1): a 2-row random effect with every element free (3 parameters).
// V(2): a 2-row residual whose traits are never recorded together: only the records'
//       patterns "10" and "01" exist, so the residual covariance is fixed at zero
//       (2 parameters). V(3), V(4) are those pattern matrices.
class TwoStructures : public testing::Test {
protected:
  void SetUp() override {
    define_traits({{}, {}});
    define_structures({{'R', trait_rows({1, 2}, 1)}, {'E', trait_rows({1, 2}, 2)}});
    V(1).nrec = 1;
    // Both record patterns are registered before PATTERNMATRICES builds the pattern matrices from
    // them.
    WHATRESIDUAL(2, mask_of("10"));
    WHATRESIDUAL(2, mask_of("01"));
    PATTERNMATRICES(0);
  }
};

TEST_F(TwoStructures, SplitAndConcatenateFollowTheMatricesInOrder) {
  // 3 parameters of the random effect plus 2 of the residual.
  ASSERT_EQ(DIMXX, 5);
  const std::vector<double> x{1.0, 2.0, 3.0, 4.0, 5.0};
  SPLITPOINTXX(x);
  EXPECT_EQ(xx_of(1), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(xx_of(2), (std::vector<double>{4.0, 5.0}));
  std::vector<double> back(5, 0.0);
  CONCATPOINTXX(back);
  EXPECT_EQ(back, x);
}

// The root U packs U(1,1), U(1,2), U(2,2); with the covariance fixed, U(1,1), U(2,2).
TEST_F(TwoStructures, PackingTakesTheFreeElementsRowByRow) {
  // The 9.0 sits in the residual's fixed covariance, so packing skips it and takes 7 and 8.
  V(1).cho = matrix({{2.0, 0.5}, {0.0, 3.0}});
  V(2).cho = matrix({{7.0, 9.0}, {0.0, 8.0}});
  std::vector<double> x(5, 0.0);
  COVTOVECTOR(x, "cho");
  EXPECT_EQ(x, (std::vector<double>{2.0, 0.5, 3.0, 7.0, 8.0}));
}

TEST_F(TwoStructures, OriRoundTripKeepsAFixedCovarianceAtZero) {
  V(1).ori = matrix({{4.0, -1.0}, {-1.0, 9.0}});
  V(2).ori = matrix({{2.0, 0.0}, {0.0, 5.0}});
  std::vector<double> x(5, 0.0);
  COVTOVECTOR(x, "ori");
  // The upper triangles packed row by row; the residual's zero covariance is not in the vector.
  EXPECT_EQ(x, (std::vector<double>{4.0, -1.0, 9.0, 2.0, 5.0}));
  // Filled with 7 so that unpacking must overwrite every element, the fixed covariance too.
  V(1).ori.fill(7.0);
  V(2).ori.fill(7.0);
  VECTORTOCOV(x, "ori");
  expect_matrix_near(V(1).ori, matrix({{4.0, -1.0}, {-1.0, 9.0}}), 0.0, "random effect");
  expect_matrix_near(V(2).ori, matrix({{2.0, 0.0}, {0.0, 5.0}}), 0.0, "residual");
}

TEST_F(TwoStructures, UnpackedRootIsUpperTriangular) {
  const std::vector<double> x{2.0, 0.5, 3.0, 7.0, 8.0};
  // Filled with 1 so that unpacking must also set the element below the diagonal to zero.
  V(1).cho.fill(1.0);
  VECTORTOCOV(x, "cho");
  expect_matrix_near(V(1).cho, matrix({{2.0, 0.5}, {0.0, 3.0}}), 0.0, "root");
}

// ori = U′U for U = [[a, b], [0, c]] is [[a², ab], [ab, b² + c²]]; its canonical root
// has a positive diagonal: [[|a|, ab/|a|], [0, |c|]].
TEST_F(TwoStructures, RebuildWritesBackTheCanonicalRoot) {
  struct Case {
    std::vector<double> point, canonical;
    Matrix ori;
  };
  const std::vector<Case> cases{
      {{-2.0, 1.0, 3.0, 2.0, 3.0}, {2.0, -1.0, 3.0, 2.0, 3.0}, matrix({{4.0, -2.0}, {-2.0, 10.0}})},
      {{2.0, 1.0, -3.0, -2.0, 3.0}, {2.0, 1.0, 3.0, 2.0, 3.0}, matrix({{4.0, 2.0}, {2.0, 10.0}})},
      {{0.5, 0.0, 2.0, 1.0, -1.0}, {0.5, 0.0, 2.0, 1.0, 1.0}, matrix({{0.25, 0.0}, {0.0, 4.0}})},
  };
  for (const Case& c : cases) {
    SPLITPOINTXX(c.point);
    REPLACECOV(true);
    std::vector<double> x(5, 0.0);
    CONCATPOINTXX(x);
    for (std::size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(x[k], c.canonical[k], 1e-14) << k;
    expect_matrix_near(V(1).ori, c.ori, 1e-14, "ori");
    // The determinant of the 2 x 2 ori, and below its inverse from the usual adjugate formula.
    const double det = c.ori(1, 1) * c.ori(2, 2) - c.ori(1, 2) * c.ori(1, 2);
    EXPECT_NEAR(V(1).det, det, 1e-12);
    expect_matrix_near(V(1).inv,
                       matrix({{c.ori(2, 2) / det, -c.ori(1, 2) / det}, {-c.ori(1, 2) / det, c.ori(1, 1) / det}}),
                       1e-13, "inverse");
  }
}

// The residual [[4, 0], [0, 9]] (roots 2 and 3): its pattern matrices hold one trait each.
TEST_F(TwoStructures, RebuildGivesPatternMatricesTheirRowsOfTheResidual) {
  SPLITPOINTXX(std::vector<double>{1.0, 0.0, 1.0, 2.0, 3.0});
  REPLACECOV(true);
  expect_matrix_near(V(2).ori, matrix({{4.0, 0.0}, {0.0, 9.0}}), 0.0, "residual");
  // The first pattern matrix holds only trait 1, so its determinant is that trait's variance 4 and
  // its inverse has 1/4 in (1,1) alone.
  EXPECT_DOUBLE_EQ(V(3).det, 4.0);
  expect_matrix_near(V(3).inv, matrix({{0.25, 0.0}, {0.0, 0.0}}), 1e-15, "first trait only");
  EXPECT_DOUBLE_EQ(V(4).det, 9.0);
  expect_matrix_near(V(4).inv, matrix({{0.0, 0.0}, {0.0, 1.0 / 9.0}}), 1e-15, "second trait only");
}

TEST_F(TwoStructures, UnknownFormsStopTheRun) {
  struct Case {
    std::string form;
    bool pack;
    std::string stop;
  };
  // Each function stops on a form it does not know, with a text that names it.
  const std::vector<Case> cases{{"xyz", true, "In CovToVector"},
                                {"err", true, "In CovToVector"},
                                {"nat", false, "In VectorToCov"},
                                {"dec", false, "In VectorToCov"}};
  for (const Case& c : cases) {
    std::vector<double> x(5, 1.0);
    testing_support::CaptureStdout screen;
    try {
      if (c.pack) {
        COVTOVECTOR(x, c.form);
      } else {
        VECTORTOCOV(x, c.form);
      }
      // Reached only when no stop was thrown, which passes only for a case that expects none.
      EXPECT_TRUE(c.stop.empty()) << c.form;
    } catch (const platform::Stop& stop) {
      EXPECT_EQ(stop.text, c.stop) << c.form;
      EXPECT_NE(screen.text().find("ERROR: Tamrek, you need to add this form:" + c.form), std::string::npos);
    }
  }
}

TEST(ParameterPositions, VaddrCountsEarlierMatricesAndTheUpperTriangle) {
  define_traits({{}, {}, {}});
  define_structures({{'R', trait_rows({1, 2, 3}, 1)}, {'E', trait_rows({1, 2}, 2)}});
  V(1).nrec = 1;
  WHATRESIDUAL(2, mask_of("10"));
  WHATRESIDUAL(2, mask_of("01"));
  PATTERNMATRICES(0);
  struct Case {
    int i, j, iv, position, local;
  };
  // V(1): (1,1) (1,2) (1,3) (2,2) (2,3) (3,3); V(2): (1,1) (2,2).
  const std::vector<Case> cases{{1, 1, 1, 1, 1}, {1, 3, 1, 3, 3}, {3, 1, 1, 3, 3}, {2, 2, 1, 4, 4},
                                {3, 2, 1, 5, 5}, {3, 3, 1, 6, 6}, {1, 1, 2, 7, 1}, {2, 2, 2, 8, 2},
                                {1, 2, 2, 0, 0}, {2, 1, 2, 0, 0}};
  for (const Case& c : cases) {
    int position = -1;
    int local = -1;
    VADDR(c.i, c.j, c.iv, position, local);
    EXPECT_EQ(position, c.position) << c.i << "," << c.j << " of " << c.iv;
    EXPECT_EQ(local, c.local) << c.i << "," << c.j << " of " << c.iv;
  }
  int count = 0;
  // Counts the free elements of each matrix's upper triangle: 6 for three free rows, 2 for the
  // residual.
  COUNTUPPERNZE(1, count);
  EXPECT_EQ(count, 6);
  COUNTUPPERNZE(2, count);
  EXPECT_EQ(count, 2);
}

// Evaluations 1..4 with the values below; the best point after each.
TEST(BestPoint, EqualValuesReplaceAndOtherMethodsAlwaysRecord) {
  define_traits({{}});
  define_structures({{'E', trait_rows({1}, 1)}});
  free_everything();
  struct Step {
    double lv;
    int best_iter;
  };
  struct Case {
    std::string method;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases{
      {"AG", {{5.0, 1}, {7.0, 1}, {5.0, 3}, {4.0, 4}}},
      {"AI", {{5.0, 1}, {7.0, 1}, {5.0, 3}, {4.0, 4}}},
      {"GI", {{5.0, 1}, {7.0, 2}, {9.0, 3}, {4.0, 4}}},
  };
  for (const Case& c : cases) {
    // Each method starts again from fresh parameters.
    reset_parameters();
    getkeys::METHOD = c.method;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      N_ITER = static_cast<int>(k) + 1;
      LV = c.steps[k].lv;
      // Each step's point is tagged with 10 times its number, so bestxx shows which step was kept.
      V(1).xx(1) = 10.0 * N_ITER;
      POINTTOBESTXX();
      EXPECT_EQ(N_ITER_BEST, c.steps[k].best_iter) << c.method << " step " << N_ITER;
      EXPECT_DOUBLE_EQ(V(1).bestxx(1), 10.0 * N_ITER_BEST) << c.method;
      EXPECT_DOUBLE_EQ(BESTLV, c.steps[static_cast<std::size_t>(N_ITER_BEST - 1)].lv) << c.method;
    }
  }
}

// A structure with an absent middle row: the packed vector holds the present rows only,
// and unpacking leaves the absent row and column zero.
TEST(AbsentRows, PackingSkipsThemAndUnpackingLeavesThemZero) {
  define_traits({{}, {}, {}});
  // The pattern 101 leaves row 2 absent, so only (1,1), (1,3) and (3,3) are free: DIMXX is 3.
  define_structures({{'R', trait_rows({1, 2, 3}, 1), 1, true, "101"}});
  free_everything();
  ASSERT_EQ(DIMXX, 3);
  SPLITPOINTXX(std::vector<double>{2.0, 1.0, 1.0});
  REPLACECOV(true);
  // U = [[2, ·, 1], [·], [·, ·, 1]]: ori = [[4, 0, 2], [0, 0, 0], [2, 0, 2]].
  expect_matrix_near(V(1).ori, matrix({{4.0, 0.0, 2.0}, {0.0, 0.0, 0.0}, {2.0, 0.0, 2.0}}), 1e-15, "ori");
  std::vector<double> x(3, 0.0);
  COVTOVECTOR(x, "ori");
  EXPECT_EQ(x, (std::vector<double>{4.0, 2.0, 2.0}));
  // Filled with 3 so that unpacking must zero the absent row and column.
  V(1).rat.fill(3.0);
  VECTORTOCOV(std::vector<double>{0.5, 0.25, 0.75}, "rat");
  expect_matrix_near(V(1).rat, matrix({{0.5, 0.0, 0.25}, {0.0, 0.0, 0.0}, {0.25, 0.0, 0.75}}), 0.0, "rat");
}

}  // namespace
