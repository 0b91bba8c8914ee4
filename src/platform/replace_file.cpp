#include "platform/replace_file.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

namespace {

constexpr std::string_view TEMPORARY_MARK = ".tmp";

std::string temporary_for(const std::string& target, long pid) {
  return target + std::string(TEMPORARY_MARK) + std::to_string(pid);
}

// The process id in a temporary's name "<target>.tmp<digits>"; 0 when name is none of them.
long writer_of(std::string_view name, std::string_view target) {
  if (name.size() <= target.size() + TEMPORARY_MARK.size() || !name.starts_with(target)) return 0;
  name.remove_prefix(target.size());
  if (!name.starts_with(TEMPORARY_MARK)) return 0;
  name.remove_prefix(TEMPORARY_MARK.size());
  if (name.size() > 9 || name.front() == '0') return 0;  // no process id has leading zeros
  long pid = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool process_alive(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

FileReplacement::FileReplacement(std::string target)
    : target_(std::move(target)),
      // Same folder as the target, so the rename never crosses file systems; the process
      // id keeps two runs writing the same target apart.
      temporary_(temporary_for(target_, ::getpid())) {
  open_error_ = out_.open(temporary_, target_);
}

FileReplacement::~FileReplacement() {
  if (committed_) return;
  out_.close();
  std::remove(temporary_.c_str());
}

int FileReplacement::commit() {
  if (open_error_ != 0) return open_error_;
  if (const int error = out_.close(); error != 0) return error;
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) return errno != 0 ? errno : EIO;
  committed_ = true;
  return 0;
}

int remove_stale_temporaries(const std::string& target) {
  namespace fs = std::filesystem;
  const fs::path path(target);
  const std::string base = path.filename().string();
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  int removed = 0;
  for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
    const long pid = writer_of(entry->path().filename().string(), base);
    if (pid == 0 || pid == ::getpid() || process_alive(pid)) continue;
    std::error_code ignored;
    if (fs::remove(entry->path(), ignored)) ++removed;
  }
  return removed;
}

}  // namespace platform
