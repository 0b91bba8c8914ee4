#include "covariance/scaling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../capture.hpp"
#include "covariance/parameter_vector.hpp"
#include "input/pfile_data.hpp"
#include "platform/stop.hpp"
#include "registry_fixture.hpp"

namespace {

using namespace covariances;
using namespace registry_fixture;

pfile_info::VarStat stat_of(double minimum, double maximum, double sd) {
  pfile_info::VarStat stat;
  stat.minimum = minimum;
  stat.maximum = maximum;
  stat.sd = sd;
  return stat;
}

TEST(ScalingFactor, FollowsTheOption) {
  const pfile_info::VarStat stat = stat_of(2.0, 12.0, 3.0);
  const std::vector<std::pair<std::string, double>> cases{
      {"std", 3.0}, {"all", 3.0}, {"s01", 10.0}, {"s11", 5.0}, {"non", 1.0}, {"avg", 1.0}};
  for (const auto& [option, factor] : cases) EXPECT_DOUBLE_EQ(SCALINGFACTOR(option, stat), factor) << option;
}

// A value v scaled by an option is (v - shift) / factor: the shift each option takes off
// (minimum 2, maximum 12, mean 5) is what the data scale must get back.
TEST(ScalingShift, UndoesTheOptionTogetherWithTheFactor) {
  pfile_info::VarStat stat = stat_of(2.0, 12.0, 3.0);
  stat.mean = 5.0;
  const std::vector<std::pair<std::string, double>> cases{
      {"std", 0.0}, {"all", 5.0}, {"s01", 2.0}, {"s11", 7.0}, {"non", 0.0}, {"avg", 5.0}};
  for (const auto& [option, shift] : cases) {
    EXPECT_DOUBLE_EQ(SCALINGSHIFT(option, stat), shift) << option;
    // 12 on the data scale, through the scaling of the option and back.
    const double scaled = option == "s11" ? 2.0 * (12.0 - 2.0) / 10.0 - 1.0
                          : option == "s01" ? (12.0 - 2.0) / 10.0
                          : option == "all" ? (12.0 - 5.0) / 3.0
                          : option == "std" ? 12.0 / 3.0
                          : option == "avg" ? 12.0 - 5.0
                                            : 12.0;
    EXPECT_DOUBLE_EQ(scaled * SCALINGFACTOR(option, stat) + SCALINGSHIFT(option, stat), 12.0) << option;
  }
}

// Trait 1 scaled by "std" with standard deviation 2, trait 2 not scaled; a random
// effect and the residual on both.
class TwoTraits : public testing::Test {
protected:
  void SetUp() override {
    define_traits({{"std", 2.0, 0.0, 1.0}, {"non", 5.0, 0.0, 1.0}});
    define_structures({{'R', trait_rows({1, 2}, 1)}, {'E', trait_rows({1, 2}, 2)}});
    free_everything();
    GETSCALEINFO();
  }
};

TEST_F(TwoTraits, NaturalScaleMultipliesByBothRowFactors) {
  for (int s = 1; s <= 2; ++s) {
    EXPECT_DOUBLE_EQ(COV(s).scale(1), 2.0);
    EXPECT_DOUBLE_EQ(COV(s).scale(2), 1.0);
  }
  V(1).ori = matrix({{1.0, 0.5}, {0.5, 3.0}});
  V(2).ori = matrix({{0.25, -1.0}, {-1.0, 2.0}});
  ORIGINALTONATURAL();
  expect_matrix_near(V(1).nat, matrix({{4.0, 1.0}, {1.0, 3.0}}), 0.0, "random effect");
  expect_matrix_near(V(2).nat, matrix({{1.0, -2.0}, {-2.0, 2.0}}), 0.0, "residual");
}

// A start value 4.0 given on the natural scale is 1.0 for the analysis, and back.
TEST_F(TwoTraits, ScalingAndRescalingAreInverse) {
  const Matrix natural = matrix({{4.0, 1.0}, {1.0, 3.0}});
  Matrix analysis;
  SCALEMATRIX(1, natural, analysis);
  expect_matrix_near(analysis, matrix({{1.0, 0.5}, {0.5, 3.0}}), 0.0, "to the analysis scale");
  Matrix back;
  RESCALEMATRIX(1, analysis, back);
  expect_matrix_near(back, natural, 0.0, "back");

  FVec<double> row(1, 2, 0.0);
  row(1) = 3.0;
  row(2) = 7.0;
  RESCALEROW(2, row);
  EXPECT_DOUBLE_EQ(row(1), 6.0);
  EXPECT_DOUBLE_EQ(row(2), 7.0);
  SCALEROW(2, row);
  EXPECT_DOUBLE_EQ(row(1), 3.0);
  EXPECT_DOUBLE_EQ(row(2), 7.0);
}

// Each parameter carries the factor of its component, scale(i) × scale(j): the random
// effect's (1,1) (1,2) (2,2), then the residual's, with row factors 2 and 1.
TEST_F(TwoTraits, ParameterFactorsFollowTheVectorOrder) {
  GETSCALEGRAD();
  ASSERT_EQ(DIMXX, 6);
  const std::vector<double> expected{4.0, 2.0, 1.0, 4.0, 2.0, 1.0};
  for (int k = 1; k <= 6; ++k) EXPECT_DOUBLE_EQ(SCALEGRAD(k), expected[static_cast<std::size_t>(k - 1)]) << k;
  Matrix sampling(6, 6, 1.0);
  RESCALEGRAD(sampling);
  for (int a = 1; a <= 6; ++a)
    for (int b = 1; b <= 6; ++b) {
      EXPECT_DOUBLE_EQ(sampling(a, b), expected[static_cast<std::size_t>(a - 1)] * expected[static_cast<std::size_t>(b - 1)]);
    }
}

TEST(ParameterFactors, SkipElementsFixedByThePattern) {
  define_traits({{"std", 3.0, 0.0, 1.0}, {"std", 0.5, 0.0, 1.0}});
  define_structures({{'E', trait_rows({1, 2}, 1)}});
  Mask first(1, 2, Logical{0});
  first(1) = 1;
  Mask second(1, 2, Logical{0});
  second(2) = 1;
  WHATRESIDUAL(1, first);
  WHATRESIDUAL(1, second);
  PATTERNMATRICES(0);
  GETSCALEINFO();
  GETSCALEGRAD();
  ASSERT_EQ(DIMXX, 2);
  EXPECT_DOUBLE_EQ(SCALEGRAD(1), 9.0);
  EXPECT_DOUBLE_EQ(SCALEGRAD(2), 0.25);
}

// Trait 1 with "std", standard deviation 3, regressed on covariable 1 (option "s11",
// range 0..10, so factor 5) through three functions:
//   reg      scaled before            3 / 5
//   plg1     Legendre, 2 coefficients 3 / 1 each (its argument is mapped on purpose)
//   pa2      scaled after, columns with standard deviations 4 and 8: 3 / 4, 3 / 8
TEST(RegressionRows, DivideByTheRegressorFactor) {
  define_traits({{"std", 3.0, 0.0, 1.0}}, 1);
  pfile_model::XX.allocate(1, 1);
  pfile_model::XX(1).scaling_option = "s11";
  pfile_info::STATXY(2) = stat_of(0.0, 10.0, 2.5);
  pfile_info::STATX.allocate(1, 5);
  pfile_info::STATX(4) = stat_of(0.0, 1.0, 4.0);
  pfile_info::STATX(5) = stat_of(0.0, 1.0, 8.0);
  auto term = [](std::string name, char flag, int fun, int first_column, int ncoeff, std::string option) {
    pfile_model::ClistRec entry;
    entry.name = std::move(name);
    entry.flag = flag;
    entry.trait = 1;
    entry.effect = 1;
    entry.fun = fun;
    entry.xx = {1, 0};
    entry.first_column = first_column;
    entry.ncoeff = ncoeff;
    entry.scaling_option = std::move(option);
    return entry;
  };
  pfile_model::N_CLIST = 3;
  pfile_model::CLIST.allocate(1, 3);
  pfile_model::CLIST(1) = term("reg", 'B', 1, 1, 1, "s11");
  pfile_model::CLIST(2) = term("plg1", 'B', 2, 2, 2, "s11");
  pfile_model::CLIST(3) = term("pa2", 'A', 3, 4, 2, "std");
  define_structures({{'R', {{1, 1, 1, 1}, {1, 1, 2, 1}, {1, 1, 2, 2}, {1, 1, 3, 1}, {1, 1, 3, 2}}},
                     {'E', trait_rows({1}, 2)}});
  GETSCALEINFO();
  const std::vector<double> expected{0.6, 3.0, 3.0, 0.75, 0.375};
  for (int r = 1; r <= 5; ++r) EXPECT_DOUBLE_EQ(COV(1).scale(r), expected[static_cast<std::size_t>(r - 1)]) << r;
  EXPECT_DOUBLE_EQ(COV(2).scale(1), 3.0);
}

TEST(ScaleInfo, ATraitThatDoesNotVaryStopsTheRun) {
  define_traits({{"std", 0.0, 4.0, 4.0}});
  define_structures({{'E', trait_rows({1}, 1)}});
  testing_support::CaptureStdout screen;
  try {
    GETSCALEINFO();
    ADD_FAILURE() << "no stop";
  } catch (const platform::Stop& stop) {
    EXPECT_EQ(stop.text, "ERROR");
    EXPECT_NE(screen.text().find("No way! Something wrong: stdy = "), std::string::npos);
  }
}

// A residual whose rows were never listed has the traits as rows.
TEST(ScaleInfo, UnlistedResidualRowsAreTheTraits) {
  define_traits({{"non", 1.0, 0.0, 1.0}, {"s01", 1.0, 2.0, 6.0}});
  define_structures({{'E', trait_rows({1, 2}, 1), 1, false}});
  GETSCALEINFO();
  EXPECT_DOUBLE_EQ(COV(1).scale(1), 1.0);
  EXPECT_DOUBLE_EQ(COV(1).scale(2), 4.0);
}

// One trait. Additive matrices of two breeds (V(1) = 4, V(2) = 8), residual V(3) = 10.
// Record 1: sire of breed 1, dam of breed 2, weights 0.25 each; record 2: both parents
// of breed 1, weights 0.2 and 0.25. Sum = 2 × 10 − (1 + 2 + 0.8 + 1) = 15.2, so the
// residual used becomes 15.2 / 2 = 7.6.
class Crossbred : public testing::Test {
protected:
  void SetUp() override {
    define_traits({{}});
    define_structures({{'A', trait_rows({1}, 1), 2}, {'E', trait_rows({1}, 2)}});
    free_everything();
    add_crossbred_record(3, std::vector<std::int32_t>{1, 2}, std::vector<double>{0.25, 0.25});
    add_crossbred_record(3, std::vector<std::int32_t>{1, 1}, std::vector<double>{0.2, 0.25});
    SPLITPOINTXX(std::vector<double>{2.0, std::sqrt(8.0), std::sqrt(10.0)});
  }
};

TEST_F(Crossbred, ResidualLosesTheParentsWeightedAdditiveMatrices) {
  REPLACECOV(true);
  CROSSADJUSTCOV();
  EXPECT_EQ(V(3).ncross, 2);
  EXPECT_NEAR(V(3).cross(1, 1), 15.2, 1e-13);
  EXPECT_NEAR(V(3).ori(1, 1), 7.6, 1e-14);
  EXPECT_EQ(V(1).ncross, 0);
  EXPECT_DOUBLE_EQ(V(1).ori(1, 1), 4.0);
}

// The first rebuilds skip the adjustment; later ones use the adjusted residual in the
// equations while the parameters keep describing the unadjusted one.
TEST_F(Crossbred, RebuildAdjustsOnlyWhenAskedAndKeepsTheParameters) {
  pfile_data::DF.allocate(1, 1);
  pfile_data::DF(1).crossbreeding = true;
  REPLACECOV(true);
  EXPECT_NEAR(V(3).ori(1, 1), 10.0, 1e-14);
  REPLACECOV(false);
  EXPECT_NEAR(V(3).ori(1, 1), 7.6, 1e-14);
  EXPECT_NEAR(V(3).inv(1, 1), 1.0 / 7.6, 1e-14);
  EXPECT_NEAR(V(3).xx(1), std::sqrt(10.0), 1e-14);
  REPLACECOV(false);
  EXPECT_NEAR(V(3).ori(1, 1), 7.6, 1e-14);
}

// Direct and maternal rows of one trait enter a one-row residual with the phenotypic
// weights: 4 + 2 + ½·1 + ½·1 = 7.
TEST(CrossbredMapping, ParentRowsFollowTheBlockRule) {
  define_traits({{}});
  define_structures({{'A', {{1, 1, 1, 1}, {1, 2, 1, 1}}}, {'E', trait_rows({1}, 2)}});
  Matrix target(1, 1, 0.0);
  add_by_traits(target, 2, -1.0, matrix({{4.0, 1.0}, {1.0, 2.0}}), 1, {1, 2, 2});
  EXPECT_DOUBLE_EQ(target(1, 1), -7.0);
}

}  // namespace
