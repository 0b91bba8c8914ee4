#include "equations/setup_mme.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "covariance/parameter_vector.hpp"
#include "equations/amme.hpp"
#include "equations/sparse.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"
#include "platform/format.hpp"
#include "platform/replace_file.hpp"
#include "platform/stop.hpp"

namespace setup_mme {

namespace {

using covariances::V;
using equations::KINDS;
using equations::MmmKind;
using equations::MmmRecord;

// The compressed pass prefetches the element of the pair this many pairs ahead (the best
// of 16, 32, 64 and 128 on the benchmark): the accumulation is bound by the latency of A,
// whose positions the scatter map knows early.
constexpr std::size_t PREFETCH_AHEAD = 64;
// Leading block of the coefficient matrix that PRINTLHS writes.
constexpr int PRINTED_EQUATIONS = 40;

std::size_t sz(long n) { return static_cast<std::size_t>(std::max(n, 0L)); }

bool is_data_kind(const MmmKind& kind) { return kind.file > 0; }

// ---- The store -------------------------------------------------------------------------------

// The capacity the filling rate of the listing is measured against: trunc(1.25 x
// non_zero) (the keyword's default is 1000000), or without non_zero 2 x traits^2 x
// records, at least 100000. The store itself is sized from the pattern.
long rated_capacity() {
  if (getkeys::MAX_NZE > 0) return static_cast<long>(std::trunc(1.25 * getkeys::MAX_NZE));
  const double traits = pfile_model::TOT_YY;
  return static_cast<long>(std::max(2.0 * traits * traits * equations::TOT_RECORDS(), 100000.0));
}

void free_parts();

void free_store() {
  if (sparse::IA.allocated()) allocation::release_table(sparse::IA, "ia");
  if (sparse::JA.allocated()) allocation::release_table(sparse::JA, "ja");
  if (sparse::A.allocated()) allocation::release_table(sparse::A, "a");
  std::vector<std::int32_t>().swap(state_.scatter);
  allocation::DEALLO("scatter");
  free_parts();
}

// vector ← n zeros, registered under name; a failure stops the run naming the table.
template <class T>
void allocate_work(std::vector<T>& vector, std::size_t n, std::string_view name) {
  allocation::ALLOC_STATUS = 0;
  try {
    vector.assign(n, T{});
  } catch (const std::bad_alloc&) {
    allocation::ALLOC_STATUS = allocation::ALLOCATION_FAILED;
  }
  allocation::CHECKALLO(name);
  allocation::ALLOK(name, vector.size(), sizeof(T));
}

template <class T>
void release_work(std::vector<T>& vector, std::string_view name) {
  std::vector<T>().swap(vector);
  allocation::DEALLO(name);
}

// ---- Records ----------------------------------------------------------------------------------------

// entries ← the entries in use of a record, in slot order (rows, then entries of a row).
void fill_entries(const MmmRecord& rec, std::vector<Entry>& entries) {
  entries.clear();
  for (int a = 1; a <= rec.n; ++a) {
    const int t = rec.t[sz(a - 1)];
    const double* x = rec.x_row(a);
    for (int f = 1; f <= rec.m; ++f) {
      const std::int32_t p = rec.p(a, f);
      if (p > 0) entries.push_back({x[f - 1], p, t});
    }
  }
}

std::span<const Entry> entries_of(const MmmRecord& rec) {
  fill_entries(rec, state_.entries);
  return state_.entries;
}

// Calls f(p, q, value) for every pair of entries with q >= p, value = x_a W(t_a, t_b) x_b,
// in the order of the entries (the order every pass uses); after the pairs of an entry
// a (a run of pairs of row p_a), run_done(a).
template <class RunDone, class F>
void for_each_pair(std::span<const Entry> entries, const Matrix& W, RunDone&& run_done, F&& f) {
  const long nw = W.rows();
  const double* w = W.data();
  for (const Entry& a : entries) {
    const double* row_a = w + (a.t - 1);
    for (const Entry& b : entries) {
      if (b.p < a.p) continue;
      f(a.p, b.p, a.x * row_a[(b.t - 1) * nw] * b.x);
    }
    run_done(a);
  }
}

template <class F>
void for_each_pair(std::span<const Entry> entries, const Matrix& W, F&& f) {
  for_each_pair(entries, W, [](const Entry&) {}, f);
}

// Calls f(kind, j, record) for every record that contributes: a matrix and an entry.
template <class F>
void for_each_record(F&& f) {
  for (int k = 1; k <= equations::TOT_MMM; ++k) {
    for (int j = equations::STARTMMM(k); j < equations::STARTMMM(k + 1); ++j) {
      const MmmRecord rec = equations::MMM(j);
      if (*rec.C <= 0) continue;
      if (!f(k, j, rec)) return;
    }
  }
}

// A crossbred record's weight is the inverse of a sum of matrices, not an element of one.
bool crossbred_weight(const MmmRecord& rec, const MmmKind& kind) {
  return kind.crossbred && !rec.cross_c.empty() && rec.cross_c[0] > 0 && rec.cross_c[1] > 0;
}

// A record that contributes, with its entries.
struct RecordAt {
  int k = 0;
  int j = 0;
  MmmRecord rec{};
  std::vector<Entry> entries{};
};

// The passes that find the pattern touch memory scattered over the rows, at places the
// entries of a record tell: they fetch what the records this many places ahead will
// touch while they work on the record at hand (4 beat 2 and 8 on the benchmark).
constexpr int RECORDS_AHEAD = 4;

// Calls f(record) for every record that contributes, in assembly order, each time after
// ahead(entries, d) for the records d = RECORDS_AHEAD..1 places ahead of it.
template <class Ahead, class F>
void for_each_record_ahead(Ahead&& ahead, F&& f) {
  constexpr long slots = RECORDS_AHEAD + 1;
  std::array<RecordAt, slots> ring;
  long seen = 0;
  long done = 0;
  auto work = [&] {
    for (long d = std::min<long>(RECORDS_AHEAD, seen - 1 - done); d >= 1; --d) {
      ahead(std::span<const Entry>(ring[sz((done + d) % slots)].entries), d);
    }
    f(std::as_const(ring[sz(done % slots)]));
    ++done;
  };
  for_each_record([&](int k, int j, const MmmRecord& rec) {
    RecordAt& next = ring[sz(seen % slots)];
    next.k = k;
    next.j = j;
    next.rec = rec;
    fill_entries(rec, next.entries);
    ++seen;
    if (seen - done == slots) work();
    return true;
  });
  while (done < seen) work();
}

const Matrix& weight(const MmmRecord& rec, const MmmKind& kind) {
  const covariances::VRec& v = V(*rec.C);
  if (!crossbred_weight(rec, kind)) return v.inv;
  const Matrix& R = V(v.base).ori;
  const Matrix& Gs = V(rec.cross_c[0]).ori;
  const Matrix& Gd = V(rec.cross_c[1]).ori;
  if (Gs.rows() != v.inv.rows() || Gd.rows() != v.inv.rows()) {
    getkeys::COLLECTERRORS(" Crossbreeding: Residual and genetic variances must have the same size.", "dienow");
    return v.inv;
  }
  Matrix& sum = state_.cross_sum;
  sum.allocate(v.inv.rows(), v.inv.cols(), 0.0);
  for (int r1 = 1; r1 <= v.rank; ++r1) {
    for (int r2 = 1; r2 <= v.rank; ++r2) {
      const int t1 = v.rowmap(r1), t2 = v.rowmap(r2);
      sum(t1, t2) = rec.cross_w[0] * Gs(t1, t2) + rec.cross_w[1] * Gd(t1, t2) + R(t1, t2);
    }
  }
  double det = 0.0;
  matrices::MAKE_RESINVLL(sum, state_.cross_root, MATRIX, det, v.mask);
  return MATRIX;
}

// ---- Passes ---------------------------------------------------------------------------------------------

// The equations flagged as carrying no information get a unit diagonal, so the matrix
// stays positive definite once their rows were emptied.
void unit_diagonal_of_removed_equations() {
  if (!getkeys::REPARAMETERIZE || !basic::ZERO_BUF.allocated()) return;
  for (int i = 1; i <= basic::TDIMX; ++i) {
    if (basic::ZERO_BUF(i) == 0) continue;
    bool first = true;
    sparse::EBMME(i, i, 1.0, first);
  }
}

// The runs of every row: a counting pass over the records gives each row the number of
// its runs (one per entry of a record with its equation), starts[r + 1], then the
// running sums; returns the number of pairs.
long count_runs(std::vector<std::int64_t>& starts) {
  allocate_work(starts, sz(basic::TDIMX) + 2, "run_starts");
  std::int64_t* runs_of = starts.data() + 1;
  long pairs = 0;
  for_each_record_ahead(
      [&](std::span<const Entry> entries, long d) {
        if (d == RECORDS_AHEAD)
          for (const Entry& e : entries) __builtin_prefetch(runs_of + e.p, 1);
      },
      [&](const RecordAt& at) {
        for (const Entry& a : at.entries) {
          ++runs_of[a.p];
          pairs += std::count_if(at.entries.begin(), at.entries.end(), [&](const Entry& b) { return b.p >= a.p; });
        }
      });
  for (int r = 1; r <= basic::TDIMX; ++r) starts[sz(r) + 1] += starts[sz(r)];
  return pairs;
}

// Fetches, for the records ahead, the cursors of their rows (RECORDS_AHEAD records
// ahead) and the places of the rows' runs that the cursors point to (half as far).
struct FetchRuns {
  const std::vector<std::int64_t>& next;
  const sparse::Run* runs;
  void operator()(std::span<const Entry> ahead, long d) const {
    if (d == RECORDS_AHEAD) {
      for (const Entry& e : ahead) __builtin_prefetch(next.data() + e.p, 1);
    } else if (d == RECORDS_AHEAD / 2) {
      for (const Entry& e : ahead) __builtin_prefetch(runs + next[sz(e.p)], 1);
    }
  }
};

// The contributions of an assembly pass: each pair's column in assembly order (negated
// for a zero value off the diagonal, which creates no element) and each run in its
// row's list. The columns get a tail of zeros: they become the scatter map.
void record_contributions(sparse::Contributions& c) {
  const long pairs = count_runs(c.starts);
  if (static_cast<std::uint64_t>(pairs) > sparse::MAX_RUN_FIRST) {
    platform::STOP("ERROR: the coefficient matrix does not fit the sparse store", 1);
  }
  allocate_work(c.columns, sz(pairs) + PREFETCH_AHEAD, "scatter");
  allocate_work(c.runs, sz(c.starts.back()), "runs");
  std::vector<std::int64_t> next = c.starts;
  std::int32_t* column = c.columns.data();
  std::int64_t pair = 0;
  std::int64_t first = 0;
  for_each_record_ahead(FetchRuns{next, c.runs.data()}, [&](const RecordAt& at) {
    for_each_pair(
        at.entries, weight(at.rec, KINDS(at.k)),
        [&](const Entry& a) {
          const auto count = static_cast<std::uint64_t>(pair - first);
          assert(count <= sparse::MAX_RUN_COUNT);
          // Built apart and stored whole: an assignment field by field would read the
          // run's old word first, a cache miss at a place no earlier pass has touched.
          const sparse::Run run{static_cast<std::uint64_t>(first), count};
          std::memcpy(&c.runs[sz(next[sz(a.p)]++)], &run, sizeof run);
          first = pair;
        },
        [&](int p, int q, double value) { column[pair++] = value != 0.0 || p == q ? q : -q; });
  });
}

// The pattern, the scatter map (the contributions' positions), and the store's values.
void find_pattern() {
  sparse::Contributions contributions;
  record_contributions(contributions);
  long n = 0;
  sparse::ECLEAN(n, basic::TDIMX, contributions);
  release_work(contributions.runs, "runs");
  release_work(contributions.starts, "run_starts");
  state_.scatter = std::move(contributions.columns);
  sparse::allocate_values();
}

// An element outside the pattern: a zero off-diagonal is ignored, anything else goes to
// the row search, which stops the run naming the failed search.
void outside_pattern(int p, int q, double value) {
  bool first = true;
  sparse::EBMME(p, q, value, first);
}

// The values accumulate at the positions of the scatter map.
void scatter_pass() {
  double* a = sparse::A.data() - 1;
  const std::int32_t* position = state_.scatter.data();
  for_each_record([&](int k, int j, const MmmRecord& rec) {
    const MmmKind& kind = KINDS(k);
    const Matrix& W = weight(rec, kind);
    for_each_pair(entries_of(rec), W, [&](int p, int q, double value) {
      __builtin_prefetch(a + position[PREFETCH_AHEAD], 1);
      const std::int32_t at = *position++;
      if (at > 0) {
        a[at] += value;
      } else {
        outside_pattern(p, q, value);
      }
    });
    if (is_data_kind(kind)) SETUPRHS(j, W);
    return true;
  });
}

// ---- Refill by parts ------------------------------------------------------------------------------
//
// C = Σ W_k(s, t) · P_k(s, t) over the elements (s, t) of the weight matrices k, P_k(s, t)
// summing x_a x_b over the entry pairs that element weighs (r likewise with x_a y_b). Held
// as the terms (part, coefficient) of every non-zero and every equation, a refill is one
// sequential pass over the terms, with the few weights in cache, instead of a scattered
// pass over every record's entry pairs with a weight looked up per pair.

using Parts = LinearParts;

// Part number of element (s, t) of every weight matrix, -1 while unused: a flat table with
// the rows² elements of matrix c from first[c] on.
class PartTable {
 public:
  explicit PartTable(Parts& parts) : parts_(parts), first_(sz(covariances::TOT_MAT) + 2, 0) {
    for (int c = 1; c <= covariances::TOT_MAT; ++c) first_[sz(c + 1)] = first_[sz(c)] + rows(c) * rows(c);
    part_.assign(sz(first_.back()), -1);
  }
  // The part of element (s, t) of matrix c, numbered in order of first use.
  int part(int c, int s, int t) {
    int& k = part_[sz(first_[sz(c)] + (t - 1) * rows(c) + (s - 1))];
    if (k < 0) {
      k = static_cast<int>(parts_.weights.size());
      parts_.weights.push_back({c, s, t});
    }
    return k;
  }

