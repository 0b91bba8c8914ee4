// Equation numbering and the equation records. Every contribution to the coefficient
// matrix becomes a record of one uniform shape: a data record (observations of one
// group of a data file), the pedigree information of one animal, or one level of
// another random effect. A record holds, per row, its position t in the rows of the
// weighting covariance matrix and a short list of (equation, coefficient) entries, plus
// the index C of that matrix in the registry. Assembly then adds X' V(C)^-1 X (and for
// data records X' V(C)^-1 y) for every record alike.
//
// Storage: one kind per data file, per additive structure and per other random
// structure. Every record of a kind has the same n x m slots, so a kind keeps each field
// in one flat array (n x m slots per record for P, n for t and y, one for ny, g and C);
// no record owns an allocation. Unused slots hold P = 0 and are skipped, and their
// coefficients are never read.
//
// The coefficients are held no finer than the records need, since at scale they are
// the largest field: the rows of a record (all observations of a multi-trait record,
// or the rows of one animal of a pedigree record) usually carry the same coefficient
// at each entry, and class effects have coefficient 1 throughout. Rows that agree share
// one row of m coefficients; a kind whose coefficients are all 1 keeps a single row of
// ones for every record. The sharing starts as coarse as possible and is refined while
// the records are written, whenever a coefficient disagrees with the one it would share.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

#include "platform/farray.hpp"

