/*
 * Tests the catalogue of model functions and the code that turns model terms into design columns.
 * DEFINEFUNKTION fills the global catalogue (FNAMES with coefficient and variable counts), and
 * FINDFUNKTION, COUNTFUNKTION, FCOEFF and function_coefficients read it, so each test that looks
 * names up builds it first. CREATELIST parses the model text into the global covariate list
 * (CLIST, XX, N_CLIST, N_COLUMNS), which DEFINECOEFF then uses to fill one record's columns.
 * COVFUNKTION reads the global table CF, which a test sizes and fills by hand before calling it.
 */
#include "input/funktions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"
#include "platform/stop.hpp"

namespace {

using namespace pfile_model;

TEST(Funktions, CatalogueRows) {
  // The catalogue is built twice so that the size check at the end also covers a repeated call.
  DEFINEFUNKTION();
  DEFINEFUNKTION();  // a second call must not change anything
  struct Row {
    int position;
    const char* name;
    int coefficients, variables;
  };
  // Sampled rows of each family: p1..p9 take positions 17..25 and pa1..pa9 take 26..34, with n
  // coefficients each. plg0..plg99 take 35..134 with n + 1 coefficients, so plg10 sits at 35 + 10
  // = 45 and has 11.
  const std::vector<Row> rows = {
      {1, "1", 1, 0},      {2, "reg", 1, 1},   {7, "log10", 1, 1}, {8, "const", 1, 0},
      {9, "l1", 3, 1},     {11, "l3", 4, 1},   {12, "l4", 5, 2},   {14, "lw", 3, 2},
      {15, "ls", 5, 1},    {16, "sr", 5, 1},   {17, "p1", 1, 1},   {25, "p9", 9, 1},
      {26, "pa1", 1, 1},   {34, "pa9", 9, 1},  {35, "plg0", 1, 1}, {44, "plg9", 10, 1},
      {45, "plg10", 11, 1}, {134, "plg99", 100, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(FNAMES(r.position), r.name);
    EXPECT_EQ(FINDFUNKTION(r.name), r.position);
    int coefficients = -1, variables = -1;
    COUNTFUNKTION(r.name, coefficients, variables);
    EXPECT_EQ(coefficients, r.coefficients);
    EXPECT_EQ(variables, r.variables);
  }
  // 134 is the position of plg99, so no entry follows the last Legendre term.
  EXPECT_EQ(FNAMES.size(), 134u);
}

TEST(Funktions, UnknownFunctionStopsTheRun) {
  try {
    FINDFUNKTION("q2");
    FAIL() << "no stop";
  } catch (const platform::Stop& stop) {
    EXPECT_NE(stop.exit_status, 0);
  }
  // substr(5) drops the "  1. " numbering that the collector puts in front of the first stored
  // message.
  EXPECT_EQ(getkeys::messages(1).substr(5), "Function q2 not possible in model statements!");
}

TEST(Funktions, HelpListsEveryFunctionAndStopsWithHelp) {
  const std::vector<std::string> lines = funktion_lines();
  // Line i of the help text is catalogue position i, so lines[15] is ls and lines[134] is plg99
  // with its 100 coefficients.
  ASSERT_EQ(lines.size(), 135u);  // heading + 134 functions
  EXPECT_NE(lines[15].find("ls"), std::string::npos);
  EXPECT_NE(lines[134].find("plg99"), std::string::npos);
  EXPECT_NE(lines[134].find("100"), std::string::npos);
  try {
    HELPFUNKTION();
    FAIL() << "no stop";
  } catch (const platform::Stop& stop) {
    // Help ends the run through a Stop with status 0, unlike an error.
    EXPECT_EQ(stop.text, "Help");
    EXPECT_EQ(stop.exit_status, 0);
  }
}

TEST(Funktions, LegendreAgainstClosedForms) {
  struct Case {
    int l, m;
    double x, expected;
  };
  const double s = std::sqrt(0.75);  // sqrt(1 - 0.5^2)
  // The m = 1 cases carry a minus sign, so LEGENDRE includes the (−1)^m factor, and an x outside
  // [−1, 1] yields 0 rather than a value. For example, P_2(0.5) = (3·0.25 − 1)/2 = −0.125.
  const std::vector<Case> cases = {
      {0, 0, 0.3, 1.0},
      {1, 0, 0.3, 0.3},
      {2, 0, 0.5, -0.125},               // (3x^2 - 1) / 2
      {3, 0, 0.5, -0.4375},              // (5x^3 - 3x) / 2
      {4, 0, 1.0, 1.0},                  // P_l(1) = 1
      {5, 0, -1.0, -1.0},                // P_l(-1) = (-1)^l
      {1, 1, 0.5, -s},                   // -(1-x^2)^(1/2)
      {2, 1, 0.5, -3.0 * 0.5 * s},       // -3x (1-x^2)^(1/2)
      {2, 2, 0.5, 3.0 * 0.75},           // 3 (1-x^2)
      {3, 2, 0.5, 15.0 * 0.5 * 0.75},    // 15x (1-x^2)
      {2, 0, 1.5, 0.0},                  // outside [-1, 1]
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "P_" << c.l << "^" << c.m << "(" << c.x << ")");
    EXPECT_NEAR(LEGENDRE(c.l, c.m, c.x), c.expected, 1e-6);
  }
}

TEST(Funktions, CoefficientValues) {
  DEFINEFUNKTION();
  struct Case {
    const char* name;
    double x, k;
    int constant;
    std::vector<double> expected;
    double tolerance;
  };
  const double sin1 = std::sin(1.0);
  // "const" returns the constant argument. The p family starts at x itself (p3(2) = 2, 4, 8), and
  // pa2(−3) gives −3, 9. The ls case at 152.5 gives ratio 0.5, its square, then log 2 and its
  // square.
  const std::vector<Case> cases = {
      {"1", 3.0, 0.0, 0, {1.0}, 0.0},
      {"reg", 3.0, 0.0, 0, {3.0}, 0.0},
      {"const", 3.0, 0.0, 7, {7.0}, 0.0},
      {"p3", 2.0, 0.0, 0, {2.0, 4.0, 8.0}, 0.0},
      {"pa2", -3.0, 0.0, 0, {-3.0, 9.0}, 0.0},
      {"log10", 1000.0, 0.0, 0, {3.0}, 1e-12},
      {"l1", 10.0, 0.0, 0, {1.0, 10.0, 0.1}, 1e-12},  // exp(5/3 (1 - 1)) / 10
      {"l2", 4.0, 0.0, 0, {1.0, 2.0, std::log(4.0)}, 1e-12},
      {"l3", 4.0, 0.0, 0, {1.0, 2.0, std::log(4.0), 256.0}, 1e-12},
      {"l4", 100.0, -0.01, 0, {1.0, 100.0, 1e4 * sin1, 1e6 * sin1, std::exp(-1.0)}, 0.05},  // 0.01 in single precision
      {"l5", 2.0, 0.0, 0, {1.0, 2.0, 4.0, 8.0, std::log(2.0)}, 1e-12},
      {"lw", 100.0, -0.01, 0, {1.0, 100.0, std::exp(-1.0)}, 1e-9},
      {"ls", 305.0, 0.0, 0, {1.0, 1.0, 1.0, 0.0, 0.0}, 1e-6},
      {"sr", 150.0, 0.0, 0, {1.0, 1.0, 1.0, 0.0, 0.0}, 1e-6},
      {"ls", 152.5, 0.0, 0, {1.0, 0.5, 0.25, std::log(2.0), std::log(2.0) * std::log(2.0)}, 1e-6},
      {"plg2", 0.5, 0.0, 0, {1.0, 0.5, -0.125}, 1e-7},
      {"plg3", -1.0, 0.0, 0, {1.0, -1.0, 1.0, -1.0}, 1e-7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int row = FINDFUNKTION(c.name);
    // The output is sized from FCOEFF and filled with −99, so any slot the function fails to write
    // shows up as a mismatch.
    std::vector<double> out(static_cast<std::size_t>(FCOEFF(row)), -99.0);
    function_coefficients(row, c.x, c.k, c.constant, out);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t j = 0; j < out.size(); ++j) EXPECT_NEAR(out[j], c.expected[j], c.tolerance) << j;
  }
}

TEST(Funktions, ScalingMoment) {
  const std::vector<std::pair<const char*, char>> cases = {
      {"reg", 'B'},  {"p1", 'B'},   {"p9", 'B'},  {"plg0", 'B'}, {"plg99", 'B'},
      {"pa1", 'A'},  {"pa9", 'A'},  {"sqrt", 'A'}, {"log10", 'A'}, {"tan", 'A'},
      {"1", ' '},    {"const", ' '}, {"l1", ' '},  {"ls", ' '},   {"lw", ' '}};
  // 'B' marks reg, p and plg terms, 'A' marks pa, sqrt, log10 and tan, and a blank marks the rest
  // shown.
  for (const auto& [name, flag] : cases) EXPECT_EQ(scaling_moment(name), flag) << name;
}

// y = herd + p3(age) + pa2(age) + [plg2(dim)]animal: three covariate terms.
TEST(Funktions, CovariateListAndRecordCoefficients) {
  // herd is a plain effect and not a covariate term. Columns are numbered across the terms: p3
  // takes 1..3, pa2 takes 4..5 and plg2 takes 6..8, which gives 8 columns in all.
  extract_model_text("datfile=d.txt;", "y=herd p3(age) pa2(age) [plg2(dim)]animal;", {});
  CREATELIST();
  ASSERT_EQ(N_CLIST, 3);
  EXPECT_EQ(N_COLUMNS, 3 + 2 + 3);
  struct Expected {
    const char* name;
    char flag;
    const char* effect;
    int first_column, ncoeff;
    const char* option;
  };
  const std::vector<Expected> expected = {{"p3", 'B', "age", 1, 3, "avg"},
                                          {"pa2", 'A', "age", 4, 2, "avg"},
                                          {"plg2", 'B', "animal", 6, 3, "s11"}};
  for (int c = 1; c <= 3; ++c) {
    const Expected& e = expected[static_cast<std::size_t>(c - 1)];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(CLIST(c).name, e.name);
    EXPECT_EQ(CLIST(c).flag, e.flag);
    EXPECT_EQ(EFF(CLIST(c).effect).name, e.effect);
    EXPECT_EQ(CLIST(c).first_column, e.first_column);
    EXPECT_EQ(CLIST(c).ncoeff, e.ncoeff);
    EXPECT_EQ(CLIST(c).scaling_option, e.option);
  }
  EXPECT_EQ(XX(2).name, "dim");
  // dim uses s11 because a Legendre term uses it, while age keeps avg.
  EXPECT_EQ(XX(2).scaling_option, "s11");  // forced by the Legendre term
  EXPECT_EQ(XX(1).scaling_option, "avg");

  // age: raw 2, scaled 0.5; dim: raw 100, scaled -0.5. Scaling after multiplies by 10.
  const std::vector<double> raw = {2.0, 100.0};
  const std::vector<double> scaled = {0.5, -0.5};
  std::vector<double> columns(8, 0.0);
  std::vector<int> scaled_after;
  DEFINECOEFF(raw, scaled, columns, [&](int column, double& value) {
    scaled_after.push_back(column);
    value *= 10.0;
  });
  // The 'B' terms use the scaled value: p3(0.5) = 0.5, 0.25, 0.125 and plg2(−0.5) = 1, −0.5,
  // −0.125. The 'A' term pa2 uses raw age 2 to give 2 and 4, and the callback multiplies these by
  // 10 to make 20 and 40.
  const std::vector<double> want = {0.5, 0.25, 0.125, 20.0, 40.0, 1.0, -0.5, -0.125};
  for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(columns[j], want[j], 1e-7) << j;
  // Only the columns of the 'A' term pass through the after-scaling callback.
  EXPECT_EQ(scaled_after, (std::vector<int>{4, 5}));
}

TEST(Funktions, CovarianceFunctionTimeClass) {
  const std::vector<double> record = {3.0, 7.9, -2.5};
  // With no table, or with a blank kind, the time class is 1.
  EXPECT_EQ(COVFUNKTION(1, record), 1);  // no table
  CF.allocate(1, 2);
  EXPECT_EQ(COVFUNKTION(1, record), 1);  // blank kind
  CF(1).kind = "class";
  CF(1).time_position = 2;
  CF(2).kind = "class";
  CF(2).time_position = 3;
  // A "class" kind returns the record value at time_position, cut to an integer: 7.9 becomes 7 and
  // −2.5 becomes −2.
  EXPECT_EQ(COVFUNKTION(1, record), 7);
  EXPECT_EQ(COVFUNKTION(2, record), -2);  // truncated toward zero
  // Any other kind stops the run with "ERROR".
  CF(2).kind = "poly";
  try {
    COVFUNKTION(2, record);
    FAIL() << "no stop";
  } catch (const platform::Stop& stop) {
    EXPECT_EQ(stop.text, "ERROR");
    EXPECT_NE(stop.exit_status, 0);
  }
}

}  // namespace
