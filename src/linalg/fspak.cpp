#include "linalg/fspak.hpp"

#include <amd.h>
#include <metis.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <istream>
#include <numeric>
#include <string>

#include "core/aux_routines.hpp"
#include "linalg/genmmd.hpp"
#include "platform/format.hpp"

namespace fspak {

namespace {

using Index = std::int64_t;
State& S = state_;

// The code of the backward substitution (BACKWARD_SOLVE) in messages and statuses.
constexpr int BACKWARD_OPERATION = 57;
// The code of the solve of several right-hand sides (SOLVE_BLOCK).
constexpr int BLOCK_OPERATION = 58;

std::string number(Index value) { return std::to_string(value); }
std::string number(double value) {
  const std::string text = platform::write_list({value});
  return text.substr(1);  // list-directed items start with a blank
}

void message(const printing::Channel& unit, std::string_view text) { printing::APRINT(text, 0, unit); }

// ---- Graph compression and ordering ----------------------------------------------------------

// An order-independent fingerprint of a closed neighbourhood: the sum of mixed indices.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Supervariables: nodes with the same closed neighbourhood (adjacency plus the node). Nodes
// are grouped by fingerprint and degree, then compared exactly with the group's
// representatives. Returns the supervariable of each node, numbered by first member.
std::vector<int> supervariables(const Graph& g, int& count) {
  const int n = g.n;
  std::vector<std::uint64_t> key(n);
  for (int i = 0; i < n; ++i) {
    std::uint64_t h = mix(static_cast<std::uint64_t>(i));
    for (Index p = g.xadj[i]; p < g.xadj[i + 1]; ++p) h += mix(static_cast<std::uint64_t>(g.adjncy[p]));
    key[i] = h;
  }
  const auto degree = [&](int i) { return g.xadj[i + 1] - g.xadj[i]; };
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    if (key[x] != key[y]) return key[x] < key[y];
    if (degree(x) != degree(y)) return degree(x) < degree(y);
    return x < y;
  });
  std::vector<int> rep(n, -1), mark(n, -1), reps;
  // mark[x] == r: x is in the closed neighbourhood of representative r (marked once per r).
  int marked = -1;
  const auto same = [&](int r, int i) {
    if (marked != r) {
      mark[r] = r;
      for (Index p = g.xadj[r]; p < g.xadj[r + 1]; ++p) mark[g.adjncy[p]] = r;
      marked = r;
    }
    if (mark[i] != r) return false;
    for (Index p = g.xadj[i]; p < g.xadj[i + 1]; ++p) {
      if (mark[g.adjncy[p]] != r) return false;
    }
    return true;
  };
  for (int a = 0; a < n;) {
    int b = a + 1;
    while (b < n && key[order[b]] == key[order[a]] && degree(order[b]) == degree(order[a])) ++b;
    reps.clear();
    for (int q = a; q < b; ++q) {
      const int i = order[q];
      for (int r : reps) {
        if (same(r, i)) {
          rep[i] = r;
          break;
        }
      }
      if (rep[i] == -1) {
        rep[i] = i;
        reps.push_back(i);
      }
    }
    a = b;
  }
  std::vector<int> sv(n);
  count = 0;
  for (int i = 0; i < n; ++i) sv[i] = rep[i] == i ? count++ : sv[rep[i]];
  return sv;
}

// The graph of the supervariables; weights are the numbers of members.
Graph compress(const Graph& g, const std::vector<int>& sv, int count, std::vector<int>& weight) {
  Graph c;
  c.n = count;
  c.xadj.assign(count + 1, 0);
  weight.assign(count, 0);
  std::vector<int> first(count, -1), mark(count, -1);
  for (int i = 0; i < g.n; ++i) {
    ++weight[sv[i]];
    if (first[sv[i]] == -1) first[sv[i]] = i;
  }
  for (int s = 0; s < count; ++s) {
    const int r = first[s];
    mark[s] = s;
    for (Index p = g.xadj[r]; p < g.xadj[r + 1]; ++p) {
      const int t = sv[g.adjncy[p]];
      if (mark[t] == s) continue;
      mark[t] = s;
      c.adjncy.push_back(t);
    }
    c.xadj[s + 1] = static_cast<Index>(c.adjncy.size());
  }
  return c;
}

