#include "linalg/fgsfct.hpp"

#include <cblas.h>

#include <algorithm>
#include <barrier>
#include <cassert>
#include <cmath>
#include <limits>
#include <queue>
#include <thread>

// LAPACK (from OpenBLAS): inverse of A = L L' from its Cholesky factor L.
extern "C" void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
// OpenBLAS: the threads of its calls (a setting of the whole process).
extern "C" int openblas_get_num_threads(void);
extern "C" void openblas_set_num_threads(int threads);

namespace fgsfct {

namespace {

using Index = std::int64_t;

// Column panels of the dense work: the unblocked steps of a diagonal block, one update block
// of the factorisation, one gathered block of the inverse.
constexpr int PANEL = 48;
constexpr int UPDATE_PANEL = 256;
constexpr int INVERSE_PANEL = 256;

// ---- Symbolic analysis ------------------------------------------------------------------

// Off-diagonal and diagonal entries of the input in a permuted numbering, gathered by
// column: for the upper form column j lists the rows i < j, for the lower form the rows
// i >= j together with the input position of the entry.
struct ColumnLists {
  std::vector<Index> start;
  std::vector<int> row;
  std::vector<Index> origin;  // lower form only
};

template <class Visit>
void for_each_entry(const UpperMatrix& a, Visit visit) {
  for (int r = 0; r < a.n; ++r) {
    for (Index k = a.IA[r] - 1; k < a.IA[r + 1] - 1; ++k) {
      const int c = a.JA[k] - 1;
      if (c >= 0 && c < a.n) visit(r, c, k);
    }
  }
}

// Upper form (rows i < j of column j), without the diagonal: what the elimination tree needs.
ColumnLists upper_lists(const UpperMatrix& a, const std::vector<int>& invp) {
  ColumnLists l;
  l.start.assign(a.n + 1, 0);
  for_each_entry(a, [&](int r, int c, Index) {
    if (r != c) ++l.start[std::max(invp[r], invp[c]) + 1];
  });
  for (int j = 0; j < a.n; ++j) l.start[j + 1] += l.start[j];
  l.row.resize(l.start[a.n]);
  std::vector<Index> next(l.start.begin(), l.start.end() - 1);
  for_each_entry(a, [&](int r, int c, Index) {
    if (r == c) return;
    const int i = invp[r], j = invp[c];
    l.row[next[std::max(i, j)]++] = std::min(i, j);
  });
  return l;
}

// Lower form (rows i >= j of column j) with the input positions: column counts, row
// structures and the map of input entries into the factor.
ColumnLists lower_lists(const UpperMatrix& a, const std::vector<int>& invp) {
  ColumnLists l;
  l.start.assign(a.n + 1, 0);
  for_each_entry(a, [&](int r, int c, Index) { ++l.start[std::min(invp[r], invp[c]) + 1]; });
  for (int j = 0; j < a.n; ++j) l.start[j + 1] += l.start[j];
  l.row.resize(l.start[a.n]);
  l.origin.resize(l.start[a.n]);
  std::vector<Index> next(l.start.begin(), l.start.end() - 1);
  for_each_entry(a, [&](int r, int c, Index k) {
    const int i = invp[r], j = invp[c];
    const Index p = next[std::min(i, j)]++;
    l.row[p] = std::max(i, j);
    l.origin[p] = k;
  });
  return l;
}

// Liu's algorithm with path compression: parent[j] is the first row below j in column j of L.
std::vector<int> elimination_tree(int n, const ColumnLists& upper) {
  std::vector<int> parent(n, -1), ancestor(n, -1);
  for (int k = 0; k < n; ++k) {
    for (Index p = upper.start[k]; p < upper.start[k + 1]; ++p) {
      for (int i = upper.row[p]; i != -1 && i < k;) {
        const int next = ancestor[i];
        ancestor[i] = k;
        if (next == -1) parent[i] = k;
        i = next;
      }
    }
  }
  return parent;
}

// Depth-first postorder of a forest; children are visited in ascending order.
std::vector<int> postorder(const std::vector<int>& parent) {
  const int n = static_cast<int>(parent.size());
  std::vector<int> head(n, -1), next(n, -1), post(n), stack;
  for (int j = n - 1; j >= 0; --j) {
    if (parent[j] == -1) continue;
    next[j] = head[parent[j]];
    head[parent[j]] = j;
  }
  int k = 0;
  for (int root = 0; root < n; ++root) {
    if (parent[root] != -1) continue;
    stack.push_back(root);
    while (!stack.empty()) {
      const int top = stack.back();
      const int child = head[top];
      if (child == -1) {
        stack.pop_back();
        post[k++] = top;
      } else {
        head[top] = next[child];
        stack.push_back(child);
      }
    }
  }
  return post;
}

// Column counts of L (diagonal included) by the row-subtree method of Gilbert, Ng and
// Peyton: each entry A(i,j) that is a leaf of row subtree i adds one to column j, and the
// overlaps are subtracted at the least common ancestor of consecutive leaves. The tree must
// be postordered (descendants numbered before their ancestors, subtrees contiguous).
std::vector<int> column_counts(const std::vector<int>& parent, const ColumnLists& lower) {
  const int n = static_cast<int>(parent.size());
  std::vector<int> delta(n, 0), first(n, -1), max_first(n, -1), prev_leaf(n, -1), ancestor(n);
  for (int k = 0; k < n; ++k) {
    ancestor[k] = k;
    delta[k] = first[k] == -1 ? 1 : 0;
    for (int j = k; j != -1 && first[j] == -1; j = parent[j]) first[j] = k;
  }
  for (int j = 0; j < n; ++j) {
    if (parent[j] != -1) --delta[parent[j]];
    for (Index p = lower.start[j]; p < lower.start[j + 1]; ++p) {
      const int i = lower.row[p];
      if (i <= j || first[j] <= max_first[i]) continue;  // j is no leaf of row subtree i
      max_first[i] = first[j];
      const int previous = prev_leaf[i];
      prev_leaf[i] = j;
      ++delta[j];
      if (previous == -1) continue;  // first leaf of row subtree i
      int q = previous;
      while (q != ancestor[q]) q = ancestor[q];
      for (int t = previous; t != q;) {
        const int up = ancestor[t];
        ancestor[t] = q;
        t = up;
      }
      --delta[q];  // least common ancestor of this leaf and the previous one
    }
    if (parent[j] != -1) ancestor[j] = parent[j];
  }
  for (int j = 0; j < n; ++j) {
    if (parent[j] != -1) delta[parent[j]] += delta[j];
  }
  return delta;
}

// Fundamental supernodes (a column joins the previous one when it is its only child and
// its structure is the previous one's without the diagonal), then relaxed amalgamation of
// a supernode with its parent when the parent follows it directly.
std::vector<int> supernode_starts(const std::vector<int>& parent, const std::vector<int>& count,
                                  const Relaxation& relax) {
  const int n = static_cast<int>(parent.size());
  std::vector<int> children(n, 0);
  for (int j = 0; j < n; ++j) {
    if (parent[j] != -1) ++children[parent[j]];
  }
  std::vector<int> fundamental;
  for (int j = 0; j < n; ++j) {
    const bool joins = j > 0 && parent[j - 1] == j && count[j - 1] == count[j] + 1 && children[j] == 1;
    if (!joins) fundamental.push_back(j);
  }
  const int nf = static_cast<int>(fundamental.size());
  fundamental.push_back(n);
  std::vector<int> super_of(n);
  for (int s = 0; s < nf; ++s) {
    for (int j = fundamental[s]; j < fundamental[s + 1]; ++j) super_of[j] = s;
  }
  // Per group (identified by its first fundamental supernode): columns, rows of its first
  // column, true non-zeros.
  std::vector<Index> cols(nf), rows(nf), nonzeros(nf, 0);
  std::vector<std::uint8_t> head(nf, 1);
  for (int s = 0; s < nf; ++s) {
    cols[s] = fundamental[s + 1] - fundamental[s];
    rows[s] = count[fundamental[s]];
    for (int j = fundamental[s]; j < fundamental[s + 1]; ++j) nonzeros[s] += count[j];
  }
  for (int s = nf - 2; s >= 0; --s) {
    const int last = fundamental[s + 1] - 1;
    if (parent[last] == -1 || super_of[parent[last]] != s + 1) continue;
    const Index ns = cols[s] + cols[s + 1];
    const Index height = cols[s] + rows[s + 1];
    const Index stored = ns * (ns + 1) / 2 + ns * (height - ns);
    const double zeros = static_cast<double>(stored - nonzeros[s] - nonzeros[s + 1]) / static_cast<double>(stored);
    const bool merge = ns <= relax.small || (ns <= relax.medium && zeros < relax.medium_zeros) ||
                       (ns <= relax.large && zeros < relax.large_zeros) || zeros < relax.any_zeros;
    if (!merge) continue;
    cols[s] = ns;
    rows[s] = height;
    nonzeros[s] += nonzeros[s + 1];
    head[s + 1] = 0;
  }
  std::vector<int> starts;
  for (int s = 0; s < nf; ++s) {
    if (!head[s]) continue;
    for (Index j = fundamental[s]; j < fundamental[s] + cols[s]; j += MAX_SUPERNODE_WIDTH) starts.push_back(static_cast<int>(j));
  }
  starts.push_back(n);
  return starts;
}

// Row structure of every supernode: its own columns, then the union of the rows of the
// input below them and of the children's structures, ascending.
void row_structures(const ColumnLists& lower, Symbolic& s) {
  const int n = s.n;
  std::vector<int> child_head(s.nsuper, -1), child_next(s.nsuper, -1), mark(n, -1);
  for (int c = s.nsuper - 1; c >= 0; --c) {
    const int p = s.super_parent[c];
    if (p == -1) continue;
    child_next[c] = child_head[p];
    child_head[p] = c;
  }
  s.row_start.assign(s.nsuper + 1, 0);
  s.rows.clear();
  for (int t = 0; t < s.nsuper; ++t) {
    const int f = s.super_start[t], l = s.super_start[t + 1];
    for (int j = f; j < l; ++j) {
      s.rows.push_back(j);
      mark[j] = t;
    }
    const auto add = [&](int i) {
      if (i >= l && mark[i] != t) {
        mark[i] = t;
        s.rows.push_back(i);
      }
    };
    for (int j = f; j < l; ++j) {
      for (Index p = lower.start[j]; p < lower.start[j + 1]; ++p) add(lower.row[p]);
    }
    for (int c = child_head[t]; c != -1; c = child_next[c]) {
      for (Index p = s.row_start[c] + s.width(c); p < s.row_start[c + 1]; ++p) add(s.rows[p]);
    }
    std::sort(s.rows.begin() + s.row_start[t] + (l - f), s.rows.end());
    s.row_start[t + 1] = static_cast<Index>(s.rows.size());
  }
  s.rows.shrink_to_fit();
}

// Sizes of the work blocks: the update block of supernode k for an ancestor spans the rows
// of k from the ancestor's first column on, times the rows that fall in the ancestor's columns.
void work_sizes(Symbolic& s) {
  s.value_start.assign(s.nsuper + 1, 0);
  s.max_update = s.max_below = s.max_offdiagonal = 0;
  s.max_width = s.max_rows = 0;
  for (int k = 0; k < s.nsuper; ++k) {
    const int w = s.width(k), m = s.height(k);
    s.value_start[k + 1] = s.value_start[k] + static_cast<Index>(m) * w;
    s.max_width = std::max(s.max_width, w);
    s.max_rows = std::max(s.max_rows, m);
    s.max_below = std::max<Index>(s.max_below, m - w);
    s.max_offdiagonal = std::max<Index>(s.max_offdiagonal, static_cast<Index>(m - w) * w);
    const int* r = s.rows.data() + s.row_start[k];
    for (int p = w; p < m;) {
      const int end = s.super_start[s.super_of[r[p]] + 1];
      int q = p;
      while (q < m && r[q] < end) ++q;
      s.max_update = std::max<Index>(s.max_update, static_cast<Index>(m - p) * std::min(q - p, UPDATE_PANEL));
      p = q;
    }
  }
}

// The place in the factor of every input entry; false when a row of an entry is not in
// the structure of its column's supernode (only a pattern other than the analysed one can
// do that).
bool build_load_map(const UpperMatrix& a, const ColumnLists& lower, const Symbolic& s, std::vector<Index>& map) {
  map.assign(a.IA[a.n] - 1, -1);
  std::vector<int> relative(s.n), holder(s.n, -1);
  for (int t = 0; t < s.nsuper; ++t) {
    const int f = s.super_start[t], m = s.height(t);
    const int* r = s.rows.data() + s.row_start[t];
    for (int p = 0; p < m; ++p) {
      relative[r[p]] = p;
      holder[r[p]] = t;
    }
    for (int j = f; j < s.super_start[t + 1]; ++j) {
      for (Index p = lower.start[j]; p < lower.start[j + 1]; ++p) {
        if (holder[lower.row[p]] != t) return false;
        map[lower.origin[p]] = s.value_start[t] + static_cast<Index>(j - f) * m + relative[lower.row[p]];
      }
    }
  }
  return true;
}

// ---- Dense kernels -------------------------------------------------------------------------


// A dependent column j is left out of the factor exactly: its pivot is 1 and the rest of
// its column, all rows of the supernode below j, is zero, so it updates no later column;
// its row in the columns before it in this block is zero too, so the solves of the rows
// below give it nothing. (Its row in earlier supernodes is cleared once the whole factor
// stands: those values only ever update column j.) The factor is then that of the matrix
// whose row and column j were emptied and given a unit diagonal: the equations with the
// dependent one removed, without factorising them again.
void leave_out_column(double* x, int ld, int j) {
  for (int k = 0; k < j; ++k) x[static_cast<Index>(k) * ld + j] = 0.0;
  double* cj = x + static_cast<Index>(j) * ld;
  cj[j] = 1.0;
  std::fill(cj + j + 1, cj + ld, 0.0);
}

// Cholesky factor of the w x w diagonal block of a supernode (column-major, leading
// dimension ld, the height of the supernode), column by column inside panels, BLAS-3
// between panels. Every pivot follows the dependent-column rule against the original
// diagonal a of its column:
//   d > DEPENDENCE_RATIO * a (a > 0): L(j,j) = sqrt(d), the column counts for the rank;
//   otherwise (also a <= 0, or an indefinite matrix driving d below 0): the column is
//   flagged as dependent and left out (leave_out_column), so the factorisation never fails.
// Returns the columns that count.
int factor_diagonal_block(double* x, int ld, int w, int first, Numeric& f) {
  int rank = 0;
  for (int b = 0; b < w; b += PANEL) {
    const int e = std::min(w, b + PANEL);
    for (int j = b; j < e; ++j) {
      double* cj = x + static_cast<Index>(j) * ld;
      const double d = cj[j], a = f.original_diag[first + j];
      if (!(a > 0 && d > DEPENDENCE_RATIO * a)) {
        f.dependent[first + j] = 1;
        f.pivot[first + j] = 1.0;
        leave_out_column(x, ld, j);
        continue;
      }
      const double pivot = std::sqrt(d);
      ++rank;
      cj[j] = pivot;
      f.pivot[first + j] = pivot;
      const double scale = 1.0 / pivot;
      for (int i = j + 1; i < e; ++i) cj[i] *= scale;
      for (int k = j + 1; k < e; ++k) {
        double* ck = x + static_cast<Index>(k) * ld;
        const double lkj = cj[k];
        for (int i = k; i < e; ++i) ck[i] -= cj[i] * lkj;
      }
    }
    if (e < w) {
      double* panel = x + static_cast<Index>(b) * ld;
      cblas_dtrsm(CblasColMajor, CblasRight, CblasLower, CblasTrans, CblasNonUnit, w - e, e - b, 1.0,
                  panel + b, ld, panel + e, ld);
      cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, w - e, e - b, -1.0, panel + e, ld, 1.0,
                  x + static_cast<Index>(e) * ld + e, ld);
    }
  }
  return rank;
}

// A lane's share of the columns or rows of a block: begin..end.
struct Share {
  int begin, end;
};

// The update of supernode t by supernode k: rows p.. of k (n2 of them, rk), of which the
// first n1 fall in t's columns; its values start at xk (leading dimension mk).
struct UpdateBlock {
  const double* xk;
  int mk, wk;
  const int* rk;  // rows of k from p on
  int n1, n2;
};

// The rows of the block are rows row0.. of t without a gap (always so between the pieces of
// a split supernode): subtract straight into t, no buffer, no scatter.
void subtract_in_place(const UpdateBlock& u, double* target, int mt) {
  cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, u.n1, u.wk, -1.0, u.xk, u.mk, 1.0, target, mt);
  if (u.n2 > u.n1) {
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, u.n2 - u.n1, u.n1, u.wk, -1.0, u.xk + u.n1, u.mk, u.xk,
                u.mk, 1.0, target + u.n1, mt);
  }
}

