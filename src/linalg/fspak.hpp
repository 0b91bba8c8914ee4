// The sparse package of the mixed model equations: one driver, FSPAK, called with an
// operation code, that orders, factorises (supernodal Cholesky, fgsfct), solves, gives the
// determinant or log-determinant and the elements of the inverse on the pattern of the
// factor. Dependent equations never stop the factorisation: they are left out of the
// factor (as if emptied, with a unit diagonal) and of the rank, their solutions are 0, and
// they can be flagged for the caller.
//
// Operations:
//   10 fill-reducing ordering          50 solve                 60, 61 sparse inverse into A
//   20 symbolic factorisation          51 prepare sparse solves 70 ordering from a file
//   21 a new pattern inside the        52 sparse solve          80 statistics
//      analysed structure (the factor stays)
//   40 numerical factorisation
//   54 determinant  55 log-determinant 56 check of a solution
//
// The input matrix is the upper triangle with the diagonal in compressed rows, 1-based:
// IA (n + 1 row starts), JA (columns), A (values). The permutation, the structure of the
// factor, the factor and all work space are kept in the package's state between calls.
// The storage an operation needs is counted in 4-byte units (a double counts two); with
// available > 0 an operation that needs more does nothing and returns code * 100 + 1.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/printing.hpp"
#include "linalg/fgsfct.hpp"

namespace fspak {

// The fill-reducing ordering (SYSTEM keyword ordering): approximate minimum degree,
// multiple minimum degree, or nested dissection.
enum class Ordering { amd, mmd, metis };
// The ordering named by a text ("amd", "mmd", "metis"; trailing blanks ignored).
std::optional<Ordering> find_ordering(std::string_view text);

// The sparse right-hand side of operation 52: values[k] belongs to equation first[k]
// (1-based, k < first_count). With lists = 1 the solution is wanted on the same equations,
// with lists = 2 on second[0 .. second_count).
struct SparseRhs {
  std::span<const int> first;
  int first_count = 0;
  std::span<const int> second;
  int second_count = 0;
  std::span<const double> values;
  int lists = 1;
};

inline constexpr double EPSILON = 2.220446049250313e-16;

struct State {
  std::vector<int> order;  // perm[new] = old (0-based) of the last ordering; empty: none yet
  fgsfct::Symbolic symbolic;
  bool symbolic_ready = false;
  fgsfct::Numeric numeric;
  bool numeric_allocated = false;
  bool factor_ready = false;
  // Sparse solves (51, 52).
  bool paths_ready = false;
  std::vector<std::uint8_t> marks;
  std::vector<int> rhs_at, want_at, forward_path, backward_path;
  // The right-hand side of the last solve, for the check of its solution (56).
  std::vector<double> last_rhs;
  // Storage in 4-byte units: kept after the ordering, the symbolic and the numerical
  // factorisation, and the largest need of any operation so far.
  std::int64_t kept_order = 0, kept_symbolic = 0, kept_factor = 0;
  std::int64_t largest_needed = 0;
  // Statistics (80).
  std::int64_t TOTAL_REQUIRED = 0;
  std::int64_t NZE_FACTOR = 0;
  double MFLOPS = 0;   // average speed of the numerical factorisations
  int factorisations = 0;
  int supervariables = 0;  // nodes of the graph the last ordering ran on
  int calls[100] = {};
  double seconds[100] = {};
};

inline State state_{};
inline auto& TOTAL_REQUIRED = state_.TOTAL_REQUIRED;
inline auto& NZE_FACTOR = state_.NZE_FACTOR;
inline auto& MFLOPS = state_.MFLOPS;
inline void reset() { state_ = State{}; }

// The driver. status 0 on success (see the operations for the others); needed: the storage
// the operation needed; rank: from operation 40; zero_buf (n flags of the input equations)
// receives a 1 for each dependent equation when mark_dependent is set; vector: the
// right-hand side and solution of 50 and 52, the solution checked by 56; determinant: the
// result of 54 and 55. Messages go to message_unit; ordering_unit is read by 70.
void FSPAK(int operation, int n, std::span<const int> IA, std::span<const int> JA, std::span<double> A,
           int& status, const printing::Channel& message_unit, std::istream* ordering_unit,
           std::int64_t available, std::int64_t& needed, const SparseRhs& sparse_rhs, int& rank,
           bool mark_dependent, std::span<std::uint8_t> zero_buf, std::span<double> vector,
           double& determinant, Ordering ordering = Ordering::amd);

// Bytes the numerical factorisation (40) needs after the symbolic one (20): the structure
// and the factor's values; 0 before a symbolic factorisation.
std::int64_t factor_bytes();

// The backward substitution alone with the factor of the last numerical factorisation
// (40): vector (n values, in the permuted numbering of the factor) <- P' L'^-1 vector, in
// the input numbering; the entries of dependent columns are left out. With a standard
// normal vector this is the deviation from the mean of a draw from N(A^-1 r, A^-1), the
// mean being the solution of 50. status 0, or 5702 (with a message) when there is no usable
// factor.
void BACKWARD_SOLVE(int n, std::span<double> vector, int& status, const printing::Channel& message_unit);

// The solve (50) of `columns` right-hand sides at once, the vectors (n values each) one after
// the other in `vectors`, each replaced by its solution: the factor is read once for all of
// them. status 0, or 5802 (with a message) when there is no usable factor.
void SOLVE_BLOCK(int n, std::span<double> vectors, int columns, int& status, const printing::Channel& message_unit);

// ---- Ordering (also used by the benchmarks) -------------------------------------------------

// Full adjacency of the graph of the matrix: both directions, no diagonal, no repeats,
// column indices outside 1..n ignored; 0-based.
struct Graph {
  int n = 0;
  std::vector<std::int64_t> xadj;
  std::vector<int> adjncy;
};
Graph UNFOLD(int n, std::span<const int> IA, std::span<const int> JA);

// Fill-reducing permutation (perm[new] = old) of the graph. Equations with identical
// adjacency (the traits of one animal) are found by hashing their rows; when they shrink the
// graph, the compressed graph is ordered and expanded. supervariables receives the number
// of nodes ordered.
std::vector<int> order_graph(const Graph& g, Ordering ordering, int& supervariables);

}  // namespace fspak
