// Recoding of text identifiers (SYSTEM keyword `recode = yes`): the codes of class effects,
// animals and parents in the data, pedigree and random-effect files are read as labels,
// numbered here, and the files are rewritten with those numbers for the readers, which
// know only numeric codes. The tables kept here turn a level back into its label.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace recoding {

inline constexpr std::size_t MAX_LABEL = 40;
// A parent written with this prefix is a genetic group; any other label is an animal.
inline constexpr std::string_view GROUP_PREFIX = "group:";

// Labels of one code space, numbered 1, 2, ... in the order they are first met (until
// renumbered). Millions of labels are looked up once per line of every file, so the
// table is flat and a lookup touches memory twice: an open-addressing index of slots
// (probed linearly, at most half full) holding a part of the label's hash, its code and
// where its text stands, and the text itself; the labels stand one after another in one
// text. Nothing is allocated per label.
class LabelTable {
public:
  // The label's code; a new label takes the next code.
  int code_of(std::string_view text) { return code_of(text, hash(text)); }
  int code_of(std::string_view text, std::size_t hash);
  static std::size_t hash(std::string_view text);
  // Hints that a lookup of the label with this hash comes soon: its slot, and the text
  // that slot points at (once the slot is in the cache).
  void prefetch_slot(std::size_t hash) const;
  void prefetch_text(std::size_t hash) const;
  // The label of code 1..size().
  std::string_view label(int code) const;
  int size() const { return static_cast<int>(span_of_code_.size()); }
  // Gives every label a new code: new_code[old code] for old codes 1..size(), a
  // permutation of 1..size().
  void renumber(const std::vector<int>& new_code);

private:
  struct Span {
    std::uint32_t begin = 0, length = 0;  // of the label in text_
  };
  struct Slot {
    std::uint32_t tag = 0;  // the high half of the label's hash
    std::int32_t code = 0;  // 0: an empty slot
    Span span;
  };
  std::vector<Slot> slots_;
  std::string text_;
  std::vector<Span> span_of_code_;  // [code - 1]

  std::string_view text_of(Span span) const { return std::string_view(text_).substr(span.begin, span.length); }
  void grow();
};

// Entries of State::table_of_effect besides the index of an effect's own table.
inline constexpr int ANIMAL_TABLE = -1;  // the animal labels (animals, sire, dam)
inline constexpr int NOT_A_CLASS = -2;   // no labels: covariables, dominance subclasses

struct State {
  bool active = false;
  LabelTable animals;               // animals of the pedigree and the data
  LabelTable groups;                // genetic groups (names without the prefix)
  std::vector<LabelTable> effects;  // other class effects, one table per effect
  std::vector<int> table_of_effect; // effect -> index in effects, ANIMAL_TABLE or NOT_A_CLASS
};
inline State state_{};
inline void reset() { state_ = State{}; }

// An unknown parent (or an absent level): 0, NA, . or the missing value.
bool is_unknown(std::string_view token, float missing_value);

// Reads the `recode` keyword; with "yes" rewrites every input file with codes and points
// the file descriptions at the rewritten files.
void RECODE();

// Without recoding, the sentence that points a user whose identifiers are not the codes
// 1, 2, 3, ... to recode = yes; empty when recoding is on.
std::string code_hint();

// The label of a level of a model effect; the code itself when recoding is off or the
// effect has no labels (covariables).
std::string label_of(int effect, int level);

// The label of an animal code of the pedigree (a genetic group's after the last animal,
// with its prefix); the code itself when recoding is off.
std::string animal_label(int code);
// The length of the longest animal or genetic group label; 0 when recoding is off.
std::size_t longest_animal_label();

}  // namespace recoding
