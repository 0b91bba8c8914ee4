// Dominance through sire x dam subclasses. All progeny of the same two parents share one
// subclass effect; the subclasses are related through the parents' own parents. This
// module collects the pairs of parents ("mates") from the pedigree and, for crossbred
// data, from the data; closes the set under replacing one parent by one of its own
// parents; decides which pairs become levels of the dominance effect; and gives for every
// level one row of the inverse of the subclass relationship matrix in compact form: up
// to nine (pair, coefficient) entries scaled by the inverse square root of the pair's
// own sampling variance, like the animal rows of the additive inverse.
//
// Subclass model: a pair (s, d) is regressed on the pairs one parent replaced by one of
// its parents (coefficient -1/2 each, four at most) and the pairs both parents replaced
// (+1/4 each, four at most). With c the coefficients and R the relationships among the
// related pairs (fixed values, inbreeding ignored), the residual variance of the pair is
// 1 - c'Rc; the entries times 1/sqrt(1 - c'Rc) make X'X the pair's contribution to the
// inverse subclass relationship matrix.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "input/getkeys.hpp"
#include "platform/farray.hpp"

namespace dominance {

inline constexpr int ENTRIES = 9;  // a pair itself and up to eight related pairs

// Relationship types of the entries of a pair (s, d); 0 marks an unused entry.
enum PairType : std::int8_t {
  SELF = 1,          // (s, d)
  S_SIRE_OF_D = 2,   // (s, sire of d)
  S_DAM_OF_D = 3,    // (s, dam of d)
  SIRE_OF_S_D = 4,   // (sire of s, d)
  DAM_OF_S_D = 5,    // (dam of s, d)
  SS_SD = 6,         // (sire of s, sire of d)
  SS_DD = 7,         // (sire of s, dam of d)
  DS_SD = 8,         // (dam of s, sire of d)
  DS_DD = 9,         // (dam of s, dam of d)
};

// The entries of a level: entry 1 the pair itself (its level code after recoding),
// entries 2.. its related pairs; types 0 mark unused entries.
struct Entries {
  std::array<std::int32_t, ENTRIES> codes{};
  std::array<std::int8_t, ENTRIES> types{};
};

// One pair of parents, 16 bytes: a deep pedigree gives millions of ancestor pairs.
// Its parents' parents are those of the pedigree tables. Only the levels own entries, so
// the many ancestor pairs that never become levels stay small.
struct MateRec {
  std::int32_t sire = 0, dam = 0;
  std::int16_t cov = 0;           // covariance matrix (V index, at most 5000) of the dominance structure
  std::uint16_t stage : 15 = 0;   // 1: from the pedigree or the data; k > 1: ancestor pair of stage k
  std::uint16_t is_level : 1 = 0;

  // The pair is a level of the dominance effect.
  bool valid() const { return is_level != 0; }
  // Insertions minus the pairs that have it as a grandparent pair; read only while the
  // pair is no level.
  int count() const {
    assert(!valid() && "a level's count is the number of its entries");
    return count_or_entries;
  }
  void add_to_count(int change) { count_or_entries += change; }
  // Its entries in ENTRY_TABLE; 0 while it is no level.
  int entries() const { return valid() ? count_or_entries : 0; }
  void make_level(int entries_index) {
    count_or_entries = entries_index;
    is_level = 1;
  }

 private:
  // The count and, once the pair is a level, its entries share one field: the pairs
  // become levels oldest first, each after its own count was read, and a level's count
  // is the number of its entries.
  std::int32_t count_or_entries = 0;
};
static_assert(sizeof(MateRec) == 16);

// The pairs, numbered from 1, in blocks of fixed size: the table grows a block at a
// time, so pair numbers and references stay valid, nothing is copied, and at most one
// block is unused at the end.
class PairTable {
 public:
  static constexpr int BLOCK_BITS = 16;
  static constexpr int BLOCK = 1 << BLOCK_BITS;

