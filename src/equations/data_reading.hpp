// The coding of input records and the counting passes: for every data record the level
// of each effect, the trait and covariable values after transformation and scaling, the
// group number and the covariance matrix that applies; the passes that find every
// effect's level range, the number of observations and the statistics the scaling uses;
// and the readers of the pedigree file and of the random-effect files.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/basic_data.hpp"
#include "input/data_statistics.hpp"
#include "pedigree/dominance.hpp"
#include "pedigree/pedigree.hpp"
#include "platform/farray.hpp"
#include "platform/format.hpp"

namespace pfile_info {

using platform::FVec;

// Slots of the pedigree layout (IN_PED, IN_ANIMAL).
inline constexpr int PED_SLOTS = 7;
inline constexpr int ANIMAL_SLOT = 1, SIRE_SLOT = 2, DAM_SLOT = 3, GROUP_SLOT = 6;
// Records of the pedigree file shown on the screen the first time it is read.
inline constexpr int PEDIGREE_ECHO = 10;

// One combination of present traits met on the data records of a file, and how many
// records showed it. present(t) is 1 when trait t is observed.
struct ObservedPattern {
  int file = 0;
  int residual = 0;  // residual structure of the file's records
  std::vector<std::uint8_t> present;
  long records = 0;
};

struct ReadingState {
  // ---- The coded data record ----
  FVec<std::int32_t> IN_EFFECT{1};  // level code per model effect (0: not in the file)
  FVec<double> IN_TRAIT{1};         // traits after transformation and scaling
  FVec<double> IN_XX{1};            // covariables after transformation and scaling
  FVec<std::int32_t> IN_MULTI{1};   // per trait, the level of its `by` variable
  FVec<std::int32_t> IN_TIME{1};    // per trait, the time class of the record
  FVec<std::int32_t> IN_LINE{1};    // per trait, its residual position (0: missing; GETCF)
  FVec<double> vecX{1};             // coefficients of the covariate-function columns
  int IN_COV = 0;                   // residual matrix of the record
  long IN_GROUP = 0;                // group number of the record within its file
  long TOT_Y = 0;                   // observations over all data files
  int NBERI = 0;                    // number of the current pass over the data

  // Work vectors of the coding, sized once per run: the record as doubles, the
  // covariables before scaling, the scaling options resolved from their texts.
  std::vector<double> trait_values, effect_values, raw_xx;
  std::vector<ScaleOption> yy_options, xx_options, column_options;
  std::vector<int> column_stat;  // per coefficient column: its statistics row
  long record_in_file = 0;
  int coding_file = 0;
  int printed_records = 0;
  long random_records = 0;  // records read from the open random-effect file

  // Ranges found by the counting passes that later phases read.
  FVec<std::int32_t> by_lowest{1}, by_highest{1};  // per trait, its `by` codes
  std::vector<ObservedPattern> observed_patterns;
  std::unordered_map<std::string, std::size_t> pattern_index;
  std::string pattern_key;

  // ---- Pedigree layout and the coded pedigree record ----
  std::array<int, PED_SLOTS + 1> IN_PED{0, 1, 2, 3, 0, 0, 0, 0};  // index 0 unused
  int APOS = 4;
  int DPOS = 5;
  int GPOS = 0;
  int AA = 0;
  int DD = 0;
  std::array<double, 4> AFACT{0.0, 1.0, -0.5, -0.5};  // index 0 unused
  std::array<int, PED_SLOTS + 1> IN_ANIMAL{};         // index 0 unused
  int pedigree_openings = 0;
  int pedigree_records = 0;
  int pedigree_columns = 0;
  const platform::Format* pedigree_format = nullptr;
  std::vector<platform::InItem> record_items;  // point into the record buffer

