// In-memory sorts: ranking by key (index families), sorting in place, the column
// indices of a sparse row with their values, and (row, column, value) triplets.
//
// Every member is the same heap sort with strict comparisons, so it is not stable:
// equal keys end in an order fixed by the number of keys and their input order alone.
// Callers that need a particular order among equal keys break the tie themselves, as
// HSORT does with the column.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/farray.hpp"

namespace sort_mod {

// index(k) = position of the k-th smallest key (index must have the keys' length);
// with reorder the keys are also rearranged ascending.
void INDEX1I(platform::FVec<std::int32_t>& key, platform::FVec<std::int32_t>& index, bool reorder);
void INDEX1R(platform::FVec<float>& key, platform::FVec<std::int32_t>& index, bool reorder);
void INDEX1D(platform::FVec<double>& key, platform::FVec<std::int32_t>& index, bool reorder);
void INDEX1A(platform::FVec<std::string>& key, platform::FVec<std::int32_t>& index, bool reorder);

// Columns of key ranked by the entries of row; with reorder every row is permuted by
// the same column order.
void INDEX2I(platform::FMat<std::int32_t>& key, platform::FVec<std::int32_t>& index, bool reorder, long row);
void INDEX2R(platform::FMat<float>& key, platform::FVec<std::int32_t>& index, bool reorder, long row);
void INDEX2D(platform::FMat<double>& key, platform::FVec<std::int32_t>& index, bool reorder, long row);
void INDEX2A(platform::FMat<std::string>& key, platform::FVec<std::int32_t>& index, bool reorder, long row);

// The keys sorted ascending in place.
void INDEX3I(platform::FVec<std::int32_t>& key);
void INDEX3R(platform::FVec<float>& key);
void INDEX3D(platform::FVec<double>& key);
void INDEX3A(platform::FVec<std::string>& key);

// With reorder: the column indices of one sparse row sorted ascending, their values
// carried along (spans, so a row's section of the compressed arrays can be passed).
void SORT_JAIA(std::span<std::int32_t> ja, std::span<double> a, bool reorder);

// The triplets (ia, ja, a) at positions 1..n sorted in place by ia, ties by ja;
// duplicate pairs end adjacent.
void HSORT(long n, platform::FVec<std::int32_t>& ia, platform::FVec<std::int32_t>& ja,
           platform::FVec<double>& a);

}  // namespace sort_mod
