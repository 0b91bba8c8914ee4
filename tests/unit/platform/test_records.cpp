// Unformatted sequential records and the process environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/records.hpp"
#include "platform/system.hpp"

namespace {

std::string two_records() {
  std::ostringstream out;
  platform::RecordBuilder first;
  const double values[2] = {1.5, -2.0};
  first.put(std::int32_t{3}).put(std::span<const double>(values));
  EXPECT_FALSE(platform::write_unformatted(out, first.bytes()));
  EXPECT_FALSE(platform::write_unformatted(out, {}));
  return out.str();
}

TEST(Records, MarkersSurroundEachRecordAndReadBack) {
  const std::string bytes = two_records();
  // 4 + (4 + 16) + 4 for the first record, 4 + 0 + 4 for the empty one.
  ASSERT_EQ(bytes.size(), 36u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x14\0\0\0", 4));
  EXPECT_EQ(bytes.substr(24, 4), std::string("\x14\0\0\0", 4));

  std::istringstream in(bytes);
  std::vector<std::byte> rec;
  bool eof = true;
  ASSERT_FALSE(platform::read_unformatted(in, rec, eof));
  EXPECT_FALSE(eof);
  platform::RecordCursor cur(rec);
  std::int32_t n = 0;
  double values[2] = {};
  ASSERT_TRUE(cur.get(n));
  ASSERT_TRUE(cur.get(std::span<double>(values)));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(values[0], 1.5);
  EXPECT_EQ(values[1], -2.0);
  EXPECT_FALSE(cur.get(n));  // nothing left

  ASSERT_FALSE(platform::read_unformatted(in, rec, eof));
  EXPECT_TRUE(rec.empty());
  EXPECT_FALSE(eof);
  ASSERT_FALSE(platform::read_unformatted(in, rec, eof));
  EXPECT_TRUE(eof);
}

struct DamageCase {
  std::size_t keep;   // bytes of the file kept
  std::size_t poke;   // byte set to 0x15 (npos: none)
  const char* reason;
};

TEST(Records, DamagedOrTruncatedFilesAreReported) {
  const std::string bytes = two_records();
  const std::vector<DamageCase> cases = {
      {2, std::string::npos, "inside a record length marker"},
      {10, std::string::npos, "inside a record of 20 bytes"},
      {26, std::string::npos, "closing length marker"},
      {36, 24, "markers differ (20 and 21)"},
      {36, 0, "markers differ (21 and 0)"},  // the tail is read one byte late
  };
  for (const DamageCase& c : cases) {
    std::string damaged = bytes.substr(0, c.keep);
    if (c.poke != std::string::npos) damaged[c.poke] = '\x15';
    std::istringstream in(damaged);
    std::vector<std::byte> rec;
    bool eof = false;
    const platform::IoError err = platform::read_unformatted(in, rec, eof);
    EXPECT_NE(err.reason.find(c.reason), std::string::npos) << c.keep << ": " << err.reason;
  }
}

TEST(Environment, NamesComeFromTheEnvironmentWithHostFallback) {
  ASSERT_EQ(setenv("LOGNAME", "breeder", 1), 0);
  ASSERT_EQ(setenv("HOSTNAME", "barn", 1), 0);
  EXPECT_EQ(platform::login_name(), "breeder");
  EXPECT_EQ(platform::host_name(), "barn");
  ASSERT_EQ(unsetenv("LOGNAME"), 0);
  ASSERT_EQ(unsetenv("HOSTNAME"), 0);
  EXPECT_EQ(platform::login_name(), "");
  EXPECT_FALSE(platform::host_name().empty());
  EXPECT_EQ(platform::current_directory(), std::filesystem::current_path().string());
}

TEST(Clock, TimeTextHasTwoDigitFields) {
  EXPECT_EQ(platform::time_text({1, 2, 2024, 7, 5, 9}), "07:05:09");
  EXPECT_EQ(platform::time_text({1, 2, 2024, 23, 59, 0}), "23:59:00");
  const platform::DateTime now = platform::local_date_time();
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.year, 2000);
}

}  // namespace
