// An output file whose every failure is kept. Streams of the standard library forget why
// a write failed (and a full disk may show only when the file is closed), so an output file
// here writes through a buffer of its own straight to the file descriptor: the first failed
// write, flush or close leaves the system's error number behind, later writes are dropped,
// and the owner asks for it once after a record or when it closes the file. Writing costs
// one system call per buffer of 64 KiB, not per line.
//
// Test hook: when the environment variable ZOR_TEST_WRITE_FAILS holds the name of an output
// file (as the run names it, e.g. "job.lst"), every write into that file fails with ENOSPC,
// as on a full disk. Nothing else reads the variable; a run without it is not affected.
#pragma once

#include <memory>
#include <ostream>
#include <string>

namespace platform {

inline constexpr const char* WRITE_FAILURE_HOOK = "ZOR_TEST_WRITE_FAILS";

class OutputFile {
public:
  OutputFile();
  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Writes out and closes the file without asking how that went (the run is stopping).
  ~OutputFile();

  // Creates or empties the file at path; name is the file as the user knows it (for
  // messages and the test hook), path where it is written now (a temporary name, say).
  // Returns 0 or the system's error number.
  int open(const std::string& path, const std::string& name);
  int open(const std::string& name) { return open(name, name); }
  bool is_open() const;

  std::ostream& stream();
  const std::string& name() const;
  // 0 while every write went through, else the error number of the first failure.
  int error() const;
  // Writes out what is buffered and closes the file: 0, or the first error number.
  int close();

private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

// The system's text for an error number ("No space left on device").
std::string error_text(int error);

// Whether a file of this name can be written: 0 when it can be created (or replaced) in its
// folder, else the error number (EISDIR for a directory, EACCES for a read-only file or
// folder, ENOENT for a missing folder...). Leaves nothing behind.
int check_writable(const std::string& name);

}  // namespace platform
