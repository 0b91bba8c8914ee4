// Run-wide names of the run: the parameter file, the job and its listing file, the
// release labels, and the size of the mixed model equations once they are numbered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/farray.hpp"
#include "platform/job_lock.hpp"

namespace basic {

// Release labels shown in the banner and in every page header of the listing.
inline constexpr std::string_view RELEASE = "5-1-2";
inline constexpr std::string_view VERSION_LABEL = "ZOR-5";

inline constexpr std::size_t PFILE_LENGTH = 132;
inline constexpr std::size_t JOBNAME_LENGTH = 20;
// The largest level, animal, nesting or time code: input values are read in single
// precision, which holds every whole number up to 2^24 exactly and no longer all above:
// 2^24 itself may have been 2^24 + 1 in the file, so the largest code is 2^24 - 1.
// Codes size tables, so a larger one is refused before it is used.
inline constexpr long MAX_CODE = 16777215;

struct State {
  std::string PFILE;     // parameter file name
  std::string JOBNAME;   // job name; names the listing and the output files
  std::string LOG_FILE;  // listing file name: job name + ".lst"
  platform::JobLock JOB_LOCK;  // held on "<job>.lock" while the run uses the job name
  int TDIMX = 0;         // total number of mixed model equations
  float MISSING_VALUE = 11111000.0F;  // data value meaning "missing" (SYSTEM missing_value)
  float SKIP_VALUE = 11112000.0F;     // data value that skips the record (SYSTEM skip_value)
  bool DEBUG_STOP = false;            // stop early for debugging (SYSTEM debug_stop)
  int STOP_AFTER = 0;                 // REML stops after this evaluation, 0 never (SYSTEM stop_after)
  platform::FVec<std::uint8_t> ZERO_BUF{1};  // per-equation work flags (dependent equations)
  double LOGDET = 0.0;  // log-determinant of the coefficient matrix, negated (factorisation)
  double MFLOPS = 0.0;  // speed of the sparse factorisation, averaged over its calls
};

inline State state_{};
inline auto& PFILE = state_.PFILE;
inline auto& JOBNAME = state_.JOBNAME;
inline auto& LOG_FILE = state_.LOG_FILE;
inline auto& JOB_LOCK = state_.JOB_LOCK;
inline auto& TDIMX = state_.TDIMX;
inline auto& MISSING_VALUE = state_.MISSING_VALUE;
inline auto& SKIP_VALUE = state_.SKIP_VALUE;
inline auto& DEBUG_STOP = state_.DEBUG_STOP;
inline auto& STOP_AFTER = state_.STOP_AFTER;
inline auto& ZERO_BUF = state_.ZERO_BUF;
inline auto& LOGDET = state_.LOGDET;
inline auto& MFLOPS = state_.MFLOPS;
inline void reset() { state_ = State{}; }

// The job name used when the parameter file names none: the parameter file name without
// its directory (extension kept), first 20 characters; "jobname" for a blank name.
std::string default_jobname(std::string_view pfile);

}  // namespace basic