// Any other block: formed in the update buffer (a panel of columns at a time, so that the
// buffer stays small) and subtracted element by element at the places `place` of its rows.
void subtract_scattered(const UpdateBlock& u, const int* place, double* xt, int mt, int first, double* c) {
  if (u.wk == 1) {
    // A single column: the outer product directly, no BLAS call overhead.
    for (int col = 0; col < u.n1; ++col) {
      double* target = xt + static_cast<Index>(u.rk[col] - first) * mt;
      const double v = u.xk[col];
      for (int i = col; i < u.n2; ++i) target[place[i]] -= u.xk[i] * v;
    }
    return;
  }
  for (int a = 0; a < u.n1; a += UPDATE_PANEL) {
    const int b = std::min(u.n1, a + UPDATE_PANEL), ld = u.n2 - a;
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, b - a, u.wk, 1.0, u.xk + a, u.mk, 0.0, c, ld);
    if (u.n2 > b) {
      cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, u.n2 - b, b - a, u.wk, 1.0, u.xk + b, u.mk, u.xk + a, u.mk,
                  0.0, c + (b - a), ld);
    }
    for (int col = a; col < b; ++col) {
      double* target = xt + static_cast<Index>(u.rk[col] - first) * mt;
      const double* cc = c + static_cast<Index>(col - a) * ld - a;
      for (int i = col; i < u.n2; ++i) target[place[i]] -= cc[i];
    }
  }
}

