#include "input/recoding.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>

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

[[noreturn]] void stop_on(const std::string& where, const std::string& fault) {
  printing::APRINT(where + ": " + fault, 0, printing::SCREEN);
  platform::STOP("ERROR", 1);
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; }

// The blank-separated words of a line, viewed in place.
void split(std::string_view line, std::vector<std::string_view>& words) {
  words.clear();
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n;) {
    while (i < n && is_separator(line[i])) ++i;
    const std::size_t begin = i;
    while (i < n && !is_separator(line[i])) ++i;
    if (i > begin) words.push_back(line.substr(begin, i - begin));
  }
}

// Labels waiting for their codes, looked up a batch at a time: the table slots of the
// whole batch are fetched from memory together, then the texts they point at, so the
// cache misses of a batch overlap instead of queuing one after another (the labels of a
// big file arrive in no useful order, and the tables are far larger than the caches).
// Codes are given in the order the labels were added, so numbering stays first-met.
class Lookups {
public:
  explicit Lookups(std::vector<int>& codes) : codes_(codes) { requests_.reserve(BATCH); }
  // codes[target] receives sign times the label's code.
  void add(LabelTable& table, std::string_view text, std::size_t target, int sign = 1) {
    const std::size_t hash = LabelTable::hash(text);
    table.prefetch_slot(hash);
    requests_.push_back(Request{&table, text, hash, target, sign});
    if (requests_.size() == BATCH) resolve();
  }
  void resolve() {
    for (const Request& r : requests_) r.table->prefetch_text(r.hash);
    for (const Request& r : requests_) codes_[r.target] = r.sign * r.table->code_of(r.text, r.hash);
    requests_.clear();
  }

private:
  static constexpr std::size_t BATCH = 64;
  struct Request {
    LabelTable* table;
    std::string_view text;
    std::size_t hash;
    std::size_t target;
    int sign;
  };
  std::vector<int>& codes_;
  std::vector<Request> requests_;
};

bool names_covariable(const pfile_model::EffRec& effect) {
  for (int x = 1; x <= pfile_model::TOT_XX; ++x) {
    if (pfile_model::XX(x).name == effect.name) return true;
  }
  return false;
}