namespace equations {

using platform::FMat;
using platform::FVec;

// The records of one kind and their common shape.
struct MmmKind {
  int first = 0;      // number of the kind's first record
  int count = 0;      // records of the kind
  int n = 0;          // rows: observations of a data record, members x rows otherwise
  int m = 0;          // entries per row
  int structure = 0;  // covariance structure (COV entry) whose matrices weight the kind
  int file = 0;       // data kinds: the data file, 0 otherwise
  bool crossbred = false;
  std::vector<std::int32_t> ny, g, C;  // per record
  std::vector<std::int32_t> t;         // n per record
  std::vector<double> y;               // n per record, data kinds only
  std::vector<std::int32_t> P;         // n x m per record, the m entries of a row together
  std::vector<double> cross_w;         // 2 per record, crossbred data kinds only
  std::vector<std::int32_t> cross_c;   // 2 per record, crossbred data kinds only
  // Coefficients: record r's row `row` has its m coefficients at
  // X[r * x_stride + x_offset[row - 1]]. Each block of x_rows consecutive rows shares
  // one row of coefficients; x_stride = 0 when every record shares the row of ones.
  std::vector<double> X;
  std::vector<std::int32_t> x_offset;  // n
  std::size_t x_stride = 0;
  int x_rows = 0;
  // Rows of one member of a record (an animal, a parent, a mate): a record lists its
  // members' rows in turn, so member_rows is the finest sharing short of single rows.
  int member_rows = 0;
};

// View of one record. Rows are 1..n, entries 1..m, as the fields are described.
struct MmmRecord {
  int n = 0;
  int m = 0;
  std::int32_t* ny = nullptr;
  std::int32_t* g = nullptr;
  std::int32_t* C = nullptr;
  std::span<std::int32_t> t;
  std::span<double> y;  // empty for kinds other than data
  std::span<std::int32_t> P;
  std::span<double> cross_w;        // (sire code or weight, dam code or weight); empty if not crossbred
  std::span<std::int32_t> cross_c;  // C of the sire's and dam's additive records
  const double* X = nullptr;               // the record's coefficients (see MmmKind)
  const std::int32_t* x_offset = nullptr;  // n
  int nze() const { return n * m; }
  std::int32_t& p(int row, int entry) const { return P[slot(row, entry)]; }
  // The m coefficients of a row; meaningful at the entries whose P is above 0.
  const double* x_row(int row) const { return X + x_offset[row - 1]; }
  double x(int row, int entry) const { return x_row(row)[entry - 1]; }
  // Coefficient of slot z (0-based, the order of P), 0 for an unused slot.
  double x_of_slot(std::size_t z) const {
    const auto width = static_cast<std::size_t>(m);
    return P[z] > 0 ? x(static_cast<int>(z / width) + 1, static_cast<int>(z % width) + 1) : 0.0;
  }
  std::size_t slot(int row, int entry) const {
    return static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(m) +
           static_cast<std::size_t>(entry - 1);
  }
};

// Layout of the residual-position marks of one trait: its time classes and repeated-
// record (by) levels.
struct TraitSlots {
  int first = 0;   // 0-based slot of (time_low, by level 1)
  int time_low = 1;
  int ntime = 1;
  int nmulti = 1;
};

// One model term of a trait's model as it enters a data line: the level code of `effect`
// addresses equation base + stride x code + c - 1 for its coefficients c = 1..ncoef,
// whose values are 1 (column 0) or the line's covariable columns column .. column+ncoef-1.
struct EntryTerm {
  int effect = 0;
  int base = 0;
  int stride = 0;
  int ncoef = 0;
  int column = 0;
};

struct State {
  int TOT_MMM = 0;
  int MMM_A = 0;
  int MMM_D = 0;
  int MMM_R = 0;
  FVec<std::int32_t> STARTMMM{1};
  FVec<MmmKind> KINDS{1};
  // CF_LINE(slot, k): marks, then residual positions, of the (trait, time, by level)
  // combinations of data file k; column N_ESETS + 1 collects the marks of all files.
  FMat<std::int32_t> CF_LINE{};
  std::vector<TraitSlots> trait_slots;
  // True once POSINLINE has turned the marks of CF_LINE into residual positions.
  bool positions_numbered = false;
  // Largest number of entries per trait on one line, per data file (m of its records).
  std::vector<int> max_entries;
  // The terms of every trait's model in entry order; trait i owns
  // entry_terms[trait_terms[i-1] .. trait_terms[i]-1].
  std::vector<EntryTerm> entry_terms;
  std::vector<int> trait_terms;
  // The entries of one trait on the data line at hand, before they go into its record.
  std::vector<std::int32_t> line_P;
  std::vector<double> line_X;
};

inline State state_{};
inline auto& TOT_MMM = state_.TOT_MMM;
inline auto& MMM_A = state_.MMM_A;
inline auto& MMM_D = state_.MMM_D;
inline auto& MMM_R = state_.MMM_R;
inline auto& STARTMMM = state_.STARTMMM;
inline auto& KINDS = state_.KINDS;
inline auto& CF_LINE = state_.CF_LINE;
inline void reset() { state_ = State{}; }

// ---- Set-up ----------------------------------------------------------------------------
// Counting passes, pedigree phase when an additive structure exists, then the equation
// numbers of every effect (first_eq), linked effects inside their main effect's block.
void INITEFFECTII();
// first_eq of all effect-table entries from nlevels, length and the links (the part of
// INITEFFECTII after the counting).
void number_equations();
// All records, in order: residual positions, covariance matrices, data, additive and
// random records, crossbreeding weights, the debug dump; then the scales of the
// structures, the start matrices, the scales of the parameters and the model report.
void CREATEMMM();

// ---- Residual positions ---------------------------------------------------------------------
// Pass over all data files marking the (trait, time, by level) combinations present,
// then the numbering; every residual structure gets TOT_R rows.
void SEARCHPATTERN();
// Marks the combinations of the current line of data file k.
void SETINLINE(int k);
// Numbers the marked combinations over all files in the order trait, time, by level.
void POSINLINE();
// CF_LINE(k, trait, time, multi): the residual position of that combination in data file
// k; 0 when the file never has it, or while the positions are not numbered yet.
int residual_position(int k, int trait, int time, int multi);

// ---- Records ------------------------------------------------------------------------------
// The entry terms of every trait's model (needs the equation numbers and the covariate list).
void build_entry_terms();
// Entries of trait i on the current data line: equation numbers into P, coefficients
// into X (both at least as long as the count returned).
int line_entries(int i, std::int32_t* P, double* X);
// Number of entries of trait i on the current data line.
int count_line_entries(int i);
// Allocates the fields of every record of a kind (count, n, m and member_rows set), the
// coefficients at their coarsest sharing; a failure stops the run naming "mmm" (what was
// allocated so far goes with the run).
void allocate_kind(MmmKind& kind, bool data);
void ALLOMMMDATA();
void ALLOMMMRANDOM(int kind, int n);
void MMMDATA();
void MMMADDITIVE();
// One record per valid parent pair, from the rows of the inverse subclass relationships.
void MMMDOMINANCE();
void MMMRANDOM();
// Weights and parents' matrices of the records of crossbred data files.
void crossbreeding_weights();

// ---- Access ----------------------------------------------------------------------------------
int TOT_RECORDS();
// Kind of record j.
int kind_of(int j);
MmmRecord MMM(int j);
// Record `index` (0-based) of kind `kind`, without the search for the kind.
MmmRecord record_of_kind(int kind, int index);
// Writes entry (row, entry) of record `index` (0-based) of a kind: equation p > 0 and
// coefficient x. The kind's coefficients are refined first when x differs from the one
// it would share with a used entry.
void put_entry(MmmKind& kind, int index, int row, int entry, std::int32_t p, double x);
// The base matrix of the matrix that weights record j.
int SOURCECOV(int j);
// Debug dump of the records.
void PRINTMMM(std::ostream& out);

}  // namespace equations
