#include "platform/replace_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../scratch.hpp"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t files_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class ReplaceFile : public testing_support::ScratchFolderTest {
protected:
  void TearDown() override {
    ::unsetenv(platform::WRITE_FAILURE_HOOK);
    ScratchFolderTest::TearDown();
  }
};

// The id of a process that has ended.
pid_t dead_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A writer that never commits (a run stopped or killed while writing) leaves the old
// file as it was and no temporary behind.
TEST_F(ReplaceFile, OldFileStaysUntilTheNewOneIsComplete) {
  write("dump", "old dump\n");
  {
    platform::FileReplacement out(path("dump"));
    ASSERT_EQ(out.error(), 0);
    out.stream() << "half of a new";
    out.stream().flush();
    EXPECT_EQ(contents(path("dump")), "old dump\n");
  }
  EXPECT_EQ(contents(path("dump")), "old dump\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  {
    platform::FileReplacement out(path("dump"));
    out.stream() << "new dump\n";
    EXPECT_EQ(out.commit(), 0);
  }
  EXPECT_EQ(contents(path("dump")), "new dump\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A disk that fills up while the new file is written: the commit reports the system's
// error, the old file stays and the temporary is gone.
TEST_F(ReplaceFile, FailedWriteKeepsTheOldFile) {
  write("dump", "old dump\n");
  ::setenv(platform::WRITE_FAILURE_HOOK, path("dump").c_str(), 1);
  {
    platform::FileReplacement out(path("dump"));
    ASSERT_EQ(out.error(), 0);
    out.stream() << "new dump\n";
    EXPECT_EQ(out.commit(), ENOSPC);
    EXPECT_EQ(out.error(), ENOSPC);
  }
  EXPECT_EQ(contents(path("dump")), "old dump\n");
  EXPECT_EQ(files_in(dir_), 1u);
}

// Only temporaries of this target whose writer has ended go; a live writer's temporary
// and names that merely look alike stay.
TEST_F(ReplaceFile, StaleTemporariesOfDeadWritersAreRemoved) {
  const std::string dead = std::to_string(dead_process());
  const std::string alive = std::to_string(::getppid());
  const std::string kept[] = {"run.sol", "run.sol.tmp" + alive, "run.sol.tmp", "run.sol.tmp0" + dead,
                              "run.sol.tmp" + dead + "x", "run.solx.tmp" + dead, "run.dom.tmp" + dead};
  for (const std::string& name : kept) write(name, "x");
  write("run.sol.tmp" + dead, "half written");
  EXPECT_EQ(platform::remove_stale_temporaries(path("run.sol")), 1);
  EXPECT_FALSE(fs::exists(path("run.sol.tmp" + dead)));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(path(name))) << name;
}

TEST_F(ReplaceFile, MissingFolderIsAnOpenError) {
  platform::FileReplacement out(path("none/dump"));
  EXPECT_NE(out.error(), 0);
  EXPECT_NE(out.commit(), 0);
}

}  // namespace