 private:
  static long rows(int c) { return V(c).inv.rows(); }
  Parts& parts_;
  std::vector<long> first_;
  std::vector<int> part_;
};

// The terms of every target (non-zero or equation) while they are collected: a short list
// per target, each part at most once in it.
class TermLists {
 public:
  explicit TermLists(std::size_t targets) : head_(targets, -1) {}
  void add(std::size_t target, int part, double value) {
    for (std::int32_t e = head_[target]; e >= 0; e = nodes_[sz(e)].next) {
      if (nodes_[sz(e)].part == part) {
        nodes_[sz(e)].value += value;
        return;
      }
    }
    nodes_.push_back({value, head_[target], part});
    head_[target] = static_cast<std::int32_t>(nodes_.size()) - 1;
  }
  std::size_t size() const { return nodes_.size(); }
  // The lists as compressed rows: terms of target i at start[i] .. start[i + 1] - 1.
  void compress(Parts::Terms& terms) const {
    terms.start.assign(head_.size() + 1, 0);
    terms.part.resize(nodes_.size());
    terms.coefficient.resize(nodes_.size());
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < head_.size(); ++i) {
      terms.start[i] = at;
      for (std::int32_t e = head_[i]; e >= 0; e = nodes_[sz(e)].next, ++at) {
        terms.part[at] = nodes_[sz(e)].part;
        terms.coefficient[at] = nodes_[sz(e)].value;
      }
    }
    terms.start.back() = at;
  }