// AMD and METIS reject a graph without edges (and report running out of memory); the
// natural order is then as good as any.
std::vector<int> natural_order(int n) {
  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  return perm;
}

std::vector<int> order_amd(const Graph& g) {
  std::vector<int> perm(g.n);
  double control[AMD_CONTROL], info[AMD_INFO];
  amd_defaults(control);
  int result = AMD_OK;
  if (g.adjncy.size() < static_cast<std::size_t>(INT_MAX)) {
    std::vector<int> xadj(g.xadj.begin(), g.xadj.end());
    result = amd_order(g.n, xadj.data(), g.adjncy.data(), perm.data(), control, info);
  } else {
    std::vector<SuiteSparse_long> adjncy(g.adjncy.begin(), g.adjncy.end()), p(g.n);
    std::vector<SuiteSparse_long> xadj(g.xadj.begin(), g.xadj.end());
    result = amd_l_order(g.n, xadj.data(), adjncy.data(), p.data(), control, info);
    perm.assign(p.begin(), p.end());
  }
  return result == AMD_OK || result == AMD_OK_BUT_JUMBLED ? perm : natural_order(g.n);
}

// Nested dissection; vertex weights carry the sizes of supervariables.
std::vector<int> order_metis(const Graph& g, const std::vector<int>& weight) {
  std::vector<idx_t> xadj(g.xadj.begin(), g.xadj.end()), adjncy(g.adjncy.begin(), g.adjncy.end());
  std::vector<idx_t> vwgt(weight.begin(), weight.end()), perm(g.n), iperm(g.n);
  idx_t nv = g.n;
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  const int result = METIS_NodeND(&nv, xadj.data(), adjncy.data(), vwgt.empty() ? nullptr : vwgt.data(), options,
                                  perm.data(), iperm.data());
  return result == METIS_OK ? std::vector<int>(perm.begin(), perm.end()) : natural_order(g.n);
}

// Multiple minimum degree with multiple elimination parameter 0.
std::vector<int> order_mmd(const Graph& g) {
  std::vector<int> perm(g.n), invp(g.n);
  genmmd::GENMMD(g.n, g.xadj, g.adjncy, perm, invp, 0, std::max(9999999, g.n + 1));
  return perm;
}

std::vector<int> order_plain(const Graph& g, Ordering ordering, const std::vector<int>& weight) {
  if (g.adjncy.empty()) return natural_order(g.n);
  switch (ordering) {
    case Ordering::metis: return order_metis(g, weight);
    case Ordering::mmd: return order_mmd(g);
    case Ordering::amd: break;
  }
  return order_amd(g);
}

// ---- Storage ---------------------------------------------------------------------------------

// Storage check before an operation: reports and returns false when it does not fit.
bool CHECKST(int operation, std::int64_t need, std::int64_t available, std::int64_t& needed, int& status,
             const printing::Channel& unit) {
  needed = need;
  S.largest_needed = std::max(S.largest_needed, need);
  if (available <= 0 || need <= available) return true;
  message(unit, " insufficient storage in option " + number(Index{operation}) + " avaliable " +
                    number(available) + "; needed " + number(need));
  status = operation * 100 + 1;
  return false;
}

// Off-diagonal non-zeros of the input; rows without any element are reported.
Index COUNT_NZA(int n, std::span<const int> IA, std::span<const int> JA, const printing::Channel& unit) {
  Index off = 0;
  int empty = 0;
  for (int r = 0; r < n; ++r) {
    if (IA[r + 1] == IA[r]) ++empty;
    for (Index k = IA[r] - 1; k < IA[r + 1] - 1; ++k) {
      if (JA[k] != r + 1) ++off;
    }
  }
  if (empty > 0) message(unit, "WARNING! " + number(Index{empty}) + " empty rows");
  return off;
}

// Status of an operation called before the one it builds on: code * 100 + 2.
bool in_sequence(bool ready, int operation, int before, int& status, const printing::Channel& unit) {
  if (ready) return true;
  message(unit, " option " + number(Index{operation}) + " needs option " + number(Index{before}) + " first");
  status = operation * 100 + 2;
  return false;
}

