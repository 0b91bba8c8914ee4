#include "input/recoding.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_model.hpp"
#include "platform/stop.hpp"

namespace recoding {

namespace {

using pfile_data::DF;

constexpr int ANIMAL_TABLE = -1;
constexpr int NOT_A_CLASS = -2;

[[noreturn]] void stop_on(const std::string& where, const std::string& fault) {
  printing::APRINT(where + ": " + fault, 0, printing::SCREEN);
  platform::STOP("ERROR", 1);
}

// The blank-separated words of a line, viewed in place.
void split(std::string_view line, std::vector<std::string_view>& words) {
  words.clear();
  std::size_t i = 0;
  while (true) {
    i = line.find_first_not_of(" \t,\r", i);
    if (i == std::string_view::npos) return;
    const std::size_t end = std::min(line.find_first_of(" \t,\r", i), line.size());
    words.push_back(line.substr(i, end - i));
    i = end;
  }
}

bool names_covariable(const pfile_model::EffRec& effect) {
  for (int x = 1; x <= pfile_model::TOT_XX; ++x) {
    if (pfile_model::XX(x).name == effect.name) return true;
  }
  return false;
}

// Animal effects share the animal table; dominance levels come from the parent pairs and
// covariables are numbers; every other class effect has a table of its own.
void assign_tables() {
  State& s = state_;
  s.table_of_effect.assign(static_cast<std::size_t>(pfile_model::TOT_EFF) + 1, NOT_A_CLASS);
  for (int e = 1; e <= pfile_model::TOT_EFF; ++e) {
    const pfile_model::EffRec& effect = pfile_model::EFF(e);
    int& table = s.table_of_effect[static_cast<std::size_t>(e)];
    if (effect.type == 'A') {
      table = ANIMAL_TABLE;
    } else if (effect.type != 'D' && !names_covariable(effect)) {
      table = static_cast<int>(s.effects.size());
      s.effects.emplace_back();
    }
  }
}

struct Source {
  std::string where;  // file name, for messages
  long line = 0;
};

std::string at(const Source& source) { return "Line " + std::to_string(source.line) + " of file " + source.where; }

void check_label(std::string_view label, const Source& source) {
  if (label.size() > MAX_LABEL) {
    stop_on(at(source), "label " + std::string(label) + " is longer than " + std::to_string(MAX_LABEL) +
                            " characters");
  }
}

int code_in_table(int table, std::string_view label, const Source& source) {
  if (is_unknown(label, basic::MISSING_VALUE)) return 0;
  check_label(label, source);
  if (label.starts_with(GROUP_PREFIX)) {
    stop_on(at(source), "genetic group " + std::string(label) + " can only be a parent in the pedigree file");
  }
  LabelTable& labels = table == ANIMAL_TABLE ? state_.animals : state_.effects[static_cast<std::size_t>(table)];
  return labels.code_of(label);
}

// ---- Reading and writing whole files ----

struct TextFile {
  std::vector<std::string> header;
  std::vector<std::string> lines;
};

TextFile read_text(const pfile_data::FileDesc& d) {
  std::ifstream in(d.name);
  if (!in) stop_on("Recoding", "file " + d.name + " cannot be opened");
  TextFile file;
  std::string line;
  for (int i = 0; i < d.header && std::getline(in, line); ++i) file.header.push_back(line);
  while (std::getline(in, line)) file.lines.push_back(std::move(line));
  return file;
}

std::string recoded_name(const std::string& original) {
  const std::size_t slash = original.find_last_of('/');
  return std::string(aux_routines::trim_right(basic::JOBNAME)) + "_recoded_" +
         (slash == std::string::npos ? original : original.substr(slash + 1));
}

// Writes the header lines and the recoded lines, and points the file's description at it.
void replace_file(pfile_data::FileDesc& d, const TextFile& text, const std::string& body) {
  const std::string name = recoded_name(d.name);
  std::ofstream out(name, std::ios::binary);
  for (const std::string& line : text.header) out << line << '\n';
  out << body;
  out.close();
  if (!out) stop_on("Recoding", "file " + name + " cannot be written");
  d.name = name;
}

void append_code(std::string& out, int code) {
  char buffer[16];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, code).ptr;
  out.append(buffer, end);
}

// Rewrites every line: the word in a column with a table becomes its code.
// columns[k] is the table of word k (NOT_A_CLASS: copied).
void recode_file(pfile_data::FileDesc& d, const std::vector<int>& columns) {
  const TextFile text = read_text(d);
  Source source{d.name, static_cast<long>(text.header.size())};
  std::string body;
  body.reserve(text.lines.size() * 32);
  std::vector<std::string_view> words;
  for (const std::string& line : text.lines) {
    ++source.line;
    split(line, words);
    if (words.empty()) continue;
    for (std::size_t k = 0; k < words.size(); ++k) {
      const int table = k < columns.size() ? columns[k] : NOT_A_CLASS;
      if (table == NOT_A_CLASS) {
        body.append(words[k]);
      } else {
        append_code(body, code_in_table(table, words[k], source));
      }
      body.push_back(k + 1 < words.size() ? ' ' : '\n');
    }
  }
  replace_file(d, text, body);
}

// Word k of a data or random-effect record: traits first (none in a random-effect file),
// then the independent variables.
std::vector<int> data_columns(int file) {
  const pfile_data::FileDesc& d = DF(file);
  std::vector<int> columns(static_cast<std::size_t>(d.ndep + d.nindep), NOT_A_CLASS);
  for (int e = 1; e <= pfile_model::TOT_EFF; ++e) {
    const int column = pfile_data::EFF_RPOS(e, file);
    if (column > 0) columns[static_cast<std::size_t>(d.ndep + column - 1)] = state_.table_of_effect[static_cast<std::size_t>(e)];
  }
  return columns;
}

// ---- The pedigree ----

struct PedigreeColumns {
  int animal = -1, sire = -1, dam = -1, words = 0;
};

PedigreeColumns pedigree_columns(int file) {
  PedigreeColumns c{0, 1, 2, std::max(DF(file).nindep, 3)};
  for (int i = 1; i <= DF(file).nindep; ++i) {
    const std::string& word = pfile_data::EFF_RNAME(i, file);
    if (word == "animal") c.animal = i - 1;
    if (word == "sire") c.sire = i - 1;
    if (word == "dam") c.dam = i - 1;
  }
  return c;
}

// A parent's code: an animal's, 0 when unknown, or minus the group's number (the groups
// are numbered after the last animal, which is known only at the end).
int parent_code(std::string_view label, const Source& source) {
  if (is_unknown(label, basic::MISSING_VALUE)) return 0;
  check_label(label, source);
  if (label.starts_with(GROUP_PREFIX)) return -state_.groups.code_of(label.substr(GROUP_PREFIX.size()));
  return state_.animals.code_of(label);
}

struct PedigreeLine {
  std::string line;
  int animal = 0, sire = 0, dam = 0;
};

struct Pedigree {
  TextFile text;
  std::vector<PedigreeLine> lines;
};

Pedigree read_pedigree(int file, const PedigreeColumns& c) {
  Pedigree ped{read_text(DF(file)), {}};
  Source source{DF(file).name, static_cast<long>(ped.text.header.size())};
  std::vector<std::string_view> words;
  ped.lines.reserve(ped.text.lines.size());
  for (std::string& line : ped.text.lines) {
    ++source.line;
    split(line, words);
    if (words.empty()) continue;
    if (static_cast<int>(words.size()) < c.words) stop_on(at(source), "too few words for the pedigree's columns");
    const std::string_view animal = words[static_cast<std::size_t>(c.animal)];
    if (is_unknown(animal, basic::MISSING_VALUE) || animal.starts_with(GROUP_PREFIX)) {
      stop_on(at(source), "animal " + std::string(animal) + " is not an animal's label");
    }
    check_label(animal, source);
    // The words view the line: they are coded before the line moves into the record.
    const int code = state_.animals.code_of(animal);
    const int sire = parent_code(words[static_cast<std::size_t>(c.sire)], source);
    const int dam = parent_code(words[static_cast<std::size_t>(c.dam)], source);
    ped.lines.push_back(PedigreeLine{std::move(line), code, sire, dam});
  }
  return ped;
}

int final_code(int code, int animals) { return code < 0 ? animals - code : code; }

// The line of each pedigree animal (null for an animal met only as a parent), indexed by
// its code; an animal with two lines stops the run.
std::vector<const PedigreeLine*> lines_by_animal(int file, const Pedigree& ped) {
  std::vector<const PedigreeLine*> own(state_.animals.label.size() + 1, nullptr);
  for (const PedigreeLine& rec : ped.lines) {
    const PedigreeLine*& slot = own[static_cast<std::size_t>(rec.animal)];
    if (slot != nullptr) {
      stop_on("Pedigree file " + DF(file).name,
              "animal " + state_.animals.label[static_cast<std::size_t>(rec.animal - 1)] + " has two lines");
    }
    slot = &rec;
  }
  return own;
}

constexpr int IN_PROGRESS = -1;

// New codes that put every animal after its parents, so the pedigree processing orders
// the animals in one pass: a depth-first walk up the parents in the order the animals were
// first met, numbering an animal once both its parents are numbered. An animal met again
// while its own ancestors are still being walked is its own ancestor.
std::vector<int> ancestors_first(int file, const std::vector<const PedigreeLine*>& own) {
  const std::size_t animals = own.size() - 1;
  std::vector<int> code(animals + 1, 0);  // 0: not reached; IN_PROGRESS; else the new code
  std::vector<int> path;
  int next = 0;
  const auto unnumbered_parent = [&](int a) {
    const PedigreeLine* rec = own[static_cast<std::size_t>(a)];
    if (rec == nullptr) return 0;
    for (const int parent : {rec->sire, rec->dam}) {
      if (parent <= 0) continue;  // unknown or a genetic group
      const int state = code[static_cast<std::size_t>(parent)];
      if (state == IN_PROGRESS) {
        stop_on("Pedigree file " + DF(file).name,
                "animal " + state_.animals.label[static_cast<std::size_t>(parent - 1)] + " is its own ancestor");
      }
      if (state == 0) return parent;
    }
    return 0;
  };
  for (int first = 1; first <= static_cast<int>(animals); ++first) {
    if (code[static_cast<std::size_t>(first)] != 0) continue;
    path.push_back(first);
    code[static_cast<std::size_t>(first)] = IN_PROGRESS;
    while (!path.empty()) {
      const int a = path.back();
      if (const int parent = unnumbered_parent(a); parent != 0) {
        path.push_back(parent);
        code[static_cast<std::size_t>(parent)] = IN_PROGRESS;
      } else {
        code[static_cast<std::size_t>(a)] = ++next;
        path.pop_back();
      }
    }
  }
  return code;
}

// Gives the animals their new codes, in the label table and in the pedigree lines.
void renumber_animals(const std::vector<int>& code, Pedigree& ped) {
  LabelTable& table = state_.animals;
  std::vector<std::string> label(table.label.size());
  for (std::size_t old = 1; old < code.size(); ++old) {
    label[static_cast<std::size_t>(code[old] - 1)] = std::move(table.label[old - 1]);
  }
  table.label = std::move(label);
  for (auto& [text, value] : table.code) value = code[static_cast<std::size_t>(value)];
  const auto renumbered = [&](int c) { return c > 0 ? code[static_cast<std::size_t>(c)] : c; };
  for (PedigreeLine& rec : ped.lines) {
    rec.animal = renumbered(rec.animal);
    rec.sire = renumbered(rec.sire);
    rec.dam = renumbered(rec.dam);
  }
}

// Pedigree animals get the first codes, every animal after its parents.
void order_pedigree_animals(int file, Pedigree& ped) {
  renumber_animals(ancestors_first(file, lines_by_animal(file, ped)), ped);
}

// One line per animal, in the order of the animal codes: its own line recoded, or a base
// line (unknown parents, 1 in the other columns) for an animal met only as a parent or in
// the data. Genetic groups take the codes after the last animal.
void write_pedigree(int file, const PedigreeColumns& c, Pedigree& ped) {
  const int animals = static_cast<int>(state_.animals.label.size());
  const std::vector<const PedigreeLine*> own = lines_by_animal(file, ped);
  std::string body;
  body.reserve(static_cast<std::size_t>(animals) * 24);
  std::vector<std::string_view> words;
  for (int a = 1; a <= animals; ++a) {
    const PedigreeLine* rec = own[static_cast<std::size_t>(a)];
    words.clear();
    if (rec != nullptr) split(rec->line, words);
    for (int k = 0; k < c.words; ++k) {
      if (k == c.animal) {
        append_code(body, a);
      } else if (k == c.sire || k == c.dam) {
        append_code(body, rec == nullptr ? 0 : final_code(k == c.sire ? rec->sire : rec->dam, animals));
      } else if (rec != nullptr) {
        body.append(words[static_cast<std::size_t>(k)]);
      } else {
        body.push_back('1');
      }
      body.push_back(k + 1 < c.words ? ' ' : '\n');
    }
  }
  replace_file(DF(file), ped.text, body);
}

bool wants_recoding() {
  const std::string value(aux_routines::trim_right(getkeys::RECODE));
  if (value == "yes") return true;
  if (value != "no") {
    printing::APRINT("recode = " + value + ": the values are no and yes", 0, printing::SCREEN);
    platform::STOP("ERROR", 1);
  }
  return false;
}

}  // namespace