 private:
  struct Node {
    double value;
    std::int32_t next;
    std::int32_t part;
  };
  std::vector<std::int32_t> head_;
  std::vector<Node> nodes_;
};

// Calls pair(part, x_a x_b) for every entry pair of the record in assembly order, and
// observation(part, p, x y) for every term of its right-hand side.
template <class Pair, class Observation>
void for_each_term(const MmmRecord& rec, const MmmKind& kind, PartTable& table, Pair&& pair,
                   Observation&& observation) {
  const int c = *rec.C;
  const std::span<const Entry> entries = entries_of(rec);
  for (const Entry& a : entries)
    for (const Entry& b : entries)
      if (b.p >= a.p) pair(table.part(c, a.t, b.t), a.x * b.x);
  if (!is_data_kind(kind)) return;
  for (int a = 1; a <= *rec.ny; ++a) {
    for (int b = 1; b <= *rec.ny; ++b) {
      const int k = table.part(c, rec.t[sz(a - 1)], rec.t[sz(b - 1)]);
      for (int f = 1; f <= rec.m; ++f)
        if (rec.p(a, f) > 0) observation(k, rec.p(a, f), rec.x(a, f) * rec.y[sz(b - 1)]);
    }
  }
}

// Every weight an element of a matrix (no crossbred record) and every pair in the pattern.
bool linear_in_the_weights() {
  bool linear = true;
  for_each_record([&](int k, int, const MmmRecord& rec) { return linear = !crossbred_weight(rec, KINDS(k)); });
  return linear && std::find(state_.scatter.begin(), state_.scatter.end() - PREFETCH_AHEAD, 0) ==
                       state_.scatter.end() - PREFETCH_AHEAD;
}

// At most two terms per non-zero on average (12 bytes each, as much as the store of C
// again): more would mean parts that hardly add up, which a record pass handles with less
// memory. Within 32-bit term numbers.
bool terms_fit(std::size_t terms) {
  return terms <= 2 * sparse::A.size() && terms < sz(std::numeric_limits<std::int32_t>::max());
}

void build_parts() {
  Parts& parts = state_.parts;
  parts.built = true;
  if (!linear_in_the_weights()) return;
  PartTable table(parts);
  try {
    TermLists lhs(sparse::A.size()), rhs(sz(basic::TDIMX));
    const std::int32_t* position = state_.scatter.data();
    for_each_record([&](int k, int, const MmmRecord& rec) {
      for_each_term(
          rec, KINDS(k), table, [&](int part, double value) { lhs.add(sz(*position++ - 1), part, value); },
          [&](int part, int p, double value) { rhs.add(sz(p - 1), part, value); });
      return terms_fit(lhs.size());
    });
    if (!terms_fit(lhs.size())) return;
    lhs.compress(parts.lhs);
    rhs.compress(parts.rhs);
  } catch (const std::bad_alloc&) {
    parts = Parts{.requested = true, .built = true};
    return;
  }
  parts.usable = true;
  allocation::ALLOK("linear parts", parts.lhs.part.size() + parts.rhs.part.size(),
                    sizeof(std::int32_t) + sizeof(double));
}

void free_parts() {
  const bool requested = state_.parts.requested;
  if (state_.parts.usable) allocation::DEALLO("linear parts");
  state_.parts = Parts{.requested = requested};
}

// a(i) ← Σ w(part) · coefficient over the terms of target i.
void combine(const Parts::Terms& terms, const std::vector<double>& w, double* a) {
  const std::size_t targets = terms.start.size() - 1;
  for (std::size_t i = 0; i < targets; ++i) {
    double sum = 0.0;
    for (std::uint32_t e = terms.start[i]; e < terms.start[i + 1]; ++e) sum += w[sz(terms.part[e])] * terms.coefficient[e];
    a[i] = sum;
  }
}

bool refill_from_parts() {
  if (!state_.parts.built) build_parts();
  const Parts& parts = state_.parts;
  if (!parts.usable) return false;
  std::vector<double> w;
  for (const Parts::Weight& e : parts.weights) w.push_back(V(e.matrix).inv(e.s, e.t));
  combine(parts.lhs, w, sparse::A.data());
  combine(parts.rhs, w, MM_RHS.data());
  return true;
}

// One assembly pass; the first of a pattern prints the coefficients when asked to
// (before the unit diagonals of removed equations).
void assemble(bool first_of_pattern) {
  if (!MM_RHS.allocated()) {
    allocation::R8_ALLO(MM_RHS, std::max(basic::TDIMX, 1), "mm_rhs");
  } else {
    MM_RHS.fill(0.0);
  }
  if (first_of_pattern || !state_.parts.requested || !refill_from_parts()) {
    // The values start at 0: a new store is allocated so, a refilled one is cleared.
    if (!first_of_pattern) std::fill_n(sparse::A.data(), sparse::A.size(), 0.0);
    scatter_pass();
  }
  if (first_of_pattern && !aux_routines::is_blank(getkeys::LHS.name)) {
    PRINTLHS(sparse::IA, sparse::JA, sparse::A, MM_RHS);
  }
  unit_diagonal_of_removed_equations();
}

// Elements are placed without probing: one look per element, which the listing reports
// as the hit rate.
constexpr double LOOKS_PER_ELEMENT = 1.0;

void report_loaded() {
  printing::IPLINE("All non zeros are loaded", sparse::EB.stored);
  printing::IPLINE("Number of equations", basic::TDIMX);
  printing::DPLINE("Filling rate of LHS storage space", sparse::filling_rate(), "(f12.4)");
  printing::DPLINE("Hit rate by setting up LHS", LOOKS_PER_ELEMENT, "(f12.4)");
}

// ---- Gradient -------------------------------------------------------------------------------------------

// e ← the record's residuals (data records) or predicted random values (other kinds).
void record_values(const MmmRecord& rec, const MmmKind& kind, std::span<const Entry> entries, std::vector<double>& e) {
  const double* b = MM_RHS.data() - 1;
  for (const Entry& en : entries) e[sz(en.t - 1)] += en.x * b[en.p];
  if (!is_data_kind(kind)) return;
  for (int a = 0; a < *rec.ny; ++a) {
    double& value = e[sz(rec.t[sz(a)] - 1)];
    value = rec.y[sz(a)] - value;
  }
}

double quadratic_form(const Matrix& W, const std::vector<double>& e) {
  const long n = W.rows();
  double sum = 0.0;
  for (long i = 1; i <= n; ++i)
    for (long k = 1; k <= n; ++k) sum += e[sz(i - 1)] * W(i, k) * e[sz(k - 1)];
  return sum;
}

double log_determinant(const covariances::VRec& v, int C) {
  if (v.det < matrices::TOL && getkeys::DEBUG) {
    std::cout << "Determinat for matrix:" << C << " is zero or less:" << v.det << ' ' << v.rank << '\n';
  }
  // A singular matrix has no finite likelihood: the point is as bad as can be.
  return v.det > 0.0 ? std::log(v.det) : std::numeric_limits<double>::infinity();
}

// D(t_a, t_b) = sum of x_a x_b C^-1(p_a, p_b) over the entry pairs whose element is stored.
void prediction_error(std::span<const Entry> entries, const FVec<std::int32_t>& ia, const FVec<std::int32_t>& ja,
                      const FVec<double>& inverse, Matrix& D) {
  D.fill(0.0);
  for (const Entry& a : entries) {
    for (const Entry& b : entries) {
      const int at = sparse::POSITION(a.p, b.p, ia, ja);
      if (at > 0) D(a.t, b.t) += a.x * b.x * inverse(at);
    }
  }
}

// work += W - W S W with S = e e' + D.
void add_record_derivative(const Matrix& W, const std::vector<double>& e, Matrix& S, Matrix& WS, Matrix& work) {
  const long n = W.rows();
  for (long i = 1; i <= n; ++i)
    for (long k = 1; k <= n; ++k) S(i, k) += e[sz(i - 1)] * e[sz(k - 1)];
  for (long i = 1; i <= n; ++i) {
    for (long k = 1; k <= n; ++k) {
      double sum = 0.0;
      for (long l = 1; l <= n; ++l) sum += W(i, l) * S(l, k);
      WS(i, k) = sum;
    }
  }
  for (long i = 1; i <= n; ++i) {
    for (long k = 1; k <= n; ++k) {
      double sum = 0.0;
      for (long l = 1; l <= n; ++l) sum += WS(i, l) * W(l, k);
      work(i, k) += W(i, k) - sum;
    }
  }
}

void size_gradient_work(long n) {
  if (state_.D.rows() == n) return;
  state_.D.allocate(n, n, 0.0);
  state_.S.allocate(n, n, 0.0);
  state_.WS.allocate(n, n, 0.0);
}

}  // namespace