// ---- Operations ------------------------------------------------------------------------------

struct Call {
  int operation;
  int n;
  std::span<const int> IA, JA;
  std::span<double> A;
  int& status;
  const printing::Channel& unit;
  std::int64_t available;
  std::int64_t& needed;
};

void set_order(std::vector<int> perm) {
  S.order = std::move(perm);
  S.symbolic_ready = S.numeric_allocated = S.factor_ready = S.paths_ready = false;
  S.kept_order = static_cast<Index>(S.order.size());
}

void fill_reducing_ordering(const Call& c, Index off_diagonal, Ordering ordering) {
  const Index need = 2LL * (c.n + 1) + 5 * off_diagonal + 12LL * c.n;
  if (!CHECKST(10, need, c.available, c.needed, c.status, c.unit)) return;
  const Graph g = UNFOLD(c.n, c.IA, c.JA);
  set_order(order_graph(g, ordering, S.supervariables));
}

void symbolic_factorisation(const Call& c, Index off_diagonal) {
  if (!in_sequence(!S.order.empty() || c.n == 0, 20, 10, c.status, c.unit)) return;
  const Index nnz = c.IA[c.n] - 1;
  const Index work = S.kept_order + 4LL * (c.n + 1) + off_diagonal + 3 * nnz + 10LL * c.n;
  if (!CHECKST(20, work, c.available, c.needed, c.status, c.unit)) return;
  fgsfct::analyse({c.n, c.IA, c.JA}, S.order, S.symbolic);
  fgsfct::plan_lanes(S.symbolic, fgsfct::useful_lanes(S.symbolic));
  S.kept_symbolic = fgsfct::symbolic_units(S.symbolic);
  if (!CHECKST(20, std::max(work, S.kept_symbolic), c.available, c.needed, c.status, c.unit)) return;
  S.symbolic_ready = true;
  S.numeric_allocated = S.factor_ready = S.paths_ready = false;
  S.NZE_FACTOR = S.symbolic.nnz_factor;
}

// The equations lost entries since the analysis (dependent ones emptied): their pattern
// lies inside the analysed structure, whose ordering, structure and factor stay; only the
// map of the entries into the factor follows the new pattern. Status 2103 when an entry
// falls outside the structure.
void map_new_pattern(const Call& c) {
  if (!in_sequence(S.symbolic_ready, 21, 20, c.status, c.unit)) return;
  if (!fgsfct::map_pattern({c.n, c.IA, c.JA}, S.symbolic)) {
    message(c.unit, " option 21: the pattern is not inside the analysed structure");
    c.status = 2103;
    return;
  }
  S.kept_symbolic = fgsfct::symbolic_units(S.symbolic);
}

// Storage of the numerical factorisation in 4-byte units.
Index factor_units() { return S.kept_symbolic + 2 * fgsfct::numeric_doubles(S.symbolic); }

bool structure_matches(const Call& c) {
  return S.symbolic_ready && S.symbolic.n == c.n && static_cast<Index>(S.symbolic.load_map.size()) == c.IA[c.n] - 1;
}

void numerical_factorisation(const Call& c, int& rank, bool mark_dependent, std::span<std::uint8_t> zero_buf) {
  if (!in_sequence(structure_matches(c), 40, 20, c.status, c.unit)) return;
  const Index need = factor_units();
  if (!CHECKST(40, need, c.available, c.needed, c.status, c.unit)) return;
  if (!S.numeric_allocated) {
    fgsfct::prepare(S.symbolic, S.numeric);
    S.last_rhs.assign(c.n, 0.0);
    S.numeric_allocated = true;
  }
  S.kept_factor = need;
  const double start = aux_routines::GTIMER();
  fgsfct::factorize(S.symbolic, c.A, S.numeric);
  const double seconds = aux_routines::GTIMER() - start;
  const double speed = seconds > 0 ? S.symbolic.flops / (seconds * 1e6) : 4711.0;
  ++S.factorisations;
  S.MFLOPS += (speed - S.MFLOPS) / S.factorisations;
  S.factor_ready = true;
  rank = S.numeric.rank;
  if (mark_dependent) {
    for (int j = 0; j < c.n; ++j) {
      if (S.numeric.dependent[j]) zero_buf[S.symbolic.perm[j]] = 1;
    }
  }
}

