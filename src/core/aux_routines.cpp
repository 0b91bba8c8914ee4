#include "core/aux_routines.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <iostream>

#include "platform/stop.hpp"

namespace aux_routines {

namespace {

constexpr char BLANK = ' ';
constexpr char TAB = '\t';

bool is_quote(char ch) { return ch == '\'' || ch == '"'; }

char to_lower_ascii(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }
char to_upper_ascii(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; }

void drop_trailing_blanks(std::string& text) { text.resize(trimmed_length(text)); }

void drop_leading_blanks(std::string& text) {
  text.erase(0, std::min(text.find_first_not_of(BLANK), text.size()));
}

}  // namespace

std::size_t trimmed_length(std::string_view text) {
  const auto last = text.find_last_not_of(BLANK);
  return last == std::string_view::npos ? 0 : last + 1;
}

std::string_view trim_right(std::string_view text) { return text.substr(0, trimmed_length(text)); }

bool is_blank(std::string_view text) { return trimmed_length(text) == 0; }

void KLEIN(std::string& text) {
  bool quoted = false;
  for (char& ch : text) {
    if (ch == TAB) ch = BLANK;
    if (is_quote(ch)) {
      quoted = !quoted;
    } else if (!quoted) {
      ch = to_lower_ascii(ch);
    }
  }
}

void DELIMITER(char ch, bool& inside) {
  if (ch == '\'') inside = !inside;
}

void GROSS(std::string& text) {
  bool quoted = false;
  for (char& ch : text) {
    DELIMITER(ch, quoted);
    if (!quoted) ch = to_upper_ascii(ch);
  }
}

void REPLACE_TAB(std::string& text) { std::replace(text.begin(), text.end(), TAB, BLANK); }

void REPLACE(std::string& text, std::string_view old_text, std::string_view new_text,
             std::size_t out_length) {
  assert(!old_text.empty());
  const std::string original = text;
  bool warned = false;
  std::size_t from = 0;
  for (auto at = text.find(old_text); at != std::string::npos; at = text.find(old_text, from)) {
    text.replace(at, old_text.size(), new_text);
    from = at + new_text.size();
    if (text.size() > out_length) {
      if (!warned) std::cout << "Not enough space for string: " << trim_right(original) << '\n';
      warned = true;
      text.resize(out_length);
      if (from >= out_length) break;
    }
  }
  drop_trailing_blanks(text);
}

void KILLCHAR(std::string& text, std::string_view pattern) {
  assert(!pattern.empty());
  // Searching from the start again catches occurrences that a removal joins together.
  for (auto at = text.find(pattern); at != std::string::npos; at = text.find(pattern)) {
    text.erase(at, pattern.size());
  }
  drop_leading_blanks(text);
  drop_trailing_blanks(text);
}

void RMCHAR(std::string& text, char ch) {
  std::erase(text, ch);
  drop_trailing_blanks(text);
}

void CLEANSTRING(std::string& text, std::string_view delimiters) {
  const auto is_delimiter = [&](char ch) { return delimiters.find(ch) != std::string_view::npos; };
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (ch != BLANK) {
      // A blank kept so far that precedes a delimiter goes.
      if (is_delimiter(ch) && !out.empty() && out.back() == BLANK) out.pop_back();
      out += ch;
    } else if (out.empty() || (out.back() != BLANK && !is_delimiter(out.back()))) {
      out += BLANK;
    }
  }
  drop_trailing_blanks(out);
  text = std::move(out);
}

void CLEANFORMAT(std::string& text) {
  const auto first = text.find_first_not_of(BLANK);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  if (text[first] == '\'') text[first] = BLANK;
  const auto last = text.find_last_not_of(BLANK);
  if (last != std::string::npos && text[last] == '\'') text[last] = BLANK;
  drop_leading_blanks(text);
  drop_trailing_blanks(text);
}

