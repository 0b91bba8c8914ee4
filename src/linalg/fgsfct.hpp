// Supernodal sparse Cholesky factorisation of a symmetric positive (semi-)definite matrix:
// symbolic analysis (elimination tree, postorder, column counts, fundamental supernodes
// with relaxed amalgamation, compressed row structure of every supernode), left-looking
// numerical factorisation with BLAS-3 updates, triangular solves (dense and sparse
// right-hand sides), the log-determinant and the selected inverse (Takahashi recurrences
// in block form) on the pattern of the factor.
//
// The input is the upper triangle, diagonal included, in compressed rows with 1-based
// indices (IA: n + 1 row starts, JA: columns). Column indices outside 1..n are ignored.
// All indices inside this module are 0-based in the permuted numbering.
//
// References: J. W. H. Liu, "The role of elimination trees in sparse factorization" (1990);
// J. R. Gilbert, E. G. Ng, B. W. Peyton, "An efficient algorithm to compute row and column
// counts for sparse Cholesky factorization" (1994); E. Ng, B. Peyton, "Block sparse
// Cholesky algorithms on advanced uniprocessor computers" (1993); C. Ashcraft, R. Grimes,
// "The influence of relaxed supernode partitions on the multifrontal method" (1989);
// K. Takahashi, J. Fagan, M.-S. Chen, "Formation of a sparse bus impedance matrix and its
// application to short circuit study" (1973).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fgsfct {

// The threshold of the dependent-column rule: a column whose remaining diagonal d is not
// larger than this multiple of its original diagonal a is dependent on earlier columns.
inline constexpr double DEPENDENCE_RATIO = 3.666852862501036e-11;

// The input matrix: upper triangle with diagonal, compressed rows, 1-based.
struct UpperMatrix {
  int n = 0;
  std::span<const int> IA;
  std::span<const int> JA;
};

// Widest supernode. A supernode is stored as a full column-major block, the upper triangle
// of its diagonal block included, so a dense trailing block of W columns would take W^2
// values instead of W^2/2. Split into pieces of at most this many columns it costs
// W * MAX_SUPERNODE_WIDTH / 2 values more than the triangle, and the BLAS calls stay large
// enough to run at full speed.
inline constexpr int MAX_SUPERNODE_WIDTH = 512;

// Tuning of the relaxed amalgamation: a child supernode is merged into its parent when the
// merged supernode has at most `small` columns, or when the fraction of explicit zeros it
// would store stays below the limit that goes with its width.
struct Relaxation {
  int small = 4;
  int medium = 16;
  double medium_zeros = 0.8;
  int large = 48;
  double large_zeros = 0.1;
  double any_zeros = 0.05;
};

// The tree-parallel plan of the factorisation and the selected inverse. Disjoint subtrees
// of the supernodal elimination tree (each a range of consecutive supernodes, the tree being
// postordered) are dealt to lanes so that the lanes' work is about equal; each lane works
// its subtrees on its own thread with a one-threaded BLAS. The supernodes above them (the
// top) are worked by all lanes together, each lane a share of every top supernode's
// columns or rows: after the lanes in the factorisation, before them in the inverse.
// Subtree-to-processor mapping after A. George, J. W. H. Liu, E. Ng, "Communication results
// for parallel sparse Cholesky factorization on a hypercube" (1989) and G. A. Geist, E. Ng,
// "Task scheduling for parallel sparse Cholesky factorization" (1989). No ranges:
// everything on the calling thread with a one-threaded BLAS.
struct LanePlan {
  struct Range {
    int first, last;  // supernodes first..last, a whole subtree
  };
  std::vector<std::vector<Range>> ranges;  // per lane, ascending
  std::vector<int> top;                    // ascending
  std::vector<std::int64_t> inverse_need;  // per lane: doubles of its work space in the inverse
};

// Structure of the supernodal factor L of P A P' (P from perm).
struct Symbolic {
  int n = 0;
  std::vector<int> perm;  // perm[new] = old
  std::vector<int> invp;  // invp[old] = new
  int nsuper = 0;
  std::vector<int> super_start;           // nsuper + 1: first column of each supernode
  std::vector<int> super_of;              // n: supernode holding each column
  std::vector<int> super_parent;          // nsuper: parent supernode, -1 for a root
  std::vector<std::int64_t> row_start;    // nsuper + 1: offsets into rows
  std::vector<int> rows;                  // per supernode: its columns, then the rows below
  std::vector<std::int64_t> value_start;  // nsuper + 1: offsets of the column-major blocks
  std::vector<std::int64_t> load_map;     // per input entry: its place in the factor, -1 if ignored
  std::int64_t nnz_factor = 0;            // non-zeros of L (diagonal included), no padding
  double flops = 0;                       // floating-point operations of one factorisation
  std::int64_t max_update = 0;            // largest update block of the factorisation
  std::int64_t max_below = 0;             // largest number of rows below a supernode's columns
  std::int64_t max_offdiagonal = 0;       // largest block below a supernode's diagonal block
  int max_width = 0;                      // widest supernode
  int max_rows = 0;                       // longest row structure of a supernode
  LanePlan lanes;                         // empty after analyse: one lane

  int width(int s) const { return super_start[s + 1] - super_start[s]; }
  int height(int s) const { return static_cast<int>(row_start[s + 1] - row_start[s]); }
  std::int64_t factor_length() const { return value_start.empty() ? 0 : value_start.back(); }
};