// ---- Assembly ----------------------------------------------------------------------------------------------

std::span<const Entry> record_entries(int j) { return entries_of(equations::MMM(j)); }

std::size_t scatter_bytes() { return state_.scatter.size() * sizeof(std::int32_t); }

void INITLHS() {
  FIRST_EBMME = true;
  free_store();
  sparse::LVEC = rated_capacity();
  printing::SECTIONHEADER("S E T T I N G    U P    M M E", 6);
  find_pattern();
  assemble(true);
  report_loaded();
  bool error = false;
  CHECK_IAJA(basic::TDIMX, sparse::IA, sparse::JA, sparse::A, error);
}

void SETUPLHS() {
  assert(sparse::A.allocated() && "SETUPLHS before INITLHS");
  assemble(false);
}

void refill_by_parts(bool on) {
  state_.parts.requested = on;
  if (!on) free_parts();
}

const Matrix& CROSSVAR(int j, int kind) { return weight(equations::MMM(j), KINDS(kind)); }

void SETUPRHS(int j, const Matrix& W) {
  const MmmRecord rec = equations::MMM(j);
  const int C = *rec.C;
  if (*rec.ny <= 0 || C <= 0) return;
  if (*rec.ny != V(C).rank) {
    std::cout << "WARNING - Rank of Ro-matrix and No. of traits " << V(C).rank << ' ' << *rec.ny
              << " in record " << j << '\n';
  }
  double* rhs = MM_RHS.data() - 1;
  for (int a = 1; a <= *rec.ny; ++a) {
    const int ta = rec.t[sz(a - 1)];
    double s = 0.0;
    for (int b = 1; b <= *rec.ny; ++b) s += W(ta, rec.t[sz(b - 1)]) * rec.y[sz(b - 1)];
    const double* x = rec.x_row(a);
    for (int f = 1; f <= rec.m; ++f) {
      const std::int32_t p = rec.p(a, f);
      if (p > 0) rhs[p] += s * x[f - 1];
    }
  }
}

