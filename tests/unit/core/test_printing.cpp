#include "core/printing.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../capture.hpp"
#include "core/basic_data.hpp"
#include "platform/stop.hpp"

namespace {

using testing_support::CaptureStdout;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every test writes its listing into memory.
class Listing : public testing::Test {
protected:
  void SetUp() override {
    basic::JOBNAME = "mrode";
    printing::attach_listing(listing_);
  }
  void TearDown() override { printing::close_listing(); }
  std::vector<std::string> lines() const { return lines_of(listing_.str()); }
  std::string last_line() const { return lines().back(); }

  std::ostringstream listing_;
  CaptureStdout screen_;
};

TEST_F(Listing, FirstLineWritesPageOneHeader) {
  printing::APRINT("hello");
  const auto out = lines();
  ASSERT_EQ(out.size(), 4u);
  // "ZOR 5-1-2" (9 characters) starts in column (79 - 9) div 2 = 35, framed by one and
  // two blanks; dashes fill the rest of the 80 columns.
  EXPECT_EQ(out[0], "     " + std::string(33, '-') + " ZOR 5-1-2  " + std::string(35, '-'));
  // Date and time from column 1, the job name from column (79 - 5) div 2 = 37, the page
  // label ending in column 80.
  const std::regex job_line(R"(     \d\d\.\d\d\.\d{4}  \d\d:\d\d:\d\d {16}mrode {33}page 1)");
  EXPECT_TRUE(std::regex_match(out[1], job_line)) << out[1];
  EXPECT_EQ(out[2], "");
  EXPECT_EQ(out[3], "    hello");
  EXPECT_EQ(printing::LINE, 4);
  EXPECT_EQ(printing::PAGE, 1);
  EXPECT_EQ(screen_.text(), "    hello\n");
}

TEST_F(Listing, BlankLineIsNeverLineSeventyFive) {
  struct Case {
    int line_before;
    std::string text;
    bool written;
    std::string listed;
    int line_after;
  };
  const std::vector<Case> cases = {
      {74, "", false, "", 74},
      {74, "   ", false, "", 74},
      {74, "x", true, "    x", 75},
      {73, "  ", true, " ", 74},
  };
  printing::APRINT("first");
  for (const auto& c : cases) {
    printing::LINE = c.line_before;
    const auto before = lines().size();
    printing::APRINT(c.text);
    EXPECT_EQ(lines().size(), before + (c.written ? 1 : 0)) << c.line_before << "'" << c.text << "'";
    if (c.written) {
      EXPECT_EQ(last_line(), c.listed);
    }
    EXPECT_EQ(printing::LINE, c.line_after);
  }
}

TEST_F(Listing, FinalAtSignIsDropped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc@", "abc"}, {"abc@   ", "abc"}, {"@", "@"}, {"a@b", "a@b"}, {"@@", "@"}};
  for (const auto& [text, shown] : cases) {
    printing::APRINT(text);
    EXPECT_EQ(last_line(), "    " + shown) << text;
  }
  EXPECT_EQ(screen_.text(), "    abc\n    abc\n    @\n    a@b\n    @\n");
}

TEST_F(Listing, NextpageAndFormFeed) {
  printing::APRINT("first");
  printing::LINE = 69;
  printing::NEXTPAGE(5);  // 74 - 69 = 5 lines left: enough
  EXPECT_EQ(printing::PAGE, 1);
  printing::LINE = 70;
  printing::NEXTPAGE(5);  // 4 lines left: new page
  EXPECT_EQ(printing::PAGE, 2);
  EXPECT_EQ(printing::LINE, 3);
  const auto out = lines();
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0][0], ' ');  // page 1 starts with its title, no form feed
  EXPECT_EQ(out[4], "\f");
  EXPECT_EQ(out[5], out[0]);
  EXPECT_TRUE(out[6].ends_with(" page 2"));
  EXPECT_EQ(out[7], "");
  EXPECT_EQ(listing_.str().find('\f'), listing_.str().rfind('\f'));  // one form feed only
}

