#include "platform/job_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

namespace {

constexpr int MAX_ATTEMPTS = 100;

// True when the open file fd is still the file at path: a run that ends removes its lock
// file while holding the lock, so a process that opened the old file before the removal
// and locked it afterwards holds a lock nobody else will ever look at.
bool still_at(int fd, const std::string& path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

}  // namespace

JobLock::JobLock(JobLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

JobLock& JobLock::operator=(JobLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int JobLock::acquire(const std::string& path) {
  release();
  // Each retry follows a holder that ended meanwhile; many of them in a row mean the job
  // is busy all the same.
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return errno != 0 ? errno : EIO;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
      ::close(fd);
      return error;
    }
    if (still_at(fd, path)) {
      path_ = path;
      fd_ = fd;
      return 0;
    }
    ::close(fd);  // the holder removed that file on its way out: take the new one
  }
  return EWOULDBLOCK;
}

void JobLock::release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