  MateRec& operator()(int p) {
    ZOR_BOUNDS(p >= 1 && p <= capacity());
    return blocks_[block_of(p)][offset_of(p)];
  }
  const MateRec& operator()(int p) const {
    ZOR_BOUNDS(p >= 1 && p <= capacity());
    return blocks_[block_of(p)][offset_of(p)];
  }
  int capacity() const { return static_cast<int>(blocks_.size()) * BLOCK; }
  std::size_t bytes() const { return blocks_.size() * BLOCK * sizeof(MateRec); }
  // One more block; throws std::bad_alloc when memory is short.
  void add_block() { blocks_.push_back(std::make_unique<MateRec[]>(BLOCK)); }

 private:
  static std::size_t block_of(int p) { return static_cast<std::size_t>(p - 1) >> BLOCK_BITS; }
  static std::size_t offset_of(int p) { return static_cast<std::size_t>(p - 1) & (BLOCK - 1); }
  std::vector<std::unique_ptr<MateRec[]>> blocks_;
};

// Where the parents come from: the pedigree tables of the pedigree phase (SIRE, DAM,
// NEXT, COVD, AFIRST..ALAST, MAXPED) and, for crossbred data files, this source of
// (sire, dam) codes of every data record; it returns false after the last record.
using CrossbredPairs = std::function<bool(int& sire, int& dam)>;

struct State {
  PairTable MATE;                 // pairs 1..MAXPAIRS are in use
  std::vector<Entries> ENTRY_TABLE{Entries{}};  // entries of the levels (element 0 unused)
  // Index of the pairs by their two parents: open addressing, a power of two of slots
  // holding pair numbers (0 = empty), at most three quarters of them in use.
  std::vector<std::int32_t> pair_index;
  int MAXPAIRS = 0;
  int CODE = 0;                   // valid pairs: levels of the dominance effect
  int crossbred_cov = 0;          // matrix of pairs first met in crossbred data files
  int stage_first = 1;            // first pair inserted by the stage last collected
};

inline State state_{};
inline auto& MATE = state_.MATE;
inline auto& MAXPAIRS = state_.MAXPAIRS;
inline auto& ENTRY_TABLE = state_.ENTRY_TABLE;
inline auto& CODE = state_.CODE;
inline void reset() { state_ = State{}; }

// The whole mate table: collection by stages, grandparent bookkeeping, related pairs
// and validity, level codes, the family file (when `family` names one). crossbred_cov
// is the matrix given to pairs first met in the data.
void GETPAIRS(const CrossbredPairs& crossbred, int crossbred_cov, const getkeys::OutFileSpec& family);

// Inserts the pair {a, b} (both animals) or counts it again; `added` is set for a new one.
void INSERTMATE(int a, int b, int cov, int stage, bool& added);
// Ancestor pairs of the pairs inserted in the previous stage.
void PAIRFROMMATE(bool& added, int stage);
// One less for every grandparent pair of every pair.
void CLEANINGMATES();
// Related pairs and validity of every pair, oldest first.
void COLLECTNPS();
// Restores the grandparent pair of pair p of the given type (6..9) as a valid entry.
void RESTOREPAIR(int p, int type);
// Level codes of the valid pairs, in table order, into their entries.
void RECODEPAIRS();
// The family file.
void PRINTPAIRS(const getkeys::OutFileSpec& family);
// Number of the pair {a, b} in either order, 0 when there is none. Pairs are found through
// a hash index on the two parents, not through per-parent lists: in a deep pedigree the
// ancestor pairs give a sire thousands of pairs, and every lookup would walk them.
int FINDCOUPLES(int a, int b);

// Row of the inverse subclass relationship matrix of pair p: level codes (0 after the
// last) and coefficients of its entries. Stops with "ERROR" when the pair's sampling
// variance is not positive.
struct InverseRow {
  std::array<std::int32_t, ENTRIES> codes{};
  std::array<double, ENTRIES> coef{};
};
InverseRow INVERSEF(int p);

// The entries of pair p, which must be a level.
Entries& entries_of(int p);

// Level code of the subclass of an animal's parents; 0 when they form no level (or the
// table is not built yet).
int pair_level_of_animal(int animal);
// The sire and dam of every level 1..CODE of the dominance effect (element 0 unused).
std::vector<std::pair<int, int>> parents_of_levels();

}  // namespace dominance
