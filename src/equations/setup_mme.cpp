#include "equations/setup_mme.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <new>
#include <string>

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

// Largest capacity the 32-bit store can index.
constexpr long MAX_LVEC = std::numeric_limits<std::int32_t>::max() - 1;
// The compressed pass prefetches the element of the pair this many pairs ahead (the best
// of 16, 32, 64 and 128 on the benchmark): the accumulation is bound by the latency of A,
// whose positions the scatter map knows early.
constexpr std::size_t PREFETCH_AHEAD = 64;
// Leading block of the coefficient matrix that PRINTLHS writes.
constexpr int PRINTED_EQUATIONS = 40;

std::size_t sz(long n) { return static_cast<std::size_t>(std::max(n, 0L)); }

bool is_data_kind(const MmmKind& kind) { return kind.file > 0; }

// ---- The store -------------------------------------------------------------------------------

// Most elements the equations can have in the upper half: every diagonal, and each record
// adds at most s (s + 1) / 2 elements for its s = n x m entries.
double most_elements() {
  double elements = basic::TDIMX;
  for (int k = 1; k <= equations::TOT_MMM; ++k) {
    const double s = static_cast<double>(KINDS(k).n) * KINDS(k).m;
    elements += KINDS(k).count * s * (s + 1.0) / 2.0;
  }
  return elements;
}

// The store gets trunc(1.25 x non_zero) slots (the keyword's default is 1000000), or
// without non_zero one sized from the number of records and traits, at least 100000
// slots; but never more than the equations can fill to 80 per cent. A small model thus
// does not allocate, clear and compress a table of 20 MB, and the bound leaves no need
// to rebuild the table.
long initial_capacity() {
  double slots = 0.0;
  if (getkeys::MAX_NZE > 0) {
    slots = std::trunc(1.25 * getkeys::MAX_NZE);
  } else {
    const double traits = pfile_model::TOT_YY;
    slots = std::max(2.0 * traits * traits * equations::TOT_RECORDS(), 100000.0);
  }
  slots = std::min(slots, std::ceil(1.25 * most_elements()) + 1.0);
  return static_cast<long>(std::min(slots, static_cast<double>(MAX_LVEC)));
}

void free_parts();

void free_store() {
  if (sparse::IA.allocated()) allocation::release_table(sparse::IA, "ia");
  if (sparse::JA.allocated()) allocation::release_table(sparse::JA, "ja");
  if (sparse::A.allocated()) allocation::release_table(sparse::A, "a");
  state_.compressed = false;
  state_.scatter_ready = false;
  std::vector<std::int32_t>().swap(state_.scatter);
  allocation::DEALLO("scatter");
  free_parts();
}

void allocate_store() {
  const long n = sparse::LVEC;
  try {
    sparse::IA.allocate(1, n, 0);
    sparse::JA.allocate(1, n, 0);
    sparse::A.allocate(1, n, 0.0);
  } catch (const std::bad_alloc&) {
    sparse::IA.release();
    sparse::JA.release();
    sparse::A.release();
    printing::IOS_ERR(allocation::ALLOCATION_FAILED, "Error allocating IA,JA,A in INIT_MME");
  }
  allocation::ALLOK("ia", sz(n), sizeof(std::int32_t));
  allocation::ALLOK("ja", sz(n), sizeof(std::int32_t));
  allocation::ALLOK("a", sz(n), sizeof(double));
  sparse::EB = sparse::Counters{};
}

// Every diagonal is entered first, so every row holds its diagonal.
void enter_diagonals() {
  bool first = true;
  for (int i = 1; i <= basic::TDIMX; ++i) sparse::EBMME(i, i, 0.0, true, first, i);
}

bool store_full() { return sparse::EB.stored >= sparse::LVEC; }

// Elements of the compressed store.
long nonzeros() { return sparse::IA(basic::TDIMX + 1) - 1; }

// ---- Records ----------------------------------------------------------------------------------------

// The entries in use of a record, in slot order (rows, then entries of a row).
std::span<const Entry> entries_of(const MmmRecord& rec) {
  auto& entries = state_.entries;
  entries.clear();
  for (int a = 1; a <= rec.n; ++a) {
    const int t = rec.t[sz(a - 1)];
    const double* x = rec.x_row(a);
    for (int f = 1; f <= rec.m; ++f) {
      const std::int32_t p = rec.p(a, f);
      if (p > 0) entries.push_back({x[f - 1], p, t});
    }
  }
  return entries;
}

