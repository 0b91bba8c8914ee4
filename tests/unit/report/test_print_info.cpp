/*
 * Tests the listing sections and helpers of print_info: SHORT truncation, WHICHEFFECT mapping an
 * equation to an effect and level, the DATAINFO statistics and trait-pattern tables, MODELINFO
 * rows, the GENERALINFO banner and file list, COVARINFO across calls, and INFORM on an unknown
 * action. two_trait_model fills the global model tables. The Section fixture attaches a string
 * stream as the listing and captures stdout. Tests find a heading and check the lines that follow
 * it at fixed offsets.
 */
#include "report/print_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "../capture.hpp"
#include "control/inform.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "equations/data_reading.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "platform/stop.hpp"

namespace {

using testing_support::CaptureStdout;

// Splits text into lines without their newline characters.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// A label-colon-value line as the listing shows it: the label, the colon in column 36,
// a blank and the value (four blanks of indent in front).
std::string value_line(const std::string& label, const std::string& value) {
  return "    " + label + blanks(35 - static_cast<int>(label.size())) + ": " + value;
}

class Section : public testing::Test {
protected:
  void SetUp() override {
    basic::JOBNAME = "job";
    printing::attach_listing(listing_);
  }
  void TearDown() override { printing::close_listing(); }
  std::vector<std::string> listing() const { return lines_of(listing_.str()); }
  // True when some listing line equals the given one exactly.
  bool listed(const std::string& line) const {
    const auto out = listing();
    return std::find(out.begin(), out.end(), line) != out.end();
  }
  // Position of a line in the listing, -1 when absent.
  long position(const std::string& line) const {
    const auto out = listing();
    const auto it = std::find(out.begin(), out.end(), line);
    return it == out.end() ? -1 : it - out.begin();
  }

  std::ostringstream listing_;
  CaptureStdout screen_;
};

// Two traits, one covariable, and three effects: herd (fixed, in both traits' models),
// age (a covariable with a two-coefficient function in trait 1 only) and pe (random,
// its covariance structure nested within herd).
void two_trait_model() {
  using namespace pfile_model;
  // The XY_NAME list holds the two traits first, then the one covariable.
  TOT_YY = 2;
  TOT_XX = 1;
  TOT_XY = 3;
  TOT_EFF = 3;
  YY.allocate(1, 2);
  YY(1).name = "weaning_gain_kg";
  YY(2).name = "y2";
  XY_NAME.allocate(1, 3);
  XY_NAME(1) = "weaning_gain_kg";
  XY_NAME(2) = "y2";
  XY_NAME(3) = "age";
  // Equations follow on from one effect to the next: herd takes 3 levels x 2 = equations 1-6, age
  // 7-8, and pe from 9 to 9 + 10 x 2 - 1 = 28.
  EFF.allocate(1, 4);
  EFF(1).name = "herd";
  EFF(1).nlevels = 3;
  EFF(1).length = 2;
  EFF(1).first_eq = 1;
  EFF(2).name = "age";
  EFF(2).nlevels = 1;
  EFF(2).length = 2;
  EFF(2).first_eq = 7;
  EFF(3).name = "pe";
  EFF(3).type = 'R';
  EFF(3).nlevels = 10;
  EFF(3).length = 2;
  EFF(3).first_eq = 9;
  // Per trait and effect, MODELINFO shows coeff. Herd and pe show 1 under both traits, age shows 2
  // under trait 1, and the untouched ET(2,2) shows "-".
  ET.allocate(2, 3);
  for (int t = 1; t <= 2; ++t) {
    ET(t, 1) = {};
    ET(t, 1).in_list = 1;
    ET(t, 1).coeff = 1;
    ET(t, 3).in_list = 3;
    ET(t, 3).coeff = 1;
  }
  ET(1, 2).in_list = 2;
  ET(1, 2).coeff = 2;
  covariances::TOT_COV = 4;
  covariances::COV.allocate(1, 4);
  // Structure 3 is nested in effect 1, so pe's row shows "herd" in the within column.
  covariances::COV(3).nest = 1;
  covariances::COV(3).type = 'R';
}

TEST(Short, KeepsTheFirstTenCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"weaning_gain_in_kilogra", "weaning_ga"},  // 22 characters
      {"animal", "animal"},
      {"tenletters", "tenletters"},
      {"", ""},
  };
  // Names of up to ten characters, the empty one included, come back unchanged.
  for (const auto& [name, expected] : cases) EXPECT_EQ(print_info::SHORT(name), expected);
}