TEST_F(Listing, PageLabelEndsInColumnEighty) {
  printing::APRINT("first");
  for (const int page : {7, 42, 512}) {
    printing::PAGE = page - 1;
    printing::ZORHEADER();
    EXPECT_EQ(last_line(), "");  // the empty line after the header
    const auto out = lines();
    const std::string& job = out[out.size() - 2];
    const std::string label = " page " + std::to_string(page);
    EXPECT_EQ(job.size(), 5u + 80u) << page;
    EXPECT_TRUE(job.ends_with(label)) << job;
  }
}

TEST_F(Listing, SectionHeaderBoxAndPageBreak) {
  const std::string title = "G E N E R A L  I N F O R M A T I O N";
  ASSERT_EQ(title.size(), 36u);
  printing::APRINT("first");
  printing::LINE = 59;  // 15 lines left for 12 + 3: same page
  printing::SECTIONHEADER(title, 12);
  EXPECT_EQ(printing::PAGE, 1);
  auto out = lines();
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[4], " ");
  EXPECT_EQ(out[5], "    " + std::string(80, '*'));
  // title in columns 22..57 between asterisks in columns 1 and 80
  EXPECT_EQ(out[6], "    *" + std::string(20, ' ') + title + std::string(22, ' ') + "*");
  EXPECT_EQ(out[7], out[5]);
  EXPECT_EQ(out[8], " ");

  printing::LINE = 60;  // 14 lines left: new page first
  printing::SECTIONHEADER(title, 12);
  EXPECT_EQ(printing::PAGE, 2);
  EXPECT_EQ(printing::LINE, 3 + 5);
}

TEST_F(Listing, LabelColonValueLines) {
  struct Case {
    std::string label;
    std::string value;  // written by CPLINE
    std::string line;
  };
  const std::string long_label = std::string(35, 'a') + "XYZW";
  const std::vector<Case> cases = {
      {"Job", "mrode", "Job" + std::string(32, ' ') + ": mrode"},
      {long_label, "v", std::string(35, 'a') + ":YZW v"},  // column 36 goes to the colon
      {"Indented", "  7", "Indented" + std::string(27, ' ') + ":   7"},
  };
  for (const auto& c : cases) {
    printing::CPLINE(c.label, c.value);
    EXPECT_EQ(last_line(), "    " + c.line) << c.label;
  }

  printing::IPLINE("Number of equations", 512);
  const std::string ip = last_line();
  EXPECT_EQ(ip, "    Number of equations" + std::string(16, ' ') + ": " + std::string(9, ' ') + "512");
  EXPECT_EQ(ip.find(':') + 1, 40u);  // column 36 of the report, 40 of the listing
  EXPECT_EQ(ip.size(), 53u);         // digits end in column 49 (+4)

  const std::vector<std::string> traits = {"bw", "wwg"};
  printing::VCPLINE("Traits", traits);
  EXPECT_EQ(last_line(), "    Traits" + std::string(29, ' ') + ":  bw  wwg");
}

TEST_F(Listing, ValueThatDoesNotFitIsLeftOut) {
  printing::CPLINE("Label", std::string(100, 'v'));  // 36 + 1 + 100 > 132
  EXPECT_EQ(last_line(), "    Label" + std::string(30, ' ') + ":");
  EXPECT_NE(screen_.text().find("Warning: In CONCAT to string length 132 exceeded"),
            std::string::npos);
}

TEST_F(Listing, NumberWritersUseCallersFormat) {
  printing::DPLINE("Variance", 1.5, "(f12.3)");
  EXPECT_EQ(last_line(), "    Variance" + std::string(27, ' ') + ":        1.500");
  printing::RPLINE("Scale", 2.5f, "(e12.6)");
  EXPECT_EQ(last_line(), "    Scale" + std::string(30, ' ') + ": 0.250000E+01");
  printing::LPLINE("Debug", true, "(l5)");
  EXPECT_EQ(last_line(), "    Debug" + std::string(30, ' ') + ":     T");
}