// Calls f(p, q, value) for every pair of entries with q >= p, value = x_a W(t_a, t_b) x_b,
// in the order of the entries (the order every pass uses).
template <class F>
void for_each_pair(std::span<const Entry> entries, const Matrix& W, F&& f) {
  const long nw = W.rows();
  const double* w = W.data();
  for (const Entry& a : entries) {
    const double* row_a = w + (a.t - 1);
    for (const Entry& b : entries) {
      if (b.p < a.p) continue;
      f(a.p, b.p, a.x * row_a[(b.t - 1) * nw] * b.x);
    }
  }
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
    sparse::EBMME(i, i, 1.0, !state_.compressed, first, i);
  }
}

void restart_larger() {
  std::cout << "Buffer too small, reallocating " << getkeys::MAX_NZE << ' ' << sparse::EB.stored << ' '
            << sparse::filling_rate() << ' ' << sparse::hit_rate() << '\n';
  sparse::EB = sparse::Counters{};
  free_store();
  FIRST_EBMME = true;
  NEED_SETUP = true;
}

// Hash phase: finds or inserts every element. A kind that fills the table ends early,
// since the table is rebuilt anyway.
void hash_pass() {
  int kind_at = 1;
  for_each_record([&](int k, int j, const MmmRecord& rec) {
    if (k != kind_at) {
      if (sparse::filling_rate() > MAX_FILLING) return false;
      kind_at = k;
    }
    if (store_full()) return true;  // the rest of this kind is not needed
    const MmmKind& kind = KINDS(k);
    const Matrix& W = weight(rec, kind);
    auto& elements = state_.elements;
    elements.clear();
    for_each_pair(entries_of(rec), W, [&](int p, int q, double value) { elements.push_back({p, q, value}); });
    sparse::hash_add_all(elements, j);
    if (is_data_kind(kind)) SETUPRHS(j, W);
    return true;
  });
  if (sparse::filling_rate() > MAX_FILLING) restart_larger();
}

// Positions of every (record, entry pair) in the compressed store, in assembly order.
void build_scatter() {
  long pairs = 0;
  for_each_record([&](int, int, const MmmRecord& rec) {
    const std::span<const Entry> entries = entries_of(rec);
    for (const Entry& a : entries)
      for (const Entry& b : entries) pairs += b.p >= a.p ? 1 : 0;
    return true;
  });
  auto& scatter = state_.scatter;
  allocation::ALLOC_STATUS = 0;
  try {
    // The tail of zeros lets the last pairs prefetch without a bounds test.
    scatter.assign(sz(pairs) + PREFETCH_AHEAD, 0);
  } catch (const std::bad_alloc&) {
    allocation::ALLOC_STATUS = allocation::ALLOCATION_FAILED;
  }
  allocation::CHECKALLO("scatter");
  allocation::ALLOK("scatter", scatter.size(), sizeof(std::int32_t));
  std::int32_t* next = scatter.data();
  for_each_record([&](int, int, const MmmRecord& rec) {
    const std::span<const Entry> entries = entries_of(rec);
    for (const Entry& a : entries)
      for (const Entry& b : entries)
        if (b.p >= a.p) *next++ = sparse::POSITION(a.p, b.p, sparse::IA, sparse::JA);
    return true;
  });
  state_.scatter_ready = true;
}

// An element outside the pattern: a zero off-diagonal is ignored, anything else goes to
// the row search, which stops the run naming the failed search.
void outside_pattern(int p, int q, double value, int j) {
  bool first = true;
  sparse::EBMME(p, q, value, false, first, j);
}

// Compressed phase: the values accumulate at the positions of the scatter map.
void compressed_pass() {
  if (!state_.scatter_ready) build_scatter();
  std::fill_n(sparse::A.data(), nonzeros(), 0.0);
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
        outside_pattern(p, q, value, j);
      }
    });
    if (is_data_kind(kind)) SETUPRHS(j, W);
    return true;
  });
}