TEST(WhichEffect, FindsEffectAndLevelOfEveryEquation) {
  two_trait_model();
  struct Case {
    int equation;
    std::string name;
    int level;
  };
  // herd: equations 1-6 in levels of two; age: 7-8; pe: 9-28.
  const std::vector<Case> cases = {{1, "herd", 1}, {2, "herd", 1}, {3, "herd", 2},
                                   {6, "herd", 3}, {7, "age", 1},  {8, "age", 1},
                                   {9, "pe", 1},   {28, "pe", 10}};
  // The level is (equation - first_eq) / length + 1; equation 3 gives (3 - 1) / 2 + 1 = 2 of herd.
  for (const Case& c : cases) {
    std::string name;
    int level = 0;
    print_info::WHICHEFFECT(c.equation, name, level);
    EXPECT_EQ(name, c.name) << c.equation;
    EXPECT_EQ(level, c.level) << c.equation;
  }
  std::string name;
  int level = 0;
  // 0 and 29 lie outside equations 1-28. ADD_FAILURE is reached only if no Stop is thrown.
  for (int outside : {0, 29}) {
    try {
      print_info::WHICHEFFECT(outside, name, level);
      ADD_FAILURE() << outside;
    } catch (const platform::Stop& stop) {
      EXPECT_EQ(stop.text, "Internal error in WhichEffect");
      EXPECT_NE(stop.exit_status, 0);
    }
  }
}

TEST_F(Section, DataStatisticsAndOnePatternRowPerResidualMatrix) {
  two_trait_model();
  pfile_info::STATXY.allocate(1, 3);
  // Fields in order: record count, two unused zeros, min, max, average and standard deviation.
  pfile_info::STATXY(1) = {5, 0, 0, 2.9, 5.0, 3.96, 0.7635};
  pfile_info::STATXY(2) = {3, 0, 0, -1.5, 12.25, 4.0, 1.0};
  pfile_info::STATXY(3) = {8, 0, 0, 100.0, 250.0, 175.0, 50.0};
  // Files 1 and 2 share residual structure 4; a pattern met in both is one matrix.
  auto& seen = pfile_info::reading_state_.observed_patterns;
  // Each entry is file, residual structure, pattern of traits present and record count. Pattern
  // {1,1} sums to 4 + 3 = 7; {0,1} has a count of 0 and gives no row.
  seen.push_back({1, 4, {1, 1}, 4});
  seen.push_back({1, 4, {1, 0}, 2});
  seen.push_back({2, 4, {1, 1}, 3});
  seen.push_back({2, 4, {0, 1}, 0});
  print_info::DATAINFO();

  const long first = position("    " + std::string("General statistics"));
  ASSERT_GE(first, 0);
  const auto out = listing();
  EXPECT_EQ(out[first + 1], "    " + std::string(67, '_'));
  EXPECT_EQ(out[first + 3], "    Variables   # rec.      min.        max.        avg.        std.");
  EXPECT_EQ(out[first + 4], "    " + std::string(67, '_'));
  // Name in 10 columns, count in 7, then four fields of 12 with 5 decimals.
  EXPECT_EQ(out[first + 5], "    weaning_ga      5     2.90000     5.00000     3.96000     0.76350");
  EXPECT_EQ(out[first + 6], "    y2              3    -1.50000    12.25000     4.00000     1.00000");
  EXPECT_EQ(out[first + 7], "    age             8   100.00000   250.00000   175.00000    50.00000");
  EXPECT_EQ(out[first + 8], "    " + std::string(67, '_'));
  // Pattern table: 10 x 2 + 12 = 32 columns; trait j's name ends in column 10 + 10j,
  // its mark stands in column 16 + 10(j - 1).
  EXPECT_EQ(out[first + 10], "    Pattern of traits");
  EXPECT_EQ(out[first + 11], "    " + std::string(32, '_'));
  EXPECT_EQ(out[first + 12], "     Count" + blanks(5) + "weaning_g" + blanks(8) + "y2");
  EXPECT_EQ(out[first + 13], "    " + std::string(32, '_'));
  EXPECT_EQ(out[first + 14], "          7" + blanks(8) + "x" + blanks(9) + "x");
  EXPECT_EQ(out[first + 15], "          2" + blanks(8) + "x" + blanks(9) + "-");
  EXPECT_EQ(out[first + 16], "    " + std::string(32, '_'));
  // The closing rule is the last line of the listing.
  EXPECT_EQ(out.size(), static_cast<std::size_t>(first + 17));
}

TEST_F(Section, ModelRowsShowNestingTypeLevelsSkipAndCoefficients) {
  two_trait_model();
  basic::ZERO_BUF.allocate(1, 28, 0);
  // A zeroed herd equation puts the "." skip mark in herd's row only.
  basic::ZERO_BUF(5) = 1;  // an equation of herd's third level
  print_info::MODELINFO();
  const std::string heading = "    Factor     within     T Levels Skip " + blanks(1) + "weaning_g" +
                              blanks(8) + "y2";
  const long at = position(heading);
  ASSERT_GE(at, 0);
  const auto out = listing();
  EXPECT_EQ(out[at + 1], "    " + std::string(80, '_'));
  // Name 1-10, nesting 12-21, type 23, levels 24-30, skip mark 32, trait fields 37-46
  // and 47-56.
  EXPECT_EQ(out[at + 2], "    herd" + blanks(18) + "F      3 ." + blanks(13) + "1" + blanks(9) + "1");
  EXPECT_EQ(out[at + 3], "    age" + blanks(19) + "F      1" + blanks(15) + "2" + blanks(9) + "-");
  EXPECT_EQ(out[at + 4], "    pe" + blanks(9) + "herd" + blanks(7) + "R     10" + blanks(15) + "1" +
                             blanks(9) + "1");
  // The table is followed by a line holding a single blank.
  EXPECT_EQ(out[at + 5], " ");
}

