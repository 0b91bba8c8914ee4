#include "equations/sparse.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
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

// The columns of the row at hand, as bits over all columns: a 64-bit word per 64
// columns, and a summary bit per word that holds any (a summary word per 4096 columns),
// so the columns can be read off in ascending order without visiting empty words.
// Beside every word that holds columns of the row, the place within the row of its
// first one: a column's place is that plus the row's columns below it in its word. For
// 4M columns the tables take 0.5 MB, 8 kB and 0.25 MB and stay in the second-level
// cache, where a table of a row number and a position per column (33 MB) missed on
// nearly every column. A row's bits are cleared when it is done.
class RowColumns {
public:
  explicit RowColumns(int columns)
      : bits_(word_of(columns) + 1, 0), summary_(bits_.size() / WORD_BITS + 1, 0), first_place_(bits_.size(), 0) {}

  // Adds column c; true when it is new to the row.
  bool insert(std::int32_t c) {
    const std::size_t w = word_of(c);
    summary_[w / WORD_BITS] |= bit_of(w);
    std::uint64_t& word = bits_[w];
    const std::uint64_t bit = bit_of(c);
    const bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  }
  // Summary words between columns from and to, which list_ascending reads.
  static std::size_t summary_words(std::int32_t from, std::int32_t to) {
    return word_of(to) / WORD_BITS - word_of(from) / WORD_BITS + 1;
  }
  // columns ← the row's columns in ascending order (all of them between from and to).
  void list_ascending(std::int32_t from, std::int32_t to, std::vector<std::int32_t>& columns) const {
    columns.clear();
    for (std::size_t s = word_of(from) / WORD_BITS; s <= word_of(to) / WORD_BITS; ++s) {
      for (std::uint64_t used = summary_[s]; used != 0; used &= used - 1) {
        const std::size_t w = s * WORD_BITS + static_cast<std::size_t>(std::countr_zero(used));
        for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1) {
          columns.push_back(static_cast<std::int32_t>(w * WORD_BITS) + std::countr_zero(word));
        }
      }
    }
  }
  // The places of the words of the row's columns, given in ascending order.
  void number(const std::vector<std::int32_t>& ascending) {
    for (std::size_t k = ascending.size(); k-- > 0;) first_place_[word_of(ascending[k])] = static_cast<std::int32_t>(k);
  }
  // first + the place of column c in the row (after number), 0 when c is not in the row.
  std::int32_t position(std::int32_t c, std::int32_t first) const {
    const std::size_t w = word_of(c);
    const std::uint64_t word = bits_[w];
    const std::uint64_t bit = bit_of(c);
    const std::int32_t at = first + first_place_[w] + bits_set(word & (bit - 1));
    return (word & bit) != 0 ? at : 0;
  }
  // Empties the set of the row's columns.
  void clear(const std::vector<std::int32_t>& columns) {
    for (const std::int32_t c : columns) {
      bits_[word_of(c)] = 0;
      summary_[word_of(c) / WORD_BITS] = 0;
    }
  }

private:
  static constexpr std::size_t WORD_BITS = 64;
  static std::size_t word_of(std::int32_t c) { return static_cast<std::size_t>(c) / WORD_BITS; }
  static std::uint64_t bit_of(std::size_t k) { return std::uint64_t{1} << (k % WORD_BITS); }
  // The bits set in x, counted in parallel within the word: the portable build has no
  // population count instruction, and the library call costs more than this.
  static std::int32_t bits_set(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<std::int32_t>((x * 0x0101010101010101ULL) >> 56);
  }
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> summary_;
  std::vector<std::int32_t> first_place_;
};

// The runs are read in order, the contributions of each from wherever they are: those
// of the run this many places ahead are fetched meanwhile.
constexpr std::int64_t RUN_PREFETCH_AHEAD = 16;

