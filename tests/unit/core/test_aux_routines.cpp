#include "core/aux_routines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../capture.hpp"
#include "platform/stop.hpp"

namespace {

using namespace aux_routines;
using testing_support::CaptureStdout;

struct InOut {
  std::string in;
  std::string out;
};

TEST(AuxText, KleinFoldsOutsideQuotesOnly) {
  const std::vector<InOut> cases = {
      {"Datfile='Data.TXT'", "datfile='Data.TXT'"},
      // either quote character closes a region opened by either
      {"X'AB\"CD\"EF", "x'AB\"cd\"EF"},
      {"Key 'Unclosed TEXT", "key 'Unclosed TEXT"},
      {"A\tB\t'C\tD'", "a b 'C D'"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    KLEIN(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(AuxText, GrossRaisesOutsideApostrophesOnly) {
  std::string text = "abc 'def' \"ghi\" x";
  GROSS(text);
  EXPECT_EQ(text, "ABC 'def' \"GHI\" X");
}

TEST(AuxText, CleanstringWithParameterFileDelimiters) {
  const std::string set = " =;:,(]/";
  const std::vector<InOut> cases = {
      {"datfile  =  'a.txt' ;  format = (*)", "datfile='a.txt';format=(*)"},
      {"  a   b  ", " a b"},
      {"x , y : z / w ( v ] u", "x,y:z/w(v]u"},
      {"no_delimiters_here", "no_delimiters_here"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    CLEANSTRING(text, set);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(AuxText, RemovalRoutines) {
  std::string killed = "  a..b..c";
  KILLCHAR(killed, "..");
  EXPECT_EQ(killed, "abc");
  // removing "ab" from "xaabby" joins a new "ab", which goes as well
  std::string joined = "xaabby";
  KILLCHAR(joined, "ab");
  EXPECT_EQ(joined, "xy");
  std::string marks = "a@b@ @";
  RMCHAR(marks, '@');
  EXPECT_EQ(marks, "ab");
  std::string tabs = "a\tb\t";
  REPLACE_TAB(tabs);
  EXPECT_EQ(tabs, "a b ");
}

TEST(AuxText, CleanformatDropsOuterApostrophes) {
  const std::vector<InOut> cases = {
      {"'(2f8.2)'", "(2f8.2)"},
      {"  '(i5)", "(i5)"},
      {"(a3,'x')", "(a3,'x')"},
      {"(f5.1)'  ", "(f5.1)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    CLEANFORMAT(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(AuxText, ReplaceScansOnAndCutsAtBufferLength) {
  struct Case {
    std::string text, old_text, new_text;
    std::size_t length;
    std::string out;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"a-b-c", "-", "--", 10, "a--b--c", false},
      {"aa", "a", "aa", 10, "aaaa", false},  // the inserted text is not searched again
      {"a b", " ", "", 10, "ab", false},
      {"abab", "b", "xyz", 6, "axyzax", true},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    CaptureStdout screen;
    REPLACE(text, c.old_text, c.new_text, c.length);
    EXPECT_EQ(text, c.out) << c.text;
    EXPECT_EQ(screen.text().find("Not enough space for string: " + c.text) != std::string::npos,
              c.warns)
        << c.text;
  }
}

TEST(AuxText, CheckforAndCountword) {
  EXPECT_TRUE(CHECKFOR("model animal sex", "mal s"));
  EXPECT_FALSE(CHECKFOR("model animal sex", "sire"));
  EXPECT_EQ(COUNTWORD("animal animals  animal sire", "animal"), 2);
  EXPECT_EQ(COUNTWORD("animals", "animal"), 0);  // a longer word is not a match
  EXPECT_EQ(COUNTWORD("", "animal"), 0);
  EXPECT_EQ(COUNTWORD("  sire", "sire"), 1);
}

TEST(AuxText, ConcatAppendsWithOneBlankOrLeavesTargetAlone) {
  struct Case {
    std::string target, addition;
    std::size_t capacity;
    std::string out;
    bool appended;
  };
  const std::vector<Case> cases = {
      {"abc", "def", 7, "abc def", true},     // exactly fills the buffer
      {"abc", "defg", 7, "abc", false},       // 3 + 1 + 4 > 7
      {"a", "  5   ", 10, "a   5", true},     // leading blanks of the addition stay
      {"ab   ", "c", 4, "ab c", true},        // trailing blanks of the target do not count
  };
  for (const auto& c : cases) {
    std::string target = c.target;
    CaptureStdout screen;
    EXPECT_EQ(CONCAT(target, c.addition, c.capacity), c.appended);
    EXPECT_EQ(target, c.out);
    if (!c.appended) {
      EXPECT_EQ(screen.text(), "Warning: In CONCAT to string length " +
                                   std::to_string(c.capacity) +
                                   " exceeded\nString is not concatenated!\n");
    }
  }
}

TEST(AuxText, MitteFillFname) {
  EXPECT_EQ(MITTE("ZOR-5", 11), "   ZOR-5   ");
  EXPECT_EQ(MITTE("  ab  ", 5), " ab  ");
  EXPECT_EQ(MITTE("abcdef", 4), "abcd");
  EXPECT_EQ(FILL("-", 3), "---");
  EXPECT_EQ(FILL("ab", 5), "ababa");
  EXPECT_EQ(FILL("=", 0), "");
  EXPECT_EQ(FNAME("dir/sub/run.par"), "run.par");
  EXPECT_EQ(FNAME("c:\\x\\y.par"), "y.par");
  EXPECT_EQ(FNAME("plain"), "plain");
  EXPECT_EQ(FNAME("dir/"), "");
}

TEST(AuxText, CheckdelimitersStopsOnUnpairedSeparators) {
  EXPECT_NO_THROW(CHECKDELIMITERS("a(b)(c)", '(', ')'));
  CaptureStdout screen;
  try {
    CHECKDELIMITERS("((a)", '(', ')');
    FAIL() << "no stop";
  } catch (const platform::Stop& stop) {
    EXPECT_EQ(stop.text, "ERROR");
    EXPECT_NE(stop.exit_status, 0);
  }
  const std::string shown = screen.text();
  EXPECT_NE(shown.find("Separators \"(\" & \")\" must be in pairs!\n"), std::string::npos);
  EXPECT_NE(shown.find("Count ( ==> 2 & ) ==> 1\n"), std::string::npos);
  EXPECT_NE(shown.find("Check: ((a)\n"), std::string::npos);
}

TEST(AuxIndex, PosMatchesRowByRowEnumeration) {
  // Independent check: number the upper triangle of a 5 x 5 matrix row by row.
  const long n = 5;
  long next = 0;
  for (long i = 1; i <= n; ++i) {
    for (long j = i; j <= n; ++j) {
      ++next;
      EXPECT_EQ(POS(i, j, n), next) << i << "," << j;
      EXPECT_EQ(POS(j, i, n), next) << j << "," << i;
    }
  }
  EXPECT_EQ(POS(3, 2, 4), 6);
  EXPECT_EQ(POS(2, 2, 4), 5);
  EXPECT_TRUE(BETWEEN(5, 1, 5));
  EXPECT_TRUE(BETWEEN(1, 1, 5));
  EXPECT_FALSE(BETWEEN(0, 1, 5));
  EXPECT_FALSE(BETWEEN(6, 1, 5));
}

TEST(AuxClock, DateLayouts) {
  const platform::DateTime when{
      .day = 5, .month = 3, .year = 2024, .hour = 14, .minute = 3, .second = 9};
  EXPECT_EQ(datestamp_text(when), "05-Mar-2024 @ 14:03:09");
  EXPECT_EQ(dotted_date_time(when), "05.03.2024  14:03:09");
}

TEST(AuxClock, ColCpuCountsARoutineTheRunStoppedInside) {
  CaptureStdout screen;
  COL_CPU("start", "Set-up");
  COL_CPU("stop", "Set-up");
  COL_CPU("start", "fspakOrdering");  // the run stops here: the table comes at its end
  COL_CPU("print", "");
  EXPECT_NE(screen.text().find("\n   fspakOrdering             1"), std::string::npos) << screen.text();
  COL_CPU("print", "");  // counted once, not again at a second print
  EXPECT_EQ(screen.text().find("\n   fspakOrdering             2"), std::string::npos) << screen.text();
}

TEST(AuxClock, ColCpuCountsCallsAndGuardsItsTable) {
  CaptureStdout screen;
  COL_CPU("print", "");  // nothing timed yet: no table
  EXPECT_EQ(screen.text(), "");
  COL_CPU("start", "fspakSolve");
  COL_CPU("stop", "fspakSolve");
  COL_CPU("start", "fspakSolve");
  COL_CPU("stop", "fspakSolve");
  COL_CPU("start", "FSPAKNumfac");
  COL_CPU("stop", "FSPAKNumfac");
  COL_CPU("print", "");
  const std::string shown = screen.text();
  EXPECT_NE(shown.find("   Function            # calls  tot. CPU    sec/call\n"), std::string::npos);
  EXPECT_NE(shown.find("\n   fspakSolve                2"), std::string::npos);
  EXPECT_NE(shown.find("\n   FSPAKNumfac               1"), std::string::npos);

  for (int k = 3; k <= MAX_TIMED_ROUTINES; ++k) COL_CPU("start", "r" + std::to_string(k));
  try {
    COL_CPU("start", "one too many");
    FAIL() << "no stop";
  } catch (const platform::Stop& stop) {
    EXPECT_EQ(stop.text, "Buffer size exceeded in COL_CPU");
  }
  try {
    COL_CPU("go", "fspakSolve");
    FAIL() << "no stop";
  } catch (const platform::Stop& stop) {
    EXPECT_EQ(stop.text, "col_cpu");
  }
  EXPECT_NE(screen.text().find("illegal action: go\n"), std::string::npos);
}

}  // namespace
