/*
 * Reads the COVARIANCE section into the structure table COV, which has one row per model effect
 * followed by one residual row or one per data file, then lays out the covariance matrices in V.
 * EXTRACTCOVR runs first: it sizes COV, ET_INFO and row_mask and fills the random entries, and
 * EXTRACTCOVE then fills the residual rows inside that table. ALLOCOVARIANCES gives each owning
 * structure a run of V slots from its start, one per level. WHATRESIDUAL appends residual matrices
 * per present-row mask, found again through state_.pattern_lookup. FILLCOVARIANCE sets the
 * starting parameters from a restart file, user start values or defaults.
 */
#include "covariance/covariances.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/printing.hpp"
#include "covariance/dumps.hpp"
#include "covariance/parameter_vector.hpp"
#include "input/funktions.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_model.hpp"
#include "platform/stop.hpp"

namespace covariances {

namespace {

using pfile_model::EFF;
using pfile_model::ET;
using pfile_model::TOT_EFF;
using pfile_model::TOT_YY;
using pfile_model::YY;

constexpr std::string_view SECTION = "covari";
constexpr std::string_view MESSAGE_SECTION = "covariance";  // the section as messages name it
constexpr std::string_view RESIDUAL = "residual";
// Inside the residual statement, this word asks for one residual structure per data file.
constexpr std::string_view PER_FILE = "datfile";
// Statements of the section that are keyword options, not covariance entries.
constexpr std::array<std::string_view, 7> OPTION_WORDS = {
    "covfile", "covdump", "restart", "dump_bin", "dump_asc", "start_bin", "start_asc"};
// The option statements that name files; the others of OPTION_WORDS are read by no keyword.
constexpr std::array<std::string_view, 4> FILE_KEYWORDS = {"start_bin", "start_asc", "dump_bin",
                                                           "dump_asc"};
// Words that begin option statements of the MODEL section (not model statements).
constexpr std::array<std::string_view, 5> MODEL_OPTION_WORDS = {"equate", "set", "scale",
                                                                "multi", "/cf"};
// An entry's effect name ends at the first of these characters; they also cut the first word of an
// unknown word after residual.
constexpr std::string_view ENTRY_DELIMITERS = " :,;()";

// Names compare on their first NAME_LENGTH characters with trailing blanks dropped, so a longer
// name matches its truncation.
std::string_view name_key(std::string_view name) {
  return aux_routines::trim_right(name.substr(0, std::min(name.size(), NAME_LENGTH)));
}
bool same_name(std::string_view a, std::string_view b) { return name_key(a) == name_key(b); }

template <class Rec>
int find_named(const FVec<Rec>& table, int count, std::string_view name) {
  // Tables are 1-based, so 0 means not found; rows with blank names are skipped.
  for (int i = 1; i <= count; ++i) {
    if (!aux_routines::is_blank(table(i).name) && same_name(table(i).name, name)) return i;
  }
  return 0;
}
int find_effect(std::string_view name) { return find_named(EFF, TOT_EFF, name); }
int find_trait(std::string_view name) { return find_named(YY, TOT_YY, name); }
bool is_covariable(std::string_view name) {
  return find_named(pfile_model::XX, pfile_model::TOT_XX, name) != 0;
}

// Lines on the screen and in the listing, then the run stops with "ERROR".
[[noreturn]] void stop_with(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) printing::APRINT(line);
  platform::STOP("ERROR");
}

void collect_error(const std::string& message) { getkeys::COLLECTERRORS(message, "error"); }

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A text shorter than word never matches, because the compared lengths differ.
bool begins_with(std::string_view text, std::string_view word) {
  return text.substr(0, std::min(text.size(), word.size())) == word;
}

// The section text without its keyword option statements, lower case.
std::string covariance_entries() {
  std::string section;
  getkeys::READSECTION(SECTION, section);
  std::string entries;
  std::string_view rest = aux_routines::trim_right(section);
  while (!rest.empty()) {
    // Statements are cut after their ';', so kept entries still end in ';' as EXTRACTCOVR and
    // residual_statement expect; a last statement without ';' runs to the end.
    const std::size_t end = rest.find(';');
    const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    const std::string_view statement = rest.substr(0, length);
    // An option statement is recognised by its opening characters alone, after the leading blanks
    // have been removed.
    const bool option = std::any_of(OPTION_WORDS.begin(), OPTION_WORDS.end(),
                                    [&](std::string_view w) { return begins_with(statement, w); });
    if (!option) entries += statement;
    rest.remove_prefix(length);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
  return lower_case(entries);
}

// The words a statement of the section may begin with: the file keywords, the residual
// and the effects of the model.
std::vector<std::string> statement_openers() {
  // File keywords first, then residual, then every effect name; these are offered as suggestions
  // when an opener is unknown.
  std::vector<std::string> openers(FILE_KEYWORDS.begin(), FILE_KEYWORDS.end());
  openers.emplace_back(RESIDUAL);
  for (int e = 1; e <= TOT_EFF; ++e) openers.emplace_back(name_key(EFF(e).name));
  return openers;
}

// After the word residual only a nesting part in parentheses, the word datfile or a
// trait list after ":" may follow (the residual covers the traits of the data, so a
// list changes nothing).
void check_residual_words(std::string_view rest) {
  // A nesting part is skipped through its ')'; with no ')' nothing remains to check.
  if (!rest.empty() && rest.front() == '(') {
    const std::size_t close = rest.find(')');
    rest = close == std::string_view::npos ? std::string_view{} : rest.substr(close + 1);
  }
  // Leading blanks are dropped, so "residual  datfile" leaves exactly "datfile"; an all-blank rest
  // becomes empty.
  rest = aux_routines::trim_right(rest.substr(std::min(rest.find_first_not_of(' '), rest.size())));
  if (rest.empty() || rest == PER_FILE || rest.front() == ':') return;
  // Only the first word is named, with datfile as the suggestion: "datfiles" is reported whole,
  // "per file" as "per".
  getkeys::report_unknown_keyword(MESSAGE_SECTION, rest.substr(0, std::min(rest.find_first_of(ENTRY_DELIMITERS), rest.size())),
                                  {std::string(PER_FILE)}, getkeys::Unknown::error);
}

// Every statement is a file option, the residual or the entry of a model effect. Any
// other would be dropped (the three option words no keyword reads) or taken for an
// unknown effect, and a misspelled word inside a file option or the residual statement
// would leave its meaning at the default: each such word is an error naming it.
void check_statements() {
  std::string text;
  getkeys::READSECTION(SECTION, text);
  std::size_t begin = 0;
  // Each pass starts at the next character that is neither ';' nor blank, so empty statements and
  // the blanks between statements are skipped.
  while ((begin = text.find_first_not_of("; ", begin)) != std::string::npos) {
    // A statement without ';' runs to the end of the text.
    const std::size_t end = std::min(text.find(';', begin), text.size());
    const std::string_view statement = std::string_view(text).substr(begin, end - begin);
    const std::string_view opener =
        statement.substr(0, std::min(statement.find_first_of(" =:,;()"), statement.size()));
    // Prefix match, so an opener such as "dump_binx" is also taken as a file option.
    const bool file_option = std::any_of(FILE_KEYWORDS.begin(), FILE_KEYWORDS.end(),
                                         [&](std::string_view w) { return begins_with(opener, w); });
    if (file_option) {
      // Each word of the statement that no keyword of the section reads is reported as an error.
      for (const std::string& word : getkeys::unread_words(SECTION, statement, {})) {
        getkeys::report_unknown_keyword(MESSAGE_SECTION, word, getkeys::Unknown::error);
      }
    } else if (opener == RESIDUAL) {
      check_residual_words(statement.substr(opener.size()));
    } else if (!opener.empty() && find_effect(opener) == 0) {
      getkeys::report_unknown_keyword(MESSAGE_SECTION, opener, statement_openers(), getkeys::Unknown::error);
    }
    begin = end;
  }
}

// Drops the text up to and including the next ";" (all of it when there is none) and
// the blanks after it.
void drop_statement(std::string& text) {
  const std::size_t end = text.find(';');
  text.erase(0, end == std::string::npos ? text.size() : end + 1);
  const std::size_t next = text.find_first_not_of(' ');
  text.erase(0, next == std::string::npos ? text.size() : next);
}

// The statement of the residual, from the word "residual" to its ";" (excluded);
// found tells whether the section has one.
std::string residual_statement(const std::string& entries, bool& found) {
  // Only the start of each statement is tested, so "residual" inside another statement is not
  // taken. When only blanks follow a ';', at becomes npos and the loop ends.
  std::size_t at = 0;
  while (at < entries.size()) {
    if (begins_with(std::string_view(entries).substr(at), RESIDUAL)) {
      found = true;
      const std::size_t end = entries.find(';', at);
      // The result excludes the ';'; without one it runs to the end.
      return entries.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    const std::size_t end = entries.find(';', at);
    if (end == std::string::npos) break;
    at = entries.find_first_not_of(' ', end + 1);
  }
  found = false;
  return {};
}

// Whether an effect's level codes are read from some data file.
bool read_from_data(int effect) {
  // A positive read position in any of the N_ESETS data files counts.
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) {
    if (pfile_data::EFF_RPOS(effect, k) > 0) return true;
  }
  return false;
}

// The model effects whose rows one level block of the structure holds: the effect, then
// the effects tied to it, without effects equated to another effect (they share its
// equations and are counted there).
std::vector<int> effect_group(int effect) {
  std::vector<int> group{effect};
  // Tied effects are added only when this effect heads its own link list (links[0] is itself); a
  // zero link is an unused slot.
  if (EFF(effect).links[0] == effect) {
    for (std::size_t k = 1; k < EFF(effect).links.size(); ++k) {
      if (EFF(effect).links[k] > 0) group.push_back(EFF(effect).links[k]);
    }
  }
  // Equated effects are removed, including the head itself when it is equated to another effect.
  std::erase_if(group, [](int e) { return EFF(e).type == '=' && EFF(e).code != e; });
  return group;
}

// Items of a list separated by commas outside square brackets.
std::vector<std::string> list_items(std::string_view list) {
  std::vector<std::string> items;
  std::string item;
  int depth = 0;
  // depth counts open brackets, so commas inside "[...]" stay in the item: "y1[l1,l2],y2" gives
  // "y1[l1,l2]" and "y2". Blanks are dropped everywhere.
  for (char c : list) {
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (c == ',' && depth == 0) {
      items.push_back(item);
      item.clear();
    } else if (c != ' ') {
      item += c;
    }
  }
  items.push_back(item);
  // Empty items, from ",," or a trailing comma, are removed, so an empty list gives no items.
  std::erase_if(items, [](const std::string& s) { return s.empty(); });
  return items;
}

// Marks the rows of one trait item ("y1" or "y1[l1,l2]") in the structure's mask.
void select_trait_rows(int structure, const std::string& item) {
  const std::size_t bracket = item.find('[');
  // name is the whole item when it has no '['.
  const std::string name = item.substr(0, bracket);
  const int trait = find_trait(name);
  if (trait == 0) stop_with({"Illegal trait name in COVARIANCE section! " + name});
  std::vector<std::string> functions;
  if (bracket != std::string::npos) {
    const std::size_t close = item.find(']', bracket);
    functions = list_items(std::string_view(item).substr(bracket + 1, close - bracket - 1));
  }
  const FVec<EtInfoRow>& rows = ET_INFO(structure);
  // Each row of the structure stands for one trait, effect, function and coefficient. It is
  // selected when its trait matches and either no functions were listed or its function text is
  // among them.
  for (long r = 1; r <= static_cast<long>(rows.size()); ++r) {
    const EtInfoRow& row = rows(r);
    if (row.trait != trait) continue;
    // row.function is 1-based; the functions vector is 0-based.
    const std::string& function = ET(trait, row.effect).functions[row.function - 1];
    if (functions.empty() ||
        std::find(functions.begin(), functions.end(), function) != functions.end()) {
      row_mask(structure)(r) = 1;
    }
  }
}

// A named random-effect entry: its name, effect and type; then nesting and trait list.
void random_entry(int effect, const std::string& name, std::string rest) {
  CovRec& cov = COV(effect);
  cov.name = std::string(name_key(name));
  cov.effect = effect;
  // An effect that the model declared fixed ('F') becomes random ('R') once it is named here;
  // other types keep theirs.
  if (EFF(effect).type == 'F') EFF(effect).type = 'R';
  cov.type = EFF(effect).type;
  if (is_covariable(name)) {
    printing::APRINT("WARNING: very strange... I will continue, but ...");
    printing::APRINT("Did you really mean to use the following effect as random: " + name);
  }
  // DEFINENESTING removes the nesting part through ')' from rest, so the trait-list delimiter is
  // tested next.
  if (!rest.empty() && rest.front() == '(') {
    DEFINENESTING(effect, rest);
  } else {
    // Without nesting the structure has a single matrix.
    cov.level = 1;
  }
  // An empty rest is treated as ';', an entry without a trait list.
  const char delimiter = rest.empty() ? ';' : rest.front();
  if (delimiter == ':') {
    // ':' is at position 0, so rest.find(';') - 1 is the list length; without a ';' the list runs
    // to the end.
    DEFINEMASKG(effect, std::string_view(rest).substr(1, rest.find(';') - 1));
  } else if (delimiter == ';') {
    DEFINEMASKG(effect, "");
  } else {
    printing::APRINT(
        std::string("COVARIANCE: The following deliminator is not predicted! Deliminator: ") +
        delimiter);
  }
}

// The first effect of a genetic model type gets that structure type, the effects tied
// to it hold their covariances inside it. A genetic effect the section does not name
// still needs its structure; it covers all its traits.
void mark_genetic(char type) {
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (EFF(e).type != type) continue;
    // An unnamed genetic effect gets an entry with an empty rest: level 1 and every row selected.
    if (COV(e).name.empty()) random_entry(e, EFF(e).name, "");
    COV(e).type = type;
    for (std::size_t k = 1; k < EFF(e).links.size(); ++k) {
      const int tied = EFF(e).links[k];
      if (tied == 0) continue;
      // Tied effects get type 'M' and level 0, so they own no V slots and their covariances live
      // in the head's matrix.
      COV(tied).type = 'M';
      COV(tied).level = 0;
    }
    // Only the first effect of the type is handled.
    return;
  }
}

void residual_entry(int structure, std::string name) {
  CovRec& cov = COV(structure);
  cov.name = std::move(name);
  cov.effect = structure;
  cov.type = 'E';
}

// The model statement (1-based, option statements not counted) of a prepared MODEL text.
std::string model_statement(std::string_view text, int number) {
  int n = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // Only statements that contain '=' and do not begin with an option word are numbered, which
    // matches the 1-based model number of a trait.
    const std::size_t end = std::min(text.find(';', at), text.size());
    std::string_view statement = text.substr(at, end - at);
    while (!statement.empty() && statement.front() == ' ') statement.remove_prefix(1);
    const bool option =
        std::any_of(MODEL_OPTION_WORDS.begin(), MODEL_OPTION_WORDS.end(),
                    [&](std::string_view w) { return begins_with(statement, w); });
    if (!option && statement.find('=') != std::string_view::npos && ++n == number) {
      return std::string(statement);
    }
    // After the last statement at passes the end, which ends the loop.
    at = end + 1;
  }
  return {};
}