// Supernode k waits for supernode `next`, found while supernode t was worked.
struct Link {
  int t, k, next;
};

// Where the links go: onto the lists of the waiting supernodes, or, from a lane whose
// subtree ends at supernode `last`, those to a supernode above it into `deferred`. The
// deferred links join the lists after the lanes in the order of the one-lane work, so that
// every supernode receives its updates in the same order (the same rounding) whatever the
// plan.
struct LinkSink {
  int last = std::numeric_limits<int>::max();
  std::vector<Link>* deferred = nullptr;
};

void push_link(Numeric& f, int k, int next) {
  f.link_next[k] = f.link_head[next];
  f.link_head[next] = k;
}

void wait_for(Numeric& f, const Link& link, Index resume, const LinkSink& sink) {
  f.link_pos[link.k] = resume;
  if (link.next > sink.last) {
    sink.deferred->push_back(link);
  } else {
    push_link(f, link.k, link.next);
  }
}

// The block supernode k (already factorised) subtracts from supernode t: the rows of k
// from its resume position p on, of which those before p2 fall in t's columns.
UpdateBlock update_block(const Symbolic& s, const Numeric& f, int k, int p, int p2) {
  const int mk = s.height(k);
  const int* rk = s.rows.data() + s.row_start[k];
  return {f.values.data() + s.value_start[k] + p, mk, s.width(k), rk + p, p2 - p, mk - p};
}

// The end of the rows of supernode k, from its resume position on, that fall in t's columns.
int rows_in(const Symbolic& s, const Numeric& f, int k, int t) {
  const int mk = s.height(k), end = s.super_start[t + 1];
  const int* rk = s.rows.data() + s.row_start[k];
  int p2 = static_cast<int>(f.link_pos[k]);
  while (p2 < mk && rk[p2] < end) ++p2;
  return p2;
}

// Subtracts the columns a..b of the block u (its rows a..b in t's columns, with every row
// below them) from supernode t, whose rows lw.relative places.
void subtract_columns(LaneWork& lw, const UpdateBlock& u, int a, int b, int first, double* xt, int mt) {
  const int row0 = lw.relative[u.rk[0]];
  const bool contiguous = u.rk[u.n1 - 1] - u.rk[0] == u.n1 - 1 && lw.relative[u.rk[u.n2 - 1]] - row0 == u.n2 - 1;
  const UpdateBlock part{u.xk + a, u.mk, u.wk, u.rk + a, b - a, u.n2 - a};
  if (contiguous && u.wk > 1) {
    subtract_in_place(part, xt + static_cast<Index>(part.rk[0] - first) * mt + row0 + a, mt);
  } else {
    // Place in t of every row of the block, looked up once instead of once per column.
    int* place = lw.scatter.data();
    for (int i = 0; i < part.n2; ++i) place[i] = lw.relative[part.rk[i]];
    subtract_scattered(part, place, xt, mt, first, lw.update.data());
  }
}

// Supernode k, done with supernode t up to its row position p2, waits for the supernode of
// that row, if it has rows left.
void pass_on(const Symbolic& s, Numeric& f, int t, int k, int p2, const LinkSink& sink) {
  if (p2 < s.height(k)) wait_for(f, {t, k, s.super_of[s.rows[s.row_start[k] + p2]]}, p2, sink);
}

// Subtracts the contribution of supernode k from supernode t; then k waits for the
// supernode of its next row below t's columns.
void apply_update(const Symbolic& s, Numeric& f, LaneWork& lw, int k, int t, double* xt, int mt,
                  const LinkSink& sink) {
  const int p = static_cast<int>(f.link_pos[k]), p2 = rows_in(s, f, k, t);
  const UpdateBlock u = update_block(s, f, k, p, p2);
  subtract_columns(lw, u, 0, u.n1, s.super_start[t], xt, mt);
  pass_on(s, f, t, k, p2, sink);
}

// Keeps the input diagonal of supernode t's columns (x, height m), which the
// dependent-column rule compares against, before any update reaches them.
void keep_original_diagonal(const Symbolic& s, Numeric& f, int t, const double* x, int m) {
  for (int j = 0; j < s.width(t); ++j) f.original_diag[s.super_start[t] + j] = x[static_cast<Index>(j) * m + j];
}

// Supernode t: the updates of the supernodes waiting for it, then its own columns; it
// waits in turn for the supernode of its first row below them. Returns the columns that
// count for the rank.
int factor_supernode(const Symbolic& s, Numeric& f, LaneWork& lw, int t, const LinkSink& sink) {
  const int first = s.super_start[t], w = s.width(t), m = s.height(t);
  const int* r = s.rows.data() + s.row_start[t];
  double* x = f.values.data() + s.value_start[t];
  keep_original_diagonal(s, f, t, x, m);
  for (int p = 0; p < m; ++p) lw.relative[r[p]] = p;
  for (int k = f.link_head[t]; k != -1;) {
    const int next = f.link_next[k];
    apply_update(s, f, lw, k, t, x, m, sink);
    k = next;
  }
  const int rank = factor_diagonal_block(x, m, w, first, f);
  if (m > w) {
    cblas_dtrsm(CblasColMajor, CblasRight, CblasLower, CblasTrans, CblasNonUnit, m - w, w, 1.0, x, m, x + w, m);
    wait_for(f, {t, t, s.super_of[r[w]]}, w, sink);
  }
  return rank;
}

// Forward step of L y = b for supernode t on the permuted vector y.
void forward_step(const Symbolic& s, Numeric& f, int t, double* y) {
  const int w = s.width(t), m = s.height(t), first = s.super_start[t];
  const double* x = f.values.data() + s.value_start[t];
  const int* r = s.rows.data() + s.row_start[t];
  cblas_dtrsv(CblasColMajor, CblasLower, CblasNoTrans, CblasNonUnit, w, x, m, y + first, 1);
  if (m == w) return;
  double* below = f.lanes[0].below.data();
  cblas_dgemv(CblasColMajor, CblasNoTrans, m - w, w, 1.0, x + w, m, y + first, 1, 0.0, below, 1);
  for (int i = w; i < m; ++i) y[r[i]] -= below[i - w];
}

