#include "input/pfile_info.hpp"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/printing.hpp"
#include "input/funktions.hpp"
#include "input/getkeys.hpp"
#include "platform/stop.hpp"
#include "platform/system.hpp"

namespace pfile_info {

namespace {

using aux_routines::is_blank;
using aux_routines::trim_right;

constexpr std::size_t NAME_LENGTH = 132;
constexpr std::size_t SECTION_ANSWER_LENGTH = 10;

// "END" in column 1 ends the file, as a whole word only: a line such as
// "endurance = ..." is a record.
bool is_end_line(std::string_view line) {
  if (line.size() < 3) return false;
  std::string head(line.substr(0, 3));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "end" && (line.size() == 3 || line[3] == ' ' || line[3] == '\t');
}

// A stored record line: case folded outside quotes, left-adjusted, trimmed, end mark.
std::string stored_form(std::string line) {
  aux_routines::KLEIN(line);
  line.erase(0, std::min(line.find_first_not_of(' '), line.size()));
  return std::string(trim_right(line)) + getkeys::END_MARK;
}

// The lines before the END line. A line longer than a stored line is an error, not a
// cut: the cut-off words would silently be lost. Such a line is kept cut, for the listing.
std::vector<std::string> read_lines(std::ifstream& in) {
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // written on another system
    if (trim_right(line).size() > getkeys::LINE_LENGTH) {
      getkeys::COLLECTERRORS("Line " + std::to_string(lines.size() + 1) +
                                 " of the parameter file is longer than " +
                                 std::to_string(getkeys::LINE_LENGTH) + " characters: split it",
                             "error");
      line.resize(getkeys::LINE_LENGTH);
    }
    if (is_end_line(line)) break;
    lines.push_back(line);
  }
  return lines;
}

void read_file(const std::string& name) {
  std::ifstream in;
  std::error_code unknown;  // a name the system cannot even look at fails at the open below
  if (std::filesystem::is_directory(name, unknown)) {
    printing::IOS_ERR(EISDIR, "problem opening pfile: " + name);
  }
  in.open(name);
  if (!in) printing::IOS_ERR(errno != 0 ? errno : ENOENT, "problem opening pfile: " + name);
  const std::vector<std::string> lines = read_lines(in);

  int records = 0;
  for (const std::string& line : lines) records += ISRECORD(line) ? 1 : 0;
  getkeys::NPFILE = records;
  if (records == 0) return;  // the buffer stays unallocated: "Parameter file is empty!"
  allocation::register_table(getkeys::PBUFFER, 1, records, "pbuffer");
  int k = 0;
  for (const std::string& line : lines) {
    if (ISRECORD(line)) getkeys::PBUFFER(++k) = stored_form(line);
  }
  // An overlong line ends the run before anything is read from the damaged text.
  if (getkeys::error_flag) getkeys::COLLECTERRORS("", "wrapup");
}

std::string prompt() { return std::string(trim_right(printing::USERS)) + "> "; }

// One answer typed at the console; a closed console cannot answer, so the run stops.
std::string answer() {
  std::cout << prompt() << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) {
    platform::STOP("ERROR: no answer on standard input", 1);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void ask_help_questions(std::string& name) {
  for (;;) {
    std::cout << "Section (comment, data, model, covariance, system, output, all) :" << '\n';
    std::string section = answer();
    section = std::string(trim_right(section.substr(0, std::min(section.size(), SECTION_ANSWER_LENGTH))));
    section.erase(0, std::min(section.find_first_not_of(' '), section.size()));
    if (section == "all" || getkeys::ISSECTION(section)) {
      state_.help_section = section;
      break;
    }
    std::cout << "ERROR: section name is misspelled!" << '\n';
  }
  std::cout << "Parameter file:" << '\n';
  name = answer();
  if (name.size() > NAME_LENGTH) name.resize(NAME_LENGTH);
  name = std::string(trim_right(name));
}

}  // namespace

bool ISRECORD(std::string_view line) {
  std::string text(line);
  aux_routines::REPLACE_TAB(text);
  if (is_blank(text)) return false;
  aux_routines::KLEIN(text);
  text.resize(std::max<std::size_t>(text.size(), 2), ' ');
  // A comment marker counts only in column 1 and followed by a blank.
  static constexpr std::string_view markers = "ct%*!#";
  return !(markers.find(text[0]) != std::string_view::npos && text[1] == ' ');
}

void EXTRACTCOMMENT() {
  const std::vector<char> headers = getkeys::header_lines();
  auto opens = [&headers](int i) { return headers[static_cast<std::size_t>(i - 1)] != 0; };
  int k = 0;
  for (int i = 1; i <= getkeys::NPFILE && k == 0; ++i) {
    if (opens(i) && getkeys::PBUFFER(i).starts_with("commen")) k = i;
  }
  if (k == 0) return;
  for (int i = k + 1; i <= getkeys::NPFILE && !opens(i) && comment_count < COMMENT_LINES; ++i) {
    const std::string& line = getkeys::PBUFFER(i);
    COMMENT(++comment_count) = line.substr(0, std::min(line.size(), COMMENT_WIDTH));
  }
}

namespace {

// Reads the parameter file (none in help mode without a file), its keywords, and in help
// mode lists the keywords of the chosen section.
void read_and_list(const std::string& name) {
  if (!is_blank(name)) read_file(std::string(trim_right(name)));
  getkeys::CHECKPFILE();
  EXTRACTCOMMENT();
  getkeys::READKEYWORD();
  if (!getkeys::HELP) getkeys::WARNUNKNOWNKEYWORDS();
  if (getkeys::HELP) {
    for (int i = 1; i <= getkeys::NPFILE; ++i) printing::APRINT(getkeys::PBUFFER(i));
    getkeys::PRINTKEYWORDS(state_.help_section);
  }
}

}  // namespace

void READPFILE(std::string& name) {
  printing::USERS = platform::login_name();
  const std::string given(trim_right(name));
  if (given == "help") {
    getkeys::HELP = true;
    name.clear();
    ask_help_questions(name);
  } else if (given == "funk") {
    pfile_model::HELPFUNKTION();
  }
  read_and_list(name);
}

void PRINTSECTIONHELP(const std::string& section) {
  printing::USERS = platform::login_name();
  if (section != "all" && !getkeys::ISSECTION(section)) {
    printing::APRINT("There is no section " + section +
                         "; the sections are comment, data, model, covariance, system, output (or all)",
                     0, printing::SCREEN);
    platform::STOP("ERROR", 1);
  }
  getkeys::HELP = true;
  state_.help_section = section;
  std::string no_file;
  read_and_list(no_file);
}

}  // namespace pfile_info