void REWRITEP() {
  const auto& flagged = basic::ZERO_BUF;
  for (int k = 1; k <= equations::TOT_MMM; ++k) {
    MmmKind& kind = KINDS(k);
    for (std::size_t z = 0; z < kind.P.size(); ++z) {
      const std::int32_t p = kind.P[z];
      if (p > 0 && flagged(p) != 0) kind.P[z] = 0;
    }
  }
  INITLHS();
}

void CHECK_IAJA(int n, FVec<std::int32_t>& IA, FVec<std::int32_t>& JA, FVec<double>& A, bool& error) {
  const bool unit_zero_diagonal = getkeys::METHOD == "SO" && aux_routines::trim_right(getkeys::SOLVE_IOD) == "cg";
  long zero_diagonal = 0;
  long zero_off_diagonal = 0;
  for (int i = 1; i <= n; ++i) {
    if (i > 1 && IA(i) <= IA(i - 1)) {
      std::cout << "Problem in IA at((ia(i-1).ge.ia(i))  in record " << i << ' ' << IA(i - 1) << ' ' << IA(i) << '\n';
      error = true;
    }
    for (int k = IA(i); k < IA(i + 1); ++k) {
      // One test for the common case, an element in place with a value: the rest
      // looks at the few others.
      if (JA(k) >= i && JA(k) <= basic::TDIMX && A(k) != 0.0) [[likely]] continue;
      if (JA(k) < i) {
        std::cout << "lower diagonal element at ia , ja" << i << ' ' << k << '\n';
        error = true;
      }
      if (JA(k) < 1) {
        std::cout << "ja smaller or equal 0 at:" << k << ' ' << JA(k) << '\n';
        error = true;
      }
      if (JA(k) > basic::TDIMX) {
        std::cout << "ja greater than tdimx at :" << k << ' ' << JA(k) << ' ' << basic::TDIMX << '\n';
        error = true;
      }
      if (A(k) != 0.0) continue;
      if (JA(k) == i) {
        ++zero_diagonal;
        if (unit_zero_diagonal) A(k) = 1.0;
      } else {
        ++zero_off_diagonal;
      }
    }
  }
  if (n >= 1 && IA(n + 1) <= IA(n)) {
    std::cout << "Problem in IA at((ia(i-1).ge.ia(i))  in record " << n + 1 << ' ' << IA(n) << ' ' << IA(n + 1) << '\n';
    error = true;
  }
  if (zero_diagonal > 0) printing::IPLINE("Zero diagonal coefficients stored", zero_diagonal);
  if (zero_off_diagonal > 0) printing::IPLINE("Zero off-diagonal coefficients", zero_off_diagonal);
  if (error) platform::STOP("check_iaja", 1);
}