// Backward step of L' x = y for supernode t.
void backward_step(const Symbolic& s, Numeric& f, int t, double* y) {
  const int w = s.width(t), m = s.height(t), first = s.super_start[t];
  const double* x = f.values.data() + s.value_start[t];
  const int* r = s.rows.data() + s.row_start[t];
  if (m > w) {
    double* below = f.lanes[0].below.data();
    for (int i = w; i < m; ++i) below[i - w] = y[r[i]];
    cblas_dgemv(CblasColMajor, CblasTrans, m - w, w, -1.0, x + w, m, below, 1, 1.0, y + first, 1);
  }
  cblas_dtrsv(CblasColMajor, CblasLower, CblasTrans, CblasNonUnit, w, x, m, y + first, 1);
}

// Columns ka..kb of the panel of Z_RR that starts at column c0, rows from the diagonal
// to nb: the already inverted elements of the rows r[0..nb) among themselves (column-major,
// leading dimension nb - c0). Column r[k] lives in the supernode that holds it, and all
// rows r[i] > r[k] are in that supernode's structure.
void gather_inverse_panel(const Symbolic& s, const Numeric& f, LaneWork& lw, const int* r, int nb, int c0, int ka,
                          int kb, double* z) {
  const int ld = nb - c0;
  // place[i]: the position of row r[i] in the supernode that holds the current column,
  // looked up once for all its columns.
  int* place = lw.scatter.data();
  int current = -1;
  for (int k = ka; k < kb; ++k) {
    const int c = r[k], t = s.super_of[c];
    const int m = s.height(t);
    if (t != current) {
      current = t;
      const int* rt = s.rows.data() + s.row_start[t];
      for (int p = 0; p < m; ++p) lw.relative[rt[p]] = p;
      for (int i = k; i < nb; ++i) place[i] = lw.relative[r[i]];
    }
    const double* column = f.values.data() + s.value_start[t] + static_cast<Index>(c - s.super_start[t]) * m;
    double* zk = z + static_cast<Index>(k - c0) * ld - c0;
    if (place[nb - 1] - place[k] == nb - 1 - k) {
      std::copy_n(column + place[k], nb - k, zk + k);  // the rows lie together in t (a dense block)
    } else {
      for (int i = k; i < nb; ++i) zk[i] = column[place[i]];
    }
  }
}

// Columns ja..jb of Z21 -= the part of Z_RR Y that a panel (columns c0..c1 of Z_RR from
// their diagonal down, leading dimension ld) holds: the panel's diagonal block acts through
// its symmetry, the block below it both directly and transposed.
void subtract_panel_product(const double* panel, int ld, int nb, int c0, int c1, const double* y, int ja, int jb,
                            double* z21, int ld21) {
  const int width = c1 - c0, below = nb - c1, n = jb - ja;
  const double* yj = y + static_cast<Index>(ja) * nb;
  double* zj = z21 + static_cast<Index>(ja) * ld21;
  cblas_dsymm(CblasColMajor, CblasLeft, CblasLower, width, n, -1.0, panel, ld, yj + c0, nb, 1.0, zj + c0, ld21);
  if (below == 0) return;
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, below, n, width, -1.0, panel + width, ld, yj + c0, nb, 1.0,
              zj + c1, ld21);
  cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, width, n, below, -1.0, panel + width, ld, yj + c1, nb, 1.0,
              zj + c0, ld21);
}

// Z21 = -Z_RR Y with Z_RR symmetric, of which only the lower triangle is gathered, a panel
// of columns at a time (bounded work space).
void inverse_times(const Symbolic& s, const Numeric& f, LaneWork& lw, const int* r, int nb, int w, const double* y,
                   double* z21, int ld21, double* panel) {
  for (int j = 0; j < w; ++j) std::fill_n(z21 + static_cast<Index>(j) * ld21, nb, 0.0);
  for (int c0 = 0; c0 < nb; c0 += INVERSE_PANEL) {
    const int c1 = std::min(nb, c0 + INVERSE_PANEL);
    gather_inverse_panel(s, f, lw, r, nb, c0, c0, c1, panel);
    subtract_panel_product(panel, nb - c0, nb, c0, c1, y, 0, w, z21, ld21);
  }
}

// Work space of the inverse for the largest blocks it meets: Y and one gathered panel.
Index inverse_need(Index max_below, Index max_offdiagonal) {
  return max_below * std::min<Index>(max_below, INVERSE_PANEL) + max_offdiagonal;
}

// The rows `rows` of Y = L21 L11^-1 (nb x w, leading dimension nb), from the columns x of a
// supernode of height m = w + nb.
void form_y(const double* x, int m, int w, double* y, Share rows) {
  if (rows.begin == rows.end) return;
  const int nb = m - w;
  for (int j = 0; j < w; ++j) {
    const double* column = x + static_cast<Index>(j) * m + w;
    std::copy(column + rows.begin, column + rows.end, y + static_cast<Index>(j) * nb + rows.begin);
  }
  cblas_dtrsm(CblasColMajor, CblasRight, CblasLower, CblasNoTrans, CblasNonUnit, rows.end - rows.begin, w, 1.0, x, m,
              y + rows.begin, nb);
}

// (L11 L11')^-1 in place of the diagonal block (lower triangle).
void invert_diagonal_block(double* x, int m, int w) {
  const char lower = 'L';
  int info = 0;
  dpotri_(&lower, &w, x, &m, &info);
}

// Z11 -= Y' Z21 in the columns `columns` of the diagonal block, from their diagonal down:
// only the lower triangle is ever read.
void subtract_y_z21(double* x, int m, int w, const double* y, Share columns) {
  if (columns.begin == columns.end) return;
  const int nb = m - w, j = columns.begin;
  cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, w - j, columns.end - j, nb, -1.0, y + static_cast<Index>(j) * nb,
              nb, x + w + static_cast<Index>(j) * m, m, 1.0, x + j + static_cast<Index>(j) * m, m);
}

// With L = [L11; L21] the columns of supernode t, R its rows below, Y = L21 L11^-1 and
// Z = (L L')^-1:
//   Z21 = -Z_RR Y,   Z11 = (L11 L11')^-1 - Y' Z21,
// where Z_RR lies in the pattern of t's ancestors, already inverted.
void invert_supernode(const Symbolic& s, Numeric& f, LaneWork& lw, int t) {
  const int w = s.width(t), m = s.height(t), nb = m - w;
  double* x = f.values.data() + s.value_start[t];
  double* y = lw.inverse.data();
  if (nb > 0) {
    form_y(x, m, w, y, {0, nb});
    double* panel = y + static_cast<Index>(nb) * w;
    inverse_times(s, f, lw, s.rows.data() + s.row_start[t] + w, nb, w, y, x + w, m, panel);
  }
  invert_diagonal_block(x, m, w);
  if (nb > 0) subtract_y_z21(x, m, w, y, {0, w});
}

// ---- Lanes ----------------------------------------------------------------------------------

int lane_count(const Symbolic& s) { return std::max<int>(1, static_cast<int>(s.lanes.ranges.size())); }

// The BLAS on one thread while the guard lives. A factorisation without a plan is small
// or asked for one thread: each threaded BLAS call would wake the BLAS threads and wait for
// them, which on a busy machine costs more than the call (a small REML run took 35 s
// instead of 0.1 s beside other work). The lanes' threads use it too:
// threads of the BLAS inside them would only compete for the same cores.
class OneBlasThread {
 public:
  OneBlasThread() : saved_(openblas_get_num_threads()) { openblas_set_num_threads(1); }
  ~OneBlasThread() { openblas_set_num_threads(saved_); }
  OneBlasThread(const OneBlasThread&) = delete;
  OneBlasThread& operator=(const OneBlasThread&) = delete;

 private:
  int saved_;
};

// Runs work(lane) for every lane, lane 0 on the calling thread.
template <class Work>
void run_lanes(int lanes, const Work& work) {
  const OneBlasThread one_thread;
  std::vector<std::jthread> threads;
  for (int lane = 1; lane < lanes; ++lane) threads.emplace_back([&work, lane] { work(lane); });
  work(0);
}