TEST_F(Section, GeneralInformationFramesBannerAndListsFilesInTableOrder) {
  // Banner lines with an at-sign are dropped; at-signs are removed from comment lines.
  pfile_info::BANNER(1) = "@@@@@@";
  pfile_info::BANNER(2) = " *   ZOR   *";
  pfile_info::COMMENT(2) = "Weaning @gain of calves";
  pfile_info::COMMENT(3) = "@";
  basic::PFILE = "run.par";
  basic::LOG_FILE = "job.lst";
  // With 4 files, the first two are data files, then one pedigree file, then one random-effect
  // file, following the set counts.
  pfile_model::N_ESETS = 2;
  pfile_data::N_ASETS = 1;
  pfile_data::N_RSETS = 1;
  pfile_data::FILESTOREAD = 4;
  pfile_data::DF.allocate(1, 4);
  for (int f = 1; f <= 4; ++f) pfile_data::DF(f).name = "file" + std::to_string(f);
  getkeys::COVS.name = "job.cov-fmt";
  getkeys::SOL.name = "";
  print_info::GENERALINFO();

  // The at-sign line is dropped; the other banner line is centred between bars.
  const std::string framed = "    |" + blanks(33) + "*   ZOR   *" + blanks(34) + "|";
  EXPECT_TRUE(listed(framed));
  EXPECT_EQ(position(framed), position("    " + std::string(80, '_')) + 1);
  EXPECT_TRUE(listed("    Weaning gain of calves"));
  const long data1 = position(value_line("Data input file", "file1"));
  ASSERT_GE(data1, 0);
  EXPECT_EQ(position(value_line("Data input file", "file2")), data1 + 1);
  EXPECT_EQ(position(value_line("Pedigree input file", "file3")), data1 + 2);
  EXPECT_EQ(position(value_line("Input file for random", "file4")), data1 + 3);
  EXPECT_EQ(position(value_line("Log list file", "job.lst")), data1 + 4);
  EXPECT_EQ(position(value_line("Covariance matrices written in", "job.cov-fmt")), data1 + 5);
  // An estimation (the default method) draws its traces.
  EXPECT_EQ(position(value_line("Traces drawn into", "job_trace.svg")), data1 + 6);
  // Blank names give no line.
  EXPECT_EQ(listing().size(), static_cast<std::size_t>(data1 + 7));
}

TEST_F(Section, TracePictureIsListedForEstimationsOnly) {
  struct Case {
    const char* method;
    const char* reprint;
    bool listed;
  };
  // Every estimating method lists the trace picture. "SO" does not, and a reprint run does not
  // either, even with "AG".
  for (const Case& c : {Case{"AG", "", true}, Case{"AI", "", true}, Case{"GI", "", true}, Case{"AE", "", true},
                        Case{"MT", "", true}, Case{"SO", "", false}, Case{"AG", "yes", false}}) {
    // Clears the listing so each case is judged only on its own output.
    listing_.str("");
    getkeys::METHOD = c.method;
    getkeys::REPRINT = c.reprint;
    print_info::GENERALINFO();
    EXPECT_EQ(listed(value_line("Traces drawn into", "job_trace.svg")), c.listed) << c.method << " " << c.reprint;
  }
}

TEST_F(Section, CovarianceSectionShowsAllKindsFromItsSecondCall) {
  covariances::DIMXX = 3;
  print_info::COVARINFO();
  EXPECT_TRUE(listed("    Thus, optimization is in 3 dimensions."));
  // The title shows with one blank in front and two after, which also keeps "ORI" from matching
  // inside a longer title.
  const auto has_title = [&](const std::string& title) {
    const auto out = listing();
    return std::any_of(out.begin(), out.end(), [&](const std::string& line) {
      return line.find(" " + title + "  ") != std::string::npos;
    });
  };
  EXPECT_TRUE(has_title("Matrices: NATURAL"));
  EXPECT_TRUE(has_title("Matrices: RATIOS"));
  // The first call shows only the natural and ratio matrices; later calls add ori and inverse.
  EXPECT_FALSE(has_title("Matrices: ORI"));
  print_info::COVARINFO();
  EXPECT_TRUE(has_title("Matrices: ORI"));
  EXPECT_TRUE(has_title("Matrices: INVERSE"));
}

TEST_F(Section, UnknownActionIsOnlyAScreenLine) {
  // The action name is trimmed of trailing blanks, and the message goes only to the screen.
  solvers::INFORM("foo   ");
  EXPECT_EQ(screen_.text(), "    Possibility foo is not supported yet!\n");
  EXPECT_TRUE(listing().empty());
}

}  // namespace
