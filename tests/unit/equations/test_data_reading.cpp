#include "equations/data_reading.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/reset_all.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "pedigree/pedigree.hpp"
#include "platform/stop.hpp"
#include "../model_lookup.hpp"
#include "../scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pfile_info;

// ---- Statistics and scaling, on numbers worked by hand ----------------------------------------

VarStat stats_of(const std::vector<double>& values) {
  platform::FVec<VarStat> stats(1, 1);
  for (double v : values) STATISTICS(stats.span(), {&v, 1}, 11111000.0);
  COMPSTAT(stats.span(), 1e-7);
  return stats(1);
}

TEST(Statistics, SumsMeanAndSpreadSkipMissingValues) {
  // 1, 3, 5 (and a missing value): mean 3, S = 35 - 27 = 8, sd = sqrt(8 / 2) = 2.
  const VarStat s = stats_of({1.0, 11111000.0, 3.0, 5.0});
  EXPECT_EQ(s.n, 3);
  EXPECT_DOUBLE_EQ(s.sum, 9.0);
  EXPECT_DOUBLE_EQ(s.sumsq, 35.0);
  EXPECT_DOUBLE_EQ(s.minimum, 1.0);
  EXPECT_DOUBLE_EQ(s.maximum, 5.0);
  EXPECT_DOUBLE_EQ(s.mean, 3.0);
  EXPECT_DOUBLE_EQ(s.sd, 2.0);
  EXPECT_DOUBLE_EQ(s.scale, 0.5);
  // A constant does not vary: no spread, no scale factor.
  const VarStat c = stats_of({4.0, 4.0, 4.0});
  EXPECT_DOUBLE_EQ(c.mean, 4.0);
  EXPECT_DOUBLE_EQ(c.sd, 0.0);
  EXPECT_DOUBLE_EQ(c.scale, 0.0);
  // One value: the mean is the value, nothing is divided.
  const VarStat one = stats_of({7.5});
  EXPECT_DOUBLE_EQ(one.mean, 7.5);
  EXPECT_DOUBLE_EQ(one.scale, 0.0);
}

TEST(Codes, WholeNumbersUpToTheLargestCodeSinglePrecisionTellsApart) {
  // 2^24 + 1 reads as 2^24 in single precision, so 2^24 itself is refused; a fraction is
  // a misread column, never a level.
  const auto here = [] { return std::string("here"); };
  EXPECT_EQ(pfile_info::checked_code(16777215.0F, here, "herd"), 16777215);
  EXPECT_EQ(pfile_info::checked_code(-2.0, here, "herd"), -2);
  for (double refused : {static_cast<double>(16777217.0F), 3.0e9, -3.0e9, std::nan(""), 4.7, -2.7,
                         static_cast<double>(1.9F)}) {
    EXPECT_THROW(pfile_info::checked_code(refused, here, "herd"), platform::Stop) << refused;
  }
}

