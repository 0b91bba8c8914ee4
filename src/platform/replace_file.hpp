// A file written under a temporary name in the folder of its target and renamed over the
// target only once it is complete. A run killed while writing, or a write that fails,
// leaves the previous file untouched: readers only ever see the old file or the new one.
// The temporary is the target's name followed by ".tmp" and the writer's process id, so a
// later run can tell the temporaries its dead predecessors left behind.
#pragma once

#include <string>

#include "platform/output_file.hpp"

namespace platform {

class FileReplacement {
public:
  // Opens the temporary file; error() tells whether that worked.
  explicit FileReplacement(std::string target);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~FileReplacement();

  std::ostream& stream() { return out_.stream(); }
  const std::string& target() const { return target_; }
  // 0 while the temporary file is open and every write went through, else the system's
  // error number of the first failure.
  int error() const { return open_error_ != 0 ? open_error_ : out_.error(); }
  // Closes the temporary file and renames it to the target: 0, or the system's error
  // number when writing, closing or renaming failed (the temporary is removed).
  int commit();

  const std::string& temporary_name() const { return temporary_; }

private:
  std::string target_;
  std::string temporary_;
  OutputFile out_;
  int open_error_ = 0;
  bool committed_ = false;
};

// Removes the temporaries of target that were left by processes no longer alive (a run
// killed while replacing the file); those of a live process are its work in progress.
// Returns how many were removed.
int remove_stale_temporaries(const std::string& target);

}  // namespace platform