// ---- The top on all lanes -------------------------------------------------------------------
//
// Above the lanes' subtrees the supernodes are few and large: in the equations of an animal
// model the dense block of the fixed classes (herd-year-seasons) that every animal reaches,
// where nearly all the work is. Each of them is worked by all lanes together, every lane a
// share of its columns (the updates, the product with the inverse) or rows (the triangular
// solves), on a one-threaded BLAS. With the threaded BLAS instead, the scattering of the
// updates into a supernode and the gathering of the inverse ran on one thread while the
// BLAS threads spun: about a sixth of the time of a large factorisation and inverse. A
// share of the columns receives its updates in the same order as the whole, so the factor
// is the one-lane factor to the rounding of the BLAS.

// Lane `lane`'s share of count items dealt evenly to `lanes` lanes.
Share even_share(int count, int lane, int lanes) {
  const auto at = [&](int l) { return static_cast<int>(static_cast<Index>(count) * l / lanes); };
  return {at(lane), at(lane + 1)};
}

// Lane `lane`'s share of the columns 0..w of a supernode of height m, the shares of about
// equal work: column j updates and is updated in the m - j rows from its diagonal down.
Share column_share(int w, int m, int lane, int lanes) {
  const double total = static_cast<double>(w) * (m - (w - 1) / 2.0);
  const auto at = [&](int l) {
    if (l >= lanes) return w;
    const double target = total * l / lanes;
    int c = 0;
    for (double done = 0; c < w && done < target; ++c) done += m - c;
    return c;
  };
  return {at(lane), at(lane + 1)};
}

// The index range of the block's rows (ascending) that fall in the columns `share` of the
// supernode whose first column is `first`.
Share rows_in_share(const UpdateBlock& u, int first, Share share) {
  const int* begin = std::lower_bound(u.rk, u.rk + u.n1, first + share.begin);
  const int* end = std::lower_bound(begin, u.rk + u.n1, first + share.end);
  return {static_cast<int>(begin - u.rk), static_cast<int>(end - u.rk)};
}

// A supernode waiting to update the current one, its rows p..p2 in the current one's columns.
struct Waiting {
  int k, p, p2;
};

// The top's supernodes in ascending order, the deferred links of the lanes joining the
// lists as the one-lane work would have made them. Per supernode, lane 0 takes the waiting
// supernodes off its list and passes them on (the bookkeeping, in the one-lane order), every
// lane subtracts their updates from its share of the columns, lane 0 factorises the
// diagonal block, and every lane solves its share of the rows below. Returns the columns
// that count for the rank.
int factor_top(const Symbolic& s, Numeric& f, const std::vector<Link>& links) {
  const int lanes = lane_count(s);
  std::barrier sync(lanes);
  std::vector<Waiting> waiting;
  int rank = 0;
  std::size_t joined = 0;
  run_lanes(lanes, [&](int lane) {
    LaneWork& lw = f.lanes[lane];
    for (int t : s.lanes.top) {
      const int first = s.super_start[t], w = s.width(t), m = s.height(t);
      const int* r = s.rows.data() + s.row_start[t];
      double* x = f.values.data() + s.value_start[t];
      if (lane == 0) {
        for (; joined < links.size() && links[joined].t < t; ++joined) {
          push_link(f, links[joined].k, links[joined].next);
        }
        keep_original_diagonal(s, f, t, x, m);
        waiting.clear();
        for (int k = f.link_head[t]; k != -1;) {
          const int next = f.link_next[k];
          const int p = static_cast<int>(f.link_pos[k]), p2 = rows_in(s, f, k, t);
          waiting.push_back({k, p, p2});
          pass_on(s, f, t, k, p2, {});
          k = next;
        }
      }
      sync.arrive_and_wait();
      for (int p = 0; p < m; ++p) lw.relative[r[p]] = p;
      const Share columns = column_share(w, m, lane, lanes);
      for (const Waiting& wk : waiting) {
        const UpdateBlock u = update_block(s, f, wk.k, wk.p, wk.p2);
        const Share part = rows_in_share(u, first, columns);
        if (part.begin < part.end) subtract_columns(lw, u, part.begin, part.end, first, x, m);
      }
      sync.arrive_and_wait();
      if (lane == 0) {
        rank += factor_diagonal_block(x, m, w, first, f);
        if (m > w) wait_for(f, {t, t, s.super_of[r[w]]}, w, {});
      }
      sync.arrive_and_wait();
      const Share rows = even_share(m - w, lane, lanes);
      if (rows.begin < rows.end) {
        cblas_dtrsm(CblasColMajor, CblasRight, CblasLower, CblasTrans, CblasNonUnit, rows.end - rows.begin, w, 1.0, x,
                    m, x + w + rows.begin, m);
      }
    }
  });
  return rank;
}

// The panel of Z_RR from column c0 in place, when one supernode holds its columns and the
// rows r[c0..nb) together (the pieces of a split dense block): no gathering, no lane
// waiting for another's share of it, and as wide as the columns of the holder go from c0
// (fewer, larger products). Sets c1 and ld; null otherwise.
const double* dense_panel(const Symbolic& s, const Numeric& f, const int* r, int nb, int c0, int& c1, int& ld) {
  const int h = s.super_of[r[c0]];
  const int end = std::min(nb, c0 + s.super_start[h + 1] - r[c0]);
  if (r[end - 1] - r[c0] != end - 1 - c0) return nullptr;
  const int* rows = s.rows.data() + s.row_start[h];
  const int m = s.height(h), top = r[c0] - s.super_start[h];
  const int* last = std::lower_bound(rows + top, rows + m, r[nb - 1]);
  if (last == rows + m || *last != r[nb - 1] || last - (rows + top) != nb - 1 - c0) return nullptr;
  c1 = end;
  ld = m;
  return f.values.data() + s.value_start[h] + static_cast<Index>(top) * m + top;
}

// The top's supernodes last to first, each by all lanes: Y (shares of rows), Z21 = -Z_RR Y
// (lane 0's work space holds Y and any gathered panel; a panel read in place needs no
// gathering, another is gathered in shares of its columns; every lane multiplies its share
// of Y's columns), lane 0 inverts the diagonal block, and every lane subtracts Y' Z21 from
// its share of the columns.
void invert_top(const Symbolic& s, Numeric& f) {
  const int lanes = lane_count(s);
  std::barrier sync(lanes);
  double* y = f.lanes[0].inverse.data();
  run_lanes(lanes, [&](int lane) {
    LaneWork& lw = f.lanes[lane];
    for (auto top = s.lanes.top.rbegin(); top != s.lanes.top.rend(); ++top) {
      const int t = *top, w = s.width(t), m = s.height(t), nb = m - w;
      double* x = f.values.data() + s.value_start[t];
      const Share columns = even_share(w, lane, lanes);
      if (nb > 0) {
        form_y(x, m, w, y, even_share(nb, lane, lanes));
        sync.arrive_and_wait();
        double* z21 = x + w;
        for (int j = columns.begin; j < columns.end; ++j) std::fill_n(z21 + static_cast<Index>(j) * m, nb, 0.0);
        const int* r = s.rows.data() + s.row_start[t] + w;
        double* panel = y + static_cast<Index>(nb) * w;
        for (int c0 = 0, c1 = 0; c0 < nb; c0 = c1) {
          c1 = std::min(nb, c0 + INVERSE_PANEL);
          int ld = nb - c0;
          const double* held = dense_panel(s, f, r, nb, c0, c1, ld);
          if (held == nullptr) {
            const Share gathered = even_share(c1 - c0, lane, lanes);
            if (gathered.begin < gathered.end)
              gather_inverse_panel(s, f, lw, r, nb, c0, c0 + gathered.begin, c0 + gathered.end, panel);
            sync.arrive_and_wait();
          }
          if (columns.begin < columns.end)
            subtract_panel_product(held ? held : panel, ld, nb, c0, c1, y, columns.begin, columns.end, z21, m);
          if (held == nullptr) sync.arrive_and_wait();
        }
      }
      if (lane == 0) invert_diagonal_block(x, m, w);
      sync.arrive_and_wait();
      if (nb > 0) subtract_y_z21(x, m, w, y, columns);
      sync.arrive_and_wait();
    }
  });
}

