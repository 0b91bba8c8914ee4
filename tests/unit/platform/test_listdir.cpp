// List-directed records: separators, repeat counts, null values, "/" and quoted texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/format.hpp"

namespace {

using platform::InItem;
using platform::OutItem;

// The field 3*7 gives the value 7 to three items in a row, r[0] to r[2], so seven items are filled
// from five fields and done counts items, not fields.
TEST(ListRead, MixedItemsWithCommasRepeatsAndQuotes) {
  int i = 0;
  double x = 0;
  float r[3] = {};
  std::string s;
  bool t = false;
  const std::vector<InItem> items = {i, x, r[0], r[1], r[2], s, t};
  std::size_t done = 0;
  ASSERT_FALSE(platform::read_list("1, 2.5 ,3*7 , 'it''s' ,T", items, done));
  EXPECT_EQ(done, 7u);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(x, 2.5);
  EXPECT_EQ(r[0], 7.0f);
  EXPECT_EQ(r[2], 7.0f);
  EXPECT_EQ(s, "it's");
  EXPECT_TRUE(t);
}

// A value of -1 in expected marks an item the record left as it was. In done, a null value counts
// as read, and so does every item after a "/".
struct IntCase {
  const char* record;
  std::vector<int> expected;  // -1: left unchanged
  std::size_t done;
};

// The second and third cases give the same values but a different done. After "/", done reaches
// the item count, 5. A record that just runs short stops at 2, which tells the caller more text is
// still wanted.
TEST(ListRead, NullValuesSlashAndShortRecords) {
  const std::vector<IntCase> cases = {
      {",5,,2*", {-1, 5, -1, -1, -1}, 5},  // empty places and r* leave items unchanged
      {"1 2 / 3", {1, 2, -1, -1, -1}, 5},  // "/" ends the reading, the rest untouched
      {"1 2", {1, 2, -1, -1, -1}, 2},      // a short record: the caller may read on
      {"  4\t5 ,  6,7 8 9", {4, 5, 6, 7, 8}, 5},
      {"2*3 0", {3, 3, 0, -1, -1}, 3},
  };
  for (const IntCase& c : cases) {
    // Every item starts at -1 so that an untouched item shows. done starts at 99 so that the test
    // sees read_list set it.
    int v[5] = {-1, -1, -1, -1, -1};
    const std::vector<InItem> items = {v[0], v[1], v[2], v[3], v[4]};
    std::size_t done = 99;
    ASSERT_FALSE(platform::read_list(c.record, items, done)) << c.record;
    EXPECT_EQ(done, c.done) << c.record;
    for (int k = 0; k < 5; ++k) EXPECT_EQ(v[k], c.expected[static_cast<std::size_t>(k)]) << c.record << " item " << k + 1;
  }
}

TEST(ListRead, LogicalsAndExponentForms) {
  bool b[4] = {};
  double x[3] = {};
  const std::vector<InItem> items = {b[0], b[1], b[2], b[3], x[0], x[1], x[2]};
  std::size_t done = 0;
  // Besides the usual logical forms, 2+1 carries a bare-sign exponent: 2 * 10^1 = 20.
  ASSERT_FALSE(platform::read_list(".true. .F. t false 1.5D2 -3E-1 2+1", items, done));
  EXPECT_TRUE(b[0]);
  EXPECT_FALSE(b[1]);
  EXPECT_TRUE(b[2]);
  EXPECT_FALSE(b[3]);
  EXPECT_DOUBLE_EQ(x[0], 150.0);
  EXPECT_DOUBLE_EQ(x[1], -0.3);
  EXPECT_DOUBLE_EQ(x[2], 20.0);
}

// Plain decimals are read in one step, other forms by the general path: both must give
// the correctly rounded value strtod and strtof give, signs of zero included.
TEST(ListRead, PlainDecimalsRoundAsTheCLibraryDoes) {
  const char* fields[] = {"3.0680",  "-6.05400", "+2.5",  "0.1",   ".5",     "5.",     "-0",    "-0.000",
                          "007.250", "16777217", "1e-1",  "1.5D2", "-3.4028234e38",
                          "0.30000000000000004440892098500626161694526672363281", "123456789012345678901234567890"};
  for (const char* field : fields) {
    double x = 0.0;
    float r = 0.0f;
    const std::vector<InItem> items = {x, r};
    std::size_t done = 0;
    // Each field appears twice, so the same text goes once into the double and once into the
    // float.
    const std::string record = std::string(field) + " " + field;
    ASSERT_FALSE(platform::read_list(record, items, done)) << field;
    std::string c_form(field);
    // strtod and strtof take no D exponent, so 1.5D2 becomes 1.5E2 for the reference value.
    std::replace(c_form.begin(), c_form.end(), 'D', 'E');
    const double expected_x = std::strtod(c_form.c_str(), nullptr);
    const float expected_r = std::strtof(c_form.c_str(), nullptr);
    // Comparing bit patterns tells -0.0 from 0.0, which == would count as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(x), std::bit_cast<std::uint64_t>(expected_x)) << field;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r), std::bit_cast<std::uint32_t>(expected_r)) << field;
  }
}

struct ErrorCase {
  const char* record;
  int column;
  const char* reason;
};

TEST(ListRead, BadValuesNameTheColumn) {
  // Columns are 1-based in the record. In "1 22.5" the point at column 5 cannot belong to an
  // integer item. In "'7' 1" the quoted text starting at column 1 cannot fill an integer.
  const std::vector<ErrorCase> cases = {
      {"1 x 3", 3, "invalid character"},
      {"1 'abc", 3, "unterminated"},
      {"'7' 1", 1, "quoted text"},
      {"1 0*2", 3, "repeat count"},
      {"1 22.5", 5, "invalid character"},
  };
  for (const ErrorCase& c : cases) {
    int a = 0, b = 0;
    const std::vector<InItem> items = {a, b};
    std::size_t done = 0;
    const platform::IoError err = platform::read_list(c.record, items, done);
    EXPECT_EQ(err.column, c.column) << c.record;
    EXPECT_NE(err.reason.find(c.reason), std::string::npos) << c.record << ": " << err.reason;
  }
}

TEST(ListRead, StreamContinuesOnFurtherLines) {
  std::istringstream in("1 2\n3,\n\n4\n5 / 9\n");
  int v[4] = {};
  const std::vector<InItem> items = {v[0], v[1], v[2], v[3]};
  bool eof = true;
  // The first call needs four items and gets them across three lines: 1 2, then 3 before the
  // comma, then 4 after the empty line.
  ASSERT_FALSE(platform::read_list(in, items, eof));
  EXPECT_FALSE(eof);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[2], 3);
  EXPECT_EQ(v[3], 4);
  // Here "5 /" fills v[0] only, so v[1] keeps the 2 from the first call.
  ASSERT_FALSE(platform::read_list(in, items, eof));  // "5 /": one item, the rest unchanged
  EXPECT_EQ(v[0], 5);
  EXPECT_EQ(v[1], 2);
  ASSERT_FALSE(platform::read_list(in, items, eof));
  EXPECT_TRUE(eof);

