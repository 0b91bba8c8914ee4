#include "covariance/ratios.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "control/reset_all.hpp"
#include "covariance/scaling.hpp"
#include "input/getkeys.hpp"
#include "registry_fixture.hpp"

namespace {

using namespace covariances;
using namespace registry_fixture;

TEST(Blocks, RowsFallIntoTheBlocksOfTheAdditiveStructure) {
  struct Case {
    int r1, r2;
    std::array<int, 3> am;
    double weight;
  };
  const std::vector<Case> cases{
      {1, 1, {1, 2, 3}, 1.0}, {1, 2, {1, 2, 3}, 0.5}, {3, 1, {1, 2, 3}, 0.5},
      {2, 3, {1, 2, 3}, 0.0}, {3, 3, {1, 2, 3}, 1.0}, {4, 3, {1, 2, 3}, 1.0},
      {1, 5, {0, 0, 0}, 1.0}, {2, 3, {2, 4, 4}, 0.5}, {3, 4, {2, 4, 4}, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(ratios::block_weight(c.r1, c.r2, c.am), c.weight) << c.r1 << "," << c.r2;
  }
}

TEST(Blocks, BoundsComeFromTheEffectsOfTheAdditiveRows) {
  struct Case {
    std::vector<int> effects;  // effect of each additive row
    std::array<int, 3> am;
  };
  const std::vector<Case> cases{
      {{1, 1}, {2, 2, 2}}, {{1, 1, 2, 2}, {2, 4, 4}}, {{1, 2, 3}, {1, 2, 3}}, {{1, 1, 2, 3, 3}, {2, 3, 5}}};
  for (const Case& c : cases) {
    control::reset_all();
    std::vector<EtInfoRow> rows;
    for (int e : c.effects) rows.push_back({1, e, 1, 1});
    define_traits({{}});
    define_structures({{'A', rows}, {'E', trait_rows({1}, 9)}});
    EXPECT_EQ(ratios::additive_blocks(), c.am) << c.effects.size();
  }
}

TEST(Blocks, NoAdditiveStructureMeansNoBounds) {
  define_traits({{}});
  define_structures({{'R', trait_rows({1}, 1)}, {'E', trait_rows({1}, 2)}});
  EXPECT_EQ(ratios::additive_blocks(), (std::array<int, 3>{0, 0, 0}));
}

// Two traits; trait 1 scaled by "std" with standard deviation 2.
//   additive ori [[1, 0.6], [0.6, 4]]  -> nat [[4, 1.2], [1.2, 4]]
//   residual ori [[3, 0.4], [0.4, 5]]  -> nat [[12, 0.8], [0.8, 5]]
//   PORI = [[4, 1], [1, 9]], PCOV = [[16, 2], [2, 9]]
//   heritabilities 4/16 = 0.25 and 4/9; residual shares 12/16 = 0.75 and 5/9;
//   genetic correlation 1.2 / (2 · 2) = 0.3, residual 0.8 / (√12 · √5) = 0.4 / √15.
// Ratios do not depend on the scale: the same numbers as from ori and PORI. The form
// for covariance functions gives the same result.
TEST(Ratios, TwoTraitExampleInBothForms) {
  for (bool rrm : {false, true}) {
    control::reset_all();
    getkeys::RRM = rrm;
    define_traits({{"std", 2.0, 0.0, 1.0}, {"non", 1.0, 0.0, 1.0}});
    define_structures({{'A', trait_rows({1, 2}, 1)}, {'E', trait_rows({1, 2}, 2)}});
    free_everything();
    GETSCALEINFO();
    V(1).ori = matrix({{1.0, 0.6}, {0.6, 4.0}});
    V(2).ori = matrix({{3.0, 0.4}, {0.4, 5.0}});
    COMPUTERATIOS();
    const std::string form = rrm ? "covariance functions" : "normal";
    expect_matrix_near(ratios::PORI, matrix({{4.0, 1.0}, {1.0, 9.0}}), 1e-15, "PORI " + form);
    expect_matrix_near(ratios::PCOV, matrix({{16.0, 2.0}, {2.0, 9.0}}), 1e-15, "PCOV " + form);
    expect_matrix_near(V(1).rat, matrix({{0.25, 0.3}, {0.3, 4.0 / 9.0}}), 1e-15, "additive " + form);
    const double r = 0.4 / std::sqrt(15.0);
    expect_matrix_near(V(2).rat, matrix({{0.75, r}, {r, 5.0 / 9.0}}), 1e-15, "residual " + form);
  }
}

// Direct (row 1) and maternal (row 2) genetic effects of one trait and the residual:
// phenotype 4 + 2 + 1 (the covariance once in full) + 3 = 10.
TEST(Ratios, DirectMaternalCovarianceCountsOnceInThePhenotype) {
  define_traits({{}});
  define_structures({{'A', {{1, 1, 1, 1}, {1, 2, 1, 1}}}, {'E', trait_rows({1}, 3)}});
  free_everything();
  GETSCALEINFO();
  V(1).ori = matrix({{4.0, 1.0}, {1.0, 2.0}});
  V(2).ori = matrix({{3.0}});
  COMPUTERATIOS();
  EXPECT_EQ(ratios::AM, (std::array<int, 3>{1, 2, 2}));
  expect_matrix_near(ratios::PCOV, matrix({{10.0}}), 1e-15, "PCOV");
  const double r = 1.0 / std::sqrt(8.0);
  expect_matrix_near(V(1).rat, matrix({{0.4, r}, {r, 0.2}}), 1e-15, "additive");
  expect_matrix_near(V(2).rat, matrix({{0.3}}), 1e-15, "residual");
}

// Trait 2 has no variance anywhere: no ratio on its diagonal, no correlation with it.
TEST(Ratios, ZeroVariancesGiveZeroRatios) {
  define_traits({{}, {}});
  define_structures({{'R', trait_rows({1, 2}, 1)}, {'E', trait_rows({1, 2}, 2)}});
  free_everything();
  GETSCALEINFO();
  V(1).ori = matrix({{1.0, 0.0}, {0.0, 0.0}});
  V(2).ori = matrix({{3.0, 0.0}, {0.0, 0.0}});
  V(1).rat.fill(9.0);
  COMPUTERATIOS();
  expect_matrix_near(ratios::PCOV, matrix({{4.0, 0.0}, {0.0, 0.0}}), 0.0, "PCOV");
  expect_matrix_near(V(1).rat, matrix({{0.25, 0.0}, {0.0, 0.0}}), 0.0, "random effect");
  expect_matrix_near(V(2).rat, matrix({{0.75, 0.0}, {0.0, 0.0}}), 0.0, "residual");
}

// Only the first matrix of a nested structure enters the phenotype and gets ratios.
TEST(Ratios, FurtherLevelsOfANestedStructureAreLeftOut) {
  define_traits({{}});
  define_structures({{'R', trait_rows({1}, 1), 2}, {'E', trait_rows({1}, 2)}});
  free_everything();
  GETSCALEINFO();
  V(1).ori = matrix({{1.0}});
  V(2).ori = matrix({{100.0}});
  V(3).ori = matrix({{3.0}});
  COMPUTERATIOS();
  expect_matrix_near(ratios::PCOV, matrix({{4.0}}), 0.0, "PCOV");
  EXPECT_DOUBLE_EQ(V(1).rat(1, 1), 0.25);
  EXPECT_DOUBLE_EQ(V(2).rat(1, 1), 0.0);
}

}  // namespace