// The work of a subtree (the flops of its supernodes' columns, as Symbolic::flops counts
// them) and its lowest supernode.
struct SubtreeCost {
  double total = 0;
  int first = 0;
};

// Empty when a subtree is not a range of consecutive supernodes (the plan needs postorder).
std::vector<SubtreeCost> subtree_costs(const Symbolic& s) {
  std::vector<SubtreeCost> cost(s.nsuper);
  std::vector<int> size(s.nsuper, 1);
  for (int t = 0; t < s.nsuper; ++t) {
    const int w = s.width(t), m = s.height(t);
    for (int i = 0; i < w; ++i) cost[t].total += static_cast<double>(m - i) * (m - i);
    cost[t].first = t;
  }
  for (int t = 0; t < s.nsuper; ++t) {
    if (t - cost[t].first + 1 != size[t]) return {};
    const int p = s.super_parent[t];
    if (p == -1) continue;
    if (p <= t) return {};
    cost[p].total += cost[t].total;
    cost[p].first = std::min(cost[p].first, cost[t].first);
    size[p] += size[t];
  }
  return cost;
}

// The largest load of a lane when the subtrees `roots` are dealt largest first to the least
// loaded lane, bounded from above cheaply however many they are: the KEPT heaviest are
// dealt, the rest is poured over the lanes as a fluid, and one more of the rest is added to
// the fluid's level. Sorts the KEPT heaviest to the front of roots.
double dealt_maximum(std::vector<int>& roots, const std::vector<SubtreeCost>& cost, std::vector<double>& load) {
  constexpr std::size_t KEPT = 32;
  const auto heavier = [&](int a, int b) { return cost[a].total > cost[b].total; };
  const std::size_t kept = std::min(KEPT, roots.size());
  std::partial_sort(roots.begin(), roots.begin() + static_cast<std::ptrdiff_t>(kept), roots.end(), heavier);
  std::fill(load.begin(), load.end(), 0.0);
  for (std::size_t i = 0; i < kept; ++i) *std::min_element(load.begin(), load.end()) += cost[roots[i]].total;
  std::sort(load.begin(), load.end());
  double rest = 0;
  for (std::size_t i = kept; i < roots.size(); ++i) rest += cost[roots[i]].total;
  const int lanes = static_cast<int>(load.size());
  double level = load[0];  // the fluid fills the lowest lanes up to a common level
  for (int filled = 1; rest > 0;) {
    const double next = filled < lanes ? load[filled] : std::numeric_limits<double>::infinity();
    const double room = (next - level) * filled;
    if (room >= rest) {
      level += rest / filled;
      rest = 0;
    } else {
      rest -= room;
      level = next;
      ++filled;
    }
  }
  const double one_more = roots.size() > kept ? cost[roots[kept]].total : 0.0;
  return std::max(load.back(), level + one_more);
}

// Splits the heaviest subtree (its root goes to the top, its children become subtrees)
// until the subtrees can be dealt to the lanes within SHARE_TOLERANCE of an equal share, or
// the heaviest is a single supernode.
std::vector<int> split_tree(const Symbolic& s, const std::vector<SubtreeCost>& cost, int lanes,
                            std::vector<int>& top) {
  constexpr double SHARE_TOLERANCE = 0.05;
  constexpr int MAX_SPLITS = 2000;
  std::vector<int> child_start(s.nsuper + 1, 0), children(s.nsuper);
  for (int t = 0; t < s.nsuper; ++t)
    if (s.super_parent[t] != -1) ++child_start[s.super_parent[t] + 1];
  for (int t = 0; t < s.nsuper; ++t) child_start[t + 1] += child_start[t];
  std::vector<int> fill(child_start.begin(), child_start.end() - 1), roots;
  for (int t = 0; t < s.nsuper; ++t) {
    if (s.super_parent[t] == -1) {
      roots.push_back(t);
    } else {
      children[fill[s.super_parent[t]]++] = t;
    }
  }
  std::vector<double> load(lanes);
  for (int split = 0; split < MAX_SPLITS && !roots.empty(); ++split) {
    double sum = 0;
    for (int r : roots) sum += cost[r].total;
    if (dealt_maximum(roots, cost, load) <= (1.0 + SHARE_TOLERANCE) * sum / lanes) break;
    const int heaviest = roots.front();
    if (child_start[heaviest] == child_start[heaviest + 1]) break;
    top.push_back(heaviest);
    roots.front() = roots.back();
    roots.pop_back();
    roots.insert(roots.end(), children.begin() + child_start[heaviest], children.begin() + child_start[heaviest + 1]);
  }
  std::sort(top.begin(), top.end());
  return roots;
}

// Deals the subtrees to the lanes, largest first to the least loaded, and sizes each
// lane's work space of the inverse (lane 0 also works the top).
void deal_subtrees(Symbolic& s, const std::vector<SubtreeCost>& cost, std::vector<int> roots, int lanes) {
  LanePlan& plan = s.lanes;
  std::sort(roots.begin(), roots.end(), [&](int a, int b) { return cost[a].total > cost[b].total; });
  plan.ranges.assign(lanes, {});
  std::vector<double> load(lanes, 0.0);
  for (int r : roots) {
    const auto lane = std::min_element(load.begin(), load.end()) - load.begin();
    load[lane] += cost[r].total;
    plan.ranges[lane].push_back({cost[r].first, r});
  }
  plan.inverse_need.assign(lanes, 0);
  for (int lane = 0; lane < lanes; ++lane) {
    auto& ranges = plan.ranges[lane];
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Index max_below = 0, max_offdiagonal = 0;
    const auto include = [&](int t) {
      const Index below = s.height(t) - s.width(t);
      max_below = std::max(max_below, below);
      max_offdiagonal = std::max(max_offdiagonal, below * s.width(t));
    };
    for (const auto& range : ranges)
      for (int t = range.first; t <= range.last; ++t) include(t);
    if (lane == 0)
      for (int t : plan.top) include(t);
    plan.inverse_need[lane] = inverse_need(max_below, max_offdiagonal);
  }
}

}  // namespace

// ---- Public routines --------------------------------------------------------------------------

std::int64_t symbolic_units(const Symbolic& s) {
  // perm, invp, super_of (n each), the supernode tables, rows, and the 64-bit offsets and map.
  return 3LL * s.n + 3LL * (s.nsuper + 1) + static_cast<Index>(s.rows.size()) +
         2 * (2LL * (s.nsuper + 1) + static_cast<Index>(s.load_map.size()));
}

void analyse(const UpperMatrix& a, std::vector<int> perm, Symbolic& s, const Relaxation& relax) {
  const int n = a.n;
  s.n = n;
  std::vector<int> invp(n);
  for (int k = 0; k < n; ++k) invp[perm[k]] = k;

  // Postorder the elimination tree of the given ordering: same factor, contiguous subtrees.
  std::vector<int> post;
  std::vector<int> parent0;
  {
    const ColumnLists upper = upper_lists(a, invp);
    parent0 = elimination_tree(n, upper);
    post = postorder(parent0);
  }
  std::vector<int> post_inv(n);
  for (int k = 0; k < n; ++k) post_inv[post[k]] = k;
  s.perm.resize(n);
  s.invp.resize(n);
  std::vector<int> parent(n);
  for (int k = 0; k < n; ++k) {
    s.perm[k] = perm[post[k]];
    s.invp[s.perm[k]] = k;
    const int p = parent0[post[k]];
    parent[k] = p == -1 ? -1 : post_inv[p];
  }
  perm.clear();
  const ColumnLists lower = lower_lists(a, s.invp);
  const std::vector<int> count = column_counts(parent, lower);

  s.super_start = supernode_starts(parent, count, relax);
  s.nsuper = static_cast<int>(s.super_start.size()) - 1;
  s.super_of.resize(n);
  s.super_parent.resize(s.nsuper);
  for (int t = 0; t < s.nsuper; ++t) {
    for (int j = s.super_start[t]; j < s.super_start[t + 1]; ++j) s.super_of[j] = t;
  }
  for (int t = 0; t < s.nsuper; ++t) {
    const int p = parent[s.super_start[t + 1] - 1];
    s.super_parent[t] = p == -1 ? -1 : s.super_of[p];
  }
  s.nnz_factor = 0;
  s.flops = 0;
  for (int j = 0; j < n; ++j) {
    s.nnz_factor += count[j];
    s.flops += static_cast<double>(count[j]) * count[j];
  }
  row_structures(lower, s);
  work_sizes(s);
  build_load_map(a, lower, s, s.load_map);
}

