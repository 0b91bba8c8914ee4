#include "solvers/solution_output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../capture.hpp"
#include "../scratch.hpp"
#include "covariance/covariances.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"

namespace {

using pfile_model::EFF;

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Two traits with scales 2 and 10. herd: fixed, levels 1-2, equations 1-4; animal:
// levels 3-5 (its codes start at 3), equations 5-10; maternal: tied to animal (type M,
// never printed on its own).
class SolutionFile : public testing_support::ScratchFolderTest {
protected:
  platform::FVec<double> sol{1, 10, 0.0};

  void SetUp() override {
    ScratchFolderTest::SetUp();
    pfile_model::TOT_EFF = 3;
    EFF.allocate(1, 4);
    EFF(1) = {};
    EFF(1).name = "herd";
    EFF(1).type = 'F';
    EFF(1).nlevels = 2;
    EFF(1).lowest = 1;
    EFF(1).length = 2;
    EFF(1).first_eq = 1;
    EFF(2).name = "animal";
    EFF(2).type = 'A';
    EFF(2).nlevels = 3;
    EFF(2).lowest = 3;
    EFF(2).length = 2;
    EFF(2).first_eq = 5;
    EFF(3).name = "maternal";
    EFF(3).type = 'M';
    EFF(3).nlevels = 3;
    EFF(3).length = 2;
    EFF(3).first_eq = 6;
    covariances::COV.allocate(1, 4);
    for (int e = 1; e <= 3; ++e) covariances::COV(e).scale.allocate(1, 2, 1.0);
    for (int e = 1; e <= 2; ++e) {
      covariances::COV(e).scale(1) = 2.0;
      covariances::COV(e).scale(2) = 10.0;
    }
    // herd 1: (0.5, -0.25), herd 2: zeros; animal 3: (1, 0), 4: (0.125, 0.3), 5: (-0.01, 0.002).
    const std::vector<double> values = {0.5, -0.25, 0.0, 0.0, 1.0, 0.0, 0.125, 0.3, -0.01, 0.002};
    for (int i = 1; i <= 10; ++i) sol(i) = values[static_cast<std::size_t>(i - 1)];
    getkeys::SOL.name = path("run.sol");
    getkeys::SOL.format = "(f10.5)";
  }
};

// Values times the row scales: herd 1 (1, -2.5); animal 3 (2, 0), 4 (0.25, 3),
// 5 (-0.02, 0.02). The name fills 29 columns, the colon is column 30, the level takes
// columns 32-41; a zero value leaves its field blank, an all-zero level has no line.
TEST_F(SolutionFile, RescaledRecordsOfEveryLevelWithValues) {
  solvers::PRINTSOLUTION(sol);
  const std::vector<std::string> want = {
      "herd                         :          1 |    1.00000  -2.50000",
      "animal                       :          3 |    2.00000",
      "animal                       :          4 |    0.25000   3.00000",
      "animal                       :          5 |   -0.02000   0.02000",
  };
  EXPECT_EQ(lines_of(path("run.sol")), want);
  EXPECT_DOUBLE_EQ(sol(2), -2.5);
}

TEST_F(SolutionFile, TwoVectorsSideBySide) {
  platform::FVec<double> other = sol;
  other(5) = 0.0;
  other(6) = 0.5;
  solvers::PRINTSOLUTION(sol, &other);
  const std::vector<std::string> lines = lines_of(path("run.sol"));
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[1], "animal                       :          3 |    2.00000           |              5.00000");
  EXPECT_EQ(lines[2], "animal                       :          4 |    0.25000   3.00000 |    0.25000   3.00000");
}