// ---- Refill by parts ------------------------------------------------------------------------------
//
// C = Σ W_k(s, t) · P_k(s, t) over the elements (s, t) of the weight matrices k, P_k(s, t)
// summing x_a x_b over the entry pairs that element weighs (r likewise with x_a y_b). With
// few parts a refill is one streaming pass over the non-zeros per part instead of one
// scattered pass over every record's entry pairs, and no weight is looked up per record.

using Parts = LinearParts;

// Part number of element (s, t) of every weight matrix, -1 while unused: a flat table with
// the rows² elements of matrix c from first[c] on.
class PartTable {
 public:
  PartTable() : first_(sz(covariances::TOT_MAT) + 2, 0) {
    for (int c = 1; c <= covariances::TOT_MAT; ++c) first_[sz(c + 1)] = first_[sz(c)] + rows(c) * rows(c);
    part_.assign(sz(first_.back()), -1);
  }
  // The part of element (s, t) of matrix c, numbered in order of first use.
  int part(int c, int s, int t, bool data, Parts& parts) {
    int& k = part_[sz(first_[sz(c)] + (t - 1) * rows(c) + (s - 1))];
    if (k < 0) {
      k = static_cast<int>(parts.weights.size());
      parts.weights.push_back({c, s, t, data});
    }
    parts.weights[sz(k)].data = parts.weights[sz(k)].data || data;
    return k;
  }

 private:
  static long rows(int c) { return V(c).inv.rows(); }
  std::vector<long> first_;
  std::vector<int> part_;
};

// Calls pair(part, x_a x_b) for every entry pair of the record in assembly order, and
// observation(part, p, x y) for every term of its right-hand side.
template <class Pair, class Observation>
void for_each_term(const MmmRecord& rec, const MmmKind& kind, PartTable& table, Parts& parts, Pair&& pair,
                   Observation&& observation) {
  const int c = *rec.C;
  const std::span<const Entry> entries = entries_of(rec);
  for (const Entry& a : entries)
    for (const Entry& b : entries)
      if (b.p >= a.p) pair(table.part(c, a.t, b.t, false, parts), a.x * b.x);
  if (!is_data_kind(kind)) return;
  for (int a = 1; a <= *rec.ny; ++a) {
    for (int b = 1; b <= *rec.ny; ++b) {
      const int k = table.part(c, rec.t[sz(a - 1)], rec.t[sz(b - 1)], true, parts);
      for (int f = 1; f <= rec.m; ++f)
        if (rec.p(a, f) > 0) observation(k, rec.p(a, f), rec.x(a, f) * rec.y[sz(b - 1)]);
    }
  }
}

// The parts are worth keeping when they are linear in the weights, every pair has its
// place in the pattern, and refilling from them reads fewer values than a record pass.
bool parts_pay(Parts& parts, PartTable& table) {
  long pairs = 0;
  bool linear = true;
  for_each_record([&](int k, int, const MmmRecord& rec) {
    linear = !crossbred_weight(rec, KINDS(k));
    if (linear) for_each_term(rec, KINDS(k), table, parts, [&](int, double) { ++pairs; }, [](int, int, double) {});
    return linear;
  });
  const auto& scatter = state_.scatter;
  const bool placed = std::find(scatter.begin(), scatter.begin() + pairs, 0) == scatter.begin() + pairs;
  return linear && placed && static_cast<double>(parts.weights.size()) * nonzeros() <= static_cast<double>(pairs);
}

void build_parts() {
  Parts& parts = state_.parts;
  parts.built = true;
  PartTable table;
  parts.usable = parts_pay(parts, table);
  if (!parts.usable) return;
  const std::size_t n = sz(nonzeros()), equations = sz(basic::TDIMX);
  try {
    parts.lhs.assign(parts.weights.size() * n, 0.0);
    parts.rhs.assign(parts.weights.size() * equations, 0.0);
  } catch (const std::bad_alloc&) {
    parts = Parts{.requested = true, .built = true};
    return;
  }
  allocation::ALLOK("linear parts", parts.lhs.size() + parts.rhs.size(), sizeof(double));
  const std::int32_t* position = state_.scatter.data();
  for_each_record([&](int k, int, const MmmRecord& rec) {
    for_each_term(
        rec, KINDS(k), table, parts,
        [&](int part, double value) { parts.lhs[sz(part) * n + sz(*position++ - 1)] += value; },
        [&](int part, int p, double value) { parts.rhs[sz(part) * equations + sz(p - 1)] += value; });
    return true;
  });
}