bool map_pattern(const UpperMatrix& a, Symbolic& s) {
  std::vector<Index> map;
  if (a.n != s.n || !build_load_map(a, lower_lists(a, s.invp), s, map)) return false;
  s.load_map = std::move(map);
  return true;
}

std::int64_t numeric_doubles(const Symbolic& s) {
  // factor, pivot, original diagonal, work vector, and per lane the update block and the
  // gathered rows; the integer work (relative map, links, positions) counted as halves.
  const Index lane = s.max_update + s.max_below + (s.n + s.max_rows) / 2;
  return s.factor_length() + 3LL * s.n + lane_count(s) * lane + 2LL * s.nsuper + s.n / 8;
}

void prepare(const Symbolic& s, Numeric& f) {
  f.values.assign(s.factor_length(), 0.0);
  f.pivot.assign(s.n, 0.0);
  f.dependent.assign(s.n, 0);
  f.original_diag.assign(s.n, 0.0);
  f.link_head.assign(s.nsuper, -1);
  f.link_next.assign(s.nsuper, -1);
  f.link_pos.assign(s.nsuper, 0);
  f.work.assign(s.n, 0.0);
  f.lanes.assign(lane_count(s), LaneWork{});
  for (LaneWork& lw : f.lanes) {
    lw.relative.assign(s.n, 0);
    lw.scatter.assign(std::max(s.max_rows, 1), 0);
    lw.update.assign(std::max<Index>(s.max_update, 1), 0.0);
    lw.below.assign(std::max<Index>(s.max_below, 1), 0.0);
  }
  f.rank = 0;
  f.inverted = false;
}

namespace {

// The row of every dependent column in the supernodes before its own (their rows below
// their columns): those values updated only the dependent column, which was left out, so
// clearing them makes the factor exactly that of the equations without it.
void clear_rows_of_dependent_columns(const Symbolic& s, Numeric& f) {
  if (std::none_of(f.dependent.begin(), f.dependent.end(), [](std::uint8_t d) { return d != 0; })) return;
  for (int t = 0; t < s.nsuper; ++t) {
    const int w = s.width(t), m = s.height(t);
    const int* r = s.rows.data() + s.row_start[t];
    double* x = f.values.data() + s.value_start[t];
    for (int p = w; p < m; ++p) {
      if (!f.dependent[r[p]]) continue;
      for (int c = 0; c < w; ++c) x[static_cast<Index>(c) * m + p] = 0.0;
    }
  }
}

}  // namespace

void factorize(const Symbolic& s, std::span<const double> A, Numeric& f) {
  std::fill(f.values.begin(), f.values.end(), 0.0);
  std::fill(f.dependent.begin(), f.dependent.end(), 0);
  std::fill(f.link_head.begin(), f.link_head.end(), -1);
  for (std::size_t k = 0; k < s.load_map.size(); ++k) {
    if (s.load_map[k] >= 0) f.values[s.load_map[k]] += A[k];
  }
  f.rank = 0;
  f.inverted = false;
  const LanePlan& plan = s.lanes;
  if (plan.ranges.empty()) {
    const OneBlasThread one_thread;
    for (int t = 0; t < s.nsuper; ++t) f.rank += factor_supernode(s, f, f.lanes[0], t, {});
    clear_rows_of_dependent_columns(s, f);
    return;
  }
  const int lanes = lane_count(s);
  std::vector<std::vector<Link>> deferred(lanes);
  std::vector<int> rank(lanes, 0);
  run_lanes(lanes, [&](int lane) {
    for (const LanePlan::Range& range : plan.ranges[lane]) {
      for (int t = range.first; t <= range.last; ++t) {
        rank[lane] += factor_supernode(s, f, f.lanes[lane], t, {range.last, &deferred[lane]});
      }
    }
  });
  // Each lane made its links in ascending t: merged by t they are in the one-lane order.
  std::vector<Link> links;
  for (const auto& list : deferred) links.insert(links.end(), list.begin(), list.end());
  std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.t < b.t; });
  f.rank += factor_top(s, f, links);
  for (int r : rank) f.rank += r;
  clear_rows_of_dependent_columns(s, f);
}

void solve(const Symbolic& s, Numeric& f, std::span<double> x) {
  assert(!f.inverted);
  double* y = f.work.data();
  for (int k = 0; k < s.n; ++k) y[k] = x[s.perm[k]];
  for (int t = 0; t < s.nsuper; ++t) forward_step(s, f, t, y);
  for (int t = s.nsuper - 1; t >= 0; --t) backward_step(s, f, t, y);
  for (int k = 0; k < s.n; ++k) x[s.perm[k]] = f.dependent[k] ? 0.0 : y[k];
}

namespace {

// The block forms of forward_step and backward_step on k right-hand sides at once, kept
// interleaved (row j of the block holds the k values of column j, y[j * k + c]), so that a
// supernode's rows are gathered and scattered contiguously and its block of L is read once
// for all of them. A large supernode goes to BLAS-3 calls on the transposed block Y'
// (k x w, leading dimension k); most supernodes of the equations of an animal model are a
// few columns wide, where a BLAS call costs more in its set-up and packing than in its
// arithmetic, and are worked by plain loops.
constexpr Index SMALL_BLOCK = 2048;  // values of L of a supernode (m x w) worked by loops

bool small_block(int w, int m) { return static_cast<Index>(w) * m <= SMALL_BLOCK; }

// The number of right-hand sides: known when compiling for the usual few (one per
// covariance parameter), so that the loops over a row's values unroll; at run time beyond.
template <int K>
struct FixedCount {
  static constexpr int value() { return K; }
};
struct RunTimeCount {
  int k;
  int value() const { return k; }
};
constexpr int LARGEST_FIXED_COUNT = 8;

template <int K = 1, class Work>
void with_count(int k, Work work) {
  if constexpr (K <= LARGEST_FIXED_COUNT) {
    if (k == K) return work(FixedCount<K>{});
    return with_count<K + 1>(k, work);
  } else {
    work(RunTimeCount{k});
  }
}

// Y1 <- L11^-1 Y1 and Y(r[i]) -= L21 Y1 for the rows below, by loops.
template <class Count>
void forward_small(const double* x, int w, int m, const int* r, Count count, double* yt, double* y) {
  const int k = count.value();
  for (int j = 0; j < w; ++j) {
    const double* column = x + static_cast<Index>(j) * m;
    double* __restrict yj = yt + static_cast<Index>(j) * k;
    for (int c = 0; c < k; ++c) yj[c] /= column[j];
    for (int i = j + 1; i < m; ++i) {
      double* __restrict row = i < w ? yt + static_cast<Index>(i) * k : y + static_cast<Index>(r[i]) * k;
      const double l = column[i];
      for (int c = 0; c < k; ++c) row[c] -= l * yj[c];
    }
  }
}

// Y1 -= L21' Y(r[i]) for the rows below, then Y1 <- L11'^-1 Y1, by loops.
template <class Count>
void backward_small(const double* x, int w, int m, const int* r, Count count, double* yt, const double* y) {
  const int k = count.value();
  for (int j = w - 1; j >= 0; --j) {
    const double* column = x + static_cast<Index>(j) * m;
    double* __restrict yj = yt + static_cast<Index>(j) * k;
    for (int i = j + 1; i < m; ++i) {
      const double* __restrict row = i < w ? yt + static_cast<Index>(i) * k : y + static_cast<Index>(r[i]) * k;
      const double l = column[i];
      for (int c = 0; c < k; ++c) yj[c] -= l * row[c];
    }
    for (int c = 0; c < k; ++c) yj[c] /= column[j];
  }
}

// Supernode t of the factor against the block of k right-hand sides y (row-major, k per
// row): its width w, height m, values x (m × w, column-major), rows r and its own rows of y.
struct BlockStep {
  int w, m, k;
  const double* x;
  const int* r;
  double* yt;
  BlockStep(const Symbolic& s, const Numeric& f, int t, int count, double* y)
      : w(s.width(t)), m(s.height(t)), k(count), x(f.values.data() + s.value_start[t]),
        r(s.rows.data() + s.row_start[t]), yt(y + static_cast<Index>(s.super_start[t]) * count) {}
};

template <class Count>
void forward_block_step(const Symbolic& s, const Numeric& f, int t, Count count, double* y, double* below) {
  const auto [w, m, k, x, r, yt] = BlockStep(s, f, t, count.value(), y);
  if (small_block(w, m)) return forward_small(x, w, m, r, count, yt, y);
  // L11 Z = Y1, i.e. Z' L11' = Y1'.
  cblas_dtrsm(CblasColMajor, CblasRight, CblasLower, CblasTrans, CblasNonUnit, k, w, 1.0, x, m, yt, k);
  if (m == w) return;
  // (L21 Z)' = Z' L21', then subtracted from the rows below.
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, k, m - w, w, 1.0, yt, k, x + w, m, 0.0, below, k);
  for (int i = w; i < m; ++i) {
    double* row = y + static_cast<Index>(r[i]) * k;
    const double* minus = below + static_cast<Index>(i - w) * k;
    for (int c = 0; c < k; ++c) row[c] -= minus[c];
  }
}

