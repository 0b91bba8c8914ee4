#include "equations/sparse.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/allocation.hpp"
#include "core/printing.hpp"
#include "platform/stop.hpp"

namespace sparse {

namespace {

[[noreturn]] void search_failed(std::string_view text) { platform::STOP(text, 1); }

// Bisection for column j in JA(lo..hi) (1-based positions) whose ends are known not to
// hold j; 0 when absent.
int bisect(int j, int lo, int hi) {
  const std::int32_t* ja = JA.data() - 1;
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    if (ja[mid] == j) return mid;
    (ja[mid] < j ? lo : hi) = mid;
  }
  return 0;
}

// Fresh search in row i: both ends first, then bisection.
int search_row(int i, int j) {
  const int lo = IA(i);
  const int hi = IA(i + 1) - 1;
  if (JA(lo) == j) return lo;
  if (JA(hi) == j) return hi;
  if (j < JA(lo) || j > JA(hi)) search_failed("error ebmme IBSEARCH 3");
  const int k = bisect(j, lo, hi);
  if (k == 0) search_failed("error ebmme IBSEARCH 4");
  return k;
}

// Search after the element found last in the same row: the next two positions, then
// bisection over the rest of the row.
int search_after_last(int i, int j) {
  const int hi = IA(i + 1) - 1;
  const int last = state_.last_found;
  for (int k = last + 1; k <= std::min(last + 2, hi); ++k) {
    if (JA(k) == j) return k;
  }
  const int lo = last + 3;
  if (lo > hi || j < JA(lo) || j > JA(hi)) {
    printing::APRINT("row " + std::to_string(i) + " column " + std::to_string(j) + " after position " +
                         std::to_string(last) + " up to " + std::to_string(hi),
                     0, printing::SCREEN);
    search_failed("error ebmme IBSEARCH 1");
  }
  if (JA(lo) == j) return lo;
  if (JA(hi) == j) return hi;
  const int k = bisect(j, lo, hi);
  if (k == 0) search_failed("error ebmme IBSEARCH 2");
  return k;
}

std::size_t at(long k) { return static_cast<std::size_t>(k); }

// Allocates table as 1..n of zeros and registers it; a failure stops the run naming the
// store.
template <class T>
void allocate_part(FVec<T>& table, long n, std::string_view name) {
  try {
    table.allocate(1, n, T{});
  } catch (const std::bad_alloc&) {
    table.release();
    printing::IOS_ERR(allocation::ALLOCATION_FAILED, "Error allocating IA,JA,A in INIT_MME");
  }
  allocation::ALLOK(name, table.size(), sizeof(T));
}

// The marks of ECLEAN over the columns, reused row after row without clearing: column c
// belongs to row r when mark[c].row == r, at position mark[c].position of the store.
struct ColumnMark {
  std::int32_t row = 0;
  std::int32_t position = 0;
};

// The runs are read in order, the contributions of each from wherever they are: those
// of the run this many places ahead are fetched meanwhile.
constexpr std::int64_t RUN_PREFETCH_AHEAD = 16;
// The marks are fetched this many contributions of the row ahead.
constexpr std::size_t MARK_PREFETCH_AHEAD = 8;

// The contributions of row r, run by run, into `row` (those of the runs ahead fetched).
void gather_row(const Contributions& c, int r, std::vector<std::int32_t>& row) {
  const auto runs = static_cast<std::int64_t>(c.runs.size());
  row.clear();
  for (std::int64_t g = c.starts[at(r)]; g < c.starts[at(r) + 1]; ++g) {
    if (g + RUN_PREFETCH_AHEAD < runs) {
      const Run ahead = c.runs[at(g + RUN_PREFETCH_AHEAD)];
      __builtin_prefetch(c.columns.data() + ahead.first);
      __builtin_prefetch(c.columns.data() + ahead.first + ahead.count - 1);
    }
    const Run run = c.runs[at(g)];
    const std::int32_t* column = c.columns.data() + run.first;
    row.insert(row.end(), column, column + run.count);
  }
}

// Row r's columns into `columns`: its diagonal first, then those of its non-zero
// contributions, each once, as they come.
void mark_columns(const std::vector<std::int32_t>& row, int r, ColumnMark* mark, std::vector<std::int32_t>& columns) {
  columns.assign(1, r);
  mark[r].row = r;
  for (std::size_t k = 0; k < row.size(); ++k) {
    if (k + MARK_PREFETCH_AHEAD < row.size()) __builtin_prefetch(mark + std::abs(row[k + MARK_PREFETCH_AHEAD]), 1);
    const std::int32_t column = row[k];
    assert(column >= r || -column >= r);
    if (column <= 0 || mark[column].row == r) continue;
    mark[column].row = r;
    columns.push_back(column);
  }
}

// Sorts [first, last) ascending: by insertion when short, as most rows are (a few dozen
// columns), where it beats the general sort.
void sort_short(std::vector<std::int32_t>::iterator first, std::vector<std::int32_t>::iterator last) {
  constexpr long SHORT = 48;
  if (last - first > SHORT) {
    std::sort(first, last);
    return;
  }
  for (auto i = first; i != last; ++i) {
    const std::int32_t value = *i;
    auto j = i;
    for (; j != first && *(j - 1) > value; --j) *j = *(j - 1);
    *j = value;
  }
}

// Row r of the store: its columns ascending, the diagonal (the smallest) first,
// appended to ja; each contribution becomes the position of its element, 0 for a zero
// whose column is not in the row.
void compress_row(Contributions& c, int r, ColumnMark* mark, std::vector<std::int32_t>& row,
                  std::vector<std::int32_t>& columns, std::vector<std::int32_t>& ja) {
  gather_row(c, r, row);
  mark_columns(row, r, mark, columns);
  sort_short(columns.begin() + 1, columns.end());
  if (static_cast<long>(ja.size() + columns.size()) > MAX_ELEMENTS) {
    platform::STOP("ERROR: the coefficient matrix does not fit the sparse store", 1);
  }
  auto position = static_cast<std::int32_t>(ja.size() + 1);
  for (const std::int32_t column : columns) {
    ja.push_back(column);
    mark[column].position = position++;
  }
  const std::int32_t* from = row.data();
  for (std::int64_t g = c.starts[at(r)]; g < c.starts[at(r) + 1]; ++g) {
    const Run run = c.runs[at(g)];
    std::int32_t* column = c.columns.data() + run.first;
    for (std::uint64_t k = 0; k < run.count; ++k) {
      const ColumnMark& m = mark[std::abs(*from++)];
      column[k] = m.row == r ? m.position : 0;
    }
  }
}

}  // namespace