TEST(Statistics, EveryScalingOption) {
  const VarStat s = stats_of({1.0, 3.0, 5.0});  // mean 3, scale 0.5, range 1..5
  const VarStat constant = stats_of({4.0, 4.0});
  struct Case {
    const char* option;
    double x, want, want_constant;  // the constant variable is scaled at x = 4
  };
  const std::vector<Case> cases = {
      {"non", 5.0, 5.0, 4.0}, {"avg", 5.0, 2.0, 0.0},  {"std", 5.0, 2.5, 0.0},
      {"all", 1.0, -1.0, 0.0}, {"s01", 3.0, 0.5, 0.0}, {"s11", 1.0, -1.0, -1.0},
      {"s11", 4.0, 0.5, -1.0}, {"s01", 5.0, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const ScaleOption option = scale_option(c.option);
    double values[] = {c.x, 11111000.0};
    const ScaleOption options[] = {option, option};
    const VarStat stats[] = {s, s};
    STATSCALEB(options, stats, values, 11111000.0);
    EXPECT_DOUBLE_EQ(values[0], c.want);
    EXPECT_DOUBLE_EQ(values[1], 11111000.0);  // missing stays missing
    EXPECT_DOUBLE_EQ(scaled_value(option, constant, 4.0), c.want_constant);
  }
}

// ---- Counting passes over a small run ----------------------------------------------------------

class Counting : public testing_support::ScratchFolderTest {
protected:

  void count(const std::string& data, const std::string& model, const std::string& covariance) {
    write("run.par", "DATA\n" + data + "\nMODEL\n" + model + "\nCOVARIANCE\n" + covariance + "\nEND\n");
    basic::PFILE = path("run.par");
    fs::current_path(dir_);
    pfile_info::READPFILE(basic::PFILE);
    pfile_model::EXTRACTMODEL();
    pfile_data::EXTRACTDATA();
    covariances::EXTRACTCOVR();
    covariances::EXTRACTCOVE();
    COUNTLEVELS();
  }
  static int effect(const std::string& name) { return testing_support::effect(name); }
};

// Five records: the second has only skip and missing traits and is dropped; the last
// has a skip value as its age, which then counts as missing.
constexpr const char* SMALL_DATA =
    "y1 y2 herd age\n"
    "10 20 3 1\n"
    "11112000 11111000 5 2\n"
    "14 11111000 5 3\n"
    "12 24 9 5\n"
    "16 11112000 3 11112000\n";

TEST_F(Counting, LevelsRecordsObservationsAndStatistics) {
  write("data.txt", SMALL_DATA);
  count("datfile = 'data.txt' dep = y1 y2 indep = herd age;", "y1 y2 = herd p1(age);", "residual;");
  EXPECT_EQ(pfile_data::DF(1).nrecords, 4);
  EXPECT_EQ(pfile_model::EFF(pfile_model::TOT_EFF + 1).nlevels, 4);
  EXPECT_EQ(TOT_Y, 6);  // 2 + 1 + 2 + 1
  const auto& herd = pfile_model::EFF(effect("herd"));
  EXPECT_EQ(herd.lowest, 3);
  EXPECT_EQ(herd.highest, 9);
  EXPECT_EQ(herd.nlevels, 7);  // codes 3, 5, 9: levels 3..9
  EXPECT_EQ(pfile_model::EFF(effect("age")).nlevels, 1);  // a regression has one level

  // y1: 10 14 12 16, mean 13, S = 696 - 676 = 20; y2: 20 24, S = 976 - 968 = 8;
  // age: 1 3 5, S = 8.
  struct Want { int row; int n; double mean, sd, minimum, maximum; };
  const std::vector<Want> wants = {{1, 4, 13.0, std::sqrt(20.0 / 3.0), 10.0, 16.0},
                                   {2, 2, 22.0, std::sqrt(8.0), 20.0, 24.0},
                                   {3, 3, 3.0, 2.0, 1.0, 5.0}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.row);
    EXPECT_EQ(STATXY(w.row).n, w.n);
    EXPECT_DOUBLE_EQ(STATXY(w.row).mean, w.mean);
    EXPECT_NEAR(STATXY(w.row).sd, w.sd, 1e-12);
    EXPECT_DOUBLE_EQ(STATXY(w.row).minimum, w.minimum);
    EXPECT_DOUBLE_EQ(STATXY(w.row).maximum, w.maximum);
  }
  // The patterns of present traits met: both, only y1.
  ASSERT_EQ(observed_patterns().size(), 2U);
  EXPECT_EQ(observed_patterns()[0].present, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(observed_patterns()[0].records, 2);
  EXPECT_EQ(observed_patterns()[1].present, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(observed_patterns()[1].records, 2);
}

TEST_F(Counting, SecondPassScalesWithFirstPassStatistics) {
  write("data.txt", SMALL_DATA);
  count("datfile = 'data.txt' dep = y1 y2 indep = herd age;", "y1 y2 = herd p1(age);", "residual;");
  bool end = true;
  std::vector<std::vector<double>> seen;
  for (READDATA(end, 1); !end; READDATA(end, 1)) {
    seen.push_back({IN_TRAIT(1), IN_TRAIT(2), IN_XX(1), static_cast<double>(IN_GROUP),
                    static_cast<double>(IN_EFFECT(effect("herd")))});
  }
  EXPECT_EQ(NBERI, 2);
  ASSERT_EQ(seen.size(), 4U);
  // Traits "all": (y - mean) / sd; covariables "avg": x - mean.
  const double sd1 = std::sqrt(20.0 / 3.0);
  const double miss = basic::MISSING_VALUE;
  const std::vector<std::vector<double>> want = {{-3.0 / sd1, -2.0 / std::sqrt(8.0), -2.0, 1, 3},
                                                 {1.0 / sd1, miss, 0.0, 2, 5},
                                                 {-1.0 / sd1, 2.0 / std::sqrt(8.0), 2.0, 3, 9},
                                                 {3.0 / sd1, miss, miss, 4, 3}};
  for (std::size_t r = 0; r < want.size(); ++r) {
    for (std::size_t k = 0; k < want[r].size(); ++k) {
      EXPECT_NEAR(seen[r][k], want[r][k], 1e-6) << "record " << r + 1 << " value " << k;
    }
  }
}

TEST_F(Counting, EffectWithoutPositiveCodeIsReported) {
  write("data.txt", "y herd\n1 0\n2 -4\n");
  count("datfile = 'data.txt' dep = y indep = herd;", "y = herd;", "residual;");
  ASSERT_GE(getkeys::message_count, 1);
  EXPECT_NE(getkeys::messages(1).find("Effect herd is not in the data!"), std::string::npos);
}

TEST_F(Counting, PedigreeWidensAnimalRangeAndCountsAnimals) {
  // Data animals 4..5; the pedigree adds base animals 1..3 and a group code 7 as dam.
  write("data.txt", "y animal\n1 4\n2 5\n");
  write("ped.txt", "animal sire dam group\n1 0 7 7\n2 0 0 0\n3 0 0 0\n4 1 2 0\n5 3 2 0\n");
  count("datfile = 'data.txt' dep = y indep = animal;\n"
        "pedfile = 'ped.txt' indep = animal sire dam group link = animal;",
        "y = animal;", "animal;\nresidual;");
  const auto& animal = pfile_model::EFF(effect("animal"));
  EXPECT_EQ(animal.lowest, 1);
  EXPECT_EQ(animal.highest, 7);
  EXPECT_EQ(pedigree::MAXPED, 5);
  EXPECT_EQ(GPOS, GROUP_SLOT);
  // A second reading delivers the coded records, the group column in slot 6.
  bool flag = true;
  std::vector<std::array<int, 4>> got;
  for (READPEDIGREE(flag); !flag; READPEDIGREE(flag)) {
    got.push_back({IN_ANIMAL[1], IN_ANIMAL[2], IN_ANIMAL[3], IN_ANIMAL[6]});
  }
  ASSERT_EQ(got.size(), 5U);
  EXPECT_EQ(got[0], (std::array<int, 4>{1, 0, 7, 7}));
  EXPECT_EQ(got[4], (std::array<int, 4>{5, 3, 2, 0}));
}

TEST_F(Counting, PedigreeFormatChecks) {
  struct Case { const char* format; const char* message; };
  const std::vector<Case> cases = {
      {"(3i8)", ""},
      {"(3f8.0)", "Format in pedfile must have only INTEGER specifiers."},
      {"(2i8)", "Format in pedfile has less specifications than needed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    control::reset_all();
    printing::attach_listing(listing_);
    // Two values of y: a constant trait would be an error of its own.
    write("data.txt", "y animal\n1 1\n2 1\n");
    write("ped.txt", "header\n       1       0       0\n");
    // An unusable format ends the run with the collected message before reading.
    bool stopped = false;
    try {
      count(std::string("datfile = 'data.txt' dep = y indep = animal;\n"
                        "pedfile = 'ped.txt' format = '") + c.format + "' link = animal;",
            "y = animal;", "animal;\nresidual;");
    } catch (const platform::Stop&) {
      stopped = true;
    }
    EXPECT_EQ(stopped, *c.message != '\0');
    bool found = false;
    for (int i = 1; i <= getkeys::message_count; ++i) {
      found = found || (*c.message != '\0' && getkeys::messages(i).find(c.message) != std::string::npos);
    }
    EXPECT_EQ(found, *c.message != '\0');
    if (*c.message == '\0') {
      EXPECT_EQ(getkeys::message_count, 0);
    }
  }
}

TEST_F(Counting, AnEffectsCodeRangeIsBoundedByTheCodesRead) {
  // herd: an equation per code from lowest to highest; at most 10 levels per code read,
  // or 100000. The range of 12000 records is 1..11999 and the last code.
  struct Case {
    int records;
    int last_code;
    bool refused;
  };
  const std::vector<Case> cases = {
      {2, 100000, false}, {2, 100001, true}, {12000, 120000, false}, {12000, 120001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records, last code " + std::to_string(c.last_code));
    control::reset_all();
    printing::attach_listing(listing_);
    std::string data = "y herd\n";
    for (int r = 1; r < c.records; ++r) data += "1.5 " + std::to_string(r) + "\n";
    data += "2.5 " + std::to_string(c.last_code) + "\n";
    write("data.txt", data);
    testing::internal::CaptureStdout();
    bool stopped = false;
    try {
      count("datfile = 'data.txt' dep = y indep = herd;", "y = herd;", "residual;");
    } catch (const platform::Stop&) {
      stopped = true;
    }
    const std::string screen = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stopped, c.refused);
    if (c.refused) {
      EXPECT_NE(screen.find("Effect herd: codes 1 to " + std::to_string(c.last_code) + " make " +
                            std::to_string(c.last_code) + " levels for " + std::to_string(c.records) + " codes read"),
                std::string::npos) << screen;
    } else {
      EXPECT_EQ(pfile_model::EFF(effect("herd")).nlevels, c.last_code);
    }
  }
}

TEST_F(Counting, NestedStructureHasAMatrixPerCodeUpToWhatTheInputCanFill) {
  // residual(sex): the highest code may pass neither the records with a code plus one
  // (the first matrix) nor, with a start file, that plus the file's bytes.
  struct Case {
    const char* codes;
    const char* start_file;  // nullptr: default matrices
    int level;               // 0: refused
  };
  const std::vector<Case> cases = {
      {"1 2 3", nullptr, 3},
      {"1 3", nullptr, 3},      // 3 <= 2 + 1: code 2's empty matrix is the pattern's business
      {"1 4", nullptr, 0},      // 4 > 2 + 1
      {"2 2 2 9", nullptr, 0},
      {"1 4", "x\n", 4},       // 4 <= 2 + 1 + 2 bytes
      {"1 6", "x\n", 0},       // 6 > 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codes) + (c.start_file != nullptr ? " with a start file" : ""));
    control::reset_all();
    printing::attach_listing(listing_);
    std::string data = "y sex\n";
    std::istringstream codes(c.codes);
    for (int code = 0; codes >> code;) data += "1.5 " + std::to_string(code) + "\n";
    write("data.txt", data);
    std::string covariance = "residual(sex);";
    if (c.start_file != nullptr) {
      write("start.txt", c.start_file);
      covariance += "\nstart_asc = 'start.txt';";
    }
    testing::internal::CaptureStdout();
    bool stopped = false;
    try {
      count("datfile = 'data.txt' dep = y indep = sex;", "y = sex;", covariance);
    } catch (const platform::Stop&) {
      stopped = true;
    }
    const std::string screen = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stopped, c.level == 0);
    if (c.level == 0) {
      const std::string highest = std::string(c.codes).substr(std::string(c.codes).rfind(' ') + 1);
      EXPECT_NE(screen.find("Covariance structure residual: nesting code " + highest + " asks for a matrix"),
                std::string::npos) << screen;
    } else {
      EXPECT_EQ(covariances::COV(pfile_model::TOT_EFF + 1).level, c.level);
    }
  }
}

TEST_F(Counting, RandomEffectLevelsWithAndWithoutFile) {
  write("data.txt", "y herd pen\n1 1 2\n2 3 1\n");
  write("pens.txt", "pen\n7\n3\n");
  count("datfile = 'data.txt' dep = y indep = herd pen;\n"
        "ranfile = 'pens.txt' indep = pen link = pen;",
        "y = herd pen;", "herd;\npen;\nresidual;");
  // The file's levels 7 and 3 widen the range found in the data (1..2).
  EXPECT_EQ(pfile_model::EFF(effect("pen")).lowest, 1);
  EXPECT_EQ(pfile_model::EFF(effect("pen")).highest, 7);
  struct Case { const char* effect; std::vector<int> levels; };
  const std::vector<Case> cases = {{"pen", {7, 3}}, {"herd", {1, 2, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effect);
    bool flag = true;
    int level = 0, matrix = 0;
    std::vector<int> levels;
    const int e = effect(c.effect);
    for (READRANDOM(flag, e, level, matrix); !flag; READRANDOM(flag, e, level, matrix)) {
      levels.push_back(level);
      EXPECT_EQ(matrix, covariances::COV(e).start);
    }
    EXPECT_EQ(levels, c.levels);
  }
}

}  // namespace
