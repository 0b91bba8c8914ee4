/*
 * Reads the process's clocks, date, environment and memory figure, and resolves file names into
 * comparable identities. Most lookups go through environment(), so an unset variable and an empty
 * one both come back as an empty string. The memory figure takes MemAvailable from /proc/meminfo
 * and caps it with the test hook. A FileIdentity is built once by identify() and then compared by
 * same_file().
 */
#include "platform/system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <system_error>

namespace platform {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

float cpu_seconds_single() { return static_cast<float>(cpu_seconds()); }

DateTime local_date_time() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_mon counts from 0 and tm_year from 1900, so both are shifted into calendar numbers.
  return {tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string time_text(const DateTime& t) {
  char buf[16];
  // Each field is taken modulo 100 so it prints as at most two digits; hour 7 prints as "07".
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour % 100, t.minute % 100, t.second % 100);
  return buf;
}

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

namespace {

// MemAvailable of /proc/meminfo in bytes ("MemAvailable:   123456 kB"); 0 when unknown.
std::int64_t meminfo_available() {
  std::FILE* file = std::fopen("/proc/meminfo", "r");
  if (file == nullptr) return 0;
  char line[256];
  long long kilobytes = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // A line that does not start with "MemAvailable:" makes sscanf return 0 without writing, so
    // kilobytes stays 0 when no line matches.
    if (std::sscanf(line, "MemAvailable: %lld kB", &kilobytes) == 1) break;
  }
  std::fclose(file);
  return static_cast<std::int64_t>(kilobytes) * 1024;
}

// The cap of the test hook in bytes; 0 when it is not set or not a positive number.
std::int64_t memory_limit_hook() {
  const std::string text = environment(MEMORY_LIMIT_HOOK);
  char* end = nullptr;
  const long long bytes = std::strtoll(text.c_str(), &end, 10);
  // strtoll accepts "" with end at the terminator, hence the explicit empty check; "12ab" stops at
  // 'a' and is rejected.
  if (text.empty() || *end != '\0' || bytes <= 0) return 0;
  return static_cast<std::int64_t>(bytes);
}

// The first of the variables set, as a number; fallback when none is set or it is no number.
int launcher_number(std::initializer_list<const char*> names, int fallback) {
  for (const char* name : names) {
    const std::string text = environment(name);
    if (text.empty()) continue;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number from 0 to 1 << 24 (16,777,216); "-1" or "3x" moves on to the
    // next name.
    if (end != text.c_str() && *end == '\0' && value >= 0 && value <= 1 << 24) return static_cast<int>(value);
  }
  return fallback;
}

}  // namespace

std::int64_t available_memory_bytes() {
  const std::int64_t available = meminfo_available();
  const std::int64_t limit = memory_limit_hook();
  if (limit == 0) return available;
  // With a hook of 1000 and MemAvailable of 5000 the result is 1000; when MemAvailable is unknown
  // (0), the hook alone is returned.
  return available == 0 ? limit : std::min(available, limit);
}

LaunchPosition launch_position() {
  // Open MPI's own names, then those of the PMI and PMIx launchers (MPICH, Slurm).
  return {launcher_number({"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"}, 0),
          launcher_number({"OMPI_COMM_WORLD_SIZE", "PMI_SIZE"}, 1)};
}

std::string login_name() { return environment("LOGNAME"); }

std::string host_name() {
  std::string name = environment("HOSTNAME");
  if (!name.empty()) return name;
  char buf[256] = {};
  // Passing size - 1 into a zeroed buffer keeps a terminating NUL even when the name is truncated.
  if (gethostname(buf, sizeof buf - 1) == 0) name = buf;
  return name;
}

std::string current_directory() {
  std::error_code ec;
  const auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace platform

namespace platform {

namespace {

namespace fs = std::filesystem;

// The absolute, normalised path of a name, links resolved as far as the path exists.
fs::path resolved(const std::string& name) {
  std::error_code ignored;
  // weakly_canonical resolves links in the existing prefix and normalises the rest lexically; if
  // it yields an empty path, lexical normalisation alone is used.
  fs::path path = fs::weakly_canonical(fs::absolute(name, ignored), ignored);
  return path.empty() ? fs::absolute(name, ignored).lexically_normal() : path;
}

}  // namespace

bool leaves_working_directory(const std::string& name) {
  if (name.empty()) return false;
  if (fs::path(name).is_absolute()) return true;
  std::error_code ignored;
  const fs::path here = fs::weakly_canonical(fs::current_path(ignored), ignored);
  const fs::path there = resolved(name).parent_path();
  // The name stays inside only when every component of here is a prefix of there; with here /a/b
  // and name ../c, there is /a and the mismatch at b gives true.
  const auto mismatch = std::mismatch(here.begin(), here.end(), there.begin(), there.end());
  return mismatch.first != here.end();
}

FileIdentity identify(const std::string& name) {
  FileIdentity file;
  if (name.empty()) return file;
  file.path = resolved(name);
  struct stat status {};
  // stat follows links, so a symbolic link and its target share device and inode; a missing file
  // keeps exists false but still gets a path.
  if (::stat(name.c_str(), &status) == 0) {
    file.exists = true;
    file.device = status.st_dev;
    file.inode = status.st_ino;
  }
  return file;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  if (a.path.empty() || b.path.empty()) return false;
  // Equal paths match even when the files are missing; otherwise both must exist and share device
  // and inode, as hard links do.
  return a.path == b.path || (a.exists && b.exists && a.device == b.device && a.inode == b.inode);
}

}  // namespace platform
