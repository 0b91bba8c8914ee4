/*
 * Tests the formatting and printing of covariance matrices. element_format picks a Fortran-style
 * edit descriptor and field width, either from how many decades the values span or from a covfile
 * format the user gives. matrix_records lays the rows out for each MatrixForm. PRINTMATRIX and
 * MASKMATRIX write titled matrices to the listing, the screen or a file. The Registry fixture
 * fills the global covariance tables with one additive structure, attaches a string stream as the
 * listing and captures stdout. Assertions can then compare exact lines.
 */
#include "report/covariance_output.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "../capture.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "input/getkeys.hpp"
#include "platform/stop.hpp"

namespace {

using matrices::Matrix;
using print_info::MatrixForm;
using testing_support::CaptureStdout;

// Builds a square matrix whose order is the number of rows, using the 1-based indices (i, j); any
// element a row leaves out stays 0.0.
Matrix matrix_of(std::initializer_list<std::initializer_list<double>> rows) {
  Matrix m(static_cast<long>(rows.size()), static_cast<long>(rows.size()), 0.0);
  long i = 0;
  for (const auto& row : rows) {
    ++i;
    long j = 0;
    for (double value : row) m(i, ++j) = value;
  }
  return m;
}

// Splits text at newlines with the newline characters removed; a last line without a newline still
// counts, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Used to build the blank columns that come in front of each record and in front of skipped
// upper-triangle fields.
std::string blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// The expected values show the rule: the F width grows with the largest decade and the decimals
// follow the smallest. Beyond a million, below one millionth, or for an all-zero matrix, it falls
// back to G13.04. A list-directed "(*)" covfile format is ignored, and any other covfile format is
// used as given, with a closing parenthesis added.
TEST(ElementFormat, FollowsTheDecadesOfTheValues) {
  struct Case {
    const char* what;
    Matrix m;
    std::string covfile_format;
    std::string descriptor;
    int width;
  };
  const std::vector<Case> cases = {
      // e_max = 1, e_min = -2, d = min(-2, -4, 0) = -4: width 1 + 4 + 6.
      {"0.01 to 10", matrix_of({{10.0, 0.01, 0.5}, {0.01, 2.0, 0.0}, {0.5, 0.0, 3.0}}), "",
       "F11.04)", 11},
      {"variances 20 and 40", matrix_of({{20.0, 5.0}, {5.0, 40.0}}), "", "F11.04)", 11},
      // e_max = 5, e_min = 0: d = 0, width 5 + 0 + 6, no decimals.
      {"up to 123456", matrix_of({{123456.0, 1.0}, {1.0, 7.0}}), "", "F11.00)", 11},
      // e_max = e_min = -1 (log10 0.05 = -1.3 cut toward zero): d = -6, width 11.
      {"all about 0.05", matrix_of({{0.05}}), "", "F11.06)", 11},
      // e_max = 6 is still fixed, with width 12.
      {"a million", matrix_of({{1.0e6, 1.0}, {1.0, 2.0}}), "", "F12.00)", 12},
      {"ten million", matrix_of({{1.0e7}}), "", "G13.04)", 13},
      // e_min = -7 makes d = -7 < -6.
      {"seven decades down", matrix_of({{0.5, 1.0e-7}, {1.0e-7, 0.5}}), "", "G13.04)", 13},
      {"zero matrix", matrix_of({{0.0, 0.0}, {0.0, 0.0}}), "", "G13.04)", 13},
      {"list-directed covfile format", matrix_of({{20.0}}), "(*)", "F11.04)", 11},
      {"covfile format", matrix_of({{20.0}}), "(e12.4)", "(e12.4))", 12},
  };
  // Each expectation streams the case label, so a failure names the matrix that broke the rule.
  for (const Case& c : cases) {
    const print_info::ElementFormat format = print_info::element_format(c.m, c.covfile_format);
    EXPECT_EQ(format.descriptor, c.descriptor) << c.what;
    EXPECT_EQ(format.width, c.width) << c.what;
  }
}

// Each record starts with one field width of blanks. The upper form replaces the elements left of
// the diagonal with blanks, so 40 on row 2 still lines up under column 2.
TEST(MatrixRecords, EveryFormPlacesElementsUnderTheirColumns) {
  const Matrix m = matrix_of({{20.0, 5.0}, {5.0, 40.0}});
  const print_info::ElementFormat f11{"F11.04)", 11};
  // Each value is right-justified in 11 columns with four decimals, matching F11.04.
  const std::string v20 = "    20.0000", v5 = "     5.0000", v40 = "    40.0000";
  struct Case {
    MatrixForm form;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {MatrixForm::upper, {blanks(11) + v20 + v5, blanks(22) + v40}},
      {MatrixForm::full, {blanks(11) + v20 + v5, blanks(11) + v5 + v40}},
      {MatrixForm::lower, {blanks(11) + v20, blanks(11) + v5 + v40}},
      {MatrixForm::diagonal, {blanks(11) + v20 + v40}},
  };
  for (const Case& c : cases) {
    // MatrixForm is a scoped enum, so it is cast to int to show which form failed.
    EXPECT_EQ(print_info::matrix_records(m, c.form, f11), c.records)
        << static_cast<int>(c.form);
  }
  // A user's format is a group repeated over the row; its width is taken as 12.
  EXPECT_EQ(print_info::matrix_records(matrix_of({{20.0}}), MatrixForm::upper,
                                       {"(e12.4))", 12}),
            std::vector<std::string>{blanks(12) + "  0.2000E+02"});
  // A value too wide for the user's format widens its field by one blank.
  EXPECT_EQ(print_info::matrix_records(matrix_of({{2.0e9}}), MatrixForm::upper, {"(f6.1))", 12}),
            std::vector<std::string>{blanks(12) + " 2000000000.0"});
}

// One additive structure "animal" of two rows and its base matrix V(1).
class Registry : public testing::Test {
protected:
  // Links structure 1 to matrix 1 through cov.start and v.base, giving a two-row additive
  // structure. Its natural matrix is ten times its ori matrix.
  void SetUp() override {
    basic::JOBNAME = "job";
    printing::attach_listing(listing_);
    covariances::TOT_COV = 1;
    covariances::COV.allocate(1, 1);
    covariances::CovRec& cov = covariances::COV(1);
    cov.name = "animal";
    cov.type = 'A';
    cov.length = 2;
    cov.level = 1;
    cov.start = 1;
    covariances::TOT_V = 1;
    covariances::TOT_MAT = 1;
    covariances::V.allocate(1, 1);
    covariances::VRec& v = covariances::V(1);
    v.base = 1;
    v.nat = matrix_of({{20.0, 5.0}, {5.0, 40.0}});
    v.ori = matrix_of({{2.0, 0.5}, {0.5, 4.0}});
    // Every flag is true except (1,2); printed row by row, the mask reads T F T T.
    v.pattern.allocate(2, 2, matrices::Logical{1});
    v.pattern(1, 2) = 0;
  }
  // Closes the listing that SetUp attached to listing_.
  void TearDown() override { printing::close_listing(); }
  std::vector<std::string> listing() const { return lines_of(listing_.str()); }