void free_parts() {
  const bool requested = state_.parts.requested;
  if (!state_.parts.lhs.empty()) allocation::DEALLO("linear parts");
  state_.parts = Parts{.requested = requested};
}

// a(i) ← Σ w_k part_k(i), the parts k-major with n values each; a block of a at a time, so
// that it stays in cache while every part is added.
void combine_parts(const std::vector<double>& w, const std::vector<double>& parts, std::size_t n, double* a) {
  constexpr std::size_t BLOCK = 2048;
  for (std::size_t start = 0; start < n; start += BLOCK) {
    const std::size_t end = std::min(n, start + BLOCK);
    std::fill(a + start, a + end, 0.0);
    for (std::size_t k = 0; k < w.size(); ++k) {
      if (w[k] == 0.0) continue;
      const double* part = parts.data() + k * n;
      for (std::size_t i = start; i < end; ++i) a[i] += w[k] * part[i];
    }
  }
}

bool refill_from_parts() {
  if (!state_.scatter_ready) build_scatter();
  if (!state_.parts.built) build_parts();
  const Parts& parts = state_.parts;
  if (!parts.usable) return false;
  std::vector<double> w, w_data;
  for (const Parts::Weight& e : parts.weights) {
    w.push_back(V(e.matrix).inv(e.s, e.t));
    w_data.push_back(e.data ? w.back() : 0.0);
  }
  combine_parts(w, parts.lhs, sz(nonzeros()), sparse::A.data());
  combine_parts(w_data, parts.rhs, sz(basic::TDIMX), MM_RHS.data());
  return true;
}

void report_loaded(long n) {
  if (n != sparse::EB.stored) {
    std::cout << n << ' ' << sparse::EB.stored << '\n' << " Problem after ECLEAN\n";
    return;
  }
  printing::IPLINE("All non zeros are loaded", sparse::EB.stored);
  printing::IPLINE("Number of equations", basic::TDIMX);
  printing::DPLINE("Filling rate of LHS storage space", sparse::filling_rate(), "(f12.4)");
  printing::DPLINE("Hit rate by setting up LHS", sparse::hit_rate(), "(f12.4)");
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
  sparse::LVEC = static_cast<int>(initial_capacity());
  for (;;) {
    free_store();
    allocate_store();
    enter_diagonals();
    printing::SECTIONHEADER("S E T T I N G    U P    M M E", 6);
    NEED_SETUP = false;
    SETUPLHS();
    if (!NEED_SETUP) break;
    if (sparse::LVEC >= MAX_LVEC) platform::STOP("ERROR: the coefficient matrix does not fit the sparse store", 1);
    sparse::LVEC = static_cast<int>(std::min<long>(GROWTH_FACTOR * static_cast<long>(sparse::LVEC), MAX_LVEC));
  }
  long n = 0;
  sparse::ECLEAN(n, basic::TDIMX);
  state_.compressed = true;
  report_loaded(n);
  bool error = false;
  CHECK_IAJA(basic::TDIMX, sparse::IA, sparse::JA, sparse::A, error);
}

void SETUPLHS() {
  assert(sparse::IA.allocated() && "SETUPLHS before INITLHS");
  if (!MM_RHS.allocated()) {
    allocation::R8_ALLO(MM_RHS, std::max(basic::TDIMX, 1), "mm_rhs");
  } else {
    MM_RHS.fill(0.0);
  }
  if (!state_.compressed) {
    hash_pass();
    if (NEED_SETUP) return;
    if (!aux_routines::is_blank(getkeys::LHS.name)) {
      PRINTLHS(sparse::IA, sparse::JA, sparse::A, MM_RHS, sparse::LVEC);
    }
  } else if (!state_.parts.requested || !refill_from_parts()) {
    compressed_pass();
  }
  unit_diagonal_of_removed_equations();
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
              const FVec<double>& rhs, long n) {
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
  for (long s = 1; s <= n; ++s) {
    const int i = IA(s), j = JA(s);
    if (i < 1 || i > k || j > k) continue;
    block(i, j) = A(s);
    block(j, i) = A(s);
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
