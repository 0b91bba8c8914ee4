// The store of the coefficient matrix: the upper triangle (diagonal included) of a
// symmetric sparse matrix in three parallel vectors IA, JA, A, used in two phases.
//
// Hash phase (first assembly): the vectors are an open-addressing hash table of
// (row, column, value) triplets, slot = (211 column + 510511 row) mod LVEC + 1 with
// linear probing, so the pattern is discovered in one pass over the records without
// sorting or per-row lists. The table is kept at most 80 % full by its owner (the
// assembly), which rebuilds it larger when it is not.
//
// Compressed phase (every later assembly): ECLEAN squeezes the occupied slots to the
// front and orders them by row and column without comparing triplets: it counts the
// elements of every row, moves each to its row's section and sorts the short rows by
// column. IA then holds the row starts (TDIMX + 1 of them), JA and A exactly the stored
// elements, the columns of each row ascending, its diagonal first; LVEC keeps the
// capacity the hash phase had. Elements are then found by binary search within their
// row; the pattern never changes again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/farray.hpp"

namespace sparse {

using platform::FVec;

// Counters of the store ("EB").
struct Counters {
  long stored = 0;        // elements stored
  long collisions = 0;    // extra probes
  long calls = 0;         // hash calls
  double filling = 0.0;   // filling rate in per cent, as last recorded
  double hit_rate = 0.0;  // average probes per call, as last recorded
};

// Every this many stored elements the rates are recorded and reported.
inline constexpr long REPORT_EVERY = 50000;

struct State {
  int LVEC = 0;  // capacity (allocated length)
  FVec<std::int32_t> IA{1};
  FVec<std::int32_t> JA{1};
  FVec<double> A{1};
  Counters EB{};
  int last_found = 0;  // compressed phase: position of the element found last
  std::vector<long> home{};  // hash phase: home slots of the elements of a record
};

inline State state_{};
inline auto& LVEC = state_.LVEC;
inline auto& IA = state_.IA;
inline auto& JA = state_.JA;
inline auto& A = state_.A;
inline auto& EB = state_.EB;
inline void reset() { state_ = State{}; }

// Adds value to element (i, j), i <= j. hash_mode: hash phase, else compressed phase,
// where first asks for a fresh binary search in row i (and is cleared). line is the
// record number for the progress line. Off-diagonal zeros are ignored; a zero diagonal
// is stored. A full table (hash phase) takes nothing more and records its filling rate.
void EBMME(int i, int j, double value, bool hash_mode, bool& first, int line);

// One element to add to the store: i <= j.
struct Element {
  std::int32_t i = 0, j = 0;
  double value = 0.0;
};
// Hash phase: adds the elements of one record (record number line) in their order,
// exactly as EBMME would one by one, fetching the slots of the elements ahead meanwhile.
void hash_add_all(std::span<const Element> elements, int line);

// Ends the hash phase: n ← number of stored elements, the store becomes compressed rows
// for rows 1..tdimx (each of which must hold its diagonal), in vectors sized to fit them.
void ECLEAN(long& n, int tdimx);
// Moves the occupied slots to the front; returns their number.
long ESQEZE();

// Position of element (min(i,j), max(i,j)) in the compressed structure (ia, ja); 0 when
// i or j is 0 or the element is not stored.
int POSITION(int i, int j, const FVec<std::int32_t>& ia, const FVec<std::int32_t>& ja);

// Current filling rate in per cent.
double filling_rate();
// Average number of probes per hash call so far (1 when none).
double hit_rate();

}  // namespace sparse