bool factor_usable(const Call& c) {
  if (!in_sequence(structure_matches(c) && S.factor_ready, c.operation, 40, c.status, c.unit)) return false;
  // The inverse (60, 61) replaces the factor; solves need a new factorisation.
  return in_sequence(!S.numeric.inverted, c.operation, 40, c.status, c.unit);
}

void solve(const Call& c, std::span<double> vector) {
  if (!factor_usable(c)) return;
  std::copy_n(vector.begin(), c.n, S.last_rhs.begin());
  fgsfct::solve(S.symbolic, S.numeric, vector.first(c.n));
}

void prepare_sparse_solves(const Call& c) {
  if (!in_sequence(structure_matches(c), 51, 20, c.status, c.unit)) return;
  const Index need = std::max(S.kept_factor, S.kept_symbolic) + S.symbolic.nsuper / 4 + 2LL * c.n;
  if (!CHECKST(51, need, c.available, c.needed, c.status, c.unit)) return;
  S.marks.assign(S.symbolic.nsuper, 0);
  S.forward_path.reserve(S.symbolic.nsuper);
  S.backward_path.reserve(S.symbolic.nsuper);
  S.rhs_at.reserve(c.n);
  S.want_at.reserve(c.n);
  S.paths_ready = true;
}

void sparse_solve(const Call& c, const SparseRhs& rhs, std::span<double> vector) {
  if (!in_sequence(S.paths_ready, 52, 51, c.status, c.unit) || !factor_usable(c)) return;
  const std::span<const int> wanted = rhs.lists == 2 ? rhs.second.first(rhs.second_count)
                                                    : rhs.first.first(rhs.first_count);
  const Index need = S.kept_factor + S.symbolic.nsuper / 4 + 2LL * c.n + rhs.first_count + wanted.size();
  if (!CHECKST(52, need, c.available, c.needed, c.status, c.unit)) return;
  S.rhs_at.clear();
  S.want_at.clear();
  for (int k = 0; k < rhs.first_count; ++k) S.rhs_at.push_back(rhs.first[k] - 1);
  for (int e : wanted) S.want_at.push_back(e - 1);
  fgsfct::sparse_solve(S.symbolic, S.numeric, S.rhs_at, rhs.values.first(rhs.first_count), S.want_at, vector,
                       S.marks, S.forward_path, S.backward_path);
}

// 54 and 55: the product of the pivots D(j,j) = L(j,j)² of the columns whose reciprocal
// pivot exceeds the machine epsilon; status 54 or 55 when the matrix is rank deficient.
void determinant(const Call& c, double& result) {
  if (!in_sequence(structure_matches(c) && S.factor_ready, c.operation, 40, c.status, c.unit)) return;
  const double log_det = fgsfct::log_determinant(S.numeric, EPSILON);
  result = c.operation == 54 ? std::exp(log_det) : log_det;
  if (S.numeric.rank != c.n) c.status = c.operation;
}

// A x against the right-hand side of the last solve.
void CHECKB(const Call& c, std::span<const double> x) {
  if (!in_sequence(S.numeric_allocated, 56, 50, c.status, c.unit)) return;
  std::vector<double> ax(c.n, 0.0);
  double scale = 0;
  for (int r = 0; r < c.n; ++r) {
    for (Index k = c.IA[r] - 1; k < c.IA[r + 1] - 1; ++k) {
      const int j = c.JA[k] - 1;
      if (j < 0 || j >= c.n) continue;
      ax[r] += c.A[k] * x[j];
      if (j != r) ax[j] += c.A[k] * x[r];
      scale = std::max(scale, std::abs(c.A[k] * x[j]));
    }
  }
  double deviation = 0, size = 0;
  for (int r = 0; r < c.n; ++r) {
    deviation = std::max(deviation, std::abs(ax[r] - S.last_rhs[r]));
    size = std::max(size, std::abs(S.last_rhs[r]));
  }
  const double allowed = 1e-8 * std::max({size, scale, 1e-300});
  if (deviation <= allowed) return;
  message(c.unit, "ERROR in CHECKB: not accurate solution");
  message(c.unit, "observed deviation = " + number(deviation));
  message(c.unit, "maximum allowed    = " + number(allowed));
}