int VORDER(int v) {
  int structure = 0;
  covariances::WHICHCOV(v, structure);
  return structure > 0 ? covariances::COV(structure).length : 0;
}

void PRINTLHS(const FVec<std::int32_t>& IA, const FVec<std::int32_t>& JA, const FVec<double>& A,
              const FVec<double>& rhs) {
  const std::string& name = getkeys::LHS.name;
  platform::FileReplacement file(name);
  printing::IOS_ERR(file.error(), name);
  std::ostream& out = file.stream();
  const int tdimx = basic::TDIMX;
  const int k = std::min(tdimx, PRINTED_EQUATIONS);
  out << (tdimx <= PRINTED_EQUATIONS ? platform::write_list({"Sparse matrix:", tdimx, " x ", tdimx})
                                     : platform::write_list({"Part of sparse matrix:", k, " x ", k}))
      << '\n';
  Matrix block(k, k, 0.0);
  for (int i = 1; i <= k; ++i) {
    for (int s = IA(i); s < IA(i + 1) && JA(s) <= k; ++s) {
      block(i, JA(s)) = A(s);
      block(JA(s), i) = A(s);
    }
  }
  const std::string format = getkeys::LHS.format.empty() ? "(41f9.4)" : getkeys::LHS.format;
  std::vector<platform::OutItem> items;
  for (int i = 1; i <= k; ++i) {
    items.clear();
    items.emplace_back(rhs(i));
    for (int j = 1; j <= k; ++j) items.emplace_back(block(i, j));
    for (const std::string& record : platform::write_records(format, items, platform::Overflow::widen)) {
      out << record << '\n';
    }
  }
  printing::commit_written(file);
}