  std::ostringstream listing_;
  // Catches everything the code prints to stdout while the test runs; screen_.text() returns it.
  CaptureStdout screen_;
};

TEST_F(Registry, ListingGetsTitleThroughThePageAndValuesDirectly) {
  print_info::PRINTMATRIX(printing::LISTING, "nat");
  const auto out = listing();
  ASSERT_EQ(out.size(), 7u);  // page header (3 lines), title, header, two rows
  // "Matrices: NATURAL" (17 characters) starts in column (79 - 17) div 2 = 31.
  EXPECT_EQ(out[3], "    " + std::string(29, '-') + " Matrices: NATURAL  " + std::string(31, '-'));
  // The structure header shows name, type, length and level, each after one blank.
  EXPECT_EQ(out[4], " animal A 2 1");
  EXPECT_EQ(out[5], blanks(11) + "    20.0000     5.0000");
  EXPECT_EQ(out[6], blanks(22) + "    40.0000");
  // Only the title is counted on the page.
  EXPECT_EQ(printing::LINE, 4);
  // Printing to the listing channel sends nothing to the screen.
  EXPECT_EQ(screen_.text(), "");
}

// Only the type-D structure is shown; the additive "animal" structure is left out, so there is a
// single header and a single row.
TEST_F(Registry, DominanceKindShowsOnlyDominanceStructuresAsFourSubclasses) {
  // A second structure, "dom", of type D with a 1 x 1 subclass matrix of 20.
  covariances::TOT_COV = 2;
  // Grows both tables to two entries so structure 2 can point at matrix 2.
  covariances::COV.resize_upper(2);
  covariances::CovRec& cov = covariances::COV(2);
  cov.name = "dom";
  cov.type = 'D';
  cov.length = 1;
  cov.level = 1;
  cov.start = 2;
  covariances::TOT_V = 2;
  covariances::TOT_MAT = 2;
  covariances::V.resize_upper(2);
  covariances::V(2).base = 2;
  covariances::V(2).nat = matrix_of({{20.0}});
  print_info::PRINTMATRIX(printing::LISTING, "dominance");
  const auto out = listing();
  ASSERT_EQ(out.size(), 6u);  // page header, title, header, one row
  EXPECT_NE(out[3].find(" dominance "), std::string::npos);
  EXPECT_EQ(out[4], " dom D 1 1");
  // The stored subclass value of 20 prints as 80.0000, four times larger.
  EXPECT_EQ(out[5], blanks(11) + "    80.0000");
}

TEST_F(Registry, ScreenPrintLeavesTheListingPageAlone) {
  // Puts one line on the listing page, which gives a listing of 4 lines (a 3-line page header plus
  // "first").
  printing::APRINT("first");
  const int line_before = printing::LINE;
  // Only what is printed after this mark is examined, so the "first" line does not count.
  const auto screen_before = screen_.text().size();
  print_info::PRINTMATRIX(printing::SCREEN, "ori");
  EXPECT_EQ(printing::LINE, line_before);
  EXPECT_EQ(listing().size(), 4u);
  // 0.5 to 4: e_max = 0, e_min = 0, d = -5: F11.05.
  const auto shown = lines_of(screen_.text().substr(screen_before));
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].substr(0, 4), "    ");
  EXPECT_NE(shown[0].find(" Matrices: ORI  "), std::string::npos);
  EXPECT_EQ(shown[1], " animal A 2 1");
  EXPECT_EQ(shown[2], blanks(11) + "    2.00000    0.50000");
  EXPECT_EQ(shown[3], blanks(22) + "    4.00000");
}

