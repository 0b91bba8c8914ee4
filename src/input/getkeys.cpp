#include "input/getkeys.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cstdio>
#include <string>
#include <variant>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "linalg/fspak.hpp"
#include "linalg/random_numbers.hpp"
#include "platform/format.hpp"
#include "platform/stop.hpp"

namespace getkeys {

namespace {

using aux_routines::is_blank;
using aux_routines::trim_right;

constexpr std::array<std::string_view, 7> SECTION = {"data",    "covariance", "model", "output",
                                                     "comment", "system",     "end"};
constexpr std::array<bool, 7> LSECTION = {true, true, true, false, false, false, false};

constexpr std::size_t MESSAGE_LENGTH = 80;
constexpr std::size_t WORD_LENGTH = 200;
constexpr std::size_t KDEFAULT_LENGTH = 20;

bool starts_with(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.substr(0, head.size()) == head;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Values are written by the user between apostrophes or double quotation marks when
// their case matters; the quotes are not part of the value.
std::string unquote(std::string_view word) {
  std::string out(word);
  std::erase_if(out, [](char c) { return c == '\'' || c == '"' || c == ';'; });
  return out;
}

std::string cut(std::string_view text, std::size_t length) {
  return std::string(trim_right(text.substr(0, std::min(length, text.size()))));
}

// ---- The keyword catalogue ----------------------------------------------------------

// Where a keyword's value goes. monostate: registered only, so that value lists end at
// the keyword and the listing shows it; its value is read by a section parser.
using Target = std::variant<std::monostate, int*, float*, double*, bool*, std::string*,
                            OutFileSpec*, DumpFileSpec*>;

enum class Special {
  none,
  job_name,         // default from the parameter file name
  upper_case,       // value upper-cased after reading
  lower_case,       // value lower-cased after reading
  presence,         // logical that is true whenever the keyword is present
  seed,             // also copied into both halves of SEED
  like_solutions,   // file defaults copied from the values read for solutions
};

struct Entry {
  std::string_view section;
  std::string_view keyword;
  char type;                 // I R D L C Z (Z: file, see files)
  std::string_view deflt;    // default text; for files the suffix of the name
  bool absent_default;       // text and dump files: the default applies when absent
  Target target;
  std::size_t length = 0;    // texts: length of the target, 0 = unlimited
  std::string_view format{}; // output files: default record format
  int next = 0;              // output files: default interval
  std::string_view kind{};   // dump files: "bin" or "ascii"
  bool dump = false;         // Z: dump/start file (else output file)
  Special special = Special::none;
};

State& S = state_;

// The catalogue in registration order; a trailing sentinel of section "end" closes it.
const auto& catalogue() {
  static const auto table = std::to_array<Entry>({
      {"commen", "job", 'C', "", true, &basic::JOBNAME, 20, {}, 0, {}, false, Special::job_name},

      {"system", "burn_first", 'I', "1", true, &S.burn_first},
      {"system", "burn_max", 'I', "10000", true, &S.burn_max},
      {"system", "burn_next", 'I', "10", true, &S.burn_next},
      {"system", "burn_stop", 'D', "0.001", true, &S.burn_stop},
      {"system", "iod_first", 'I', "1", true, &S.iod_first},
      {"system", "iod_max", 'I', "1000", true, &S.iod_max},
      {"system", "iod_next", 'I', "1", true, &S.iod_next},
      {"system", "iod_stop", 'D', "0.0001", true, &S.iod_stop},
      {"system", "mark_first", 'I', "500", true, &S.mark_first},
      {"system", "mark_max", 'I', "10000", true, &S.mark_max},
      {"system", "mark_next", 'I', "10", true, &S.mark_next},
      {"system", "mark_stop", 'D', "0.001", true, &S.mark_stop},
      {"system", "inbreeding", 'L', "T", true, &S.INBREEDING},
      {"system", "mc_seed", 'D', "5511212312.0", true, &S.mc_seed, 0, {}, 0, {}, false, Special::seed},
      {"system", "method", 'C', "AG", true, &S.METHOD, 2, {}, 0, {}, false, Special::upper_case},
      {"system", "missing_value", 'R', "11111000.", true, &basic::MISSING_VALUE},
      {"system", "non_zero", 'I', "1000000", true, &S.MAX_NZE},
      {"system", "proportion", 'R', "0.0", true, &S.PROPORTION},
      {"system", "reparameterize", 'L', "T", true, &S.REPARAMETERIZE},
      {"system", "skip_value", 'R', "11112000.", true, &basic::SKIP_VALUE},
      {"system", "solve", 'C', "dir", true, &S.SOLVE_IOD, 4, {}, 0, {}, false, Special::lower_case},
      {"system", "total", 'I', "0", true, &S.AVAILABLE},
      {"system", "ordering", 'C', "amd", true, &S.ORDERING, 5, {}, 0, {}, false, Special::lower_case},
      {"system", "tolerance", 'D', "1e-07", true, &matrices::TOLERANCE},
      {"system", "debug_stop", 'L', "F", true, &basic::DEBUG_STOP},
      {"system", "recode", 'C', "no", true, &S.RECODE, 3, {}, 0, {}, false, Special::lower_case},
      {"system", "stop_after", 'I', "0", true, &basic::STOP_AFTER},

      {"covari", "start_bin", 'Z', ".cov-bin", false, &S.RESTART, 0, {}, 0, "bin", true},
      {"covari", "start_asc", 'Z', ".cov-asc", false, &S.USER, 0, {}, 0, "ascii", true},
      {"covari", "dump_bin", 'Z', ".cov-bin", true, &S.COVDUMP, 0, {}, 0, "bin", true},
      {"covari", "dump_asc", 'Z', ".cov-asc", false, &S.COVDUMPASC, 0, {}, 0, "ascii", true},
      {"covari", "cov_zero", 'I', "0", true, {}},
      {"covari", "datfile", 'L', "F", true, {}},
      {"covari", "form", 'C', "", true, {}},
      {"covari", "format", 'C', "(*)", true, {}},
      {"covari", "level", 'I', "0", true, {}},
      {"covari", "link", 'C', "", true, {}},
      {"covari", "values", 'D', "0.0", true, {}},

      {"data", "crossbreeding", 'L', "F", true, {}},
      {"data", "datfile", 'C', "", true, {}},
      {"data", "dep", 'C', "", true, {}},
      {"data", "dependent", 'C', "", true, {}},
      {"data", "dominance", 'C', "", true, {}},
      {"data", "format", 'C', "(*)", true, {}},
      {"data", "group_by", 'C', "", true, {}},
      {"data", "header", 'I', "1", true, {}},
      {"data", "indep", 'C', "", true, {}},
      {"data", "independent", 'C', "", true, {}},
      {"data", "link", 'C', "", true, {}},
      {"data", "pedfile", 'C', "", true, {}},
      {"data", "ranfile", 'C', "", true, {}},

      {"model", "set", 'C', "", true, {}},
      {"model", "scale", 'C', "", true, {}},
      {"model", "scaley", 'C', "all", true, &S.SCALEY, 3},
      {"model", "scalex", 'C', "avg", true, &S.SCALEX, 3},
      {"model", "equate", 'C', "", true, {}},
      {"model", "multi", 'C', "", true, {}},
      {"model", "by", 'C', "", true, {}},
      {"model", "/cf", 'L', "F", true, &S.RRM, 0, {}, 0, {}, false, Special::presence},

      {"output", "accuracy", 'C', "no", true, &S.ACCURACY, 0, {}, 0, {}, false, Special::lower_case},
      {"output", "covfile", 'Z', ".cov-fmt", false, &S.COVS, 0, "(e12.4)", 1},
      {"output", "debug", 'L', "F", true, &S.DEBUG},
      {"output", "inbreeding", 'Z', ".inb", false, &S.INB, 0, "(i10,f8.5)", 0},
      {"output", "lhs", 'Z', ".lhs", false, &S.LHS, 0, "(41f9.4)", 1},
      {"output", "gibbs_log", 'L', "F", true, &S.LOG_GIBBS, 0, {}, 0, {}, false, Special::presence},
      {"output", "gibbs_log", 'Z', ".gib", false, &S.GIB, 0, "(*)", 1},
      {"output", "mem_map", 'L', "F", true, &S.MEM_MAP},
      {"output", "seldif_file", 'Z', ".sdf", false, &S.SDF, 0, "(f10.5)", 10},
      {"output", "solutions", 'Z', ".sol", false, &S.SOL, 0, "(f10.5)", 0},
      {"output", "dominance", 'Z', ".dom", false, &S.DOM, 0, "(f10.5)", 0, {}, false,
       Special::like_solutions},
      {"output", "family", 'Z', ".fam", false, &S.PAIR, 0, "(*)", 0},
      {"output", "reprint", 'C', "ascii", false, &S.REPRINT, 7},
      {"end", "end", ' ', "", true, {}},
  });
  return table;
}

}  // namespace

// ---- Diagnostics collector ----------------------------------------------------------

namespace {

std::string numbered_entry(int number, std::string_view message) {
  char head[8];
  std::snprintf(head, sizeof head, "%3d. ", number % 1000);
  return head + cut(message, MESSAGE_LENGTH);
}

std::string_view entry_message(std::string_view entry) { return entry.substr(5); }

// Adds one to the count of an equal stored message; false when it is new.
bool count_repeat(std::string_view message) {
  const std::string kept = cut(message, MESSAGE_LENGTH);
  const int stored = std::min(message_count, MAX_MESSAGES);
  for (int i = 1; i <= stored; ++i) {
    if (entry_message(messages(i)) == kept) {
      ++occurrences(i);
      return true;
    }
  }
  return false;
}

void store_message(std::string_view message) {
  ++message_count;
  if (message_count > MAX_MESSAGES) return;
  messages(message_count) = numbered_entry(message_count, message);
  occurrences(message_count) = 1;
}

std::string appeared_line(int i) {
  std::string line = messages(i);
  line.resize(86, ' ');
  char count[16];
  std::snprintf(count, sizeof count, "%10d", occurrences(i));
  return line + "Appeared:" + count;
}

void list_keywords(std::string_view section);

[[noreturn]] void wrap_up() {
  printing::SECTIONHEADER("E R R O R  and  W A R N I N G   I N F O R M A T I O N", 4);
  const int stored = std::min(message_count, MAX_MESSAGES);
  for (int i = 1; i <= stored; ++i) printing::APRINT(appeared_line(i));
  if (!error_flag) platform::STOP("ERROR");
  printing::APRINT("The following lines have been read from the parameter file:");
  for (int i = 1; i <= NPFILE; ++i) printing::APRINT(PBUFFER(i));
  list_keywords("all");
  // The table is long: the first mistake is repeated below it, where the eye lands.
  printing::APRINT("ERROR: " + std::string(trim_right(entry_message(messages(1)))) +
                       (message_count > 1 ? " (and " + std::to_string(message_count - 1) + " more above)" : ""),
                   0, printing::SCREEN);
  platform::STOP("", 1);
}

}  // namespace

bool reml_method() {
  const std::string_view method = aux_routines::trim_right(METHOD);
  return method == "AG" || method == "AI";
}

void COLLECTERRORS(std::string_view message, std::string_view action) {
  std::string what = lower(action.substr(0, std::min<std::size_t>(10, action.size())));
  what = std::string(trim_right(what));
  if (what == "error" || what == "dienow") error_flag = true;
  if (what == "dienow") what = "wrapup";

  if (!is_blank(message)) {
    // A repeated message only counts; it never triggers a wrap-up by itself.
    if (count_repeat(message)) return;
    store_message(message);
  }
  if (DEBUG && message_count > 0) {
    printing::APRINT("ERROR:" + messages(std::min(message_count, MAX_MESSAGES)));
  }
  if (what == "wrapup" && message_count > 0) wrap_up();
}

namespace {

// An element may carry a suffix after a vertical bar; only its part before is a name.
std::string_view name_part(std::string_view element) {
  return trim_right(element.substr(0, element.find('|')));
}

void report_missing(std::string_view name, std::string_view error_text) {
  COLLECTERRORS(std::string(trim_right(error_text)) + " - " + std::string(trim_right(name)),
                "error");
  COLLECTERRORS("-----STOPPing-----", "wrapup");
}

}  // namespace

int FINDINVECTOR(const FVec<std::string>& vector, std::string_view name,
                 std::string_view error_text) {
  const std::string_view wanted = trim_right(name);
  for (long i = vector.lbound(); i <= vector.ubound(); ++i) {
    if (name_part(vector(i)) == wanted) return static_cast<int>(i - vector.lbound() + 1);
  }
  if (!is_blank(error_text)) report_missing(name, error_text);
  return 0;
}

bool FINDINMATRIX(const platform::FMat<std::string>& matrix, std::string_view name,
                  std::string_view error_text) {
  const std::string_view wanted = trim_right(name);
  for (long j = matrix.lbound(2); j <= matrix.ubound(2); ++j) {
    for (long i = matrix.lbound(1); i <= matrix.ubound(1); ++i) {
      const std::string& element = matrix(i, j);
      if (!is_blank(element) && trim_right(element) == wanted) return true;
    }
  }
  if (!is_blank(error_text)) report_missing(name, error_text);
  return false;
}

// ---- Sections -------------------------------------------------------------------------

namespace {

// The first word of a stored line, without the end mark.
std::string_view first_word(std::string_view line) {
  const std::size_t end = line.find_first_of(" @");
  return line.substr(0, std::min(end, line.size()));
}

// Index into SECTION of the section a header word names: the whole name or its first
// three or more letters. A word that merely begins like a name ("endurance", "data2")
// names none. SECTION.size() when none.
std::size_t named_section(std::string_view word) {
  if (word.size() < 3) return SECTION.size();
  for (std::size_t s = 0; s < SECTION.size(); ++s) {
    if (SECTION[s].starts_with(word)) return s;
  }
  return SECTION.size();
}

// Inside the COMMENT section the text is prose, and prose may begin with a section name
// ("Data were collected ..."): there a header stands alone on its line or is followed
// by a statement (a "=" or ";" on the line).
bool opens_section(std::string_view line, bool in_comment) {
  if (!line.empty() && line.back() == END_MARK) line.remove_suffix(1);
  const std::string_view word = first_word(line);
  if (named_section(word) == SECTION.size()) return false;
  std::string_view rest = line.substr(word.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  if (rest.starts_with('=')) return false;  // a keyword statement such as "end = 5"
  return !in_comment || rest.empty() || rest.find_first_of("=;") != std::string_view::npos;
}

// For every kept line, the index into SECTION of the section it opens (SECTION.size()
// for a line that opens none).
std::vector<std::size_t> section_headers() {
  std::vector<std::size_t> headers(static_cast<std::size_t>(std::max(NPFILE, 0)), SECTION.size());
  bool in_comment = false;
  for (int i = 1; i <= NPFILE; ++i) {
    const std::string& line = PBUFFER(i);
    if (!opens_section(line, in_comment)) continue;
    const std::size_t s = named_section(first_word(line));
    headers[static_cast<std::size_t>(i - 1)] = s;
    in_comment = SECTION[s] == "comment";
  }
  return headers;
}

}  // namespace

bool ISSECTION(std::string_view text) { return opens_section(text, false); }

std::vector<char> header_lines() {
  std::vector<char> flags;
  for (std::size_t s : section_headers()) flags.push_back(s != SECTION.size() ? 1 : 0);
  return flags;
}

void CHECKPFILE() {
  const std::vector<std::size_t> headers = section_headers();
  for (std::size_t s = 0; s < SECTION.size(); ++s) {
    const std::string name(SECTION[s]);
    int count = 0;
    for (std::size_t h : headers) count += h == s ? 1 : 0;
    if (count >= 2) {
      char times[8];
      std::snprintf(times, sizeof times, "%3d", count % 1000);
      COLLECTERRORS("Section name " + name + " appears " + times + "-times in parameter file!",
                    "error");
    } else if (count == 0 && LSECTION[s]) {
      COLLECTERRORS("Section name " + name + " is obligated but not found", "error");
    }
  }
}

void READSECTION(std::string_view section, std::string& string) {
  string.clear();
  if (!PBUFFER.allocated()) {
    if (!HELP) COLLECTERRORS("Parameter file is empty!", "wrapup");
    return;
  }
  const std::size_t wanted = named_section(trim_right(section));
  const std::vector<std::size_t> headers = section_headers();
  auto opens = [&headers](int i) { return headers[static_cast<std::size_t>(i - 1)] != SECTION.size(); };
  int k = 0;
  // The header may stand on the last line, with the section's text after it.
  for (int i = 1; i <= NPFILE && k == 0; ++i) {
    if (headers[static_cast<std::size_t>(i - 1)] == wanted) k = i;
  }
  if (k == 0) return;

  // Text after the header word on the header line belongs to the section.
  const std::string& header = PBUFFER(k);
  const std::size_t blank = header.find(' ');
  if (blank != std::string::npos) string = header.substr(blank + 1);
  for (int i = k + 1; i <= NPFILE && !opens(i); ++i) {
    aux_routines::CONCAT(string, PBUFFER(i), SECTION_LENGTH);
  }
  // The plus sign separates like a blank, so model lines may be written as sums.
  std::replace_if(string.begin(), string.end(), [](char c) { return c == END_MARK || c == '+'; },
                  ' ');
  aux_routines::CLEANSTRING(string, " =;:,(]/");
  string.erase(0, std::min(string.find_first_not_of(' '), string.size()));
  string = std::string(trim_right(string));
  aux_routines::REPLACE(string, "/cf", " /cf", SECTION_LENGTH);
}

// ---- Words and keywords -----------------------------------------------------------------

namespace {

void forget_word_keywords() {
  S.word_keyword.assign(static_cast<std::size_t>(NFIELDS), -1);
  S.word_keyword_section.clear();
}

// ISKEYWORD of word i of the split text, asked once per section.
int keyword_of_word(std::string_view section, int i) {
  if (S.word_keyword_section != section) {
    std::fill(S.word_keyword.begin(), S.word_keyword.end(), -1);
    S.word_keyword_section = section;
  }
  int& keyword = S.word_keyword[static_cast<std::size_t>(i - 1)];
  if (keyword < 0) keyword = ISKEYWORD(section, SINGLE(i));
  return keyword;
}

void ensure_word_tables() {
  if (SINGLE.allocated()) return;
  allocation::register_table(SINGLE, 1, MAX_WORDS, "single");
  allocation::register_table(RESULTI, 1, MAX_WORDS, "resulti");
}

// Section texts match on the shorter of the two ("commen" and "comment" agree).
bool same_section(std::string_view a, std::string_view b) {
  a = trim_right(a);
  b = trim_right(b);
  const std::size_t n = std::min(a.size(), b.size());
  return a.substr(0, n) == b.substr(0, n);
}

// A word selects a keyword when it begins with the keyword's first (up to ten) letters.
std::string_view selecting_prefix(std::string_view keyword) {
  return keyword.substr(0, std::min<std::size_t>(trim_right(keyword).size(), 10));
}

}  // namespace

void SPLIT(std::string_view text) {
  ensure_word_tables();
  NFIELDS = 0;
  std::string word;
  auto flush = [&word]() {
    if (word.empty()) return;
    if (NFIELDS < MAX_WORDS) SINGLE(++NFIELDS) = cut(word, WORD_LENGTH);
    word.clear();
  };
  // A semicolon ends a statement; the prepared text has no blank after it, so it
  // separates words like a blank does.
  for (char c : text) {
    if (c == ' ' || c == '=' || c == ';' || c == '\t') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  forget_word_keywords();
}

int ISKEYWORD(std::string_view section, std::string_view word) {
  word = trim_right(word);
  if (word.empty()) return 0;
  // Asked for every word of every section read: the registered entries are scanned flat.
  const std::span<const std::string> keywords = KW.span().first(static_cast<std::size_t>(S.registered));
  for (int i = 1; i <= S.registered; ++i) {
    const std::string& keyword = keywords[static_cast<std::size_t>(i - 1)];
    // Keywords are stored without leading blanks: most differ from the word at once.
    if (keyword[0] != word[0]) continue;
    const std::string_view kw = trim_right(keyword);
    const std::size_t required = kw.size() < 10
                                     ? kw.size()
                                     : std::min(std::max<std::size_t>(word.size(), 10), kw.size());
    if (word.size() >= required && word.substr(0, required) == kw.substr(0, required) &&
        same_section(section, SEC(i))) {
      return i;
    }
  }
  return 0;
}

int FKEYWORD(std::string_view section, std::string_view keyword, int start) {
  const int from = start == 1 ? 1 : S.last_found + 1;
  const std::string_view prefix = selecting_prefix(keyword);
  int hit = 0;
  for (int i = from; i <= NFIELDS && hit == 0; ++i) {
    if (starts_with(SINGLE(i), prefix)) hit = i;
  }
  if (hit == 0) return -1;
  S.last_found = hit;
  int count = 0;
  for (int i = hit + 1; i <= NFIELDS && keyword_of_word(section, i) == 0; ++i) {
    RESULTI(++count) = SINGLE(i);
  }
  return count;
}

Statement FINDKEYWORD(std::string_view section, std::string_view keyword, int n,
                      std::string_view text, std::string& statement) {
  statement.clear();
  int seen = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = text.find_first_not_of(" =;", pos);
    if (begin == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(" =;", begin), text.size());
    if (starts_with(text.substr(begin, end - begin), selecting_prefix(keyword)) && ++seen == n) {
      const std::size_t semicolon = text.find(';', begin);
      if (semicolon == std::string_view::npos) {
        COLLECTERRORS("No information for keyword " + std::string(trim_right(keyword)) +
                          " in section " + std::string(trim_right(section)),
                      "error");
        return Statement::unterminated;
      }
      statement = std::string(trim_right(text.substr(begin, semicolon - begin)));
      return Statement::found;
    }
    pos = end;
  }
  return Statement::absent;
}

// ---- Typed getters ----------------------------------------------------------------------

namespace {

// A value is read as by a list-directed read of the word.
template <class T>
bool read_word(std::string_view word, T& value) {
  T read = value;
  const platform::InItem item(read);
  std::size_t done = 0;
  if (platform::read_list(word, std::span<const platform::InItem>(&item, 1), done)) return false;
  value = read;
  return true;
}

template <class T>
T typed_value(std::string_view section, std::string_view keyword, T deflt,
              std::string_view expecting) {
  if (FKEYWORD(section, keyword, 1) <= 0) return deflt;
  T value = deflt;
  if (!read_word(RESULTI(1), value)) {
    printing::ERRSTRING(1, "Expecting " + std::string(expecting) + " in section " +
                               std::string(trim_right(section)) + " after keyword " +
                               std::string(trim_right(keyword)));
  }
  return value;
}

bool is_file_option(std::string_view word) {
  return word == "form" || word == "format" || word == "next";
}

// A format is written in parentheses, quoted or not.
bool is_format_word(std::string_view word) {
  const std::size_t first = word.find_first_not_of("'\"");
  return first != std::string_view::npos && word[first] == '(';
}

// The section text loses the blanks before an opening parenthesis, so "format (f14.6)"
// and "kg.sol (f15.4)" arrive as one word each: the word is cut again before its first
// parenthesis outside quotes.
std::size_t glued_format_start(std::string_view word) {
  char quote = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Appends word to words, a format glued to it as a word of its own.
void push_apart(std::vector<std::string>& words, const std::string& word) {
  const std::size_t open = glued_format_start(word);
  if (open == 0 || open == std::string::npos) {
    words.push_back(word);
  } else {
    words.push_back(word.substr(0, open));
    words.push_back(word.substr(open));
  }
}

// The value words of the file keyword found last (count of them), glued formats apart;
// a format glued to the keyword itself ("solutions (e12.4)") comes first.
std::vector<std::string> file_words(int count) {
  std::vector<std::string> words;
  const std::string& keyword_word = SINGLE(S.last_found);
  const std::size_t open = glued_format_start(keyword_word);
  if (open != std::string::npos) words.push_back(keyword_word.substr(open));
  for (int i = 1; i <= count; ++i) push_apart(words, RESULTI(i));
  return words;
}

void read_next_option(const std::string* value, OutFileSpec& file_spec) {
  if (value == nullptr) {
    COLLECTERRORS("Option NEXT must be followed by an integer number.", "error");
    return;
  }
  if (!read_word(*value, file_spec.next)) {
    COLLECTERRORS("Option NEXT must be followed by an integer number.Check:" + *value, "error");
  }
}

// Takes words[i] (and its value) into the output file description; returns the index of the
// next word. A word that is neither an option, its value nor a format is named: it
// would otherwise be lost without a word, and the file written other than meant.
std::size_t take_file_word(const std::vector<std::string>& words, std::size_t i, OutFileSpec& file_spec,
                           std::string_view keyword) {
  const std::string& word = words[i++];
  const std::string* value = i < words.size() ? &words[i] : nullptr;
  if (word == "next") {
    read_next_option(value, file_spec);
    return value != nullptr ? i + 1 : i;
  }
  if (word == "format" || word == "form") {
    if (value == nullptr) {
      COLLECTERRORS("Option " + upper(word) + " of keyword " + std::string(trim_right(keyword)) +
                        " must be followed by a value.",
                    "error");
      return i;
    }
    (word == "format" ? file_spec.format : file_spec.form) = *value;
    return i + 1;
  }
  if (is_format_word(word)) {
    file_spec.format = word;
  } else {
    COLLECTERRORS("Output keyword " + std::string(trim_right(keyword)) + " does not take the word: " + word,
                  "error");
  }
  return i;
}

// A malformed format is reported now rather than when the file is written at the end
// of the run. "(*)" is the free format of the files that have one.
void check_file_format(const OutFileSpec& file_spec, std::string_view keyword) {
  if (file_spec.format.empty() || file_spec.format == "(*)") return;
  const platform::ParseResult parsed = platform::parse_format(file_spec.format);
  if (parsed.format == nullptr) {
    COLLECTERRORS(std::string(trim_right(keyword)) + ": " +
                      platform::format_error_message(file_spec.format, parsed.error),
                  "error");
  }
}

}  // namespace

int IGETKEYWORD(std::string_view section, std::string_view keyword, int deflt) {
  return typed_value(section, keyword, deflt, "integer number");
}

float RGETKEYWORD(std::string_view section, std::string_view keyword, float deflt) {
  return typed_value(section, keyword, deflt, "real number");
}

double DGETKEYWORD(std::string_view section, std::string_view keyword, double deflt) {
  return typed_value(section, keyword, deflt, "double precision number");
}

bool LGETKEYWORD(std::string_view section, std::string_view keyword, bool deflt) {
  const int count = FKEYWORD(section, keyword, 1);
  if (count < 0) return deflt;
  if (count == 0) return true;  // a logical keyword written without value
  return typed_value(section, keyword, deflt, "logical value");
}

bool keyword_given(std::string_view section, std::string_view keyword) {
  std::string text;
  READSECTION(section, text);
  SPLIT(text);
  return FKEYWORD(section, keyword, 1) >= 0;
}

std::string CGETKEYWORD(std::string_view section, std::string_view keyword,
                        std::string_view deflt) {
  if (FKEYWORD(section, keyword, 1) <= 0) return std::string(deflt);
  return unquote(RESULTI(1));
}

std::vector<std::string> CGETKEYWORDS(std::string_view section, std::string_view keyword) {
  std::vector<std::string> values;
  const int count = FKEYWORD(section, keyword, 1);
  for (int i = 1; i <= count; ++i) values.push_back(RESULTI(i));
  return values;
}

OutFileSpec FGETKEYWORD(std::string_view section, std::string_view keyword,
                        const OutFileSpec& deflt) {
  const int count = FKEYWORD(section, keyword, 1);
  if (count < 0) return OutFileSpec{};
  OutFileSpec file_spec = deflt;
  const std::vector<std::string> words = file_words(count);
  std::size_t i = 0;
  if (!words.empty() && !is_file_option(words[0]) && !is_format_word(words[0])) file_spec.name = words[i++];
  while (i < words.size()) i = take_file_word(words, i, file_spec, keyword);
  file_spec.name = unquote(file_spec.name);
  file_spec.format = unquote(file_spec.format);
  file_spec.form = unquote(file_spec.form);
  aux_routines::CLEANFORMAT(file_spec.format);
  file_spec.format = std::string(trim_right(file_spec.format));
  check_file_format(file_spec, keyword);
  return file_spec;
}

DumpFileSpec F2GETKEYWORD(std::string_view section, std::string_view keyword,
                          const DumpFileSpec& deflt) {
  DumpFileSpec file_spec = deflt;
  if (FKEYWORD(section, keyword, 1) < 0) return file_spec;
  // The words after the keyword up to the next keyword of the section. "form" is a
  // keyword of the COVARIANCE section too (start-file headings), so it cannot end the
  // list: it takes the following word as the kind.
  bool named = false;
  for (int i = S.last_found + 1; i <= NFIELDS; ++i) {
    if (SINGLE(i) == "form") {
      if (i < NFIELDS) file_spec.kind = unquote(SINGLE(++i));
    } else if (ISKEYWORD(section, SINGLE(i)) != 0) {
      break;
    } else if (!named) {
      file_spec.name = unquote(SINGLE(i));
      named = true;
    }
  }
  return file_spec;
}

// ---- Registration and reading -------------------------------------------------------------

namespace {

std::string default_text(const Entry& e) {
  return e.special == Special::job_name ? basic::default_jobname(basic::PFILE)
                                        : std::string(e.deflt);
}

OutFileSpec default_outfile(const Entry& e) {
  OutFileSpec file_spec{e.next, std::string(trim_right(basic::JOBNAME)) + std::string(e.deflt),
                   std::string(e.format), "upper"};
  if (e.special == Special::like_solutions && !is_blank(SOL.format)) {
    file_spec.next = SOL.next;
    file_spec.format = SOL.format;
    file_spec.form = SOL.form;
  }
  return file_spec;
}

DumpFileSpec default_dumpfile(const Entry& e) {
  return {std::string(trim_right(basic::JOBNAME)) + std::string(e.deflt), std::string(e.kind)};
}

bool present(const Entry& e) { return FKEYWORD(e.section, e.keyword, 1) >= 0; }

void register_file(const Entry& e) {
  OutFileEntry record{IV, {}};
  if (e.dump) {
    ++INO;
    const DumpFileSpec d = default_dumpfile(e);
    record.file_spec = {0, d.name, d.kind, ""};
  } else {
    ++IO;
    record.file_spec = default_outfile(e);
  }
  assert(IO + INO <= MAX_OUTFILES && "the catalogue holds more file keywords than the registry");
  OF(IO + INO) = record;
}

void register_entry(const Entry& e) {
  S.registered = ++IV;
  KW(IV) = std::string(e.keyword);
  SEC(IV) = std::string(e.section);
  KT(IV) = e.type;
  KDEFAULT(IV) = cut(default_text(e), KDEFAULT_LENGTH);
  if (e.type == 'Z') register_file(e);
}

std::string number_text(std::string_view format, double value) {
  std::string text = platform::write_value(format, value);
  text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
  return text;
}

std::string number_text(int value) {
  std::string text = platform::write_value("(i15)", value);
  text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
  return text;
}

// The FILL routines read one keyword into its target and note the value in effect.
void FILLINTEGER(const Entry& e, int* target) {
  int value = 0;
  read_word(e.deflt, value);
  value = IGETKEYWORD(e.section, e.keyword, value);
  if (target != nullptr) *target = value;
  KDEFAULT(IV) = number_text(value);
}

void FILLREAL(const Entry& e, float* target) {
  float value = 0.0F;
  read_word(e.deflt, value);
  value = RGETKEYWORD(e.section, e.keyword, value);
  if (target != nullptr) *target = value;
  KDEFAULT(IV) = number_text("(e15.9)", value);
}

void FILLREALLONG(const Entry& e, double* target) {
  double value = 0.0;
  read_word(e.deflt, value);
  value = DGETKEYWORD(e.section, e.keyword, value);
  if (target != nullptr) *target = value;
  KDEFAULT(IV) = number_text("(e15.9)", value);
  if (e.special == Special::seed) {
    // A seed the generator cannot start from would give a stream of zeros or negative
    // uniforms, and every draw of the run would be wrong.
    if (!solvers::usable_seed(value)) {
      COLLECTERRORS("mc_seed must be a whole number in 1.." +
                        std::to_string(static_cast<long long>(solvers::MAX_SEED)) +
                        " and no multiple of " +
                        std::to_string(static_cast<long long>(solvers::MODULUS)),
                    "error");
    }
    SEED[0] = SEED[1] = value;
  }
}

void FILLLOGICAL(const Entry& e, bool* target) {
  bool value = e.deflt == "T";
  value = e.special == Special::presence ? (present(e) || value)
                                          : LGETKEYWORD(e.section, e.keyword, value);
  if (target != nullptr) *target = value;
  KDEFAULT(IV) = value ? "T" : "F";
}

void FILLSTRING(const Entry& e, std::string* target) {
  const std::string deflt = default_text(e);
  std::string value = present(e) || e.absent_default ? CGETKEYWORD(e.section, e.keyword, deflt)
                                                     : std::string();
  if (e.length > 0) value = cut(value, e.length);
  if (e.special == Special::upper_case) value = upper(value);
  if (e.special == Special::lower_case) value = lower(value);
  if (target != nullptr) *target = value;
  KDEFAULT(IV) = cut(value, KDEFAULT_LENGTH);
}

// The registry copy shows the file name, format and form in effect in the keyword listing.
void note_file(const OutFileSpec& file_spec) {
  for (int i = 1; i <= MAX_OUTFILES; ++i) {
    if (OF(i).keyword == IV) OF(i).file_spec = file_spec;
  }
}

void FILLFILE4(const Entry& e, OutFileSpec* target) {
  const OutFileSpec file_spec = FGETKEYWORD(e.section, e.keyword, default_outfile(e));
  *target = file_spec;
  note_file(file_spec);
}

void FILLFILE2(const Entry& e, DumpFileSpec* target) {
  DumpFileSpec file_spec = default_dumpfile(e);
  if (!present(e) && !e.absent_default) file_spec = DumpFileSpec{};
  file_spec = present(e) ? F2GETKEYWORD(e.section, e.keyword, file_spec) : file_spec;
  *target = file_spec;
  note_file(OutFileSpec{0, file_spec.name, file_spec.kind, ""});
}

void read_entry(const Entry& e) {
  ++IV;
  struct Reader {
    const Entry& e;
    void operator()(std::monostate) const { by_type(); }
    void operator()(int* t) const { FILLINTEGER(e, t); }
    void operator()(float* t) const { FILLREAL(e, t); }
    void operator()(double* t) const { FILLREALLONG(e, t); }
    void operator()(bool* t) const { FILLLOGICAL(e, t); }
    void operator()(std::string* t) const { FILLSTRING(e, t); }
    void operator()(OutFileSpec* t) const { FILLFILE4(e, t); }
    void operator()(DumpFileSpec* t) const { FILLFILE2(e, t); }
    // Keywords read by a section parser: their value is only noted for the listing.
    void by_type() const {
      switch (e.type) {
        case 'I': FILLINTEGER(e, nullptr); break;
        case 'R': FILLREAL(e, nullptr); break;
        case 'D': FILLREALLONG(e, nullptr); break;
        case 'L': FILLLOGICAL(e, nullptr); break;
        case 'C': FILLSTRING(e, nullptr); break;
        default: break;
      }
    }
  };
  std::visit(Reader{e}, e.target);
}

// The sampler's loops advance by these counts: burn-in by burn_next rounds of each chain
// (0 would repeat the comparison of the chains forever), sampling up to mark_max rounds
// (0 leaves nothing to average) with a check every mark_next rounds.
void check_sampler_counts() {
  const std::string_view method = trim_right(METHOD);
  if (method != "GI" && method != "AE" && method != "MT") return;
  const std::pair<std::string_view, int> counts[] = {{"burn_next", burn_next}, {"mark_next", mark_next}, {"mark_max", mark_max}};
  for (const auto& [name, value] : counts) {
    if (value < 1) COLLECTERRORS(std::string(name) + " must be at least 1, not " + std::to_string(value), "error");
  }
  if (burn_max < 0) COLLECTERRORS("burn_max must not be negative, not " + std::to_string(burn_max), "error");
}

void cross_checks() {
  if (mark_next >= mark_first) {
    COLLECTERRORS("Mark_next must be smaller than mark_first!", "Error");
  }
  check_sampler_counts();
  if (!fspak::find_ordering(ORDERING)) {
    COLLECTERRORS("Unknown ordering: " + ORDERING + " (amd, mmd or metis)", "error");
  }
  if (ACCURACY != "yes" && ACCURACY != "no") COLLECTERRORS("accuracy must be yes or no, not " + ACCURACY, "error");
  if (!INBREEDING && !is_blank(INB.name) && !is_blank(basic::PFILE)) {
    COLLECTERRORS("Inbreeding will not be calculated and can not be printed!", "error");
  }
}

// Edit distance of two words (insertions, deletions, substitutions), for naming the
// word a misspelled one was most likely meant to be.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A statement of the SYSTEM or OUTPUT section begins with a keyword; a word there that
// names none would silently leave the keyword meant at its default. The run goes on
// without it.
void warn_unknown_keywords(std::string_view section) {
  std::string text;
  READSECTION(section, text);
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = std::min(text.find(';', begin), text.size());
    const std::string_view statement = std::string_view(text).substr(begin, end - begin);
    const std::string_view word = statement.substr(0, std::min(statement.find_first_of(" ="), statement.size()));
    if (!word.empty() && ISKEYWORD(section, word) == 0) report_unknown_keyword(section, word, Unknown::ignored);
    begin = end + 1;
  }
}

// A word of a statement: its text, and whether "=" follows it (then it names a keyword).
struct StatementWord {
  std::string_view text;
  bool before_equals;
};

// The words of a statement, cut at blanks and "="; a quoted region (a file name, a
// format) stays one word.
std::vector<StatementWord> statement_words(std::string_view statement) {
  std::vector<StatementWord> words;
  std::size_t at = 0;
  while ((at = statement.find_first_not_of(" =", at)) != std::string_view::npos) {
    std::size_t end = at;
    char quote = 0;
    while (end < statement.size() && (quote != 0 || (statement[end] != ' ' && statement[end] != '='))) {
      const char c = statement[end++];
      if (c == '\'' || c == '"') quote = quote == c ? 0 : (quote == 0 ? c : quote);
    }
    const std::size_t next = statement.find_first_not_of(' ', end);
    words.push_back({statement.substr(at, end - at), next != std::string_view::npos && statement[next] == '='});
    at = end;
  }
  return words;
}

void clear_table() {
  IV = IO = INO = 0;
  S.registered = 0;
  S.table_complete = false;
  forget_word_keywords();
  KW.fill("");
  SEC.fill("");
  KT.fill(' ');
  KDEFAULT.fill("");
  OF.fill(OutFileEntry{});
}

}  // namespace

void READKEYWORD() {
  clear_table();
  FIRST = true;
  const int passes = is_blank(basic::PFILE) ? 1 : 2;
  for (int pass = 1; pass <= passes; ++pass) {
    std::string_view current;
    for (const Entry& e : catalogue()) {
      // Registration reads no values: the text is fetched for the passes that do.
      if (!FIRST && e.section != current && e.section != "end") {
        READSECTION(e.section, STRING);
        SPLIT(STRING);
      }
      current = e.section;
      if (FIRST) {
        register_entry(e);
      } else if (e.section != "end") {
        read_entry(e);
      }
    }
    if (!FIRST) cross_checks();
    FIRST = false;
    IV = IO = INO = 0;
  }
  S.table_complete = true;
}

void WARNUNKNOWNKEYWORDS() {
  for (std::string_view section : {"system", "output"}) warn_unknown_keywords(section);
}

// ---- Unknown words ----------------------------------------------------------------------

std::vector<std::string> section_keywords(std::string_view section) {
  std::vector<std::string> keywords;
  for (int i = 1; i <= S.registered; ++i) {
    if (same_section(section, SEC(i))) keywords.emplace_back(trim_right(KW(i)));
  }
  return keywords;
}

std::string nearest_word(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  std::size_t best_distance = std::string::npos;
  for (const std::string& candidate : candidates) {
    const std::size_t d = edit_distance(word, candidate);
    if (d < best_distance) {
      best_distance = d;
      best = candidate;
    }
  }
  return best;
}

void report_unknown_keyword(std::string_view section, std::string_view word,
                            const std::vector<std::string>& candidates, Unknown consequence) {
  const std::string what = "keyword " + std::string(word) + " in section " + std::string(section);
  const std::string hint = "did you mean " + nearest_word(word, candidates) + "?";
  if (consequence == Unknown::ignored) {
    printing::APRINT("WARNING: unknown " + what + " is ignored; " + hint);
  } else {
    COLLECTERRORS("Unknown " + what + "; " + hint, "error");
  }
}

void report_unknown_keyword(std::string_view section, std::string_view word, Unknown consequence) {
  report_unknown_keyword(section, word, section_keywords(section), consequence);
}

std::vector<std::string> unread_words(std::string_view section, std::string_view statement,
                                      std::span<const std::string_view> list_keywords) {
  constexpr int any_number = -1;
  std::vector<std::string> unread;
  int room = any_number;  // values the keyword last met still takes
  for (const StatementWord& word : statement_words(statement)) {
    if (const int k = ISKEYWORD(section, word.text); k != 0) {
      const bool list = std::find(list_keywords.begin(), list_keywords.end(), trim_right(KW(k))) !=
                        list_keywords.end();
      room = list ? any_number : 1;
    } else if (word.before_equals || room == 0) {
      unread.emplace_back(word.text);
      room = any_number;  // the values of an unknown keyword are its own
    } else if (room > 0) {
      --room;
    }
  }
  return unread;
}

// ---- Keyword listing --------------------------------------------------------------------

namespace {

void screen(std::string_view line) { printing::APRINT(line, 0, printing::SCREEN); }

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  out.resize(std::max(width, out.size()), ' ');
  return out;
}

std::string listing_line(int i) {
  char number[8];
  std::snprintf(number, sizeof number, "%3d", i % 1000);
  std::string line = std::string(number) + " " + padded(SEC(i), 7) + " " + padded(KW(i), 16) +
                     " " + padded(KW(i).substr(0, std::min<std::size_t>(10, KW(i).size())), 10) +
                     " " + KT(i) + "   " + padded(KDEFAULT(i), 20);
  for (int f = 1; f <= MAX_OUTFILES; ++f) {
    if (OF(f).keyword == i) line += " " + OF(f).file_spec.name + " " + OF(f).file_spec.format;
  }
  return std::string(trim_right(line));
}

}  // namespace

void PRINTKEYWORDS(std::string_view section) {
  list_keywords(section);
  // The help mode ends here normally; after collected errors the run has failed.
  platform::STOP("", HELP ? 0 : 1);
}

namespace {

void list_keywords(std::string_view section) {
  // The parameter file does not change during a run, so a table read to its end is the
  // table afresh; one cut short (a stop while reading) is read again.
  if (!S.table_complete) READKEYWORD();
  const std::string wanted = lower(trim_right(section));
  const std::string rule = aux_routines::FILL("=", 94);
  screen(rule);
  screen(" Section       Keyword - full    short    Typ  Default values Format");
  screen(aux_routines::FILL("-", 11) + " " + aux_routines::FILL("-", 16) + " " +
         aux_routines::FILL("-", 6) + " " + aux_routines::FILL("-", 3) + " " +
         aux_routines::FILL("-", 31) + " " + aux_routines::FILL("-", 15));
  for (int i = 1; i <= MAX_KEYWORDS && !is_blank(KW(i)) && SEC(i) != "end"; ++i) {
    if (wanted == "all" || starts_with(SEC(i), wanted)) screen(listing_line(i));
  }
  screen(rule);
}

}  // namespace

}  // namespace getkeys
