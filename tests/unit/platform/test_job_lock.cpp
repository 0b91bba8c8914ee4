#include "platform/job_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "../scratch.hpp"

namespace {

namespace fs = std::filesystem;

class JobLockTest : public testing_support::ScratchFolderTest {};

// The lock belongs to an open file, so a second holder in the same process meets it as
// another run would.
TEST_F(JobLockTest, SecondHolderIsRefusedUntilTheFirstReleases) {
  platform::JobLock first, second;
  ASSERT_EQ(first.acquire(path("job.lock")), 0);
  EXPECT_EQ(second.acquire(path("job.lock")), EWOULDBLOCK);
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_FALSE(fs::exists(path("job.lock")));  // no lock file left after a run
  EXPECT_EQ(second.acquire(path("job.lock")), 0);
  EXPECT_TRUE(second.held());
}

// A process that dies holding the lock frees it: the kernel drops the lock with the
// process, and the lock file it leaves is taken over.
TEST_F(JobLockTest, LockOfADeadProcessIsFree) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::JobLock lock;
    ::_exit(lock.acquire(path("job.lock")) == 0 ? 0 : 1);  // dies without releasing
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(path("job.lock")));
  platform::JobLock lock;
  EXPECT_EQ(lock.acquire(path("job.lock")), 0);
}

TEST_F(JobLockTest, LockFileThatCannotBeOpenedGivesTheErrorNumber) {
  fs::create_directory(path("job.lock"));
  platform::JobLock lock;
  EXPECT_EQ(lock.acquire(path("job.lock")), EISDIR);
  EXPECT_EQ(lock.acquire(path("missing/job.lock")), ENOENT);
}

}  // namespace
