#include "platform/output_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../scratch.hpp"

namespace {

namespace fs = std::filesystem;

std::string contents(const std::string& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OutputFileTest : public testing_support::ScratchFolderTest {
protected:
  void TearDown() override {
    ::unsetenv(platform::WRITE_FAILURE_HOOK);
    ScratchFolderTest::TearDown();
  }
};

// More than one buffer's worth, so the bytes pass through several writes.
TEST_F(OutputFileTest, WritesEveryByteAndClosesWithoutError) {
  platform::OutputFile out;
  ASSERT_EQ(out.open(path("big")), 0);
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + '\n';
  out.stream() << expected;
  EXPECT_EQ(out.error(), 0);
  EXPECT_EQ(out.close(), 0);
  EXPECT_EQ(contents(path("big")), expected);
}

// A device that is always full: the failure shows when the buffer is written out, at the
// flush or at the latest at the close, with the system's error number, and stays.
TEST_F(OutputFileTest, FullDeviceFailsWithItsErrorNumber) {
  platform::OutputFile out;
  ASSERT_EQ(out.open("/dev/full"), 0);
  out.stream() << "a record\n";
  EXPECT_EQ(out.error(), 0);  // still in the buffer
  out.stream().flush();
  EXPECT_FALSE(out.stream());
  EXPECT_EQ(out.error(), ENOSPC);
  out.stream() << "dropped\n";
  EXPECT_EQ(out.close(), ENOSPC);
  EXPECT_EQ(platform::error_text(ENOSPC), "No space left on device");
}

// The test hook fails the writes of the one file it names, as a full disk would.
TEST_F(OutputFileTest, HookFailsTheNamedFileOnly) {
  ::setenv(platform::WRITE_FAILURE_HOOK, path("failing").c_str(), 1);
  platform::OutputFile failing, other;
  ASSERT_EQ(failing.open(path("failing")), 0);
  ASSERT_EQ(other.open(path("other")), 0);
  failing.stream() << "lost\n";
  other.stream() << "kept\n";
  EXPECT_EQ(failing.close(), ENOSPC);
  EXPECT_EQ(other.close(), 0);
  EXPECT_EQ(contents(path("failing")), "");
  EXPECT_EQ(contents(path("other")), "kept\n");
}

TEST_F(OutputFileTest, OpenFailureGivesTheErrorNumber) {
  platform::OutputFile out;
  EXPECT_EQ(out.open(path("missing/file")), ENOENT);
  EXPECT_FALSE(out.is_open());
  EXPECT_EQ(out.open(dir_.string()), EISDIR);
}

TEST_F(OutputFileTest, WritableNamesAndWhyOthersAreNot) {
  fs::create_directory(path("folder"));
  write("existing", "x");
  EXPECT_EQ(platform::check_writable(path("new")), 0);
  EXPECT_EQ(platform::check_writable(path("existing")), 0);
  EXPECT_EQ(platform::check_writable(path("folder")), EISDIR);
  EXPECT_EQ(platform::check_writable(path("missing/file")), ENOENT);
  EXPECT_FALSE(fs::exists(path("new")));  // the check leaves nothing behind
}

}  // namespace