// ---- Gradient ------------------------------------------------------------------------------------------------

namespace {

// -2 log L up to a constant: -LOGDET and, per record with entries, e'We + ln det V. Each
// such record is then handed to more(entries, W, e, v, data) for work of its own (data:
// a data record, whose e is y - Xb; Xb for the others).
template <class More>
double objective_over_records(More more) {
  double LV = -basic::LOGDET;
  auto& e = state_.e;
  for_each_record([&](int k, int, const MmmRecord& rec) {
    const std::span<const Entry> entries = entries_of(rec);
    if (entries.empty()) return true;
    const MmmKind& kind = KINDS(k);
    const int C = *rec.C;
    const covariances::VRec& v = V(C);
    const Matrix& W = weight(rec, kind);
    e.assign(sz(W.rows()), 0.0);
    record_values(rec, kind, entries, e);
    LV += quadratic_form(W, e) + log_determinant(v, C);
    more(entries, W, e, v, is_data_kind(kind));
    return true;
  });
  return LV;
}

}  // namespace

void GRADIENTSTART(double& LV, std::span<double> g, const FVec<std::int32_t>& ia, const FVec<std::int32_t>& ja,
                   const FVec<double>& inverse) {
  aux_routines::COL_CPU("start", "Gradients");
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) V(iv).dgrad.fill(0.0);
  LV = objective_over_records([&](std::span<const Entry> entries, const Matrix& W, const std::vector<double>& e,
                                  const covariances::VRec& v, bool) {
    size_gradient_work(W.rows());
    prediction_error(entries, ia, ja, inverse, state_.D);
    state_.S = state_.D;
    add_record_derivative(W, e, state_.S, state_.WS, V(v.base).dgrad);
  });
  GRADIENTNEW(g);
  aux_routines::COL_CPU("stop", "Gradients");
}

