#include "equations/sparse.hpp"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>
#include <vector>

#include "core/allocation.hpp"
#include "core/printing.hpp"
#include "platform/format.hpp"
#include "platform/stop.hpp"

namespace sparse {

namespace {

// The elements of a record fetch the home slots of the element this many places ahead:
// probing a table of hundreds of megabytes is bound by memory latency, and the slots are
// known as soon as the record's elements are.
constexpr std::size_t HASH_PREFETCH_AHEAD = 16;

// First slot of (i, j). The remainder is taken in 64-bit integers: 510511 i + 211 j stays
// far below 2^63 for any 32-bit i, j, so the slot is always inside 1..LVEC.
long home_slot(int i, int j) {
  const std::int64_t x = static_cast<std::int64_t>(j) * 211 + static_cast<std::int64_t>(i) * 510511;
  return static_cast<long>(x % LVEC) + 1;
}

void record_rates() {
  EB.filling = filling_rate();
  EB.hit_rate = hit_rate();
}

void report_progress(int line) {
  record_rates();
  printing::CPLINE("Non zero coefficients stored",
                   platform::write_text("(I10, ', filled: ', F5.1, '% hit rate: ', F6.1, ' at line: ', I8)",
                                        {EB.stored, EB.filling, EB.hit_rate, line}));
}

// Adds value to (i, j) by linear probing from the 0-based slot home.
void hash_add(int i, int j, double value, int line, long home) {
  ++EB.calls;
  if (EB.stored >= LVEC) {
    // Full: the assembly will rebuild the table larger, so nothing more is taken.
    record_rates();
    return;
  }
  std::int32_t* ia = IA.data();
  std::int32_t* ja = JA.data();
  for (long s = home;; s = s + 1 < LVEC ? s + 1 : 0) {
    if (ia[s] == 0) {
      ia[s] = i;
      ja[s] = j;
      A.data()[s] = value;
      ++EB.stored;
      if (EB.stored % REPORT_EVERY == 0) report_progress(line);
      if (EB.stored == LVEC) record_rates();
      return;
    }
    if (ia[s] == i && ja[s] == j) {
      A.data()[s] += value;
      return;
    }
    ++EB.collisions;
  }
}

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

// Row starts of the n occupied slots (at the front of the table) as 1-based positions of
// the compressed store: a counting pass over the rows, then prefix sums. starts[r] for
// r = 1..tdimx + 1; starts[0] is unused.
std::vector<std::int32_t> row_starts(long n, int tdimx) {
  std::vector<std::int32_t> starts(static_cast<std::size_t>(tdimx) + 2, 0);
  const std::int32_t* ia = IA.data();
  for (long k = 0; k < n; ++k) {
    assert(ia[k] >= 1 && ia[k] <= tdimx);
    ++starts[static_cast<std::size_t>(ia[k]) + 1];
  }
  starts[1] = 1;
  for (int r = 1; r <= tdimx; ++r) starts[static_cast<std::size_t>(r) + 1] += starts[static_cast<std::size_t>(r)];
  return starts;
}

// The columns of each row ascending, their values carried along. Rows hold a few dozen
// elements, so each is sorted on its own in a small buffer of (column, value) pairs; a
// row never holds a column twice (the hash table merged duplicates).
void sort_each_row(const std::vector<std::int32_t>& starts, int tdimx, FVec<std::int32_t>& ja, FVec<double>& a) {
  std::vector<std::pair<std::int32_t, double>> row;
  for (int r = 1; r <= tdimx; ++r) {
    const long first = starts[static_cast<std::size_t>(r)] - 1;
    const long end = starts[static_cast<std::size_t>(r) + 1] - 1;
    row.clear();
    for (long k = first; k < end; ++k) row.emplace_back(ja.data()[k], a.data()[k]);
    std::sort(row.begin(), row.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (long k = first; k < end; ++k) {
      ja.data()[k] = row[static_cast<std::size_t>(k - first)].first;
      a.data()[k] = row[static_cast<std::size_t>(k - first)].second;
    }
    assert(end > first && ja.data()[first] == r);
  }
}

// The n occupied slots at the front of the table become compressed rows: a counting pass
// gives every row its section, each triplet is moved to the next free place of its row
// (one pass, no comparisons), and the short rows are sorted by column. The new vectors
// are sized from the counts (n elements, tdimx + 1 row starts) and replace the table.
void compress_rows(long n, int tdimx) {
  const std::vector<std::int32_t> starts = row_starts(n, tdimx);
  FVec<std::int32_t> ja{1};
  FVec<double> a{1};
  allocation::I4_ALLO(ja, n, "ja");
  allocation::R8_ALLO(a, n, "a");
  std::vector<std::int32_t> next(starts.begin(), starts.end());
  for (long k = 0; k < n; ++k) {
    const long to = next[static_cast<std::size_t>(IA.data()[k])]++ - 1;
    ja.data()[to] = JA.data()[k];
    a.data()[to] = A.data()[k];
  }
  sort_each_row(starts, tdimx, ja, a);
  JA = std::move(ja);
  A = std::move(a);
  FVec<std::int32_t> ia{1};
  allocation::I4_ALLO(ia, tdimx + 1, "ia");
  std::copy(starts.begin() + 1, starts.end(), ia.data());
  IA = std::move(ia);
}

}  // namespace

void EBMME(int i, int j, double value, bool hash_mode, bool& first, int line) {
  assert(i >= 1 && i <= j);
  if (value == 0.0 && i != j) return;
  if (hash_mode) {
    hash_add(i, j, value, line, home_slot(i, j) - 1);
    return;
  }
  const int k = first ? search_row(i, j) : search_after_last(i, j);
  first = false;
  A(k) += value;
  state_.last_found = k;
}

void hash_add_all(std::span<const Element> elements, int line) {
  auto& home = state_.home;
  home.clear();
  for (const Element& e : elements) home.push_back(home_slot(e.i, e.j) - 1);
  const std::size_t n = elements.size();
  auto fetch = [&](std::size_t k) {
    const long s = home[k];
    __builtin_prefetch(IA.data() + s, 1);
    __builtin_prefetch(JA.data() + s, 1);
    __builtin_prefetch(A.data() + s, 1);
  };
  for (std::size_t k = 0; k < std::min(n, HASH_PREFETCH_AHEAD); ++k) fetch(k);
  for (std::size_t k = 0; k < n; ++k) {
    if (k + HASH_PREFETCH_AHEAD < n) fetch(k + HASH_PREFETCH_AHEAD);
    const Element& e = elements[k];
    assert(e.i >= 1 && e.i <= e.j);
    if (e.value == 0.0 && e.i != e.j) continue;
    hash_add(e.i, e.j, e.value, line, home[k]);
  }
}

long ESQEZE() {
  std::int32_t* ia = IA.data();
  long front = 0;
  long back = static_cast<long>(IA.size()) - 1;
  for (;;) {
    while (front <= back && ia[front] != 0) ++front;
    while (back > front && ia[back] == 0) --back;
    if (front >= back) break;
    ia[front] = ia[back];
    JA.data()[front] = JA.data()[back];
    A.data()[front] = A.data()[back];
    ia[back] = 0;
  }
  return front;
}

void ECLEAN(long& n, int tdimx) {
  n = ESQEZE();
  compress_rows(n, tdimx);
  state_.last_found = 0;
}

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

double filling_rate() { return LVEC > 0 ? static_cast<double>(EB.stored) * 100.0 / LVEC : 0.0; }

double hit_rate() {
  return EB.calls > 0 ? static_cast<double>(EB.collisions + EB.calls) / static_cast<double>(EB.calls) : 1.0;
}

}  // namespace sparse