void sparse_inverse(const Call& c) {
  if (!factor_usable(c)) return;
  const Index need = S.kept_factor + 2 * fgsfct::inverse_doubles(S.symbolic);
  if (!CHECKST(c.operation, need, c.available, c.needed, c.status, c.unit)) return;
  fgsfct::selected_inverse(S.symbolic, S.numeric, c.A);
}

// The permutation from a file: its size, then perm[new] = old, 1-based, list-directed.
void read_ordering(const Call& c, std::istream* in) {
  int size = 0;
  bool end = false;
  const platform::InItem head[] = {size};
  if (in == nullptr || platform::read_list(*in, head, end) || end) {
    message(c.unit, "error in unit IOOR ");
    c.status = -2;
    return;
  }
  if (size != c.n) {
    message(c.unit, "incorrect size of permutation vector");
    message(c.unit, "size " + number(Index{size}) + " found; size " + number(Index{c.n}) + " required");
    c.status = -1;
    return;
  }
  std::vector<int> perm(c.n);
  std::vector<platform::InItem> items(perm.begin(), perm.end());
  std::vector<std::uint8_t> seen(c.n, 0);
  bool valid = !platform::read_list(*in, items, end) && !end;
  for (int& p : perm) {
    --p;
    valid = valid && p >= 0 && p < c.n && !seen[p];
    if (valid) seen[p] = 1;
  }
  if (!valid) {
    message(c.unit, "error in unit IOOR ");
    c.status = -2;
    return;
  }
  set_order(std::move(perm));
}

void statistics(const printing::Channel& unit) {
  S.TOTAL_REQUIRED = S.largest_needed + 1;
  S.NZE_FACTOR = S.symbolic.nnz_factor;
  message(unit, " sparse package: storage required " + number(S.TOTAL_REQUIRED) + ", non-zeros in factor " +
                    number(S.NZE_FACTOR) + ", supernodes " + number(Index{S.symbolic.nsuper}));
  std::string line = " calls (seconds):";
  for (int op = 0; op < 100; ++op) {
    if (S.calls[op] > 0) line += " " + number(Index{op}) + ":" + number(Index{S.calls[op]}) + "(" + number(S.seconds[op]) + ")";
  }
  message(unit, line);
}

}  // namespace

std::optional<Ordering> find_ordering(std::string_view text) {
  const std::string_view name = aux_routines::trim_right(text);
  if (name == "amd") return Ordering::amd;
  if (name == "mmd") return Ordering::mmd;
  if (name == "metis") return Ordering::metis;
  return std::nullopt;
}

Graph UNFOLD(int n, std::span<const int> IA, std::span<const int> JA) {
  Graph g;
  g.n = n;
  g.xadj.assign(n + 1, 0);
  const auto each_edge = [&](auto visit) {
    for (int r = 0; r < n; ++r) {
      for (Index k = IA[r] - 1; k < IA[r + 1] - 1; ++k) {
        const int c = JA[k] - 1;
        if (c >= 0 && c < n && c != r) visit(r, c);
      }
    }
  };
  each_edge([&](int r, int c) {
    ++g.xadj[r + 1];
    ++g.xadj[c + 1];
  });
  for (int i = 0; i < n; ++i) g.xadj[i + 1] += g.xadj[i];
  g.adjncy.resize(g.xadj[n]);
  std::vector<Index> next(g.xadj.begin(), g.xadj.end() - 1);
  each_edge([&](int r, int c) {
    g.adjncy[next[r]++] = c;
    g.adjncy[next[c]++] = r;
  });
  // An edge given twice (as (i,j) and (j,i)) is kept once.
  std::vector<int> mark(n, -1);
  Index out = 0;
  for (int i = 0; i < n; ++i) {
    const Index begin = g.xadj[i];
    g.xadj[i] = out;
    for (Index p = begin; p < next[i]; ++p) {
      const int j = g.adjncy[p];
      if (mark[j] == i) continue;
      mark[j] = i;
      g.adjncy[out++] = j;
    }
  }
  g.xadj[n] = out;
  g.adjncy.resize(out);
  return g;
}