// Calls f(contributions, count) for the runs of row r in order.
template <class F>
void for_each_run(Contributions& c, int r, F&& f) {
  const auto runs = static_cast<std::int64_t>(c.runs.size());
  std::int32_t* columns = c.columns.data();
  for (std::int64_t g = c.starts[at(r)]; g < c.starts[at(r) + 1]; ++g) {
    if (g + RUN_PREFETCH_AHEAD < runs) {
      const Run ahead = c.runs[at(g + RUN_PREFETCH_AHEAD)];
      __builtin_prefetch(columns + ahead.first);
      __builtin_prefetch(columns + ahead.first + ahead.count - 1);
    }
    const Run run = c.runs[at(g)];
    f(columns + run.first, run.count);
  }
}

// The contributions to row r.
std::uint64_t contributions_to(const Contributions& c, int r) {
  std::uint64_t n = 0;
  for (std::int64_t g = c.starts[at(r)]; g < c.starts[at(r) + 1]; ++g) n += c.runs[at(g)].count;
  return n;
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

// A row with at least one contribution for this many summary words that its columns
// can span is read off the bits in order instead of sorted: the rows of effects with
// few levels, which hold most of the elements.
constexpr std::uint64_t SUMMARY_WORDS_PER_CONTRIBUTION = 8;

// A zero's column (negative) stands in as the diagonal, which the row holds anyway: so
// every contribution is added without a branch.
std::int32_t column_or_diagonal(std::int32_t q, std::int32_t r) {
  assert(q >= r || -q >= r);
  return std::max(q, r);
}

// Row r's columns ascending, the diagonal (the smallest) first, into `columns` and the
// set.
void collect_columns(Contributions& c, std::int32_t r, RowColumns& set, std::vector<std::int32_t>& columns) {
  const std::uint64_t contributions = contributions_to(c, r);
  const std::size_t span = RowColumns::summary_words(r, static_cast<std::int32_t>(c.starts.size() - 2));
  set.insert(r);
  if (span <= SUMMARY_WORDS_PER_CONTRIBUTION * contributions) {
    std::int32_t last = r;
    for_each_run(c, r, [&](const std::int32_t* column, std::uint64_t count) {
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::int32_t q = column_or_diagonal(column[k], r);
        set.insert(q);
        last = std::max(last, q);
      }
    });
    set.list_ascending(r, last, columns);
    return;
  }
  // Few columns spread wide: listed as they come, then sorted.
  columns.resize(contributions + 1);
  columns[0] = r;
  std::size_t found = 1;
  for_each_run(c, r, [&](const std::int32_t* column, std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::int32_t q = column_or_diagonal(column[k], r);
      columns[found] = q;
      found += set.insert(q) ? 1 : 0;
    }
  });
  columns.resize(found);
  sort_short(columns.begin() + 1, columns.end());
}

// Row r of the store: its columns ascending, the diagonal first, appended to ja; each
// contribution becomes the position of its element, 0 for a zero whose column is not
// in the row.
void compress_row(Contributions& c, int r, RowColumns& set, std::vector<std::int32_t>& columns,
                  std::vector<std::int32_t>& ja) {
  collect_columns(c, r, set, columns);
  if (static_cast<long>(ja.size() + columns.size()) > MAX_ELEMENTS) {
    platform::STOP("ERROR: the coefficient matrix does not fit the sparse store", 1);
  }
  const auto first = static_cast<std::int32_t>(ja.size() + 1);
  ja.insert(ja.end(), columns.begin(), columns.end());
  set.number(columns);
  for_each_run(c, r, [&](std::int32_t* column, std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k) column[k] = set.position(std::abs(column[k]), first);
  });
  set.clear(columns);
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
  RowColumns set(tdimx);
  std::vector<std::int32_t> columns;
  // A row holds at most its contributions and its diagonal. Only the pages written are
  // taken from the system, so reserving that many costs the elements found, no more.
  std::vector<std::int32_t> ja;
  ja.reserve(contributions.columns.size() + at(tdimx));
  for (int r = 1; r <= tdimx; ++r) {
    IA(r) = static_cast<std::int32_t>(ja.size() + 1);
    compress_row(contributions, r, set, columns, ja);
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
