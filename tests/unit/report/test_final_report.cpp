/*
 * Tests the closing sections of the listing. SYSTEMINFO gives the coefficient-matrix summary,
 * DONEINFO gives the estimates by method and optimisation status plus its short "diff" form, and
 * COVSASCII writes the covariance file. The fixture builds on a scratch-folder base that supplies
 * listing_, path and dir_. SetUp defines two effects of three one-equation levels each (six
 * equations in all) and a zero buffer flagging the equations set to zero. Lines are found by
 * prefix or by search rather than by fixed position, because the page headers differ between
 * sections.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../capture.hpp"
#include "../covariance/registry_fixture.hpp"
#include "../scratch.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "covariance/parameter_vector.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"
#include "input/recoding.hpp"
#include "report/print_info.hpp"

namespace {

// Splits text into lines without their newline characters; empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class FinalReport : public testing_support::ScratchFolderTest {
protected:
  testing_support::CaptureStdout screen_;

  void SetUp() override {
    ScratchFolderTest::SetUp();
    basic::JOBNAME = "job";
    // herd: equations 1-3, animal: equations 4-6 (one trait).
    using namespace pfile_model;
    // The scaling options "std" and "non" are what the "Traits transformed" line lists. With
    // TOT_XX at 0, no covariate line appears.
    TOT_YY = 2;
    TOT_XX = 0;
    YY.allocate(1, 2);
    YY(1).scaling_option = "std";
    YY(2).scaling_option = "non";
    TOT_EFF = 2;
    EFF.allocate(1, 3);
    EFF(1).name = "herd";
    EFF(1).nlevels = 3;
    EFF(1).length = 1;
    EFF(1).first_eq = 1;
    // Longer than ten characters, so listings show it cut to "animal_wit".
    EFF(2).name = "animal_with_a_long_name";
    EFF(2).nlevels = 3;
    EFF(2).length = 1;
    EFF(2).first_eq = 4;
    basic::TDIMX = 6;
    // One flag per equation, indexed from 1; a 1 marks an equation set to zero.
    basic::ZERO_BUF.allocate(1, 6, 0);
  }
  std::vector<std::string> listing() const { return lines_of(listing_.str()); }
  // The line whose label is `label` (a label-colon-value line), empty when absent.
  std::string line_of(const std::string& label) const {
    for (const std::string& line : listing()) {
      // rfind with position 0 only matches at the start, so this is a prefix test on the indented
      // label.
      if (line.rfind("    " + label, 0) == 0) return line;
    }
    return {};
  }
};

// Fill: 100 x 9 / 6² = 25; the equations set to zero by effect and level, a new line
// whenever the text would pass 55 characters; the factorisation lines for REML only.
TEST_F(FinalReport, CoefficientMatrixSection) {
  // REML ("AG") adds the factorisation lines and the zeroed equations; "SO" has neither.
  for (const char* method : {"AG", "SO"}) {
    SCOPED_TRACE(method);
    // Clears the listing so each method's lines are checked on their own.
    listing_.str("");
    getkeys::METHOD = method;
    print_info::MME_RANK = 4;
    print_info::nze_half_stored = 9;
    // Equations 1 and 2 are herd levels 1 and 2. Equation 6 is animal level 3, since 6 - first_eq
    // 4 + 1 = 3.
    basic::ZERO_BUF(1) = basic::ZERO_BUF(2) = basic::ZERO_BUF(6) = 1;
    print_info::SYSTEMINFO();
    const bool reml = std::string(method) == "AG";
    EXPECT_TRUE(line_of("Fill of coefficient matrix").ends_with(" 25.000")) << line_of("Fill of coefficient matrix");
    EXPECT_TRUE(line_of("Rank of the system").ends_with(" 4"));
    EXPECT_TRUE(line_of("Traits transformed. See option").ends_with(":  std  non"))
        << line_of("Traits transformed. See option");
    EXPECT_EQ(line_of("Covariates transformed"), "");
    EXPECT_EQ(line_of("# of NZE in factor").empty(), !reml);
    EXPECT_EQ(line_of("MFLOPs during factorization").empty(), !reml);
    const std::vector<std::string> out = listing();
    const auto zero = std::find_if(out.begin(), out.end(),
                                   [](const std::string& l) { return l.rfind("    Equations set to zero", 0) == 0; });
    // ASSERT stops here when the presence is wrong, so the dereferences below never touch
    // out.end().
    ASSERT_EQ(zero == out.end(), !reml);
    if (reml) {
      EXPECT_EQ(*zero, "    Equations set to zero               herd 1 herd 2");
      EXPECT_EQ(*(zero + 1), "                                        animal_wit 3");
    }
  }
}

// With recoded identifiers the equations set to zero are named by their levels' labels.
TEST_F(FinalReport, EquationsSetToZeroByLabel) {
  getkeys::METHOD = "AG";
  recoding::state_.active = true;
  // Indexed by effect number: herd (1) uses label table 0, and animal (2) uses the animal table.
  recoding::state_.table_of_effect = {recoding::NOT_A_CLASS, 0, recoding::ANIMAL_TABLE};
  recoding::state_.effects.resize(1);
  // Labels get codes in the order they are registered, so herd level 2 is "south" and animal level
  // 3 is "cow-3".
  for (const char* herd : {"north", "south", "east"}) recoding::state_.effects[0].code_of(herd);
  for (const char* animal : {"cow-1", "cow-2", "cow-3"}) recoding::state_.animals.code_of(animal);
  basic::ZERO_BUF(2) = basic::ZERO_BUF(6) = 1;
  print_info::SYSTEMINFO();
  const std::vector<std::string> out = listing();
  const auto zero = std::find_if(out.begin(), out.end(),
                                 [](const std::string& l) { return l.rfind("    Equations set to zero", 0) == 0; });
  ASSERT_NE(zero, out.end());
  EXPECT_EQ(*zero, "    Equations set to zero               herd south");
  EXPECT_EQ(*(zero + 1), "                                        animal_wit cow-3");
}

// One expected outcome of DONEINFO for a method and an optimisation status.
struct ResultCase {
  const char* method;
  int status;
  std::string result;                 // the result line, empty: none
  std::vector<std::string> errors;    // the lines about standard errors
};

// Status 0 prints "still running"; any other status prints its number. The log likelihood and the
// iterations (best / total) come from the covariances globals. "AE" uses its own Monte-Carlo EM
// wording.
TEST_F(FinalReport, EstimatesSectionByMethodAndStatus) {
  const std::vector<ResultCase> cases = {
      {"AG", 0, "AG Log likelihood :    -123.4567 still running at iteration:    12 /    15",
       {"Optimization not yet finished, thus no", "standard errors are available."}},
      {"AG", 2, "AG Log likelihood :    -123.4567 status :  2 at iteration:    12 /    15",
       {"Optimization did not finish with status 1",
        "Results may not be meaningful with a status greater than 1.",
        "As a result standard errors are not meaningful", "and are therefore not computed.",
        "Look at the documentation for discussion of status!"}},
      // Average-information REML reports as the quasi-Newton search does, under its own name.
      {"AI", 0, "AI Log likelihood :    -123.4567 still running at iteration:    12 /    15",
       {"Optimization not yet finished, thus no", "standard errors are available."}},
      {"AI", 4, "AI Log likelihood :    -123.4567 status :  4 at iteration:    12 /    15",
       {"Optimization did not finish with status 1",
        "Results may not be meaningful with a status greater than 1.",
        "As a result standard errors are not meaningful", "and are therefore not computed.",
        "Look at the documentation for discussion of status!"}},
      {"AE", 1, "Monte-Carlo EM status :  1 at iteration:    12 /    15",
       {"No standard errors are available with Monte-Carlo EM"}},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    // Clears the listing so an earlier case's lines cannot satisfy this one.
    listing_.str("");
    getkeys::METHOD = c.method;
    covariances::OPT_STAT = c.status;
    covariances::BESTLV = -123.4567;
    covariances::N_ITER_BEST = 12;
    covariances::N_ITER = 15;
    print_info::DONEINFO("done");
    const std::vector<std::string> out = listing();
    // The result line must match exactly, including the four-blank indent.
    const auto result = std::find(out.begin(), out.end(), "    " + c.result);
    EXPECT_NE(result, out.end()) << listing_.str();
    // The matrices come between the result and the standard errors, which follow in order.
    const auto matrices = std::find_if(out.begin(), out.end(), [](const std::string& l) {
      return l.find("Matrices: Phenotypic") != std::string::npos;
    });
    // Both are iterators into the same vector, so this checks that the result line comes earlier
    // than the first matrix title.
    EXPECT_LT(result, matrices);
    auto at = matrices;
    for (const std::string& line : c.errors) {
      // Each search starts where the previous line was found, so the error lines must appear in
      // the listed order.
      at = std::find(at, out.end(), "    " + line);
      EXPECT_NE(at, out.end()) << line;
    }
  }
}

TEST_F(FinalReport, ShortFormShowsOnlyTheMatrices) {
  // The "diff" form leaves out the estimates banner but still prints the natural and ratio
  // matrices.
  print_info::DONEINFO("diff");
  const std::string text = listing_.str();
  EXPECT_EQ(text.find("E S T I M A T E S"), std::string::npos);
  EXPECT_NE(text.find("Matrices: NATURAL"), std::string::npos);
  EXPECT_NE(text.find("Matrices: RATIOS"), std::string::npos);
}

// One residual variance of 4 on the natural scale: its ratio is 1. Both print with the
// element format F11.05 in the upper form (indent 11).
TEST_F(FinalReport, CovarianceFileHoldsNaturalMatricesAndRatios) {
  using namespace registry_fixture;
  // One trait with a single residual structure 'E' on its row 1.
  define_traits({{}});
  define_structures({{'E', trait_rows({1}, 1)}});
  covariances::COV(1).name = "residual";
  covariances::V(1).nat(1, 1) = 4.0;
  // The covfile is written inside the scratch folder, so the folder count below can see it.
  getkeys::COVS.name = path("job.cov-fmt");
  print_info::COVSASCII();
  std::ifstream in(path("job.cov-fmt"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("Matrices: NATURAL"));
  EXPECT_TRUE(has("Matrices: RATIOS"));
  // 15 blanks are the 11-column record indent plus the 4 blanks that right-justify "4.00000" in an
  // 11-column field.
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(15, ' ') + "4.00000"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(15, ' ') + "1.00000"), lines.end());
  // The scratch folder holds just one entry, the covfile.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

}  // namespace