TEST_F(Registry, RatiosOfRandomRegressionModelsAreOnlyAWarning) {
  // With random regression models, the ratio title is followed by a three-line warning instead of
  // a matrix.
  getkeys::RRM = true;
  print_info::PRINTMATRIX(printing::LISTING, "rat");
  const auto out = listing();
  ASSERT_EQ(out.size(), 7u);
  EXPECT_NE(out[3].find(" Matrices: RATIOS  "), std::string::npos);
  EXPECT_EQ(out[4], "    WARNING:");
  EXPECT_EQ(out[5], "    Ratio matrices and standard errors for the estimates are not available");
  EXPECT_EQ(out[6], "    with random regression models!");
}

TEST_F(Registry, MaskFlagsFortyToALine) {
  print_info::PRINTMATRIX(printing::LISTING, "mask");
  auto out = listing();
  ASSERT_EQ(out.size(), 6u);
  // Each flag is T or F followed by one blank, row by row, so 4 flags take 8 characters.
  EXPECT_EQ(out[5], "T F T T ");
  // A 7 x 7 pattern has 49 flags: 40 on the first line, 9 on the second.
  covariances::V(1).pattern.allocate(7, 7, matrices::Logical{0});
  std::ostringstream file;
  // A file channel gets no page header or title, only the flag lines.
  print_info::MASKMATRIX(printing::file_channel(file), 1);
  out = lines_of(file.str());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 80u);
  EXPECT_EQ(out[1].size(), 18u);
}

TEST_F(Registry, FormOfTheCovfileOptionChoosesTheLayout) {
  // "fullg" gives the full layout, so row 2 starts with 5 instead of blanks.
  getkeys::COVS.form = "fullg";
  print_info::PRINTMATRIX(printing::LISTING, "nat");
  auto out = listing();
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[6], blanks(11) + "     5.0000    40.0000");

  getkeys::COVS.form = "diag";
  // The inner catch checks for a nonzero exit status and then rethrows, so EXPECT_THROW still sees
  // the Stop.
  EXPECT_THROW(
      {
        try {
          print_info::PRINTMATRIX(printing::LISTING, "nat");
        } catch (const platform::Stop& stop) {
          EXPECT_NE(stop.exit_status, 0);
          throw;
        }
      },
      platform::Stop);
  // The error message goes to the screen before the Stop is thrown.
  EXPECT_NE(screen_.text().find("ERROR: Matrix form: diag is not supported yet!"),
            std::string::npos);
}

}  // namespace