bool has_word(std::string_view text, std::string_view word) {
  std::size_t at = 0;
  // The word must stand between blanks or text ends: in "y = a /cfx" the word "/cf" is not found,
  // and the search resumes after it.
  while ((at = text.find(word, at)) != std::string_view::npos) {
    const bool starts = at == 0 || text[at - 1] == ' ';
    const std::size_t after = at + word.size();
    if (starts && (after == text.size() || text[after] == ' ')) return true;
    at = after;
  }
  return false;
}

// The "/cf" descriptions of the traits, read from their model statements.
void covariance_functions() {
  std::string model;
  getkeys::READSECTION("model", model);
  for (int i = 1; i <= TOT_YY; ++i) {
    if (aux_routines::is_blank(YY(i).name)) continue;
    // YY(i).model is the number of the trait's model statement.
    const std::string statement = model_statement(model, YY(i).model);
    if (statement.empty()) stop_with({"ERROR in ExtractCovE"});
    if (!has_word(statement, "/cf")) continue;
    getkeys::SPLIT(statement);
    // The words that FKEYWORD counts after "/cf" are read back one by one with RESULTI and joined
    // with single blanks.
    const int count = getkeys::FKEYWORD("model", "/cf", 1);
    std::string description;
    for (int w = 1; w <= count; ++w) {
      description += (w > 1 ? " " : "") + std::string(aux_routines::trim_right(getkeys::RESULTI(w)));
    }
    if (aux_routines::is_blank(description)) {
      collect_error("If you specify /CF option, you must describe covariance function!");
      continue;
    }
    CREATECF(i, aux_routines::trim_right(description));
  }
}

