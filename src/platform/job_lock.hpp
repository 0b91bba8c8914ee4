// The lock of a job: two runs of the same job in one folder would write the same listing,
// solutions and dumps over each other, so a run holds an exclusive lock on "<job>.lock" for
// as long as it runs. The lock is an advisory lock of the kernel on the open file: it goes
// with the process, so a run that dies (killed, crashed) frees its job at once and no stale
// lock can block a later run.
#pragma once

#include <string>

namespace platform {

class JobLock {
public:
  JobLock() = default;
  JobLock(JobLock&& other) noexcept;
  JobLock& operator=(JobLock&& other) noexcept;
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;
  ~JobLock() { release(); }

  // Takes the lock on the file path (created when missing) without waiting: 0, EWOULDBLOCK
  // when another process holds it, or the system's error number of a failed open.
  int acquire(const std::string& path);
  bool held() const { return fd_ >= 0; }
  // Removes the lock file and frees the lock (nothing when none is held).
  void release();

private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace platform