std::vector<int> order_graph(const Graph& g, Ordering ordering, int& supervariables_count) {
  int count = 0;
  const std::vector<int> sv = supervariables(g, count);
  // Compression pays when it removes a good part of the nodes (several traits per animal).
  if (count > g.n - g.n / 5) {
    supervariables_count = g.n;
    return order_plain(g, ordering, {});
  }
  std::vector<int> weight;
  const Graph c = compress(g, sv, count, weight);
  supervariables_count = count;
  const std::vector<int> order = order_plain(c, ordering, weight);
  // Expand: the members of each supervariable, in the order of the compressed graph.
  std::vector<int> start(count + 1, 0), perm(g.n);
  for (int i = 0; i < g.n; ++i) ++start[sv[i] + 1];
  std::vector<int> place(count);
  {
    std::vector<int> size(start.begin() + 1, start.end());
    int at = 0;
    for (int s : order) {
      place[s] = at;
      at += size[s];
    }
  }
  for (int i = 0; i < g.n; ++i) perm[place[sv[i]]++] = i;
  return perm;
}

void FSPAK(int operation, int n, std::span<const int> IA, std::span<const int> JA, std::span<double> A,
           int& status, const printing::Channel& message_unit, std::istream* ordering_unit,
           std::int64_t available, std::int64_t& needed, const SparseRhs& sparse_rhs, int& rank,
           bool mark_dependent, std::span<std::uint8_t> zero_buf, std::span<double> vector,
           double& determinant_value, Ordering ordering) {
  status = 0;
  assert(static_cast<int>(IA.size()) > n && (!mark_dependent || static_cast<int>(zero_buf.size()) >= n));
  assert((operation != 50 && operation != 56) || static_cast<int>(vector.size()) >= n);
  const double start = aux_routines::GTIMER();
  const Index off_diagonal = COUNT_NZA(n, IA, JA, message_unit);
  const Call c{operation, n, IA, JA, A, status, message_unit, available, needed};
  switch (operation) {
    case 10: fill_reducing_ordering(c, off_diagonal, ordering); break;
    case 20: symbolic_factorisation(c, off_diagonal); break;
    case 21: map_new_pattern(c); break;
    case 40: numerical_factorisation(c, rank, mark_dependent, zero_buf); break;
    case 50: solve(c, vector); break;
    case 51: prepare_sparse_solves(c); break;
    case 52: sparse_solve(c, sparse_rhs, vector); break;
    case 54:
    case 55: determinant(c, determinant_value); break;
    case 56: CHECKB(c, vector); break;
    case 60:
    case 61: sparse_inverse(c); break;
    case 70: read_ordering(c, ordering_unit); break;
    case 80: statistics(message_unit); break;
    default:
      message(message_unit, "option no. " + number(Index{operation}) + " not implemented");
      status = -99;
      return;
  }
  ++S.calls[operation];
  S.seconds[operation] += aux_routines::GTIMER() - start;
}

std::int64_t factor_bytes() { return S.symbolic_ready ? 4 * factor_units() : 0; }

void BACKWARD_SOLVE(int n, std::span<double> vector, int& status, const printing::Channel& message_unit) {
  status = 0;
  assert(static_cast<int>(vector.size()) >= n);
  const bool ready = S.symbolic_ready && S.symbolic.n == n && S.factor_ready && !S.numeric.inverted;
  if (!in_sequence(ready, BACKWARD_OPERATION, 40, status, message_unit)) return;
  fgsfct::backward_substitute(S.symbolic, S.numeric, vector.first(n));
}

void SOLVE_BLOCK(int n, std::span<double> vectors, int columns, int& status, const printing::Channel& message_unit) {
  status = 0;
  assert(static_cast<std::int64_t>(vectors.size()) >= static_cast<std::int64_t>(n) * columns);
  const bool ready = S.symbolic_ready && S.symbolic.n == n && S.factor_ready && !S.numeric.inverted;
  if (!in_sequence(ready, BLOCK_OPERATION, 40, status, message_unit) || columns <= 0) return;
  fgsfct::solve_block(S.symbolic, S.numeric, vectors, columns);
}

}  // namespace fspak