// Number of true flags of a mask.
int count_true(const Mask& mask) {
  return static_cast<int>(std::count(mask.data(), mask.data() + mask.size(), Logical{1}));
}

// Types that own V matrices: random, genetic 'A' and 'D', and residual. 'M' structures live inside
// another structure's matrices.
bool owns_matrices(char type) {
  return type == 'R' || type == 'A' || type == 'D' || type == 'E';
}

// 2^k - 1 for every structure's k selected rows, capped at MAX_MAT.
int estimated_patterns() {
  // A structure with k selected rows has at most 2^k - 1 non-empty patterns of present rows; for
  // example, 3 and 4 rows give 7 + 15 = 22. A k of 13 or more counts as MAX_MAT + 1, which forces
  // the cap without a large shift. Structures without length are skipped, and one without a mask
  // counts 0.
  long estimate = 0;
  for (int s = 1; s <= TOT_COV; ++s) {
    if (COV(s).length <= 0) continue;
    const int k = row_mask(s).allocated() ? count_true(row_mask(s)) : 0;
    estimate += k >= 13 ? MAX_MAT + 1L : (1L << k) - 1;
    if (estimate > MAX_MAT) return MAX_MAT;
  }
  return static_cast<int>(estimate);
}

// Lookup key of a (base, mask) pair.
const std::string& pattern_key(int base, const Mask& mask) {
  // The key is the bytes of base followed by the mask's flag bytes. It is built in
  // state_.key_buffer and returned by reference, so the next call overwrites it; both callers use
  // it at once.
  std::string& key = state_.key_buffer;
  key.assign(reinterpret_cast<const char*>(&base), sizeof base);
  key.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  return key;
}

