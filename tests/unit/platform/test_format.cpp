// Formatted records. Every expected text is worked out by hand from the editing rules:
// field widths, rounding to nearest (an exact half goes to the even digit), the
// 0.dddE+ee form, G's choice between F and E, reversion to the last top-level group.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "platform/format.hpp"
#include "platform/stop.hpp"

namespace {

using platform::InItem;
using platform::OutItem;

struct WriteCase {
  const char* format;
  std::vector<OutItem> items;
  std::vector<std::string> records;
};

TEST(FormatWrite, RecordsFollowTheEditingRules) {
  const std::string b11(11, ' ');
  const std::vector<WriteCase> cases = {
      // E: d significant digits after "0.", exponent of two digits with sign.
      {"(e12.4)", {1234.56}, {"  0.1235E+04"}},
      {"(e12.4)", {-0.000123456}, {" -0.1235E-03"}},
      {"(E12.4)", {0.0}, {"  0.0000E+00"}},
      // A three-digit exponent drops the letter.
      {"(E12.4)", {1.0e-200}, {"  0.1000-199"}},
      {"(f10.5)", {3.14159265}, {"   3.14159"}},
      {"(f10.5)", {-0.5}, {"  -0.50000"}},
      // Reversion onto a new record: the whole format, no inner group.
      {"(i10,f8.5)", {42, 0.125, -7, 1.5}, {"        42 0.12500", "        -7 1.50000"}},
      {"(41f9.4)", {1.0, -2.5}, {"   1.0000  -2.5000"}},
      // G: zero and values of magnitude [0.1, 10^d) by F in w-4 columns and 4 blanks.
      {"G13.04", {0.0}, {"    0.000    "}},
      {"G13.04", {123.456}, {"    123.5    "}},
      {"G13.04", {0.01234}, {"   0.1234E-01"}},
      // 99999 rounds to 0.1000E+06 with four digits: out of the F range.
      {"G13.04", {99999.0}, {"   0.1000E+06"}},
      // A G field narrower than its exponent part: asterisks, in F and in E range.
      {"G1.04", {1.5}, {"*"}},
      // More significant digits than a double carries: its exact binary value, in F form
      // (72 characters right-justified in 88 - 4 columns).
      {"G88.70", {0.1}, {"            0.1000000000000000055511151231257827021181583404541015625000000000000000    "}},
      {"G3.2", {0.0}, {"***"}},
      // An exact half rounds to the even digit (binary 0.125 and 1.25 are exact).
      {"(F5.2)", {0.125}, {" 0.12"}},
      {"F11.04", {0.5}, {"     0.5000"}},
      {"F11.04", {-1234567.0}, {"***********"}},
      // Leading zeros in counts and widths; reversion restarts with 11X.
      {"(011x,003F11.04)", {1.5, -2.0, 3.25, 4.0},
       {b11 + "     1.5000    -2.0000     3.2500", b11 + "     4.0000"}},
      {"(A2,F6.1,I6,G14.7,9I4,A4,40I4)", {"AB", 12.34, 56, 3.0, 1, 2},
       {std::string("AB") + "  12.3" + "    56" + "  3.000000    " + "   1" + "   2"}},
      {"(A2,F6.1,I6,G14.7)", {"AB", 1.0, 1, 1.0e7}, {"AB   1.0     1 0.1000000E+08"}},
      {"300E18.8", {1.0, -123.456789}, {"    0.10000000E+01   -0.12345679E+03"}},
      {"300L1", {true, false, true}, {"TFT"}},
      // Reversion goes to the last top-level group with its repeat count.
      {"(I2,2(I3))", {1, 2, 3, 4, 5}, {" 1  2  3", "  4  5"}},
      {"(I2,(I3),I4)", {1, 2, 3, 4, 5}, {" 1  2   3", "  4   5"}},
      {"(2L2)", {true, false, true}, {" T F", " T"}},
      // I: sign, minimum digits, overflow.
      {"(I3)", {1234}, {"***"}},
      {"(I3)", {-99}, {"-99"}},
      {"(I4.3)", {7}, {" 007"}},
      {"(I3.0)", {0}, {"   "}},
      // F: the zero before the point goes only when the field is too narrow.
      {"(F3.2)", {0.5}, {".50"}},
      {"(F4.2)", {0.5}, {"0.50"}},
      {"(F4.2)", {-0.5}, {"-.50"}},
      {"(F4.1)", {123.45}, {"****"}},
      {"(F4.0)", {2.5}, {"  2."}},
      // Literals after the last item up to the end, a colon stops them.
      {"(I2,' kg')", {5}, {" 5 kg"}},
      {"(I2,:,' kg')", {5}, {" 5"}},
      {"('it''s',I2)", {3}, {"it's 3"}},
      {"(I1,3HabcI1)", {1, 2}, {"1abc2"}},
      {"(I2/I2)", {1, 2}, {" 1", " 2"}},
      {"(I1,2/I1)", {1, 2}, {"1", "", "2"}},
      // Positioning: T to a column, TL back, trailing X adds nothing.
      {"(T5,I1,TL3,I1)", {1, 2}, {"  2 1"}},
      {"(I1,5X)", {1}, {"1"}},
      {"(i1,tr2,i1)", {1, 2}, {"1  2"}},
      // A: shorter texts right-justified, longer cut.
      {"(A4,A2,A)", {"ab", "xyz", "q"}, {"  abxyq"}},
      // Scale factor: 1P moves a digit before the point.
      {"(1PE12.4)", {1234.56}, {"  1.2346E+03"}},
      {"(2PF8.2)", {1.5}, {"  150.00"}},
      {"(E12.4E3)", {1.5e10}, {" 0.1500E+011"}},
      {"(D12.4)", {-2.5}, {" -0.2500D+01"}},
      // G on an integer item works as I.
      {"(G6.2)", {12}, {"    12"}},
  };
  for (const WriteCase& c : cases) {
    EXPECT_EQ(platform::write_records(c.format, std::span<const OutItem>(c.items)), c.records) << c.format;
  }
}

// Results files widen a field too narrow for its value: the same descriptor without a
// width (and with as many exponent digits as needed) after one blank. Fields that fit,
// and texts, are written as always.
TEST(FormatWrite, WidenedFieldsHoldTheWholeValue) {
  const std::vector<WriteCase> cases = {
      {"(f10.5)", {12345.678}, {" 12345.67800"}},
      {"(f10.5)", {-12345.678}, {" -12345.67800"}},
      {"(f10.5)", {1234.5678}, {"1234.56780"}},
      {"(2f6.2)", {1.0, 1000.0}, {"  1.00 1000.00"}},
      {"(i10,f8.5)", {1234567890123LL, 0.25}, {" 1234567890123 0.25000"}},
      {"(E12.4E1)", {1.5e10}, {"  0.1500E+11"}},
      {"(E9.4)", {-1.5e10}, {" -0.1500E+11"}},
      {"(G6.2)", {1.0e300}, {" 0.10+301"}},
      {"(A3)", {"****"}, {"***"}},
  };
  for (const WriteCase& c : cases) {
    EXPECT_EQ(platform::write_records(c.format, std::span<const OutItem>(c.items), platform::Overflow::widen),
              c.records)
        << c.format;
  }
  // A scale factor that leaves no digit fails whatever the width: a fault of the format,
  // reported with the descriptor's column.
  std::vector<std::string> records;
  const std::vector<OutItem> items = {2.5};
  const platform::IoError err =
      platform::write_records(platform::format_or_stop("(1x,3pe10.1)"), items, records, platform::Overflow::widen);
  EXPECT_EQ(err.column, 7);
}

TEST(FormatWrite, WriteValueGivesOneRecordText) {
  EXPECT_EQ(platform::write_value("(f10.5)", 1.0), "   1.00000");
  EXPECT_EQ(platform::write_value("(I5)", 42), "   42");
  EXPECT_EQ(platform::write_value("(L3)", true), "  T");
  EXPECT_EQ(platform::write_value("(A6)", "abc"), "   abc");
  EXPECT_EQ(platform::write_value("(2I3)", 1), "  1");
}

TEST(FormatWrite, ItemTheDescriptorCannotEditIsReportedWithTheColumn) {
  const platform::Format& f = platform::format_or_stop("(I5,I4)");
  std::vector<std::string> records;
  const std::vector<OutItem> items = {1, 2.5};
  const platform::IoError err = platform::write_records(f, items, records);
  EXPECT_EQ(err.column, 5);
  EXPECT_NE(err.reason.find("integer"), std::string::npos);
}

TEST(FormatRuns, FormatsThatWouldRunAwayAreRefused) {
  // Empty groups to revert to, and nested repeat counts of positioning or of new
  // records, reach no data descriptor in reasonable time or build huge records.
  struct Case {
    const char* format;
    const char* reason;
  };
  const Case cases[] = {
      {"(f4.0,2())", "the format runs too long without reaching a data edit descriptor"},
      {"(f4.0,16000000(16000000x),f4.0)", "the format runs too long without reaching a data edit descriptor"},
      {"(f4.0,2000000/,f4.0)", "the format writes more than 1048576 records"},
      {"(f4.0,16000000x,f4.0)", "the record grows longer than 1048576 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const platform::Format& f = platform::format_or_stop(c.format);
    std::vector<std::string> records;
    const std::vector<OutItem> items = {1.0, 2.0};
    EXPECT_EQ(platform::write_records(f, items, records).reason, c.reason);
  }
}

struct MalformedCase {
  const char* format;
  int column;
  const char* reason;
};

TEST(FormatParse, MalformedFormatsNameTheColumnAndTheReason) {
  const std::vector<MalformedCase> cases = {
      {"(3i8", 5, "missing closing parenthesis"},
      {"(i5))", 5, "text after the closing parenthesis"},
      {"i5)", 3, "unbalanced closing parenthesis"},
      {"(i5,,f8.2)", 5, "missing edit descriptor between commas"},
      {"(f8)", 2, "missing number of decimals"},
      {"(3q5)", 3, "unknown edit descriptor"},
      {"(0i5)", 2, "repeat count must be positive"},
      {"('abc)", 2, "unterminated quoted text"},
      {"(i)", 2, "missing field width"},
      {"(2(i3,(f8.2))", 14, "missing closing parenthesis"},
  };
  for (const MalformedCase& c : cases) {
    const platform::ParseResult r = platform::parse_format(c.format);
    EXPECT_EQ(r.format, nullptr) << c.format;
    EXPECT_EQ(r.error.column, c.column) << c.format;
    EXPECT_NE(r.error.reason.find(c.reason), std::string::npos) << c.format << ": " << r.error.reason;
  }
}

TEST(FormatParse, MessageAndStopOfAMalformedFormat) {
  const platform::ParseResult r = platform::parse_format("(3i8");
  EXPECT_EQ(platform::format_error_message("(3i8", r.error),
            "Format \"(3i8\" is malformed at column 5: missing closing parenthesis.");
  try {
    platform::format_or_stop("(3i8");
    FAIL() << "a malformed format must stop the run";
  } catch (const platform::Stop& stop) {
    EXPECT_NE(stop.exit_status, 0);
    EXPECT_EQ(stop.text, "Format \"(3i8\" is malformed at column 5: missing closing parenthesis.");
  }
}

TEST(FormatParse, SameTextGivesTheCachedProgram) {
  const platform::ParseResult a = platform::parse_format("(2f8.2,3x,4f6.0)");
  const platform::ParseResult b = platform::parse_format("(2f8.2,3x,4f6.0)");
  ASSERT_NE(a.format, nullptr);
  EXPECT_EQ(a.format, b.format);
}

// ---------------------------------------------------------------------------------
// Reading

struct ReadCase {
  const char* format;
  std::string record;
  std::vector<double> expected;
};

TEST(FormatRead, NumericFieldsFollowTheInputRules) {
  const std::vector<ReadCase> cases = {
      // Implied point (12345 in F8.2), bare-sign and D exponents, inner blanks ignored, 3X skipped.
      {"(2f8.2,3x,4f6.0)",
       std::string("   12345") + "    -1.5" + "abc" + "  12.5" + " 1.5+2" + "  1 2 " + "3.0D-1",
       {123.45, -1.5, 12.5, 150.0, 12.0, 0.3}},
      // Empty fields and a record shorter than the format read as zero.
      {"(3i8)", "       1      -2        ", {1, -2, 0}},
      {"(3i8)", "      10", {10, 0, 0}},
      // T27 starts at column 27; "250" without a point has five implied decimals.
      {"(T27,20F12.5)", std::string(26, 'x') + "     1.25000" + "         250", {1.25, 0.0025, 0}},
      {"(F6.3)", "   -12", {-0.012}},
      // An exponent applies after the implied point: 0.15 * 10^2.
      {"(F8.2)", "    15E2", {15.0}},
      {"(E10.3)", " 1.234E+02", {123.4}},
      // BZ reads blanks after the first digit as zeros.
      {"(BZ,F4.1)", " 1 2", {10.2}},
      {"(F4.1)", " 1 2", {1.2}},
      {"(G8.2)", "  -2.5d1", {-25.0}},
      // A repeat of a group, and reversion within the one record is not needed.
      {"(2(I2,1X))", " 1  2 ", {1, 2}},
      {"(1X,I2,TL3,I3)", " 12", {12, 12}},
  };
  for (const ReadCase& c : cases) {
    const platform::Format& f = platform::format_or_stop(c.format);
    std::vector<double> got(c.expected.size(), -99.0);
    const platform::IoError err = platform::read_record(f, c.record, std::span<double>(got));
    EXPECT_FALSE(err) << c.format << ": " << err.reason << " at " << err.column;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.expected[i]) << c.format << " item " << i + 1;
  }
}

TEST(FormatRead, SinglePrecisionItemsAreRoundedOnceFromTheText) {
  const platform::Format& f = platform::format_or_stop("(2f8.2,3x,4f6.0)");
  float got[6] = {};
  const std::string rec = std::string("   12345") + "    -1.5" + "abc" + "  12.5" + " 1.5+2" + "  1 2 " + "3.0D-1";
  ASSERT_FALSE(platform::read_record(f, rec, std::span<float>(got)));
  const float expected[6] = {123.45f, -1.5f, 12.5f, 150.0f, 12.0f, 0.3f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST(FormatRead, TypedItems) {
  int n = 0;
  std::int64_t big = 0;
  std::string name;
  std::string tail;
  bool flag = false;
  float x = 0;
  const std::vector<InItem> items = {name, n, flag, x, big, InItem(tail, 3)};
  const platform::Format& f = platform::format_or_stop("(A4,I3,L3,F5.0,F6.0,A5)");
  ASSERT_FALSE(platform::read_record(f, "ab   -7 .T  2.5  12.0abcde", items));
  EXPECT_EQ(name, "ab");
  EXPECT_EQ(n, -7);
  EXPECT_TRUE(flag);
  EXPECT_EQ(x, 2.5f);
  EXPECT_EQ(big, 12);
  EXPECT_EQ(tail, "cde");  // an A field wider than the item keeps its rightmost characters
}

struct ReadErrorCase {
  const char* format;
  const char* record;
  int column;
  const char* reason;
};

TEST(FormatRead, BadFieldsNameTheRecordColumn) {
  const std::vector<ReadErrorCase> cases = {
      {"(F5.1)", "1.2x3", 4, "invalid character"},
      {"(I4)", "12.5", 3, "invalid character"},
      {"(T3,I3)", "  1a", 4, "invalid character"},
      {"(I2,F4.1)", " 11.2.", 6, "invalid character"},
      {"(I2/I2)", " 1 2", 0, "more records"},
  };
  for (const ReadErrorCase& c : cases) {
    std::vector<double> got(2);
    const platform::IoError err =
        platform::read_record(platform::format_or_stop(c.format), c.record, std::span<double>(got));
    EXPECT_EQ(err.column, c.column) << c.format;
    EXPECT_NE(err.reason.find(c.reason), std::string::npos) << c.format << ": " << err.reason;
  }
  int n = 0;
  const std::vector<InItem> items = {n};
  const platform::IoError frac = platform::read_record(platform::format_or_stop("(3X,F5.1)"), "   2.5", items);
  EXPECT_EQ(frac.column, 4);
  EXPECT_NE(frac.reason.find("whole number"), std::string::npos);
}

TEST(FormatRead, RecordGroupsAcrossLinesOfAStream) {
  std::istringstream in("  1  2\n  3\n  4  5\n");
  int a = 0, b = 0, c = 0;
  bool eof = true;
  const std::vector<InItem> items = {a, b, c};
  ASSERT_FALSE(platform::read_lines(platform::format_or_stop("(2I3)"), in, items, eof));
  EXPECT_FALSE(eof);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);  // reversion starts a new record
  ASSERT_FALSE(platform::read_lines(platform::format_or_stop("(I3)"), in, std::span(items).first(1), eof));
  EXPECT_EQ(a, 4);
  ASSERT_FALSE(platform::read_lines(platform::format_or_stop("(I3)"), in, std::span(items).first(1), eof));
  EXPECT_TRUE(eof);
}

}  // namespace