void for_each_record_residual(const RecordVisitor& visit) {
  std::vector<double> residual;
  objective_over_records([&](std::span<const Entry> entries, const Matrix& W, const std::vector<double>& e,
                             const covariances::VRec& v, bool data) {
    residual = e;
    if (!data) std::transform(e.begin(), e.end(), residual.begin(), [](double value) { return -value; });
    visit(entries, W, residual, v.index);
  });
}

double OBJECTIVE_VALUE() {
  return objective_over_records([](std::span<const Entry>, const Matrix&, const std::vector<double>&,
                                   const covariances::VRec&, bool) {});
}

void GRADIENTNEW(std::span<double> g) {
  std::fill(g.begin(), g.begin() + covariances::DIMXX, 0.0);
  int offset = 0;
  Matrix M;
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) {
    const covariances::VRec& v = V(iv);
    matrices::SUBMATRIX(v.dgrad, M, v.mask);
    const int r = std::min<int>(v.rank, static_cast<int>(M.rows()));
    // Parameter index of root element L(a, b) = U(b, a) among the matrix's own.
    auto index = [&](int a, int b) {
      int position = 0, local = 0;
      covariances::VADDR(v.rowmap(a), v.rowmap(b), iv, position, local);
      return local;
    };
    for (int i = 1; i <= r; ++i) {
      for (int j = 1; j <= i; ++j) {
        const int ij = index(i, j);
        if (ij == 0) continue;
        for (int k = j; k <= r; ++k) {
          const int kj = index(k, j);
          if (kj != 0) g[sz(offset + ij - 1)] += 2.0 * M(k, i) * v.xx(kj);
        }
      }
    }
    offset += v.nxx;
  }
}

}  // namespace setup_mme