// One line of the pattern print: the flags as logical values.
std::string pattern_row(const Pattern& pattern, long i) {
  std::string line;
  for (long j = 1; j <= pattern.cols(); ++j) line += pattern(i, j) ? " T" : " F";
  return line;
}

}  // namespace

// ---- The section ------------------------------------------------------------------------

void EXTRACTCOVR() {
  // Wrong statements are reported before any entry is parsed.
  check_statements();
  std::string text = covariance_entries();
  if (aux_routines::is_blank(text)) {
    collect_error("COVARIANCE: no covariance matrices are specified");
  }
  // Per-file residuals need both words somewhere in the entries.
  const bool per_file = aux_routines::CHECKFOR(text, RESIDUAL) &&
                        aux_routines::CHECKFOR(text, PER_FILE);
  // One row per effect plus the residual rows: TOT_EFF 5 with datfile and 3 files gives 8. With
  // datfile there is at least one residual row even without data files.
  TOT_COV = TOT_EFF + (per_file ? std::max(1, pfile_model::N_ESETS) : 1);
  allocation::RECORD_ALLO(COV, TOT_COV, "cov");
  allocation::register_table(ET_INFO, TOT_COV, "et_info");
  allocation::register_table(row_mask, TOT_COV, "cov_mask");

  while (!aux_routines::is_blank(text)) {
    // at 0 means the text begins with a delimiter, and parsing stops with an error.
    const std::size_t at = text.find_first_of(ENTRY_DELIMITERS);
    if (at == 0) {
      collect_error("Covariance matrices are improperly defined!");
      break;
    }
    const std::string name = text.substr(0, at);
    // The residual statement is only skipped here; EXTRACTCOVE reads it.
    if (name == RESIDUAL) {
      if (text.find(';') == std::string::npos) {
        collect_error("Missing ; after the residual covariance statement.");
      }
      drop_statement(text);
      continue;
    }
    const int effect = find_effect(name);
    if (effect == 0) {
      // Reports the name and stops at the wrap-up.
      FVec<std::string> names(1, TOT_EFF);
      for (int e = 1; e <= TOT_EFF; ++e) names(e) = EFF(e).name;
      getkeys::FINDINVECTOR(names, name,
                            "Illegal name for random effect. Compare with MODEL section!");
      drop_statement(text);
      continue;
    }
    // The rest passed on runs from the delimiter through the ';'. A bare name with no delimiter
    // gets ";", an entry with every row.
    const std::size_t end = text.find(';');
    random_entry(effect, name,
                 at == std::string::npos ? std::string(";")
                                         : text.substr(at, end == std::string::npos
                                                               ? std::string::npos
                                                               : end - at + 1));
    drop_statement(text);
  }
  // After all entries, the first 'A' and 'D' effects get their structures, each created with all
  // its rows when the section does not name it.
  mark_genetic('A');
  mark_genetic('D');
}

