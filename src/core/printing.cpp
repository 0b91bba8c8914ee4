#include "core/printing.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "platform/format.hpp"
#include "platform/stop.hpp"
#include "platform/system.hpp"

namespace printing {

using aux_routines::CONCAT;
using aux_routines::FILL;
using aux_routines::trim_right;
using aux_routines::trimmed_length;

namespace {

constexpr std::string_view SCREEN_INDENT = "    ";
constexpr std::string_view LISTING_INDENT = "    ";
constexpr std::string_view HEADER_INDENT = "     ";
constexpr char FORM_FEED = '\f';

// The part of a line that is printed: up to its last non-blank character (at least one
// character), without a final at sign unless the at sign is all there is.
std::string_view printed_part(std::string_view text) {
  std::size_t length = std::max<std::size_t>(trimmed_length(text), 1);
  if (text.size() < length) return " ";
  if (text[length - 1] == '@') length = std::max<std::size_t>(length - 1, 1);
  return text.substr(0, length);
}

void write_header_line(std::ostream& out, std::string_view line) {
  out << HEADER_INDENT << printed_part(line) << '\n';
}

// A page header counts as the first line of the listing, so a page break asked for before
// any line does not lead to a second page 1.
void write_page_header(std::ostream& out) {
  state_.INIT = true;
  ++state_.PAGE;
  std::string title;
  MIDDLE(title, std::string("ZOR ") + std::string(basic::RELEASE), '-');

  std::string job;
  MIDDLE(job, basic::JOBNAME, ' ');
  state_.DANES = aux_routines::dotted_date_time(platform::local_date_time());
  const std::string stamp = state_.DANES + ' ';
  job.replace(0, stamp.size(), stamp);
  const std::string page_label = "page " + std::to_string(state_.PAGE);
  job.replace(REPORT_WIDTH - page_label.size(), page_label.size(), page_label);

  if (!state_.first_page) out << FORM_FEED << '\n';
  state_.first_page = false;
  write_header_line(out, title);
  write_header_line(out, job);
  out << '\n';
  state_.LINE = 3;
}

// The label with its colon in column 36, as the start of a label-colon-value line.
void start_value_line(std::string_view label) {
  std::string& line = state_.PSTR;
  line.assign(label.substr(0, std::min(label.size(), LINE_LENGTH)));
  if (line.size() < COLON_COLUMN) line.resize(COLON_COLUMN, ' ');
  line[COLON_COLUMN - 1] = ':';
}

// Appends the value text and prints the line (without the value when it does not fit).
void finish_value_line(std::string_view value) {
  CONCAT(state_.PSTR, value, LINE_LENGTH);
  APRINT(state_.PSTR);
}

void set_value_field(std::string text) {
  if (text.size() > VALUE_LENGTH) text.resize(VALUE_LENGTH);
  state_.LABEL = std::move(text);
}

int cpu_clock() { return static_cast<int>(aux_routines::GTIMER()); }

// A run whose listing can no longer be written stops: its report would be lost. The
// listing is let go first, so the end of the run does not report it a second time.
[[noreturn]] void listing_failed() {
  const std::string name = state_.listing_file.name();
  int error = close_listing();
  if (error == 0) error = EIO;  // a listing attached by a test has no error number
  report_io_failure(error, write_failure_text(error, name));
  platform::STOP("Abort");
}

}  // namespace

std::ostream* stream_of(const Channel& channel) {
  if (channel.kind == Channel::Kind::screen) return &std::cout;
  return channel.file != nullptr ? channel.file : state_.listing;
}

void flush_progress() {
  std::cout.flush();
  if (state_.listing == nullptr) return;
  if (!state_.listing->flush()) listing_failed();
}

int open_listing(const std::string& path) {
  platform::OutputFile file;
  if (const int error = file.open(path); error != 0) return error;
  state_.listing_file = std::move(file);
  state_.listing = &state_.listing_file.stream();
  return 0;
}

void attach_listing(std::ostream& out) {
  state_.listing_file = platform::OutputFile{};
  state_.listing = &out;
}

int close_listing() {
  const bool owned = state_.listing_file.is_open();
  if (state_.listing != nullptr) state_.listing->flush();
  state_.listing = nullptr;
  return owned ? state_.listing_file.close() : 0;
}

namespace {

void to_screen(std::string_view text) {
  std::cout << SCREEN_INDENT << printed_part(text) << '\n';
  if (!aux_routines::is_blank(text)) state_.last_screen_line = trim_right(printed_part(text));
}

}  // namespace

void APRINT(std::string_view text, int lines) {
  to_screen(text);
  PRINT(printed_part(text), lines, LISTING);
}

void APRINT(std::string_view text, int lines, const Channel& channel) {
  if (channel.kind == Channel::Kind::screen) {
    to_screen(text);
  } else {
    PRINT(printed_part(text), lines, channel);
  }
}

void PRINT(std::string_view text, int /*lines*/, const Channel& channel) {
  assert(channel.kind == Channel::Kind::file);
  std::ostream* out = stream_of(channel);
  if (out == nullptr) return;  // before the listing is open, lines reach the screen only
  if (!state_.INIT) {
    state_.INIT = true;
    state_.PAGE = 0;
    write_page_header(*out);
  }
  const bool blank = aux_routines::is_blank(text);
  if (blank && state_.LINE == PAGE_LENGTH) return;
  ++state_.LINE;
  if (blank) {
    *out << " \n";
  } else {
    *out << LISTING_INDENT << trim_right(text) << '\n';
  }
  if (!*out && out == state_.listing) listing_failed();
}

void ZORHEADER() {
  if (state_.listing != nullptr) write_page_header(*state_.listing);
}

void NEXTPAGE(int n) {
  if (PAGE_LENGTH - state_.LINE < n) ZORHEADER();
}

void SECTIONHEADER(std::string_view title, int n) {
  NEXTPAGE(n + 3);
  APRINT(" ");
  APRINT(FILL("*", REPORT_WIDTH));
  std::string& box = state_.PSTR;
  box.assign(REPORT_WIDTH, ' ');
  box.front() = '*';
  box.back() = '*';
  const std::string_view shown = trim_right(title).substr(0, REPORT_WIDTH - 2);
  box.replace((REPORT_WIDTH - 2 - shown.size()) / 2, shown.size(), shown);
  APRINT(box);
  APRINT(FILL("*", REPORT_WIDTH));
  APRINT(" ");
}

void UNDERLINE(std::string_view text) {
  if (!aux_routines::is_blank(text)) APRINT(text);
  PRINTLINE('_', static_cast<int>(REPORT_WIDTH));
}

void UNDERLINE(std::string_view text, int n) {
  if (!aux_routines::is_blank(text)) APRINT(text);
  PRINTLINE('_', std::max(static_cast<int>(trimmed_length(text)), n));
}

void PRINTLINE(char ch, int n) {
  if (n <= 0) return;
  APRINT(std::string(static_cast<std::size_t>(n), ch));
}

void MIDDLE(std::string& out, std::string_view text, char fill) {
  const std::string_view shown = trim_right(text).substr(0, MIDDLE_MAX_TEXT);
  out.assign(REPORT_WIDTH, fill);
  // A blank, the text and two blanks from column (79 - L) div 2 - 1 on.
  const std::size_t first_column = (REPORT_WIDTH - 1 - shown.size()) / 2 - 1;
  out.replace(first_column - 1, shown.size() + 3, " " + std::string(shown) + "  ");
}

void MIDDLE(const Channel& channel, std::string& out, std::string_view text, char fill,
            int lines) {
  MIDDLE(out, text, fill);
  APRINT(out, lines, channel);
}

void T_HEADR(std::string& line, int pos, int width, std::span<const std::string> names) {
  if (width <= 1) return;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name =
        trim_right(names[i]).substr(0, static_cast<std::size_t>(width - 1));
    const std::size_t last_column = static_cast<std::size_t>(pos + static_cast<int>(i + 1) * width);
    if (name.empty() || last_column < name.size()) continue;
    if (line.size() < last_column) line.resize(last_column, ' ');
    line.replace(last_column - name.size(), name.size(), name);
  }
  line.resize(trimmed_length(line));
}

