// The listing primitives. Every report line goes to the screen and, indented by four
// blanks, to the paginated listing file (74 lines a page, page header with release,
// job name, date and page number, a form feed before every page after the first).
// The line writers give all reports one look: boxed section headers, underlined
// headings, label-colon-value lines with the colon in column 36, centred lines and
// CPU-time stamps.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "platform/output_file.hpp"
#include "platform/replace_file.hpp"

namespace printing {

inline constexpr int PAGE_LENGTH = 74;
inline constexpr std::size_t REPORT_WIDTH = 80;
inline constexpr std::size_t LINE_LENGTH = 132;     // PSTR and the label-colon-value lines
inline constexpr std::size_t SCRATCH_LENGTH = 500;  // LSTR
inline constexpr std::size_t VALUE_LENGTH = 24;     // LABEL
inline constexpr std::size_t COLON_COLUMN = 36;
// MIDDLE starts the text in column (79 - L) div 2, which needs L <= 75; longer texts
// are cut to their first 75 characters.
inline constexpr std::size_t MIDDLE_MAX_TEXT = 75;

// Where a line goes: the screen only, or a paginated file (the listing by default).
struct Channel {
  enum class Kind { screen, file } kind = Kind::file;
  std::ostream* file = nullptr;  // null with Kind::file: the listing
};
inline constexpr Channel SCREEN{Channel::Kind::screen, nullptr};
inline constexpr Channel LISTING{Channel::Kind::file, nullptr};
// A paginated file other than the listing.
inline Channel file_channel(std::ostream& out) { return {Channel::Kind::file, &out}; }
// The stream behind a channel (std::cout for the screen; null when the listing is not open).
std::ostream* stream_of(const Channel& channel);

struct State {
  std::string PSTR;    // work line of the typed line writers and of SECTIONHEADER
  std::string LSTR;    // shared scratch line for long lines composed by other modules
  std::string LABEL;   // value field of the typed line writers
  int PAGE = 0;        // current listing page
  int LINE = 0;        // lines on the current page, page header included
  bool INIT = false;   // the first line has reached the listing
  bool first_page = true;  // no form feed before the first page header
  std::string DANES;   // date and time of the last page header
  int TIMSTART = 0;    // CPU seconds taken as the start of the run
  int TIMBEG = 0;      // CPU seconds at the last CPUBEGIN or CPUZEIT
  int TIMEND = 0;      // CPU seconds at the last CPUZEIT
  int CPUTIME = 0;     // CPU seconds reported by the last CPUZEIT (kept in the dumps)
  bool cpu_started = false;  // CPUBEGIN has run once
  std::string USERS;   // login name
  // The last non-blank line a report wrote to the screen: the message behind an error stop,
  // which the end of the run repeats on standard error.
  std::string last_screen_line;
  // The listing: owned when opened by name, borrowed when attached.
  platform::OutputFile listing_file;
  std::ostream* listing = nullptr;
};

inline State state_{};
inline auto& PSTR = state_.PSTR;
inline auto& LSTR = state_.LSTR;
inline auto& LABEL = state_.LABEL;
inline auto& PAGE = state_.PAGE;
inline auto& LINE = state_.LINE;
inline auto& INIT = state_.INIT;
inline auto& DANES = state_.DANES;
inline auto& TIMSTART = state_.TIMSTART;
inline auto& TIMBEG = state_.TIMBEG;
inline auto& TIMEND = state_.TIMEND;
inline auto& CPUTIME = state_.CPUTIME;
inline auto& USERS = state_.USERS;
inline void reset() { state_ = State{}; }

// Opens (creates or overwrites) the listing file; returns 0 or the system's error number.
int open_listing(const std::string& path);
// Makes out the listing (tests, or a listing kept in memory).
void attach_listing(std::ostream& out);
// Writes out and closes the listing; later lines reach the screen only. Returns 0, or the
// system's error number when a write or the close of the listing failed.
int close_listing();
// Writes out what the screen and the listing hold, so that a user following a long run
// (its screen redirected to a file, or the listing) sees each progress line when it is made.
void flush_progress();

// One line to the screen (from column 5) and to the listing. A final at sign is not
// printed. lines: the lines the caller is about to print (kept for the callers' sake).
void APRINT(std::string_view text, int lines = 0);
// One line to the screen only, or only into a paginated file.
void APRINT(std::string_view text, int lines, const Channel& channel);
// One line into a paginated file: the first line of the run writes page 1's header;
// a blank line is never written as line 75 of a page.
void PRINT(std::string_view text, int lines, const Channel& channel);
// Starts a new listing page when fewer than n lines are left on the current one.
void NEXTPAGE(int n);
// Writes the listing page header and starts a new page.
void ZORHEADER();

// Boxed section header; n lines of the section should follow on the same page.
void SECTIONHEADER(std::string_view title, int n);
// The text (when not blank) and a rule of 80 underscores.
void UNDERLINE(std::string_view text);
// The text (when not blank) and a rule of max(length of text, n) underscores.
void UNDERLINE(std::string_view text, int n);
// A line of n copies of ch; nothing when n <= 0.
void PRINTLINE(char ch, int n);

// out := 80 columns of fill with text centred in them (framed by blanks).
void MIDDLE(std::string& out, std::string_view text, char fill);
// The same, then out is printed to channel.
void MIDDLE(const Channel& channel, std::string& out, std::string_view text, char fill, int lines);

// Places the i-th name (cut to width - 1 characters) so that it ends in column pos + i*width.
void T_HEADR(std::string& line, int pos, int width, std::span<const std::string> names);

// Label-colon-value lines: the colon in column 36, the value from column 38.
void IPLINE(std::string_view label, long value);
void RPLINE(std::string_view label, float value, std::string_view format);
void DPLINE(std::string_view label, double value, std::string_view format);
void LPLINE(std::string_view label, bool value, std::string_view format);
void CPLINE(std::string_view label, std::string_view value);
void VCPLINE(std::string_view label, std::span<const std::string> values);

// Marks the start of a timed step (the first call also marks the start of the run).
void CPUBEGIN();
// The run's CPU time continues from seconds, as for a run restarted from a dump that
// had used that much; a timed step starts here.
void resume_cpu_time(int seconds);
// out := the CPU time since the start of the run (or the whole process's CPU time when
// total is true) as "  hhhh:mm:ss".
void CPUZEIT(std::string& out, bool total = false);
// out := the CPU time of the step begun by the last CPUBEGIN (or ended by the last
// CPUZEIT), in the same layout; the run's clock moves on as CPUZEIT moves it.
void CPUSTEP(std::string& out);
// Twelve characters: two blanks, hours in 4 columns, ":", minutes and seconds in two digits.
std::string cpu_clock_text(int seconds);

// Immediate stops with "Abort" after a report on the screen, when status is not 0.
void IOS_ERR(int status, std::string_view text);
void ERRSTRING(int status, std::string_view text);
// IOS_ERR's report on the screen without the stop, for failures found while the run ends.
void report_io_failure(int status, std::string_view text);

// The one check of every output file: when a write, flush, close or rename of the file
// failed (error not 0), the run stops through IOS_ERR with the file's name and the
// system's text for the error ("No space left on device").
void check_written(int error, std::string_view name);
void check_written(const platform::OutputFile& file);
void check_written(const platform::FileReplacement& file);
// Closes the file, or puts the complete file in place of the old one, and checks that.
void close_written(platform::OutputFile& file);
void commit_written(platform::FileReplacement& file);
// The text check_written reports for error on the file name.
std::string write_failure_text(int error, std::string_view name);

}  // namespace printing