void EXTRACTCOVE() {
  // Works on the same filtered, lower-case text as EXTRACTCOVR.
  const std::string entries = covariance_entries();
  bool found = false;
  std::string statement = residual_statement(entries, found);
  if (!found) {
    collect_error("COVARIANCE: the residual covariance matrix is not specified!");
    return;
  }
  const int first = TOT_EFF + 1;
  const bool per_file = aux_routines::CHECKFOR(statement, PER_FILE);
  // Per-file residuals are used only with several data files: file k gets row TOT_EFF + k, named
  // from the file, and the file records that row. Nesting and /cf are not read in this case.
  if (per_file && pfile_model::N_ESETS > 1) {
    for (int k = 1; k <= pfile_model::N_ESETS; ++k) {
      std::string name;
      NAMEDRESIDUAL(k, pfile_data::DF(k).name, name);
      residual_entry(TOT_EFF + k, name);
      COV(TOT_EFF + k).level = 1;
      pfile_data::DF(k).effect = TOT_EFF + k;
    }
    return;
  }
  // Otherwise there is a single residual row, TOT_EFF + 1, named "residual".
  residual_entry(first, std::string(RESIDUAL));
  std::string rest = statement.substr(RESIDUAL.size());
  // With datfile and a single file, a nesting part is not read either.
  if (!per_file && !rest.empty() && rest.front() == '(') {
    DEFINENESTING(first, rest);
  } else {
    COV(first).level = 1;
  }
  // /cf descriptions are read only for a single residual without datfile.
  if (!per_file) covariance_functions();
}

void NAMEDRESIDUAL(int k, std::string_view file_name, std::string& name) {
  const std::string_view file = aux_routines::trim_right(file_name);
  // A blank file name or "@" gives a numbered name, residual2 for k = 2; otherwise the name is
  // "residual/" followed by FNAME of the file.
  if (file.empty() || file == "@") {
    name = std::string(RESIDUAL) + std::to_string(k);
  } else {
    name = std::string(RESIDUAL) + "/" + aux_routines::FNAME(file);
  }
  // The name is cut to the compared length so that later lookups match it.
  name = std::string(name_key(name));
}

void DEFINENESTING(int structure, std::string& text) {
  assert(!text.empty() && text.front() == '(');
  // Parentheses are counted only up to the ';'.
  const std::string_view statement = std::string_view(text).substr(0, text.find(';'));
  if (std::count(statement.begin(), statement.end(), '(') !=
      std::count(statement.begin(), statement.end(), ')')) {
    stop_with(
        {"Unbalanced parentheses in list of random effects (LHS) in COVARIANCE section."});
  }
  // The nesting name lies between the first '(' and ')'; text keeps what follows ')' for the
  // caller.
  const std::size_t close = text.find(')');
  const std::string name = text.substr(1, close - 1);
  text.erase(0, close + 1);
  if (!text.empty() && text.front() == '(') {
    stop_with({"Not expected! Only one nesting effect allowed!", "Call Tamrek to improve ZOR !"});
  }
  if (is_covariable(name)) stop_with({"Covariable is not planned to be nesting effect!"});
  CovRec& cov = COV(structure);
  // nestname is set even when the checks below fail; nest is assigned only when both checks pass.
  cov.nestname = std::string(name_key(name));
  const int effect = find_effect(name);
  // The nesting effect must be a model effect that is read from some data file.
  if (effect == 0 || !read_from_data(effect)) {
    collect_error("COVARIANCE: Nesting effect " + name + " must appear on input!");
    return;
  }
  // Every level would be a matrix of its own for its own single level.
  if (effect == cov.effect) {
    collect_error("COVARIANCE: " + name + " cannot be nested within itself");
    return;
  }
  cov.nest = effect;
}

void DEFINEMASKG(int structure, std::string_view list) {
  if (std::count(list.begin(), list.end(), '[') != std::count(list.begin(), list.end(), ']')) {
    stop_with({"Unbalanced brackets in COVARIANCE section!",
               "Check list of traits for effect " + COV(structure).name});
  }
  int length = 0;
  // INITCOVSTRUCTURE lays out the structure's rows and returns their count; scale and mask are
  // sized to it.
  INITCOVSTRUCTURE(structure, length);
  CovRec& cov = COV(structure);
  cov.length = length;
  cov.scale.allocate(1, length, 1.0);
  // All rows start unselected.
  row_mask(structure).allocate(1, length, Logical{0});
  const std::vector<std::string> items = list_items(list);
  if (items.empty()) {
    // An empty list selects every row; otherwise each trait item adds its rows, and repeated items
    // change nothing.
    row_mask(structure).fill(Logical{1});
    return;
  }
  for (const std::string& item : items) select_trait_rows(structure, item);
}

