#include "input/pfile_data.hpp"

#include <algorithm>
#include <limits>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <iostream>
#include <optional>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "input/getkeys.hpp"
#include "input/recoding.hpp"

namespace pfile_data {

namespace {

using aux_routines::is_blank;
using aux_routines::trim_right;
using pfile_model::EFF;
using pfile_model::TOT_EFF;
using pfile_model::TOT_XX;
using pfile_model::TOT_YY;

constexpr std::string_view SECTION = "data";

// The three kinds of file statement, in the order of the file numbering.
enum class Kind { data, pedigree, random };

std::string_view keyword_of(Kind kind) {
  switch (kind) {
    case Kind::data: return "datfile";
    case Kind::pedigree: return "pedfile";
    case Kind::random: return "ranfile";
  }
  return "";
}

// A name as it is compared: its first 30 characters without trailing blanks.
std::string_view name_key(std::string_view name) {
  return trim_right(name.substr(0, std::min(name.size(), NAME_LENGTH)));
}

std::string cut(std::string_view text, std::size_t length) {
  return std::string(trim_right(text.substr(0, std::min(text.size(), length))));
}

void error(const std::string& message) { getkeys::COLLECTERRORS(message, "error"); }

// Kind and rank among its kind (1-based) of file number f.
std::pair<Kind, int> kind_of_file(int f) {
  if (f <= N_ESETS) return {Kind::data, f};
  if (f <= N_ESETS + N_ASETS) return {Kind::pedigree, f - N_ESETS};
  return {Kind::random, f - N_ESETS - N_ASETS};
}

// Counts the file statements. The section text keeps "=" without blanks around it, so
// "=" separates words here as commas and semicolons do.
void count_files(std::string_view text) {
  std::string counting(text);
  std::replace_if(counting.begin(), counting.end(),
                  [](char c) { return c == '=' || c == ',' || c == ';'; }, ' ');
  N_ESETS = aux_routines::COUNTWORD(counting, keyword_of(Kind::data));
  N_ASETS = aux_routines::COUNTWORD(counting, keyword_of(Kind::pedigree));
  N_RSETS = aux_routines::COUNTWORD(counting, keyword_of(Kind::random));
  FILESTOREAD = N_ESETS + N_ASETS + N_RSETS;
}

// Keywords of a file statement that take a list of names; the others take one value.
constexpr std::string_view LIST_KEYWORDS[] = {"dep", "indep", "link", "dominance"};

// Every statement of the section describes a file and begins with its file keyword; a
// statement under any other word would be dropped, and a misspelled word inside one
// would leave its keyword at the default: the file, or the meaning of its columns, would
// silently differ from what was written. Both are errors naming the word; true when
// there was none.
bool check_statements(std::string_view text) {
  static const std::vector<std::string> file_keywords = {
      std::string(keyword_of(Kind::data)), std::string(keyword_of(Kind::pedigree)),
      std::string(keyword_of(Kind::random))};
  bool known = true;
  std::size_t begin = 0;
  while ((begin = text.find_first_not_of("; ", begin)) != std::string_view::npos) {
    const std::size_t end = std::min(text.find(';', begin), text.size());
    const std::string_view statement = text.substr(begin, end - begin);
    const std::string_view opener = statement.substr(0, std::min(statement.find_first_of(" ="), statement.size()));
    if (std::find(file_keywords.begin(), file_keywords.end(), opener) == file_keywords.end()) {
      getkeys::report_unknown_keyword(SECTION, opener, file_keywords, getkeys::Unknown::error);
      known = false;
    } else {
      for (const std::string& word : getkeys::unread_words(SECTION, statement, LIST_KEYWORDS)) {
        getkeys::report_unknown_keyword(SECTION, word, getkeys::Unknown::error);
        known = false;
      }
    }
    begin = end;
  }
  return known;
}

// The statement of every file, in file order; empty when it could not be found.
std::vector<std::optional<std::string>> file_statements(std::string_view text) {
  std::vector<std::optional<std::string>> statements;
  for (int f = 1; f <= FILESTOREAD; ++f) {
    const auto [kind, rank] = kind_of_file(f);
    const std::string_view keyword = keyword_of(kind);
    std::string statement;
    switch (getkeys::FINDKEYWORD(SECTION, keyword, rank, text, statement)) {
      case getkeys::Statement::found:
        statements.emplace_back(std::move(statement));
        continue;
      case getkeys::Statement::absent:
        error("Data-set " + std::string(keyword.substr(0, 6)) +
              " must be described in parameter file");
        break;
      case getkeys::Statement::unterminated:  // reported by FINDKEYWORD
        break;
    }
    statements.emplace_back(std::nullopt);
  }
  return statements;
}

// The value words of a list keyword of the statement last split, names cut to 30.
std::vector<std::string> name_list(std::string_view keyword) {
  std::vector<std::string> names = getkeys::CGETKEYWORDS(SECTION, keyword);
  for (std::string& name : names) name = cut(name, NAME_LENGTH);
  return names;
}

// Sizes of the column lists: the longest dependent list of the data files and the
// longest independent list of all files. Data files without a list are reported.
void measure_lists(const std::vector<std::optional<std::string>>& statements) {
  YY_RDIM = 0;
  EFF_RDIM = 0;
  for (int f = 1; f <= FILESTOREAD; ++f) {
    const auto& statement = statements[static_cast<std::size_t>(f - 1)];
    if (!statement) continue;
    getkeys::SPLIT(*statement);
    const int nindep = static_cast<int>(name_list("indep").size());
    EFF_RDIM = std::max(EFF_RDIM, nindep);
    if (kind_of_file(f).first != Kind::data) continue;
    const int ndep = static_cast<int>(name_list("dep").size());
    YY_RDIM = std::max(YY_RDIM, ndep);
    if (ndep == 0) error("You need to have at least one dependent variable per dataset.");
    if (nindep == 0) error("You need to have at least one independent variable.");
  }
}

void allocate_tables() {
  allocation::CH_MAT(YY_RNAME, YY_RDIM, N_ESETS, "yy_rname");
  allocation::CH_MAT(EFF_RNAME, EFF_RDIM, FILESTOREAD, "eff_rname");
  YY_RPOS.files = N_ESETS;
  allocation::I4_MAT(YY_RPOS.slots, TOT_YY, OPERAND_SLOTS * N_ESETS, "yy_rpos");
  allocation::I4_MAT(EFF_RPOS, TOT_EFF, FILESTOREAD, "eff_rpos");
  XX_RPOS.files = FILESTOREAD;
  allocation::I4_MAT(XX_RPOS.slots, TOT_XX, OPERAND_SLOTS * FILESTOREAD, "xx_rpos");
}

// Stores a list into column `file` of a name table; returns its length.
int store_list(const std::vector<std::string>& names, FMat<std::string>& table, int file) {
  for (std::size_t j = 0; j < names.size(); ++j) table(static_cast<long>(j) + 1, file) = names[j];
  return static_cast<int>(names.size());
}

// Fills DF(f) and the position tables from the statement last split.
void describe_file(int f) {
  const Kind kind = kind_of_file(f).first;
  FileDesc& d = DF(f);
  switch (kind) {
    case Kind::data:
      d.effect = TOT_EFF + 1;
      d.ndep = store_list(name_list("dep"), YY_RNAME, f);
      CODEVAR(f, YY_RNAME, YY_RPOS, pfile_model::YY);
      break;
    case Kind::pedigree:
      GETLINK(f, "link", 'A');
      // Dominance relationships are optional: only a keyword written without names is
      // a mistake.
      if (getkeys::FKEYWORD(SECTION, "dominance", 1) >= 0) GETLINK(f, "dominance", 'D');
      break;
    case Kind::random:
      GETLINK(f, "link", 'R');
      break;
  }
  d.name = cut(getkeys::CGETKEYWORD(SECTION, keyword_of(kind), ""), FILE_NAME_LENGTH);
  d.group_by = cut(getkeys::CGETKEYWORD(SECTION, "group_by", NO_GROUPING), NAME_LENGTH);
  d.header = getkeys::IGETKEYWORD(SECTION, "header", 1);
  d.crossbreeding = getkeys::LGETKEYWORD(SECTION, "crossbreeding", false);
  d.format = cut(getkeys::CGETKEYWORD(SECTION, "format", FREE_FORMAT), FILE_NAME_LENGTH);
  d.nindep = store_list(name_list("indep"), EFF_RNAME, f);
  CODEVAREFF(f, EFF_RNAME, EFF_RPOS, EFF);
  if (TOT_XX > 0) CODEVAR(f, EFF_RNAME, XX_RPOS, pfile_model::XX);
}

// The model effect of a link name; 0 (after the collector has been told) when the
// model has none of that name.
int linked_effect(std::string_view name, std::string_view keyword) {
  FVec<std::string> names(1, TOT_EFF);
  for (int e = 1; e <= TOT_EFF; ++e) names(e) = EFF(e).name;
  const int e = getkeys::FINDINVECTOR(names, name,
                                      "Illegal link name after keyword " + std::string(keyword));
  if (e == 0) error("The name " + std::string(name) + " must appear in the model!");
  return e;
}

bool is_genetic(char type) { return type == 'A' || type == 'D'; }

// A model trait that no data file holds would be missing on every record and show up
// only later, as a failure of its statistics; it is named here instead. A trait made by
// a `set` transformation is read through its operands.
void check_traits_are_read() {
  // No data file, or one without its dependent list, has been reported already, as the cause.
  if (N_ESETS == 0) return;
  for (int f = 1; f <= N_ESETS; ++f) {
    if (DF(f).ndep == 0) return;
  }
  for (int t = 1; t <= TOT_YY; ++t) {
    const pfile_model::VarRec& y = pfile_model::YY(t);
    if (y.name.empty() || !is_blank(y.transformation)) continue;
    bool read = false;
    for (int f = 1; f <= N_ESETS && !read; ++f) read = YY_RPOS(t, f, 1) > 0;
    if (!read) error("Trait " + y.name + " of the model is not a dependent variable (dep) of any data file");
  }
}

}  // namespace

// ---- The section ------------------------------------------------------------------------------

void EXTRACTDATA() {
  std::string text;
  getkeys::READSECTION(SECTION, text);
  extract_data_text(text);
}

void extract_data_text(std::string_view text) {
  // Files described with words no keyword reads would be read otherwise than written:
  // the run ends here, before any record is misread.
  if (!check_statements(text)) getkeys::COLLECTERRORS("", "wrapup");
  count_files(text);
  if (N_ESETS == 0) error("At least one DATFILE required.");
  if (N_ASETS > 1) error("Do you realy mean to use more than one pedigree file?");
  allocation::RECORD_ALLO(DF, FILESTOREAD, "df");
  const auto statements = file_statements(text);
  measure_lists(statements);
  allocate_tables();
  for (int f = 1; f <= FILESTOREAD; ++f) {
    const auto& statement = statements[static_cast<std::size_t>(f - 1)];
    if (!statement) continue;
    getkeys::SPLIT(*statement);
    describe_file(f);
  }
  check_traits_are_read();
}

void GETLINK(int file, std::string_view keyword, char type) {
  const int count = getkeys::FKEYWORD(SECTION, keyword, 1);
  if (count <= 0) {
    error("You need to have a LINK for " + std::string(keyword));
    return;
  }
  std::vector<std::string> names;
  for (int i = 1; i <= std::min(count, MAX_LINKS); ++i) names.push_back(getkeys::RESULTI(i));

  const int main = linked_effect(names[0], keyword);
  if (main == 0) return;
  if (is_genetic(EFF(main).type)) {
    error("The effect name is already used for genetic effect: " + names[0]);
    return;
  }
  if (type == 'A' || type == 'R') {
    DF(file).effect = main;
    EFF(main).link = file;
  }
  // A main effect lists itself first, then the effects tied to it (for example a
  // maternal genetic effect of the same animals); each tied effect points back to it.
  EFF(main).links[0] = main;
  for (std::size_t k = 1; k < names.size(); ++k) {
    const int tied = linked_effect(names[k], keyword);
    if (tied == 0) continue;
    EFF(tied).type = 'M';
    EFF(tied).links[0] = main;
    EFF(main).links[k] = tied;
  }
  EFF(main).type = type;
}

void CODEVAR(int file, const FMat<std::string>& names, PositionTable& positions,
             const FVec<pfile_model::VarRec>& variables) {
  for (long j = 1; j <= names.rows(); ++j) {
    const std::string_view column = name_key(names(j, file));
    if (column.empty()) continue;
    for (long i = 1; i <= positions.slots.rows(); ++i) {
      const pfile_model::VarRec& var = variables(i);
      if (name_key(var.name) == column) positions(i, file, 1) = static_cast<std::int32_t>(j);
      for (int m = 0; m < OPERAND_SLOTS; ++m) {
        const std::string& operand = var.alternative_names[static_cast<std::size_t>(m)];
        if (!is_blank(operand) && name_key(operand) == column) {
          positions(i, file, m + 1) = static_cast<std::int32_t>(j);
        }
      }
    }
  }
}

void CODEVAREFF(int file, const FMat<std::string>& names, FMat<std::int32_t>& positions,
                const FVec<pfile_model::EffRec>& effects) {
  for (long j = 1; j <= names.rows(); ++j) {
    const std::string_view column = name_key(names(j, file));
    if (column.empty()) continue;
    for (long e = 1; e <= positions.rows(); ++e) {
      if (name_key(effects(e).name) == column) positions(e, file) = static_cast<std::int32_t>(j);
    }
  }
}

int ANALYSEFORMAT(std::string_view format) {
  const std::size_t first = std::min(format.find_first_not_of(' '), format.size());
  const std::string_view text = trim_right(format.substr(first));
  if (text.empty() || text.front() != '(' || text.back() != ')') {
    error("Check format (paretheses are missing): " + std::string(text));
    return 0;
  }
  const platform::ParseResult parsed = platform::parse_format(text);
  if (parsed.format == nullptr) {
    error(platform::format_error_message(text, parsed.error));
    return 0;
  }
  // A data descriptor stands for its own repeat count times those of its groups.
  // Nested repeat counts multiply past any integer: the count saturates at INT_MAX,
  // which is as good as "enough fields" to every caller.
  constexpr long long most = std::numeric_limits<int>::max();
  long long fields = 0;
  std::vector<long long> group_repeats{1};
  for (const platform::FormatOp& op : parsed.format->ops) {
    switch (op.kind) {
      case platform::OpKind::GroupBegin: group_repeats.push_back(std::min(group_repeats.back() * op.count, most)); break;
      case platform::OpKind::GroupEnd: group_repeats.pop_back(); break;
      case platform::OpKind::Data: fields = std::min(fields + op.count * group_repeats.back(), most); break;
      default: break;
    }
  }
  return static_cast<int>(fields);
}

// ---- Reading data records ------------------------------------------------------------------------

namespace {

bool is_free_format(std::string_view format) { return trim_right(format) == FREE_FORMAT; }

bool has_integer_or_logical_field(const platform::Format& format) {
  return std::any_of(format.ops.begin(), format.ops.end(), [](const platform::FormatOp& op) {
    return op.kind == platform::OpKind::Data && (op.letter == 'I' || op.letter == 'L');
  });
}

// Checks a fixed data format; true when it can read the file's records.
bool check_data_format(const FileDesc& d) {
  bool usable = true;
  if (ANALYSEFORMAT(d.format) < d.ndep + d.nindep) {
    error("Format in datfile " + d.name + " has less specifications than needed.");
    usable = false;
  }
  const platform::ParseResult parsed = platform::parse_format(d.format);
  if (parsed.format != nullptr && has_integer_or_logical_field(*parsed.format)) {
    error("Format in datfile must have only REAL specifiers.");
    usable = false;
  }
  return usable && parsed.format != nullptr;
}

void prepare_record(const FileDesc& d) {
  allocation::R4_ALLO(REC_TRAIT, d.ndep, "rec_trait");
  allocation::R4_ALLO(REC_EFFECT, d.nindep, "rec_effect");
  auto& items = state_.record_items;
  items.clear();
  for (float& value : REC_TRAIT.span()) items.emplace_back(value);
  for (float& value : REC_EFFECT.span()) items.emplace_back(value);
}

}  // namespace

void open_on_input_unit(const std::string& name, std::string_view what) {
  input_unit.close();
  input_unit.clear();
  errno = 0;
  input_unit.open(name);
  const int status = input_unit.is_open() ? 0 : (errno != 0 ? errno : 1);
  printing::IOS_ERR(status, std::string(what) + name);
}

void skip_lines(int count) {
  for (int i = 0; i < count && std::getline(input_unit, state_.line); ++i) {
  }
}

namespace {

// Reads the next line into the reused buffer; false at the end of the file. A carriage
// return left by a foreign line end is not part of the record.
bool next_line() {
  std::string& line = state_.line;
  if (!std::getline(input_unit, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// List-directed: one record a line, blank lines skipped. A line with fewer values than
// the record needs is an error: going on with the next line would take its values into
// this record and lose the rest of it. The line buffer is reused so that a record costs
// no allocation.
platform::IoError read_free(bool& end_of_file) {
  const std::span<const platform::InItem> items = state_.record_items;
  do {
    end_of_file = !next_line();
    if (end_of_file) return {};
  } while (aux_routines::is_blank(state_.line));
  std::size_t done = 0;
  if (platform::IoError err = platform::read_list(state_.line, items, done)) return err;
  if (done < items.size()) {
    return {0, "the line has " + std::to_string(done) + " values, the record needs " + std::to_string(items.size())};
  }
  return {};
}

platform::IoError read_fixed(bool& end_of_file) {
  const platform::Format& format = *state_.record_format;
  if (state_.multi_line_format) return platform::read_lines(format, input_unit, state_.record_items, end_of_file);
  end_of_file = !next_line();
  if (end_of_file) return {};
  return platform::read_record(format, state_.line, state_.record_items);
}

// Reads the values of the next record; false at the end of the file. A record that
// cannot be read stops the run.
bool read_values(const FileDesc& d) {
  bool end_of_file = false;
  const platform::IoError err = state_.record_format == nullptr ? read_free(end_of_file)
                                                                : read_fixed(end_of_file);
  if (end_of_file) return false;
  ++state_.record_number;
  if (err) {
    std::cout << "Record " << state_.record_number << " after the header, column " << err.column
              << ": " << err.reason << '\n';
    if (const std::string hint = recoding::code_hint(); !hint.empty()) std::cout << hint << '\n';
    printing::IOS_ERR(1, "reading data file " + d.name);
  }
  return true;
}

// Skip values become missing; true when some dependent value is not missing.
bool apply_skip_values() {
  const float skip = basic::SKIP_VALUE;
  const float missing = basic::MISSING_VALUE;
  bool observed = false;
  for (float& y : REC_TRAIT.span()) {
    if (y == skip) y = missing;
    observed = observed || y != missing;
  }
  for (float& x : REC_EFFECT.span()) {
    if (x == skip) x = missing;
  }
  return observed;
}

}  // namespace

void INITDATA(int file) {
  const FileDesc& d = DF(file);
  prepare_record(d);
  state_.record_format = nullptr;
  state_.multi_line_format = false;
  bool usable = d.ndep > 0 && d.nindep > 0;
  if (!is_free_format(d.format)) {
    usable = check_data_format(d) && usable;
    if (usable) {
      state_.record_format = platform::parse_format(d.format).format;
      const auto& ops = state_.record_format->ops;
      state_.multi_line_format = std::any_of(ops.begin(), ops.end(), [](const platform::FormatOp& op) {
        return op.kind == platform::OpKind::Slash;
      });
    }
  }
  // A file that cannot be read as described ends the run here with what was collected,
  // before any record is misread.
  if (!usable) getkeys::COLLECTERRORS("", "wrapup");
  open_on_input_unit(d.name, "opening data file: ");
  skip_lines(d.header);
  state_.open_file = file;
  state_.record_number = 0;
}

void READDATA(bool& end_flag, int file) {
  if (end_flag) {
    INITDATA(file);
    end_flag = false;
  }
  assert(state_.open_file == file);
  const FileDesc& d = DF(file);
  while (read_values(d)) {
    if (apply_skip_values()) return;
  }
  end_flag = true;
  input_unit.close();
  state_.open_file = 0;
}

// ---- First records on the screen ---------------------------------------------------------------

namespace {

void show(std::string_view label, std::string_view name, const std::string& value) {
  std::string line(label);
  line += ' ';
  line += name;
  if (line.size() < 12 + NAME_LENGTH) line.resize(12 + NAME_LENGTH, ' ');
  line += value;
  printing::APRINT(line, 0, printing::SCREEN);
}

std::string level_text(float value) {
  return platform::write_value("(i12)", static_cast<long long>(std::lround(value)));
}

std::string real_text(float value) { return platform::write_value("(g14.6)", value); }

}  // namespace

void PRINTFIRSTRECORD(int file, std::span<const float> effect_values,
                      std::span<const float> trait_values) {
  const FileDesc& d = DF(file);
  printing::APRINT("---- record of data file " + d.name, 0, printing::SCREEN);
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (const int j = EFF_RPOS(e, file); j > 0) show("Effect:    ", EFF(e).name, level_text(effect_values[j - 1]));
  }
  for (int x = 1; x <= TOT_XX; ++x) {
    if (const int j = XX_RPOS(x, file, 1); j > 0) {
      show("Covariate: ", pfile_model::XX(x).name, real_text(effect_values[j - 1]));
    }
  }
  std::string group_value;
  for (long j = 1; j <= d.nindep; ++j) {
    if (name_key(EFF_RNAME(j, file)) == name_key(d.group_by)) group_value = level_text(effect_values[j - 1]);
  }
  show("Grouped by:", d.group_by, group_value);
  for (int t = 1; t <= TOT_YY; ++t) {
    if (const int j = YY_RPOS(t, file, 1); j > 0) show("Traits:    ", pfile_model::YY(t).name, real_text(trait_values[j - 1]));
  }
}

std::vector<std::string> named_input_files() {
  std::string text;
  getkeys::READSECTION(SECTION, text);
  getkeys::SPLIT(text);
  std::vector<std::string> names;
  for (int i = 1; i < getkeys::NFIELDS; ++i) {
    const std::string& word = getkeys::SINGLE(i);
    if (word.starts_with("datfile") || word.starts_with("pedfile") || word.starts_with("ranfile")) {
      std::string name = getkeys::SINGLE(i + 1);
      std::erase_if(name, [](char c) { return c == '\'' || c == '"'; });
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace pfile_data