void EBMME(int i, int j, double value, bool& first) {
  assert(i >= 1 && i <= j);
  if (value == 0.0 && i != j) return;
  const int k = first ? search_row(i, j) : search_after_last(i, j);
  first = false;
  A(k) += value;
  state_.last_found = k;
}

void ECLEAN(long& n, int tdimx, Contributions& contributions) {
  assert(contributions.starts.size() == at(tdimx) + 2);
  allocate_part(IA, tdimx + 1L, "ia");
  std::vector<ColumnMark> marks(at(tdimx) + 1);
  std::vector<std::int32_t> row, columns;
  // A row holds at most its contributions and its diagonal. Only the pages written are
  // taken from the system, so reserving that many costs the elements found, no more.
  std::vector<std::int32_t> ja;
  ja.reserve(contributions.columns.size() + at(tdimx));
  for (int r = 1; r <= tdimx; ++r) {
    IA(r) = static_cast<std::int32_t>(ja.size() + 1);
    compress_row(contributions, r, marks.data(), row, columns, ja);
  }
  n = static_cast<long>(ja.size());
  IA(tdimx + 1) = static_cast<std::int32_t>(n + 1);
  allocation::ALLOK("ja", ja.size(), sizeof(std::int32_t));
  JA.adopt(std::move(ja));
  EB.stored = n;
  state_.last_found = 0;
}

void allocate_values() { allocate_part(A, IA(IA.ubound()) - 1L, "a"); }

int POSITION(int i, int j, const FVec<std::int32_t>& ia, const FVec<std::int32_t>& ja) {
  if (i == 0 || j == 0) return 0;
  const int row = std::min(i, j);
  const int column = std::max(i, j);
  int lo = ia(row);
  int hi = ia(row + 1) - 1;
  if (hi < lo) return 0;
  if (ja(lo) == column) return lo;
  if (ja(hi) == column) return hi;
  if (column < ja(lo) || column > ja(hi)) return 0;
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    if (ja(mid) == column) return mid;
    (ja(mid) < column ? lo : hi) = mid;
  }
  return 0;
}

double filling_rate() { return LVEC > 0 ? static_cast<double>(EB.stored) * 100.0 / static_cast<double>(LVEC) : 0.0; }

}  // namespace sparse