void INITCOVSTRUCTURE(int structure, int& length) {
  length = 0;
  std::vector<EtInfoRow> rows;
  // Rows go effect by effect of the group, trait by trait, then by function and coefficient: one
  // effect with traits of 1 and 2 coefficients gives length 3, with rows (1,e,1,1), (2,e,1,1),
  // (2,e,1,2).
  for (int effect : effect_group(COV(structure).effect)) {
    for (int trait = 1; trait <= TOT_YY; ++trait) {
      const pfile_model::EtRec& et = ET(trait, effect);
      // Traits whose equation lacks the effect (in_list 0) add no rows.
      if (et.in_list == 0) continue;
      length += et.coeff;
      for (int f = 1; f <= et.nfun; ++f) {
        int coefficients = 0;
        int variables = 0;
        pfile_model::COUNTFUNKTION(et.functions[f - 1], coefficients, variables);
        for (int c = 1; c <= coefficients; ++c) rows.push_back({trait, effect, f, c});
      }
    }
  }
  // The function counts are those that gave et.coeff, so list and count always agree.
  assert(static_cast<int>(rows.size()) == length);
  if (length == 0) printing::APRINT("Tamrek, cov%length should not be zero!", 0, printing::SCREEN);
  FVec<EtInfoRow>& table = ET_INFO(structure);
  table.allocate(1, length);
  std::copy(rows.begin(), rows.end(), table.data());
}

void CREATECF(int trait, std::string_view description) {
  std::string kind = "class";
  std::string time;
  const std::size_t open = description.find('(');
  // Without '(' the kind stays "class" and the time variable is the first word. "leg(dim)" gives
  // kind "leg" and time "dim".
  if (open == std::string_view::npos) {
    time = description.substr(0, description.find(' '));
  } else {
    kind = std::string(aux_routines::trim_right(description.substr(0, open)));
    kind = kind.substr(0, std::min(kind.size(), CF_KIND_LENGTH));
    const std::size_t close = description.find(')', open);
    // close - open <= 2 rejects a name of fewer than two characters, such as "leg(t)" or "leg()".
    if (close == std::string_view::npos || close - open <= 2) {
      collect_error("Time variable " + std::string(description) +
                    " in CF is not specified correctly!");
      return;
    }
    time = description.substr(open + 1, close - open - 1);
  }
  auto& cf_table = pfile_model::CF;
  // The CF table is allocated on first use, one row per trait.
  if (!cf_table.allocated()) allocation::RECORD_ALLO(cf_table, TOT_YY, "cf");
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) {
    // Only data files that hold the trait are searched.
    if (pfile_data::YY_RPOS(trait, k, 1) == 0) continue;
    const pfile_data::FileDesc& file = pfile_data::DF(k);
    int position = 0;
    // The time variable is looked up among the file's nindep read names; the first match wins.
    for (int j = 1; j <= file.nindep && position == 0; ++j) {
      if (same_name(pfile_data::EFF_RNAME(j, k), time)) position = j;
    }
    if (position == 0) {
      collect_error("Time variable " + time + " is not found in the data set " + file.name);
      continue;
    }
    pfile_model::CfRec& cf = cf_table(trait);
    cf.kind = kind;
    cf.time_variable = time;
    cf.file = k;
    cf.time_position = position;
    COV(file.effect).cfkind = kind;
  }
}

void set_residual_rows(int structure, const Mask& present, std::span<const int> traits) {
  assert(COV(structure).type == 'E' && traits.size() == present.size());
  // TOT_R becomes the number of residual rows, one per entry of traits; each row has the structure
  // as its effect and function and coefficient 1.
  TOT_R = static_cast<int>(present.size());
  FVec<EtInfoRow>& rows = ET_INFO(structure);
  rows.allocate(1, TOT_R);
  for (int p = 1; p <= TOT_R; ++p) rows(p) = {traits[static_cast<std::size_t>(p - 1)], structure, 1, 1};
  COV(structure).length = TOT_R;
  COV(structure).scale.allocate(1, TOT_R, 1.0);
  row_mask(structure) = present;
}

// ---- The matrices ----------------------------------------------------------------------

void assign_starts() {
  // Owning structures get consecutive V slots in COV order: levels 1, 3 and 1 give starts 1, 2 and
  // 5. Other types keep their start.
  int next = 1;
  for (int s = 1; s <= TOT_COV; ++s) {
    CovRec& cov = COV(s);
    if (!owns_matrices(cov.type)) continue;
    cov.start = next;
    next += cov.level;
  }
}

void ALLOCOVARIANCES() {
  // The estimate is taken before V is sized, from the masks set while the section was read.
  const int estimate = estimated_patterns();
  TOT_V = 0;
  for (int s = 1; s <= TOT_COV; ++s) {
    const char type = COV(s).type;
    if (owns_matrices(type)) {
      TOT_V += COV(s).level;
    } else if (type != 'M' && type != 'F') {
      // Only 'M' and 'F' structures may own no matrices; any other type stops the run.
      stop_with({"Type for covariance is not predicted in AlloCovariances - 2!"});
    }
  }
  assign_starts();
  // V holds the TOT_V base matrices, then room for the estimated extra residual patterns, plus
  // one.
  allocation::RECORD_ALLO(V, TOT_V + estimate + 1, "v");
  state_.pattern_lookup.clear();
  for (int s = 1; s <= TOT_COV; ++s) {
    const CovRec& cov = COV(s);
    if (!owns_matrices(cov.type)) continue;
    // A structure without a mask has every row present.
    const Mask* mask = row_mask(s).allocated() ? &row_mask(s) : nullptr;
    for (int iv = cov.start; iv < cov.start + cov.level; ++iv) {
      // Each base matrix is its own base and starts with no records.
      V(iv).base = iv;
      V(iv).nrec = 0;
      FILLPATTERN(iv, mask);
    }
  }
  // Matrices that WHATRESIDUAL adds follow TOT_V.
  TOT_MAT = TOT_V;
}