  // ---- Random-effect reader ----
  int random_effect = 0;       // effect whose file is being read
  int random_file = 0;         // that effect's file, 0 when it has none
  const platform::Format* random_format = nullptr;
};

inline ReadingState reading_state_{};
inline auto& IN_EFFECT = reading_state_.IN_EFFECT;
inline auto& IN_TRAIT = reading_state_.IN_TRAIT;
inline auto& IN_XX = reading_state_.IN_XX;
inline auto& IN_MULTI = reading_state_.IN_MULTI;
inline auto& IN_TIME = reading_state_.IN_TIME;
inline auto& IN_LINE = reading_state_.IN_LINE;
inline auto& vecX = reading_state_.vecX;
inline auto& IN_COV = reading_state_.IN_COV;
inline auto& IN_GROUP = reading_state_.IN_GROUP;
inline auto& TOT_Y = reading_state_.TOT_Y;
inline auto& NBERI = reading_state_.NBERI;
inline auto& IN_PED = reading_state_.IN_PED;
inline auto& APOS = reading_state_.APOS;
inline auto& DPOS = reading_state_.DPOS;
inline auto& GPOS = reading_state_.GPOS;
inline auto& AA = reading_state_.AA;
inline auto& DD = reading_state_.DD;
inline auto& AFACT = reading_state_.AFACT;
inline auto& IN_ANIMAL = reading_state_.IN_ANIMAL;
inline void reset_reading() { reading_state_ = ReadingState{}; }

// ---- Data records ------------------------------------------------------------------------
// The counting passes over all input files: level ranges, record counts, TOT_Y, the
// statistics, MAXPED, the nesting ranges and the numbers of matrices of the structures.
void COUNTLEVELS();
// Sizes the coded record's vectors and resolves the scaling options (done by
// COUNTLEVELS, which also builds the covariate list they depend on).
void prepare_coding();

// A code of a record that no table may be sized by: the screen names the record (where)
// and the fault, and the run stops.
[[noreturn]] void stop_on_input(const std::string& where, const std::string& fault);
// A value that stands for a code: a whole number whose size is at most basic::MAX_CODE.
inline bool is_code(double value) {
  return std::fabs(value) <= static_cast<double>(basic::MAX_CODE) && value == std::trunc(value);
}
// Stops the run on a value that is no code, naming the record (where) and the column (what).
[[noreturn]] void refuse_code(double value, const std::string& where, std::string_view what);
// The code a value stands for; refused when it is not a whole number or its size passes
// basic::MAX_CODE. `where()` names the record for the message: it is called only when
// the value is refused, so records that are in order build no text.
template <class Where>
long checked_code(double value, const Where& where, std::string_view what) {
  if (!is_code(value)) refuse_code(value, where(), what);
  return static_cast<long>(value);
}
// `where` (a record of file `file`) with the place on the record of the value of
// independent variable `column`.
std::string at_field(const std::string& where, int file, int column);
// Delivers the next usable record of data file `file`, coded (see the module comment).
// With end_flag set on entry the file is reopened first (and for file 1 the pass count
// NBERI goes up); at the end of the file end_flag is set and nothing is delivered.
void READDATA(bool& end_flag, int file);
// The first model effect with the given type letter, 0 when there is none.
int first_effect_of_type(char type);
// Covariance matrix (its index in the matrix table) of the current record of `file` for
// structure `structure` (0: the residual structure of the file).
int DEFINESOURCE(int file, int structure);
// IN_LINE of the current record of data file `file`: per trait its residual position
// (the row of the residual structure for its trait, time class and by level), 0 for a
// missing value. The positions exist once the residual positions are numbered; the
// passes before that get 0 for every trait.
void GETCF(int file);
// The coded vectors of the current record, on the screen.
void PRINT_FIRST_MME(int file);

// ---- Pedigree and random-effect files ---------------------------------------------------------
// The pedigree layout from the pedigree statement; returns the number of columns used.
int INITPEDIGREE();
// Delivers the next pedigree record in IN_ANIMAL. The caller sets flag before the first
// call; the end of the file sets it again and delivers nothing.
void READPEDIGREE(bool& flag);
// Delivers the next level of random effect `effect` and the covariance matrix that
// applies to it (same flag protocol as READPEDIGREE).
void READRANDOM(bool& flag, int effect, int& level, int& matrix);

// ---- The run's use of these readers ------------------------------------------------------------
// True when the covariance registry holds an additive genetic structure.
bool has_additive_structure();
// Fills pedigree::settings from the keywords and the animal effect's level range.
void fill_pedigree_settings();
// READPEDIGREE as the record source of the pedigree phase.
pedigree::RecordSource pedigree_source();
// The first model effect with a dominance structure, 0 without one.
int dominance_effect();
// The (sire, dam) codes of every record of the crossbred data files (the model effects
// named sire and dam); an empty source when no data file is crossbred.
dominance::CrossbredPairs crossbred_pairs_source();
// The first base matrix of the first dominance structure.
int first_dominance_matrix();
// The trait combinations met on the data records (filled by the first pass).
const std::vector<ObservedPattern>& observed_patterns();

}  // namespace pfile_info
