// Recoding of text identifiers (SYSTEM keyword `recode = yes`): the codes of class effects,
// animals and parents in the data, pedigree and random-effect files are read as labels,
// numbered here, and the files are rewritten with those numbers for the readers, which
// know only numeric codes. The tables kept here turn a level back into its label.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace recoding {

inline constexpr std::size_t MAX_LABEL = 40;
// A parent written with this prefix is a genetic group; any other label is an animal.
inline constexpr std::string_view GROUP_PREFIX = "group:";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Labels of one code space, numbered 1, 2, ... in the order they are first met.
struct LabelTable {
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> code;
  std::vector<std::string> label;  // label[code - 1]
  int code_of(std::string_view text);
};

struct State {
  bool active = false;
  LabelTable animals;               // animals of the pedigree and the data
  LabelTable groups;                // genetic groups (names without the prefix)
  std::vector<LabelTable> effects;  // other class effects, one table per effect
  std::vector<int> table_of_effect; // effect -> index in effects; -1 animal; -2 not a class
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

}  // namespace recoding