void FILLPATTERN(int iv, const Mask* mask) {
  int structure = 0;
  // The structure is found from V(iv).base, so base must be set before the call, as both callers
  // do.
  WHICHCOV(iv, structure);
  assert(structure > 0);
  const int length = COV(structure).length;
  // NEXTCOVARIANCE resets the matrices and leaves the mask all false, so it must come before the
  // mask is copied.
  NEXTCOVARIANCE(iv, length, 0);
  VRec& v = V(iv);
  v.index = iv;
  if (mask != nullptr) {
    assert(static_cast<int>(mask->size()) == length);
    v.mask = *mask;
  } else {
    v.mask.fill(Logical{1});
  }
  v.rank = count_true(v.mask);
  // rowmap(p) is the row of the p-th present row: mask F T T gives rowmap 2, 3.
  v.rowmap.allocate(1, v.rank);
  long present = 0;
  for (long r = 1; r <= length; ++r) {
    if (v.mask(r)) v.rowmap(++present) = static_cast<std::int16_t>(r);
  }
  // Registered under its base and mask so that WHATRESIDUAL finds it again.
  state_.pattern_lookup[pattern_key(v.base, v.mask)] = iv;
}

void NEXTCOVARIANCE(int iv, int length, int nparameters) {
  VRec& v = V(iv);
  // Eight length-by-length matrices, zero-filled.
  for (Matrix* m : {&v.ori, &v.nat, &v.rat, &v.err, &v.dgrad, &v.cross, &v.inv, &v.cho}) {
    m->allocate(length, length, 0.0);
  }
  v.pattern.allocate(length, length, Logical{0});
  v.mask.allocate(1, length, Logical{0});
  v.xx.allocate(1, nparameters, 0.0);
  v.bestxx.allocate(1, nparameters, 0.0);
  v.rank = 0;
  v.nxx = 0;
  v.dof = 0.0;
  v.ncross = 0;
  v.det = 0.0;
  const std::size_t square = static_cast<std::size_t>(length) * static_cast<std::size_t>(length);
  // The accounting follows the allocations above: eight double squares, pattern plus mask as
  // Logical, and xx and bestxx.
  allocation::ADDALLO("v", 8 * square, sizeof(double));
  allocation::ADDALLO("v", square + static_cast<std::size_t>(length), sizeof(Logical));
  allocation::ADDALLO("v", 2 * static_cast<std::size_t>(nparameters), sizeof(double));
}

int WHATRESIDUAL(int residual, const Mask& mask) {
  // A known (residual, mask) pair only adds a record to its matrix.
  const auto known = state_.pattern_lookup.find(pattern_key(residual, mask));
  if (known != state_.pattern_lookup.end()) {
    ++V(known->second).nrec;
    return known->second;
  }
  // A new pattern needs a slot above TOT_MAT within the size fixed by ALLOCOVARIANCES.
  if (TOT_MAT + 1 > V.ubound()) {
    stop_with({"Number of covariance matrices is too large!",
               "Constant tot_mat in ZOR must be increased!"});
  }
  const int iv = ++TOT_MAT;
  // The residual becomes the base, so WHICHCOV maps the new matrix to the residual's structure;
  // its record count starts at 1.
  V(iv).base = residual;
  FILLPATTERN(iv, &mask);
  V(iv).nrec = 1;
  return iv;
}

MatrixFault covariance_fault(const Matrix& m, const Mask& mask, double largest) {
  Matrix present;
  // Only the present rows and columns are checked.
  matrices::SUBMATRIX(m, present, mask);
  const long n = present.rows();
  for (std::size_t k = 0; k < present.size(); ++k) {
    if (!std::isfinite(present.data()[k])) return MatrixFault::not_finite;
  }
  for (long i = 1; i <= n; ++i) {
    // NaN entries are already excluded, so the second test catches zero and negative variances.
    if (present(i, i) > largest) return MatrixFault::too_large;
    if (!(present(i, i) > 0.0)) return MatrixFault::not_positive_definite;
  }
  // Cholesky factorisation of the correlation matrix: each pivot is the share of a row's
  // variance that the rows before it do not explain. The scaling keeps matrices of any
  // magnitude comparable and cannot overflow (every correlation is at most 1 in size
  // when the matrix is positive definite, and a larger one gives a negative pivot).
  std::vector<double> root_of_diagonal(static_cast<std::size_t>(n) + 1);
  for (long i = 1; i <= n; ++i) root_of_diagonal[static_cast<std::size_t>(i)] = std::sqrt(present(i, i));
  for (long j = 1; j <= n; ++j)
    for (long i = 1; i <= n; ++i)
      present(i, j) /= root_of_diagonal[static_cast<std::size_t>(i)] * root_of_diagonal[static_cast<std::size_t>(j)];
  for (long k = 1; k <= n; ++k) {
    const double pivot = present(k, k);
    // A pivot at or below DEPENDENT_ROW_SHARE means the row is nearly a combination of the rows
    // before it. For correlations 1, 0.6 / 0.6, 1 the second pivot is 1 - 0.36 = 0.64.
    if (!(pivot > DEPENDENT_ROW_SHARE)) return MatrixFault::not_positive_definite;
    const double p = std::sqrt(pivot);
    for (long j = k + 1; j <= n; ++j) present(k, j) /= p;
    for (long j = k + 1; j <= n; ++j)
      for (long i = k + 1; i <= j; ++i) present(i, j) -= present(k, i) * present(k, j);
  }
  return MatrixFault::none;
}

