// The parameter file as the run's only control input: reading it into memory (with the
// special names "help" and "funk"), recognising its record lines, and keeping the lines
// of its COMMENT section for the head of the listing.
#pragma once

#include <string>
#include <string_view>

#include "platform/farray.hpp"

namespace pfile_info {

inline constexpr int COMMENT_LINES = 30;
inline constexpr std::size_t COMMENT_WIDTH = 80;
inline constexpr int BANNER_LINES = 9;

struct State {
  platform::FVec<std::string> COMMENT{1, COMMENT_LINES};
  int comment_count = 1;  // last filled COMMENT entry; entry 1 stays blank
  platform::FVec<std::string> BANNER{1, BANNER_LINES};
  std::string help_section;  // section chosen in help mode ("all" or a section name)
};

inline State state_{};
inline auto& COMMENT = state_.COMMENT;
inline auto& comment_count = state_.comment_count;
inline auto& BANNER = state_.BANNER;
inline void reset() { state_ = State{}; }

// Reads the parameter file named by name (basic::PFILE), checks its sections, keeps the
// comment lines and reads every keyword. "help" asks for a section and a file on the
// console and ends with the keyword table; "funk" lists the regression functions.
void READPFILE(std::string& name);
// `zor help SECTION`: the keyword table of one section (or "all"), without questions.
void PRINTSECTIONHELP(const std::string& section);
// The line is a record: not blank and not a comment (marker in column 1, then a blank).
bool ISRECORD(std::string_view line);
void EXTRACTCOMMENT();

}  // namespace pfile_info