TEST_F(Listing, UnderlineAndPrintline) {
  struct Case {
    std::string text;
    int n;  // -1: no length given
    std::vector<std::string> printed;
  };
  const std::vector<Case> cases = {
      {"Comments:", -1, {"    Comments:", "    " + std::string(80, '_')}},
      {"", -1, {"    " + std::string(80, '_')}},
      {"abc", 5, {"    abc", "    _____"}},
      {"abcdefg", 3, {"    abcdefg", "    _______"}},
  };
  printing::APRINT("first");
  for (const auto& c : cases) {
    const auto before = lines().size();
    if (c.n < 0) {
      printing::UNDERLINE(c.text);
    } else {
      printing::UNDERLINE(c.text, c.n);
    }
    const auto out = lines();
    ASSERT_EQ(out.size(), before + c.printed.size()) << c.text;
    for (std::size_t k = 0; k < c.printed.size(); ++k) EXPECT_EQ(out[before + k], c.printed[k]);
  }
  const auto before = lines().size();
  printing::PRINTLINE('-', 0);
  EXPECT_EQ(lines().size(), before);
  printing::PRINTLINE('=', 3);
  EXPECT_EQ(last_line(), "    ===");
}

TEST_F(Listing, ChannelsKeepScreenAndFilesApart) {
  printing::APRINT("to screen", 0, printing::SCREEN);
  EXPECT_EQ(screen_.text(), "    to screen\n");
  EXPECT_EQ(listing_.str(), "");
  std::ostringstream other;
  printing::APRINT("to file", 0, printing::file_channel(other));
  EXPECT_EQ(screen_.text(), "    to screen\n");  // nothing more on the screen
  EXPECT_EQ(lines_of(other.str()).back(), "    to file");
}

TEST(Printing, MiddleCentresWithBlankFrame) {
  std::string out;
  printing::MIDDLE(out, "", '-');
  EXPECT_EQ(out, std::string(37, '-') + "   " + std::string(40, '-'));
  printing::MIDDLE(out, std::string(80, 'x'), '=');  // cut to 75 characters
  EXPECT_EQ(out, " " + std::string(75, 'x') + "  ==");
  printing::MIDDLE(out, "ab", ' ');  // (79 - 2) div 2 = 38
  EXPECT_EQ(out.find("ab"), 37u);
  EXPECT_EQ(out.size(), 80u);
}

TEST(Printing, ColumnHeadingsEndAtTheirColumns) {
  std::string line;
  const std::vector<std::string> names = {"sex", "animal_long_name", "", "y"};
  printing::T_HEADR(line, 10, 8, names);
  // ends in columns 18, 26 (cut to 7 characters), nothing, 42
  EXPECT_EQ(line, std::string(15, ' ') + "sex" + " animal_" + std::string(15, ' ') + "y");
}

