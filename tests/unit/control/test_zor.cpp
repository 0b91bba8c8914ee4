#include "control/zor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../capture.hpp"
#include "platform/stop.hpp"

namespace {

using testing_support::CaptureStdout;

TEST(Entry, BuildStampFromCompilerDate) {
  EXPECT_EQ(control::build_stamp("Mar  5 2024", "14:03:09"), "05-Mar-2024 @ 14:03:09");
  EXPECT_EQ(control::build_stamp("Dec 15 2026", "07:19:50"), "15-Dec-2026 @ 07:19:50");
}

TEST(Entry, BannerBoxLayout) {
  const auto lines = control::banner_lines();
  ASSERT_EQ(lines.size(), 9u);
  const std::string rule = " " + std::string(48, '*') + std::string(31, ' ');
  EXPECT_EQ(lines.front(), rule);
  EXPECT_EQ(lines.back(), rule);
  for (std::size_t k = 1; k < 8; ++k) {
    ASSERT_EQ(lines[k].size(), 80u);
    EXPECT_EQ(lines[k].substr(0, 2), " *");
    EXPECT_EQ(lines[k][48], '*');
    EXPECT_EQ(lines[k].find_first_not_of(' ', 49), std::string::npos);
  }
  // 46 columns inside the frame: "ZOR-5" after (46 - 5) div 2 = 20 blanks, from column 23.
  EXPECT_EQ(lines[1].substr(0, 27), " *" + std::string(20, ' ') + "ZOR-5");
  EXPECT_EQ(lines[2].substr(2 + 16, 13), "version 5-1-2");
  EXPECT_EQ(lines[5].substr(2 + 18, 10), "written by");
}

struct PromptCase {
  const char* logname;  // nullptr: unset
  std::string typed;
  std::string prompt;
  std::string name;
};

TEST(Entry, NameFromThePrompt) {
  const std::vector<PromptCase> cases = {
      {nullptr, "run.par\n", "> ", "run.par"},
      {"", "  run.par other\n", "> ", "run.par"},  // one item: ends at the first blank
      {"anna", "a.par,b\n", "anna> ", "a.par"},
      {"anna", "dir/x.par\n", "anna> ", "dir"},  // a slash ends a list-directed record
  };
  char program[] = "zor";
  char* argv[] = {program, nullptr};
  const char* saved = std::getenv("LOGNAME");
  const std::string saved_logname = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    if (c.logname == nullptr) {
      unsetenv("LOGNAME");
    } else {
      setenv("LOGNAME", c.logname, 1);
    }
    std::istringstream keyboard(c.typed);
    CaptureStdout screen;
    EXPECT_EQ(control::parameter_file_name(1, argv, keyboard), c.name) << c.typed;
    EXPECT_TRUE(screen.text().ends_with("\nZOR [help] pfile funk\n" + c.prompt)) << screen.text();
  }
  if (saved != nullptr) {
    setenv("LOGNAME", saved_logname.c_str(), 1);
  } else {
    unsetenv("LOGNAME");
  }
}

TEST(Entry, NameFromTheArgumentOrNoNameAtAll) {
  char program[] = "zor";
  std::string long_name(140, 'p');
  char* argv[] = {program, long_name.data(), nullptr};
  std::istringstream unused;
  EXPECT_EQ(control::parameter_file_name(2, argv, unused), std::string(132, 'p'));

  std::istringstream nothing;
  CaptureStdout screen;
  try {
    control::parameter_file_name(1, argv, nothing);
    FAIL() << "no stop";
  } catch (const platform::Stop& stop) {
    EXPECT_NE(stop.exit_status, 0);
  }
}

}  // namespace