template <class Count>
void backward_block_step(const Symbolic& s, const Numeric& f, int t, Count count, double* y, double* below) {
  const auto [w, m, k, x, r, yt] = BlockStep(s, f, t, count.value(), y);
  if (small_block(w, m)) return backward_small(x, w, m, r, count, yt, y);
  if (m > w) {
    // Y1 -= L21' Y2, i.e. Y1' -= Y2' L21, with Y2 gathered from the rows below.
    for (int i = w; i < m; ++i) std::copy_n(y + static_cast<Index>(r[i]) * k, k, below + static_cast<Index>(i - w) * k);
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, k, w, m - w, -1.0, below, k, x + w, m, 1.0, yt, k);
  }
  // L11' X1 = Y1, i.e. X1' L11 = Y1'.
  cblas_dtrsm(CblasColMajor, CblasRight, CblasLower, CblasNoTrans, CblasNonUnit, k, w, 1.0, x, m, yt, k);
}

}  // namespace

void solve_block(const Symbolic& s, const Numeric& f, std::span<double> x, int k) {
  assert(!f.inverted);
  const Index n = s.n;
  assert(static_cast<Index>(x.size()) >= n * k);
  std::vector<double> y(static_cast<std::size_t>(n * k)), below(static_cast<std::size_t>(s.max_below * k));
  for (Index j = 0; j < n; ++j)
    for (int c = 0; c < k; ++c) y[static_cast<std::size_t>(j * k + c)] = x[static_cast<std::size_t>(c * n + s.perm[j])];
  with_count(k, [&](auto count) {
    for (int t = 0; t < s.nsuper; ++t) forward_block_step(s, f, t, count, y.data(), below.data());
    for (int t = s.nsuper - 1; t >= 0; --t) backward_block_step(s, f, t, count, y.data(), below.data());
  });
  for (Index j = 0; j < n; ++j)
    for (int c = 0; c < k; ++c)
      x[static_cast<std::size_t>(c * n + s.perm[j])] = f.dependent[j] ? 0.0 : y[static_cast<std::size_t>(j * k + c)];
}

void backward_substitute(const Symbolic& s, Numeric& f, std::span<double> x) {
  assert(!f.inverted);
  double* y = f.work.data();
  for (int k = 0; k < s.n; ++k) y[k] = f.dependent[k] ? 0.0 : x[k];
  for (int t = s.nsuper - 1; t >= 0; --t) backward_step(s, f, t, y);
  for (int k = 0; k < s.n; ++k) x[s.perm[k]] = y[k];
}

void path_supernodes(const Symbolic& s, std::span<const int> columns, std::span<std::uint8_t> marks,
                     std::vector<int>& out) {
  out.clear();
  for (int c : columns) {
    for (int t = s.super_of[s.invp[c]]; t != -1 && !marks[t]; t = s.super_parent[t]) {
      marks[t] = 1;
      out.push_back(t);
    }
  }
  std::sort(out.begin(), out.end());
  for (int t : out) marks[t] = 0;
}

void sparse_solve(const Symbolic& s, Numeric& f, std::span<const int> rhs_at, std::span<const double> b,
                  std::span<const int> want_at, std::span<double> x, std::span<std::uint8_t> marks,
                  std::vector<int>& forward, std::vector<int>& backward) {
  assert(!f.inverted);
  path_supernodes(s, rhs_at, marks, forward);
  path_supernodes(s, want_at, marks, backward);
  double* y = f.work.data();
  for (const auto* list : {&forward, &backward}) {
    for (int t : *list) std::fill(y + s.super_start[t], y + s.super_start[t + 1], 0.0);
  }
  for (std::size_t k = 0; k < rhs_at.size(); ++k) y[s.invp[rhs_at[k]]] += b[k];
  for (int t : forward) forward_step(s, f, t, y);
  for (auto t = backward.rbegin(); t != backward.rend(); ++t) backward_step(s, f, *t, y);
  for (int c : want_at) x[c] = f.dependent[s.invp[c]] ? 0.0 : y[s.invp[c]];
}

double log_determinant(const Numeric& f, double eps) {
  double sum = 0.0;
  for (double l : f.pivot) {
    if (1.0 / (l * l) > eps) sum += 2.0 * std::log(l);
  }
  return sum;
}

std::int64_t inverse_doubles(const Symbolic& s) {
  if (s.lanes.ranges.empty()) return inverse_need(s.max_below, s.max_offdiagonal);
  Index sum = 0;
  for (Index need : s.lanes.inverse_need) sum += need;
  return sum;
}

// Takahashi recurrences by supernodes, last to first (every supernode after its ancestors).
void selected_inverse(const Symbolic& s, Numeric& f, std::span<double> A) {
  const LanePlan& plan = s.lanes;
  for (int lane = 0; lane < lane_count(s); ++lane) {
    const Index need = plan.ranges.empty() ? inverse_doubles(s) : plan.inverse_need[lane];
    std::vector<double>& work = f.lanes[lane].inverse;
    if (static_cast<Index>(work.size()) < need) work.resize(need);
  }
  if (plan.ranges.empty()) {
    const OneBlasThread one_thread;
    for (int t = s.nsuper - 1; t >= 0; --t) invert_supernode(s, f, f.lanes[0], t);
  } else {
    invert_top(s, f);
    run_lanes(lane_count(s), [&](int lane) {
      for (auto range = plan.ranges[lane].rbegin(); range != plan.ranges[lane].rend(); ++range) {
        for (int t = range->last; t >= range->first; --t) invert_supernode(s, f, f.lanes[lane], t);
      }
    });
  }
  f.inverted = true;
  for (std::size_t k = 0; k < s.load_map.size(); ++k) {
    if (s.load_map[k] >= 0) A[k] = f.values[s.load_map[k]];
  }
}

int blas_threads() { return openblas_get_num_threads(); }

int useful_lanes(const Symbolic& s) { return s.flops < THREADED_MIN_FLOPS ? 1 : blas_threads(); }

void plan_lanes(Symbolic& s, int lanes) {
  s.lanes = {};
  if (lanes < 2) return;
  const std::vector<SubtreeCost> cost = subtree_costs(s);
  std::vector<int> roots;
  if (cost.empty()) {
    // No subtrees to deal: all of it is the top, which all lanes work together.
    for (int t = 0; t < s.nsuper; ++t) s.lanes.top.push_back(t);
  } else {
    roots = split_tree(s, cost, lanes, s.lanes.top);
  }
  deal_subtrees(s, cost, roots, lanes);
}

}  // namespace fgsfct