TEST(Printing, CpuClockText) {
  const std::vector<std::pair<int, std::string>> cases = {
      {3725, "     1:02:05"},
      {0, "     0:00:00"},
      {86399, "    23:59:59"},
      {9999 * 3600 + 59, "  9999:00:59"},
      {10000 * 3600, "  ****:00:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(printing::cpu_clock_text(seconds), text);
}

TEST(Printing, CpuTimeRunsFromTheStartOfTheRun) {
  printing::CPUTIME = 100;  // restored from a dump: the run had used 100 s before
  printing::CPUBEGIN();
  EXPECT_EQ(printing::TIMSTART, printing::TIMBEG - 100);
  printing::CPUTIME = 0;
  printing::CPUBEGIN();  // only the first call fixes the start
  EXPECT_EQ(printing::TIMSTART, printing::TIMBEG - 100);

  std::string out;
  printing::CPUZEIT(out);
  EXPECT_EQ(printing::CPUTIME, printing::TIMEND - printing::TIMSTART);
  EXPECT_GE(printing::CPUTIME, 100);
  EXPECT_EQ(out, printing::cpu_clock_text(printing::CPUTIME));
  EXPECT_EQ(printing::TIMBEG, printing::TIMEND);
  printing::CPUZEIT(out, true);
  EXPECT_EQ(printing::CPUTIME, printing::TIMEND);
}

TEST(Printing, CpuStepIsTheTimeOfTheStepNotOfTheRun) {
  printing::CPUTIME = 3600;  // the run had used an hour before this step
  printing::CPUBEGIN();
  std::string step;
  printing::CPUSTEP(step);  // a step of well under a second
  EXPECT_EQ(step, printing::cpu_clock_text(0));
  // The run's clock moved on as CPUZEIT moves it: still the whole hour and more.
  EXPECT_GE(printing::CPUTIME, 3600);
  EXPECT_EQ(printing::TIMBEG, printing::TIMEND);
}

TEST(Printing, IoFailuresStopWithAbort) {
  EXPECT_NO_THROW(printing::IOS_ERR(0, "fine"));
  EXPECT_NO_THROW(printing::ERRSTRING(0, "fine"));
  const std::string marks(27, '!');
  struct Case {
    bool ios;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {true,
       "Problems opening or accessing : data.txt\nThe IOSTAT value is           : 2\n"},
      {false, marks + "    ERROR IN PARAMETER FILE    " + marks +
                  "\nProblem               : data.txt\nThe IOSTAT value is   : 2\n" + marks +
                  "    ERROR IN PARAMETER FILE    " + marks + "\n"},
  };
  for (const auto& c : cases) {
    CaptureStdout screen;
    try {
      c.ios ? printing::IOS_ERR(2, "data.txt") : printing::ERRSTRING(2, "data.txt");
      FAIL() << "no stop";
    } catch (const platform::Stop& stop) {
      EXPECT_EQ(stop.text, "Abort");
      EXPECT_NE(stop.exit_status, 0);
    }
    EXPECT_EQ(screen.text(), c.shown);
  }
}

TEST(Printing, ListingThatCannotBeOpenedGivesAStatus) {
  EXPECT_NE(printing::open_listing("/nonexistent-directory/zor/job.lst"), 0);
  CaptureStdout screen;
  printing::APRINT("screen only");  // no listing: the line still reaches the screen
  EXPECT_EQ(screen.text(), "    screen only\n");
}

// A listing on a full device: once the lines no longer fit its buffer, the next line
// stops the run naming the listing and the system's error, and the listing is let go.
TEST(Printing, ListingOnAFullDiskStopsTheRun) {
  ASSERT_EQ(printing::open_listing("/dev/full"), 0);
  CaptureStdout screen;
  const std::string line(100, 'x');
  try {
    for (int i = 0; i < 10000; ++i) printing::PRINT(line, 0, printing::LISTING);
    FAIL() << "no stop";
  } catch (const platform::Stop& stop) {
    EXPECT_EQ(stop.text, "Abort");
    EXPECT_NE(stop.exit_status, 0);
  }
  EXPECT_NE(screen.text().find("Problem writing file /dev/full: No space left on device"), std::string::npos);
  EXPECT_EQ(printing::stream_of(printing::LISTING), nullptr);
  EXPECT_EQ(printing::close_listing(), 0);  // reported once only
}

// A listing short enough to stay in its buffer fails when it is closed.
TEST(Printing, ListingClosedOnAFullDiskGivesTheError) {
  ASSERT_EQ(printing::open_listing("/dev/full"), 0);
  CaptureStdout screen;
  printing::APRINT("one line");
  EXPECT_EQ(printing::close_listing(), ENOSPC);
}

TEST(Printing, WriteCheckStopsNamingFileAndError) {
  printing::check_written(0, "run.sol");  // no failure: nothing happens
  CaptureStdout screen;
  EXPECT_THROW(printing::check_written(ENOSPC, "run.sol"), platform::Stop);
  EXPECT_EQ(screen.text(),
            "Problems opening or accessing : Problem writing file run.sol: No space left on device\n"
            "The IOSTAT value is           : 28\n");
}

}  // namespace