// Animal effects share the animal table, and so do effects named sire and dam (the parents
// of a record's animal, checked against the pedigree); dominance levels come from the
// parent pairs and covariables are numbers; every other class effect has a table of its own.
void assign_tables() {
  State& s = state_;
  s.table_of_effect.assign(static_cast<std::size_t>(pfile_model::TOT_EFF) + 1, NOT_A_CLASS);
  for (int e = 1; e <= pfile_model::TOT_EFF; ++e) {
    const pfile_model::EffRec& effect = pfile_model::EFF(e);
    int& table = s.table_of_effect[static_cast<std::size_t>(e)];
    if (effect.type == 'A' || effect.name == "sire" || effect.name == "dam") {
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

LabelTable& table_of(int table) {
  return table == ANIMAL_TABLE ? state_.animals : state_.effects[static_cast<std::size_t>(table)];
}

// A class level's code into codes[target] (now 0 when unknown, else when the lookups
// are resolved).
void code_level(int table, std::string_view label, const Source& source, Lookups& lookups, std::size_t target) {
  if (is_unknown(label, basic::MISSING_VALUE)) return;
  check_label(label, source);
  if (label.starts_with(GROUP_PREFIX)) {
    stop_on(at(source), "genetic group " + std::string(label) + " can only be a parent in the pedigree file");
  }
  lookups.add(table_of(table), label, target);
}

// ---- Reading and writing whole files ----

// A whole input file in one buffer, its lines (without their ends) viewed in place.
struct TextFile {
  std::vector<char> bytes;
  std::vector<std::string_view> header, lines;
};

TextFile read_text(const pfile_data::FileDesc& d) {
  std::ifstream in(d.name, std::ios::binary | std::ios::ate);
  if (!in) stop_on("Recoding", "file " + d.name + " cannot be opened");
  TextFile file;
  file.bytes.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
  if (!in) stop_on("Recoding", "file " + d.name + " cannot be read");
  const std::string_view text(file.bytes.data(), file.bytes.size());
  file.lines.reserve(text.size() / 32);
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    auto& into = static_cast<int>(file.header.size()) < d.header ? file.header : file.lines;
    into.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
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
  for (const std::string_view line : text.header) out << line << '\n';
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

// A trait or covariable written NA or . (as statistics packages write a missing value)
// becomes the run's missing value, which the data reader knows; any other word is copied.
void append_value(std::string& out, std::string_view word) {
  if (word != "NA" && word != ".") {
    out.append(word);
    return;
  }
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, basic::MISSING_VALUE).ptr;
  out.append(buffer, end);
}

// The codes of the class words of every line, in order; columns[k] is the table of word k
// (NOT_A_CLASS: no code).
std::vector<int> codes_of_lines(const TextFile& text, const std::vector<int>& columns, Source source) {
  std::vector<int> codes;
  codes.reserve(text.lines.size() * 2);
  Lookups lookups(codes);
  std::vector<std::string_view> words;
  for (const std::string_view line : text.lines) {
    ++source.line;
    split(line, words);
    for (std::size_t k = 0; k < words.size() && k < columns.size(); ++k) {
      if (columns[k] == NOT_A_CLASS) continue;
      codes.push_back(0);
      code_level(columns[k], words[k], source, lookups, codes.size() - 1);
    }
  }
  lookups.resolve();
  return codes;
}

// Rewrites every line: the word in a column with a table becomes its code.
void recode_file(pfile_data::FileDesc& d, const std::vector<int>& columns) {
  const TextFile text = read_text(d);
  const std::vector<int> codes = codes_of_lines(text, columns, Source{d.name, static_cast<long>(text.header.size())});
  std::string body;
  body.reserve(text.bytes.size() + text.lines.size() * 4);
  std::vector<std::string_view> words;
  std::size_t next_code = 0;
  for (const std::string_view line : text.lines) {
    split(line, words);
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (k < columns.size() && columns[k] != NOT_A_CLASS) {
        append_code(body, codes[next_code++]);
      } else {
        append_value(body, words[k]);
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

// A parent's code into codes[target]: an animal's, 0 when unknown, or minus the group's
// number (the groups are numbered after the last animal, which is known only at the end).
void code_parent(std::string_view label, const Source& source, Lookups& lookups, std::size_t target) {
  if (is_unknown(label, basic::MISSING_VALUE)) return;
  check_label(label, source);
  if (label.starts_with(GROUP_PREFIX)) {
    lookups.add(state_.groups, label.substr(GROUP_PREFIX.size()), target, -1);
  } else {
    lookups.add(state_.animals, label, target);
  }
}

struct PedigreeLine {
  std::string_view line;
  int animal = 0, sire = 0, dam = 0;
};

struct Pedigree {
  TextFile text;
  std::vector<PedigreeLine> lines;
};

Pedigree read_pedigree(int file, const PedigreeColumns& c) {
  Pedigree ped{read_text(DF(file)), {}};
  Source source{DF(file).name, static_cast<long>(ped.text.header.size())};
  std::vector<std::string_view> words, kept;
  std::vector<int> codes;  // animal, sire, dam of each kept line
  codes.reserve(3 * ped.text.lines.size());
  kept.reserve(ped.text.lines.size());
  Lookups lookups(codes);
  for (const std::string_view line : ped.text.lines) {
    ++source.line;
    split(line, words);
    if (words.empty()) continue;
    if (static_cast<int>(words.size()) < c.words) stop_on(at(source), "too few words for the pedigree's columns");
    const std::string_view animal = words[static_cast<std::size_t>(c.animal)];
    if (is_unknown(animal, basic::MISSING_VALUE) || animal.starts_with(GROUP_PREFIX)) {
      stop_on(at(source), "animal " + std::string(animal) + " is not an animal's label");
    }
    check_label(animal, source);
    const std::size_t first = codes.size();
    codes.resize(first + 3, 0);
    lookups.add(state_.animals, animal, first);
    code_parent(words[static_cast<std::size_t>(c.sire)], source, lookups, first + 1);
    code_parent(words[static_cast<std::size_t>(c.dam)], source, lookups, first + 2);
    kept.push_back(line);
  }
  lookups.resolve();
  ped.lines.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ped.lines.push_back(PedigreeLine{kept[i], codes[3 * i], codes[3 * i + 1], codes[3 * i + 2]});
  }
  return ped;
}

int final_code(int code, int animals) { return code < 0 ? animals - code : code; }

// The line of each pedigree animal (null for an animal met only as a parent), indexed by
// its code; an animal with two lines stops the run.
std::vector<const PedigreeLine*> lines_by_animal(int file, const Pedigree& ped) {
  std::vector<const PedigreeLine*> own(static_cast<std::size_t>(state_.animals.size()) + 1, nullptr);
  for (const PedigreeLine& rec : ped.lines) {
    const PedigreeLine*& slot = own[static_cast<std::size_t>(rec.animal)];
    if (slot != nullptr) {
      stop_on("Pedigree file " + DF(file).name,
              "animal " + std::string(state_.animals.label(rec.animal)) + " has two lines");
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
                "animal " + std::string(state_.animals.label(parent)) + " is its own ancestor");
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
  state_.animals.renumber(code);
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
  const int animals = state_.animals.size();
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

std::string_view LabelTable::label(int code) const { return text_of(span_of_code_[static_cast<std::size_t>(code - 1)]); }

std::size_t LabelTable::hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

void LabelTable::prefetch_slot(std::size_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

void LabelTable::prefetch_text(std::size_t hash) const {
  if (slots_.empty()) return;
  const Slot& slot = slots_[hash & (slots_.size() - 1)];
  if (slot.code != 0) __builtin_prefetch(text_.data() + slot.span.begin);
}

int LabelTable::code_of(std::string_view text, std::size_t hash) {
  if (2 * (span_of_code_.size() + 1) > slots_.size()) grow();
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.code == 0) {
      const Span span{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(text.size())};
      text_.append(text);
      span_of_code_.push_back(span);
      slot = Slot{tag, size(), span};
      return slot.code;
    }
    if (slot.tag == tag && text_of(slot.span) == text) return slot.code;
  }
}

// Doubles the slots and places every label again.
void LabelTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(64, 2 * old.size()), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& moved : old) {
    if (moved.code == 0) continue;
    std::size_t i = hash(text_of(moved.span)) & mask;
    while (slots_[i].code != 0) i = (i + 1) & mask;
    slots_[i] = moved;
  }
}

void LabelTable::renumber(const std::vector<int>& new_code) {
  for (Slot& slot : slots_) {
    if (slot.code == 0) continue;
    slot.code = new_code[static_cast<std::size_t>(slot.code)];
    span_of_code_[static_cast<std::size_t>(slot.code - 1)] = slot.span;
  }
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
  printing::APRINT("Labels recoded: " + std::to_string(state_.animals.size()) + " animals, " +
                   std::to_string(state_.groups.size()) + " genetic groups");
}

std::string code_hint() {
  if (state_.active) return "";
  return "Identifiers that are not the codes 1, 2, 3, ... of the levels are read with recode = yes in the "
         "SYSTEM section.";
}

namespace {

std::string label_in_table(int table, int level) {
  const State& s = state_;
  if (table == NOT_A_CLASS || level < 1) return std::to_string(level);
  const LabelTable& labels = table == ANIMAL_TABLE ? s.animals : s.effects[static_cast<std::size_t>(table)];
  if (level <= labels.size()) return std::string(labels.label(level));
  const int group = level - labels.size();
  if (table == ANIMAL_TABLE && group <= s.groups.size()) return std::string(GROUP_PREFIX) + std::string(s.groups.label(group));
  return std::to_string(level);
}

}  // namespace

std::string label_of(int effect, int level) {
  const State& s = state_;
  if (!s.active || effect < 1 || static_cast<std::size_t>(effect) >= s.table_of_effect.size()) {
    return std::to_string(level);
  }
  return label_in_table(s.table_of_effect[static_cast<std::size_t>(effect)], level);
}

std::string animal_label(int code) { return state_.active ? label_in_table(ANIMAL_TABLE, code) : std::to_string(code); }

std::size_t longest_animal_label() {
  std::size_t longest = 0;
  if (!state_.active) return longest;
  for (int code = 1; code <= state_.animals.size(); ++code) longest = std::max(longest, state_.animals.label(code).size());
  for (int group = 1; group <= state_.groups.size(); ++group) {
    longest = std::max(longest, GROUP_PREFIX.size() + state_.groups.label(group).size());
  }
  return longest;
}

}  // namespace recoding