// A 30-character name loses its last character to the colon; a format wider than 10
// columns keeps its width, a narrower one is padded to 10 columns.
TEST_F(SolutionFile, LongNameAndFieldWidths) {
  EFF(1).name = "abcdefghijklmnopqrstuvwxyz1234";
  const std::string head = "abcdefghijklmnopqrstuvwxyz123:          7 | ";
  getkeys::SOL.format = "(f12.5)";
  EXPECT_EQ(solvers::FORMSOLUTION(1, 7, std::vector<double>{1.0, -2.5}), head + "     1.00000    -2.50000");
  EXPECT_EQ(solvers::FORMSOLUTION(1, 7, std::vector<double>{0.0, -2.5}), head + std::string(12, ' ') + "    -2.50000");
  getkeys::SOL.format = "(f6.2)";
  EXPECT_EQ(solvers::FORMSOLUTION(1, 7, std::vector<double>{1.0, -2.5}), head + "  1.00     -2.50");
  EXPECT_EQ(solvers::FORMSOLUTION(1, 7, std::vector<double>{0.0, 0.0}), "");
}

// The values after " | " of every line of a solution file.
std::vector<double> values_of(const std::vector<std::string>& lines) {
  std::vector<double> values;
  for (const std::string& line : lines) {
    std::istringstream fields(line.substr(line.find(" | ") + 3));
    for (double v = 0; fields >> v;) values.push_back(v);
  }
  return values;
}

// A solution file reads back to the solutions to the precision its format claims: half a
// unit of the last decimal of an F format, of the last significant digit of an E format.
// Values too wide for an F field are widened, never cut or written as asterisks.
TEST_F(SolutionFile, ReadsBackToTheSolutionsInEveryFormat) {
  for (int e = 1; e <= 2; ++e) covariances::COV(e).scale(1) = covariances::COV(e).scale(2) = 1.0;
  const std::vector<double> written = {-1.09539, 12345.678,   0.000123456, -98765.4321, 3.0,
                                       1.0 / 3.0, 99999.999999, -0.5,       2.5e6,       7.0};
  struct Case {
    const char* format;
    double absolute;  // tolerance in units of the value
    double relative;  // tolerance relative to the value
  };
  const Case cases[] = {
      {"(f10.5)", 0.5e-5, 0.0},
      {"(f14.6)", 0.5e-6, 0.0},
      {"(e20.10)", 0.0, 0.5e-9},
  };
  for (const Case& c : cases) {
    getkeys::SOL.format = c.format;
    platform::FVec<double> s{1, 10, 0.0};
    for (int i = 1; i <= 10; ++i) s(i) = written[static_cast<std::size_t>(i - 1)];
    solvers::PRINTSOLUTION(s);
    const std::vector<double> read = values_of(lines_of(path("run.sol")));
    ASSERT_EQ(read.size(), written.size()) << c.format;
    for (std::size_t i = 0; i < read.size(); ++i) {
      const double tolerance = (c.absolute + c.relative * std::abs(written[i])) * (1 + 1e-9);
      EXPECT_NEAR(read[i], written[i], tolerance) << c.format << " value " << written[i];
    }
  }
}

// 12345.678 has 11 characters in F10.5: its field grows by the one blank that keeps it
// apart from the field before it, and the next field follows it.
TEST_F(SolutionFile, ValueWiderThanTheDefaultFormatWidensItsField) {
  const std::string record = solvers::FORMSOLUTION(1, 1, std::vector<double>{12345.678, -1.5});
  EXPECT_EQ(record, "herd                         :          1 |  12345.67800  -1.50000");
}

TEST_F(SolutionFile, DominanceWithoutSolutionsLeavesTheVectorAlone) {
  getkeys::SOL.name.clear();
  getkeys::DOM.name = path("run.dom");
  EFF(2).type = 'R';
  testing_support::CaptureStdout screen;
  solvers::PRINTSOLUTION(sol);
  EXPECT_NE(screen.text().find("Individual dominance effect can not be printed."), std::string::npos);
  EXPECT_NE(screen.text().find("because animal identification was not preserved."), std::string::npos);
  EXPECT_EQ(sol(1), 0.5);
  EXPECT_FALSE(std::ifstream(path("run.sol")).is_open());
}

}  // namespace