  std::istringstream short_file("1 2\n");
  // The file ends after two of the four items. That is an error, yet eof stays false because some
  // data was read.
  const platform::IoError err = platform::read_list(short_file, items, eof);
  EXPECT_TRUE(err);
  EXPECT_FALSE(eof);
}

TEST(ListWrite, FixedStyleAndReadingBackGivesTheSameValues) {
  const std::vector<OutItem> items = {1, 2.5, 1e-5, 1.0e8, true, "ab", 0.1f, -3.0, 0.1};
  const std::string text = platform::write_list(items);
  // Each item follows one blank. 1e-5 and 1e8 come out in E form, and 0.1f comes out as 0.1.
  EXPECT_EQ(text, " 1 2.5 1.0E-05 1.0E+08 T ab 0.1 -3.0 0.1");

  int i = 0;
  double x[3] = {};
  bool t = false;
  std::string s;
  float f = 0;
  double y[2] = {};
  const std::vector<InItem> back = {i, x[0], x[1], x[2], t, s, f, y[0], y[1]};
  std::size_t done = 0;
  // Reading the text back must give the same values, including the float 0.1f and the double 0.1.
  ASSERT_FALSE(platform::read_list(text, back, done));
  EXPECT_EQ(x[1], 1e-5);
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(y[1], 0.1);
  EXPECT_EQ(s, "ab");
}

}  // namespace