int LabelTable::code_of(std::string_view text) {
  const auto found = code.find(text);
  if (found != code.end()) return found->second;
  label.emplace_back(text);
  const int next = static_cast<int>(label.size());
  code.emplace(label.back(), next);
  return next;
}

bool is_unknown(std::string_view token, float missing_value) {
  if (token == "0" || token == "NA" || token == ".") return true;
  double value = 0.0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  return error == std::errc{} && end == token.data() + token.size() &&
         static_cast<float>(value) == missing_value;
}

void RECODE() {
  reset();
  if (!wants_recoding()) return;
  state_.active = true;
  assign_tables();
  const int ped_file = pfile_data::N_ESETS + 1;
  const bool has_pedigree = pfile_data::N_ASETS > 0;
  const PedigreeColumns columns = has_pedigree ? pedigree_columns(ped_file) : PedigreeColumns{};
  // The pedigree first: its animals take the first codes, parents before their progeny.
  Pedigree ped = has_pedigree ? read_pedigree(ped_file, columns) : Pedigree{};
  if (has_pedigree) order_pedigree_animals(ped_file, ped);
  for (int file = 1; file <= pfile_data::N_ESETS; ++file) recode_file(DF(file), data_columns(file));
  for (int file = ped_file + pfile_data::N_ASETS; file <= pfile_data::FILESTOREAD; ++file) {
    recode_file(DF(file), data_columns(file));
  }
  if (has_pedigree) write_pedigree(ped_file, columns, ped);
  printing::APRINT("Labels recoded: " + std::to_string(state_.animals.label.size()) + " animals, " +
                   std::to_string(state_.groups.label.size()) + " genetic groups");
}

std::string code_hint() {
  if (state_.active) return "";
  return "Identifiers that are not the codes 1, 2, 3, ... of the levels are read with recode = yes in the "
         "SYSTEM section.";
}

std::string label_of(int effect, int level) {
  const State& s = state_;
  if (!s.active || effect < 1 || static_cast<std::size_t>(effect) >= s.table_of_effect.size()) {
    return std::to_string(level);
  }
  const int table = s.table_of_effect[static_cast<std::size_t>(effect)];
  if (table == NOT_A_CLASS || level < 1) return std::to_string(level);
  const std::vector<std::string>& labels =
      table == ANIMAL_TABLE ? s.animals.label : s.effects[static_cast<std::size_t>(table)].label;
  const auto index = static_cast<std::size_t>(level);
  if (index <= labels.size()) return labels[index - 1];
  const std::size_t group = index - labels.size();
  if (table == ANIMAL_TABLE && group <= s.groups.label.size()) {
    return std::string(GROUP_PREFIX) + s.groups.label[group - 1];
  }
  return std::to_string(level);
}

}  // namespace recoding