bool CHECKFOR(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

int COUNTWORD(std::string_view text, std::string_view word) {
  const std::string_view wanted = trim_right(word);
  int count = 0;
  std::size_t at = text.find_first_not_of(BLANK);
  while (at != std::string_view::npos) {
    const std::size_t end = std::min(text.find(BLANK, at), text.size());
    if (text.substr(at, end - at) == wanted) ++count;
    at = text.find_first_not_of(BLANK, end);
  }
  return count;
}

void CHECKDELIMITERS(std::string_view text, char opening, char closing) {
  const auto n_open = std::count(text.begin(), text.end(), opening);
  const auto n_close = std::count(text.begin(), text.end(), closing);
  if (n_open == n_close) return;
  const std::string rule = FILL("!", 80);
  std::cout << rule << '\n'
            << "Separators \"" << opening << "\" & \"" << closing << "\" must be in pairs!\n"
            << "Count " << opening << " ==> " << n_open << " & " << closing << " ==> " << n_close
            << '\n'
            << "Check: " << trim_right(text) << '\n'
            << rule << '\n';
  platform::STOP("ERROR");
}

bool CONCAT(std::string& target, std::string_view addition, std::size_t capacity) {
  const std::size_t head = trimmed_length(target);
  const std::string_view tail = trim_right(addition);
  if (head + 1 + tail.size() > capacity) {
    std::cout << "Warning: In CONCAT to string length " << capacity << " exceeded\n"
              << "String is not concatenated!\n";
    return false;
  }
  target.resize(head);
  target += BLANK;
  target += tail;
  return true;
}

std::string MITTE(std::string_view text, std::size_t width) {
  std::string_view core = trim_right(text);
  core.remove_prefix(std::min(core.find_first_not_of(BLANK), core.size()));
  if (core.size() >= width) return std::string(core.substr(0, width));
  std::string out(width, BLANK);
  out.replace((width - core.size()) / 2, core.size(), core);
  return out;
}

std::string FILL(std::string_view pattern, std::size_t width) {
  if (pattern.empty()) return std::string(width, BLANK);
  std::string out;
  out.reserve(width);
  while (out.size() < width) out.append(pattern.substr(0, width - out.size()));
  return out;
}

std::string FNAME(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool BETWEEN(long i, long low, long high) { return low <= i && i <= high; }

long POS(long i, long j, long n) {
  const long a = std::min(i, j);
  const long b = std::max(i, j);
  // a*(a-3) is always even: a and a-3 differ by an odd number.
  return (a - 1) * n - (a - 3) * a / 2 + b - a;
}

std::string datestamp_text(const platform::DateTime& when) {
  static constexpr const char* MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[40];
  std::snprintf(out, sizeof out, "%02d-%s-%04d @ ", when.day,
                MONTHS[std::clamp(when.month, 1, 12) - 1],
                when.year);
  return out + platform::time_text(when);
}

std::string dotted_date_time(const platform::DateTime& when) {
  char out[40];
  std::snprintf(out, sizeof out, "%02d.%02d.%04d  ", when.day, when.month, when.year);
  return out + platform::time_text(when);
}

std::string DATESTAMP() { return datestamp_text(platform::local_date_time()); }

double GTIMER() { return platform::cpu_seconds(); }

namespace {

int timed_entry(std::string_view routine) {
  for (int k = 1; k <= state_.n_timed; ++k) {
    if (state_.timed_name(k) == routine) return k;
  }
  return 0;
}

void stop_timing(int k) {
  state_.timed_total(k) += GTIMER() - state_.timed_start(k);
  ++state_.timed_calls(k);
  state_.timed_running(k) = 0;
}

void print_timing_table() {
  if (state_.n_timed == 0) return;
  for (int k = 1; k <= state_.n_timed; ++k) {
    if (state_.timed_running(k) != 0) stop_timing(k);
  }
  const std::string rule = FILL("-", 52);
  std::cout << rule << '\n' << "   Function            # calls  tot. CPU    sec/call\n";
  for (int k = 1; k <= state_.n_timed; ++k) {
    const long calls = state_.timed_calls(k);
    const double total = state_.timed_total(k);
    char line[120];
    std::snprintf(line, sizeof line, "   %-20.20s%7ld%10.2f%12.4f", state_.timed_name(k).c_str(),
                  calls, total, calls > 0 ? total / static_cast<double>(calls) : 0.0);
    std::cout << line << '\n';
  }
  std::cout << rule << '\n';
}

}  // namespace

void COL_CPU(std::string_view action, std::string_view routine) {
  const std::string_view name = trim_right(routine);
  if (action == "start") {
    int k = timed_entry(name);
    if (k == 0) {
      if (state_.n_timed == MAX_TIMED_ROUTINES) platform::STOP("Buffer size exceeded in COL_CPU");
      k = ++state_.n_timed;
      state_.timed_name(k) = std::string(name);
    }
    state_.timed_start(k) = GTIMER();
    state_.timed_running(k) = 1;
  } else if (action == "stop") {
    const int k = timed_entry(name);
    assert(k > 0 && "COL_CPU stop without start");
    if (k == 0) return;
    stop_timing(k);
  } else if (action == "print") {
    print_timing_table();
  } else {
    std::cout << "illegal action: " << action << '\n';
    platform::STOP("col_cpu");
  }
}

}  // namespace aux_routines
