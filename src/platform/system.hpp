// The process's clocks and environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

// Processor time used by the process, in seconds.
double cpu_seconds();
float cpu_seconds_single();

// The local date and time as raw fields.
struct DateTime {
  int day = 0, month = 0, year = 0;
  int hour = 0, minute = 0, second = 0;
};
DateTime local_date_time();
// "hh:mm:ss", two digits each.
std::string time_text(const DateTime& t);

// Test hook: a whole number of bytes in ZOR_TEST_MEMORY_LIMIT caps the memory the
// machine is said to have available, so a run that cannot fit can be tested anywhere.
inline constexpr const char* MEMORY_LIMIT_HOOK = "ZOR_TEST_MEMORY_LIMIT";
// Bytes of memory available for new allocations without swapping: MemAvailable of
// /proc/meminfo, capped by the test hook; 0 when neither tells.
std::int64_t available_memory_bytes();

// The value of an environment variable; empty when it is not set.
std::string environment(const char* name);
// LOGNAME, empty when unset.
std::string login_name();
// HOSTNAME, or the system's host name when the variable is unset.
std::string host_name();
// The current working directory; empty when it cannot be determined.
std::string current_directory();

// The place of this process among the processes an MPI launcher (mpirun, mpiexec) started
// together, read from the variables the launcher sets, so that it is known before MPI
// itself is started: rank 0 and one process when started without a launcher.
struct LaunchPosition {
  int rank = 0;
  int size = 1;
};
LaunchPosition launch_position();

// True when a file of this name would lie outside the working directory: an absolute
// name, a name through "..", or one through a link that points elsewhere.
bool leaves_working_directory(const std::string& name);
// Where a name reaches: its absolute path with links, "." and ".." resolved as far as the
// path exists, and for an existing file its device and inode (a hard link reaches the same
// file under another path). Found once, compared with many others.
struct FileIdentity {
  std::filesystem::path path;
  bool exists = false;
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
};
FileIdentity identify(const std::string& name);
// True when the two names reach the same file.
bool same_file(const FileIdentity& a, const FileIdentity& b);

}  // namespace platform