void IPLINE(std::string_view label, long value) {
  start_value_line(label);
  set_value_field(platform::write_value("(i12)", static_cast<long long>(value)));
  finish_value_line(state_.LABEL);
}

void RPLINE(std::string_view label, float value, std::string_view format) {
  start_value_line(label);
  set_value_field(platform::write_value(format, value));
  finish_value_line(state_.LABEL);
}

void DPLINE(std::string_view label, double value, std::string_view format) {
  start_value_line(label);
  set_value_field(platform::write_value(format, value));
  finish_value_line(state_.LABEL);
}

void LPLINE(std::string_view label, bool value, std::string_view format) {
  start_value_line(label);
  set_value_field(platform::write_value(format, value));
  finish_value_line(state_.LABEL);
}

void CPLINE(std::string_view label, std::string_view value) {
  start_value_line(label);
  finish_value_line(value);
}

void VCPLINE(std::string_view label, std::span<const std::string> values) {
  start_value_line(label);
  // Each value goes in as a blank and the value, so values stand two blanks apart.
  for (const std::string& value : values) CONCAT(state_.PSTR, " " + value, LINE_LENGTH);
  APRINT(state_.PSTR);
}

void CPUBEGIN() {
  const int now = cpu_clock();
  if (!state_.cpu_started) state_.TIMSTART = now - state_.CPUTIME;
  state_.cpu_started = true;
  state_.TIMBEG = now;
}