std::string matrix_name(int iv) {
  int structure = 0;
  WHICHCOV(iv, structure);
  // A matrix outside every structure is named by its number.
  if (structure == 0) return "matrix " + std::to_string(iv);
  const CovRec& cov = COV(structure);
  std::string name(aux_routines::trim_right(cov.name));
  // With several levels, iv = start + 1 gives "level 2".
  if (cov.level > 1) name += " level " + std::to_string(iv - cov.start + 1);
  return name;
}

void WHICHCOV(int iv, int& structure) {
  structure = 0;
  const int base = V(iv).base;
  for (int s = 1; s <= TOT_COV; ++s) {
    const CovRec& cov = COV(s);
    // Found by base, so extra pattern matrices map to their residual's structure; structures whose
    // start is below 1 never match.
    if (cov.start >= 1 && cov.start <= base && base < cov.start + cov.level) {
      structure = s;
      return;
    }
  }
}

void PATTERNMATRICES(int mode) {
  // Mode 0 rebuilds the patterns; other modes, -1 after a restart, keep them and only recount
  // parameters.
  if (mode == 0) {
    for (int iv = 1; iv <= TOT_V; ++iv) {
      VRec& v = V(iv);
      v.pattern.fill(Logical{0});
      // A base matrix without records keeps an all-false pattern unless extra matrices on it mark
      // it below.
      if (v.nrec == 0) continue;
      for (long j = 1; j <= v.pattern.cols(); ++j)
        for (long i = 1; i <= v.pattern.rows(); ++i) v.pattern(i, j) = v.mask(i) && v.mask(j);
    }
    // A pattern matrix informs the covariances of the rows it has present together.
    for (int iv = TOT_V + 1; iv <= TOT_MAT; ++iv) {
      const VRec& v = V(iv);
      if (v.nrec == 0) continue;
      // Extra matrices with records mark their present pairs in their base's pattern.
      Pattern& pattern = V(v.base).pattern;
      for (long j = 1; j <= pattern.cols(); ++j)
        for (long i = 1; i <= pattern.rows(); ++i) {
          if (v.mask(i) && v.mask(j)) pattern(i, j) = 1;
        }
    }
  }
  DIMXX = 0;
  for (int iv = 1; iv <= TOT_V; ++iv) {
    VRec& v = V(iv);
    v.nxx = 0;
    for (long j = 1; j <= v.pattern.cols(); ++j)
      for (long i = 1; i <= j; ++i) v.nxx += v.pattern(i, j) ? 1 : 0;
    if (v.nxx == 0) {
      int structure = 0;
      WHICHCOV(iv, structure);
      printing::APRINT("Covariance matrix is empty (no information): " + COV(structure).name);
      printing::APRINT("Matrix structure is:");
      for (long i = 1; i <= v.pattern.rows(); ++i) printing::APRINT(pattern_row(v.pattern, i));
      platform::STOP("ERROR");
    }
    DIMXX += v.nxx;
    // Parameters read back from a restart file are kept.
    if (mode == 0 || static_cast<int>(v.xx.size()) != v.nxx) v.xx.allocate(1, v.nxx, 0.0);
    if (mode == 0 || static_cast<int>(v.bestxx.size()) != v.nxx) v.bestxx.allocate(1, v.nxx, 0.0);
  }
}

void DEFAULTMATRICES() {
  // k counts the owned matrices plus the effects of type 'M', so the default variance is shared
  // over all components.
  int components = TOT_V;
  for (int s = 1; s <= TOT_EFF; ++s) components += COV(s).type == 'M' ? 1 : 0;
  const double k = components;
  for (int iv = 1; iv <= TOT_V; ++iv) {
    VRec& v = V(iv);
    if (v.rank == 0) continue;
    const long n = v.mask.ubound();
    // With k = 4 and rank 3, the diagonal is sqrt(1/4) = 0.5 and the off-diagonal 0.2/12 ≈ 0.0167,
    // set only between present rows.
    const double off_diagonal = 0.2 / (v.rank * k);
    const double diagonal = std::sqrt(1.0 / k);
    Matrix root(n, n, 0.0);
    for (long j = 1; j <= n; ++j)
      for (long i = 1; i <= n; ++i) {
        if (v.mask(i) && v.mask(j)) root(i, j) = i == j ? diagonal : off_diagonal;
      }
    // The matrix is packed into xx in upper form, guided by the pattern.
    matrices::MATRIXTOVECTOR(root, v.xx, matrices::PackForm::upper, &v.pattern);
  }
}

void FILLCOVARIANCE() {
  // A restart file takes precedence over user start values, which take precedence over the
  // defaults.
  if (!aux_routines::is_blank(getkeys::RESTART.name)) {
    if (aux_routines::trim_right(getkeys::RESTART.kind) == "ascii") {
      RESTORECOVSASCII(getkeys::RESTART.name);
    } else {
      RESTORECOVSBIN(getkeys::RESTART.name);
    }
    // Mode -1 keeps the restored patterns, and the parameter vectors whose sizes match.
    PATTERNMATRICES(-1);
  } else if (!aux_routines::is_blank(getkeys::USER.name)) {
    READSTARTCOVS();
  } else {
    PATTERNMATRICES(0);
    DEFAULTMATRICES();
  }
  // Skip the crossbreeding adjustment: the start matrices are not adjusted ones.
  REPLACECOV(true);
}

}  // namespace covariances