// Integer storage units (4 bytes each) the symbolic structure occupies.
std::int64_t symbolic_units(const Symbolic& s);

// Elimination tree of the matrix permuted by perm, postorder of that tree, and the
// permutation perm composed with the postorder (the result is an equivalent ordering
// whose elimination tree is postordered). Then the column counts, supernodes and row
// structures; perm is replaced by the postordered permutation.
void analyse(const UpperMatrix& a, std::vector<int> perm, Symbolic& s,
             const Relaxation& relax = {});

// The map of the input's entries into the factor for a new pattern of the analysed
// equations whose entries all lie in the analysed factor's structure (equations emptied
// since the analysis, say): the ordering and structure stay. False, the map unchanged,
// when an entry falls outside the structure.
bool map_pattern(const UpperMatrix& a, Symbolic& s);

// The threads the BLAS runs with.
int blas_threads();

// Below this many flops a factorisation takes a fraction of a second on one thread, and
// threads would gain little of it.
inline constexpr double THREADED_MIN_FLOPS = 1e9;

// The lanes worth planning for an analysed structure: one below THREADED_MIN_FLOPS, the
// BLAS threads above.
int useful_lanes(const Symbolic& s);

// Plans `lanes` lanes for the analysed structure (fewer than 2: none). Every supernode
// receives its updates in the order of the work without a plan, so that the factor and the
// inverse are the same whatever the plan, but for the rounding of the top's BLAS calls,
// which the lanes make on shares of its blocks with a plan (and in the inverse on the
// inverse of a split dense block in place) and on whole blocks without.
void plan_lanes(Symbolic& s, int lanes);

// The work space of one lane (the work on the calling thread uses lane 0).
struct LaneWork {
  std::vector<int> relative;   // n: row -> place in the current supernode
  std::vector<int> scatter;    // rows of the current update block (of the gathered inverse
                               // panel) -> place in the target (in their supernode)
  std::vector<double> update;  // one update block
  std::vector<double> below;   // max_below: gathered values of the rows below
  std::vector<double> inverse; // the selected inverse: Y and one gathered panel
};

// Numerical factor with its work space, sized once from the symbolic structure.
struct Numeric {
  std::vector<double> values;            // L, supernode blocks (after inversion: the inverse)
  std::vector<double> pivot;             // L(j,j) per column (new numbering)
  std::vector<std::uint8_t> dependent;   // column flagged by the dependent-column rule
  std::vector<double> original_diag;     // a: the input diagonal per column
  int rank = 0;
  bool inverted = false;                 // values hold the selected inverse, not the factor
  std::vector<int> link_head, link_next; // lists of supernodes waiting to update a supernode
  std::vector<std::int64_t> link_pos;    // row position where a waiting supernode resumes
  std::vector<double> work;              // n: permuted right-hand side of the solves
  std::vector<LaneWork> lanes;           // one per lane of the plan, at least one
};

// Doubles the numeric factor needs (factor, pivots, work space), allocated by prepare.
std::int64_t numeric_doubles(const Symbolic& s);
void prepare(const Symbolic& s, Numeric& f);

// L L' = P A P' with values A (1-based positions as in a.JA). A column that depends on the
// columns before it is flagged and left out (unit pivot, its row and column otherwise zero):
// the factor is that of A with the dependent equations emptied and given a unit diagonal.
// The rank counts the other columns.
void factorize(const Symbolic& s, std::span<const double> A, Numeric& f);

// x <- (L L')^-1 x in the input numbering, with the solutions of dependent equations held
// at 0: for a right-hand side in the range of A, a solution of A x = b.
void solve(const Symbolic& s, Numeric& f, std::span<double> x);

// The same for k right-hand sides at once: x holds k vectors of n values one after the
// other, each replaced by its solution.
void solve_block(const Symbolic& s, const Numeric& f, std::span<double> x, int k);

// x <- P' L'^-1 x: on entry x holds a vector in the permuted numbering, on return the
// result is in the input numbering. The entries of dependent columns are set to 0 first, so
// that they add nothing. For standard normal x the result has covariance
// P' (L L')^-1 P = A^-1: the deviation of a draw from N(A^-1 b, A^-1) from its mean.
void backward_substitute(const Symbolic& s, Numeric& f, std::span<double> x);

// The supernodes on the paths from the given columns (input numbering, 0-based) to the
// roots, in ascending order; marks is nsuper bytes of zero, left zero.
void path_supernodes(const Symbolic& s, std::span<const int> columns, std::span<std::uint8_t> marks,
                     std::vector<int>& out);

// Solve with a sparse right-hand side: values b on rhs_at (input numbering, 0-based);
// the solution on want_at is written into x at those positions.
void sparse_solve(const Symbolic& s, Numeric& f, std::span<const int> rhs_at,
                  std::span<const double> b, std::span<const int> want_at, std::span<double> x,
                  std::span<std::uint8_t> marks, std::vector<int>& forward, std::vector<int>& backward);

// Σ ln L(j,j)² over the columns whose reciprocal pivot 1/L(j,j)² exceeds eps.
double log_determinant(const Numeric& f, double eps);

// Work space (doubles) of the selected inverse, all lanes.
std::int64_t inverse_doubles(const Symbolic& s);

// Replaces the factor by the elements of (L L')^-1 on the pattern of L, and writes the
// elements at the input positions into A.
void selected_inverse(const Symbolic& s, Numeric& f, std::span<double> A);

}  // namespace fgsfct
