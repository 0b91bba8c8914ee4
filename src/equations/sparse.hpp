// The store of the coefficient matrix: the upper triangle (diagonal included) of a
// symmetric sparse matrix in compressed rows. IA holds the row starts (TDIMX + 1 of
// them), JA the column of every stored element, ascending within its row and the
// diagonal first, A its value. Every row holds its diagonal, even an equation that
// receives no contribution.
//
// The pattern is found once (ECLEAN), from the contributions of the first assembly,
// which come in runs, each run to one row, and a list of the runs of every row: row by
// row, the contributions are gathered from the runs into a set of bits over the
// columns, the distinct columns read off the bits in order (a row with many) or listed
// and sorted (a row with few), which gives IA and JA, and each contribution is turned
// into the position of its element in A (its place among the row's bits).
// Nothing is hashed and nothing is probed, and the store is sized from the pattern.
// Later assemblies only refill the values; EBMME finds an element by binary search
// within its row, and POSITION does the same in any copy of the structure.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/farray.hpp"

namespace sparse {

using platform::FVec;

// Counters of the store ("EB").
struct Counters {
  long stored = 0;  // elements stored
};

struct State {
  // Capacity the store is rated against: the filling rate of the listing is the share
  // of it that the elements take.
  long LVEC = 0;
  FVec<std::int32_t> IA{1};
  FVec<std::int32_t> JA{1};
  FVec<double> A{1};
  Counters EB{};
  int last_found = 0;  // position of the element found last by EBMME
};

inline State state_{};
inline auto& LVEC = state_.LVEC;
inline auto& IA = state_.IA;
inline auto& JA = state_.JA;
inline auto& A = state_.A;
inline auto& EB = state_.EB;
inline void reset() { state_ = State{}; }

// Adds value to element (i, j), i <= j. first asks for a fresh binary search in row i
// (and is cleared); otherwise the search starts after the element found last. An
// off-diagonal zero is ignored; any other value outside the pattern stops the run.
void EBMME(int i, int j, double value, bool& first);

// A run: `count` consecutive contributions to one row, from contribution `first` on.
struct Run {
  std::uint64_t first : 40;
  std::uint64_t count : 24;
};
inline constexpr std::uint64_t MAX_RUN_FIRST = (std::uint64_t{1} << 40) - 1;
inline constexpr std::uint64_t MAX_RUN_COUNT = (std::uint64_t{1} << 24) - 1;

// The contributions to the upper triangle of one assembly pass, in the order it makes
// them, and where each row's are.
struct Contributions {
  // Per contribution: its column, negated when its value was zero (a zero creates no
  // off-diagonal element, though it is placed in one that other contributions create).
  std::vector<std::int32_t> columns;
  // Row r's contributions come in the runs runs[starts[r] .. starts[r + 1]), r =
  // 1..tdimx (starts has tdimx + 2 values, starts[0] unused).
  std::vector<std::int64_t> starts;
  std::vector<Run> runs;
};
// Most elements the store can index with its 32-bit positions.
inline constexpr long MAX_ELEMENTS = 2147483646;
// The pattern of the contributions: IA and JA for rows 1..tdimx, each row its diagonal
// and the columns of its non-zero contributions; n ← the number of elements. Every
// column of the contributions becomes the position of its element (0: a zero outside
// the pattern). A is not allocated here (allocate_values), so the caller can free what
// it no longer needs first. A pattern of more than MAX_ELEMENTS elements stops the run.
void ECLEAN(long& n, int tdimx, Contributions& contributions);
// A ← zeros for the elements of the pattern.
void allocate_values();

// Position of element (min(i,j), max(i,j)) in the compressed structure (ia, ja); 0 when
// i or j is 0 or the element is not stored.
int POSITION(int i, int j, const FVec<std::int32_t>& ia, const FVec<std::int32_t>& ja);

// Elements stored, in per cent of LVEC.
double filling_rate();

}  // namespace sparse