void resume_cpu_time(int seconds) {
  const int now = cpu_clock();
  state_.CPUTIME = seconds;
  state_.TIMSTART = now - seconds;
  state_.cpu_started = true;
  state_.TIMBEG = now;
}

std::string cpu_clock_text(int seconds) {
  char out[32];
  std::snprintf(out, sizeof out, "  %4d:%02d:%02d", seconds / 3600, (seconds % 3600) / 60,
                seconds % 60);
  std::string text = out;
  // Hours beyond four digits do not fit their field.
  if (text.size() > 12) text = "  ****:" + text.substr(text.size() - 5);
  return text;
}

void CPUZEIT(std::string& out, bool total) {
  state_.TIMEND = cpu_clock();
  state_.CPUTIME = total ? state_.TIMEND : state_.TIMEND - state_.TIMSTART;
  out = cpu_clock_text(state_.CPUTIME);
  state_.TIMBEG = state_.TIMEND;
}

void CPUSTEP(std::string& out) {
  const int step_began = state_.TIMBEG;
  std::string run_time;
  CPUZEIT(run_time);
  out = cpu_clock_text(state_.TIMEND - step_began);
}

void report_io_failure(int status, std::string_view text) {
  std::cout << "Problems opening or accessing : " << text << '\n'
            << "The IOSTAT value is           : " << status << '\n';
}

void IOS_ERR(int status, std::string_view text) {
  if (status == 0) return;
  report_io_failure(status, text);
  platform::STOP("Abort");
}

std::string write_failure_text(int error, std::string_view name) {
  return "Problem writing file " + std::string(name) + ": " + platform::error_text(error);
}

void check_written(int error, std::string_view name) {
  if (error != 0) IOS_ERR(error, write_failure_text(error, name));
}

void check_written(const platform::OutputFile& file) { check_written(file.error(), file.name()); }

void check_written(const platform::FileReplacement& file) { check_written(file.error(), file.target()); }

void close_written(platform::OutputFile& file) { check_written(file.close(), file.name()); }

void commit_written(platform::FileReplacement& file) { check_written(file.commit(), file.target()); }

void ERRSTRING(int status, std::string_view text) {
  if (status == 0) return;
  const std::string marks(27, '!');
  const std::string banner = marks + "    ERROR IN PARAMETER FILE    " + marks;
  std::cout << banner << '\n'
            << "Problem               : " << text << '\n'
            << "The IOSTAT value is   : " << status << '\n'
            << banner << '\n';
  platform::STOP("Abort");
}

}  // namespace printing
