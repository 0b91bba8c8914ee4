// The mixed model equations C b = r from the equation records: every record, whatever
// its kind, adds X' W X to C, W being the inverse of the covariance matrix it names;
// data records also add X' W y to r. The first assembly (INITLHS) finds the pattern and
// fills the values; later assemblies (SETUPLHS) refill the values of the fixed pattern.
//
// Every record contributes one value per pair of its entries (a, b) with equation
// p_a <= p_b, to element (p_a, p_b); the pairs of one entry a form a run, all in row
// p_a. The first assembly finds the pattern without hashing: a counting pass gives
// every row the number of its runs; a second pass records the column of every pair in
// assembly order (negated for a zero value, which creates no element off the diagonal)
// and every run in its row's list; the store then goes through the rows, picks out each
// row's distinct columns from its runs and turns every recorded column into the
// position of its element. The recorded columns, now positions, are the scatter map,
// one 32-bit position per pair; then one ordinary assembly pass fills the values.
//
// Re-assembly does not search: it walks the records and accumulates each pair's value at
// the position the scatter map gives. Every element receives its contributions in the
// same order in every pass, the first included, so a re-assembly with unchanged matrices
// reproduces the first assembly bit for bit.
//
// The gradient pass (GRADIENTSTART, GRADIENTNEW) runs over the same records after the
// equations are solved and the inverse elements of C are known: it accumulates
// -2 log L of the restricted likelihood (up to a constant) and its derivatives with
// respect to the elements of the Cholesky roots of the covariance matrices.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "linalg/matrices.hpp"
#include "platform/farray.hpp"

namespace setup_mme {

using matrices::Matrix;
using platform::FVec;

// One entry of a record in use: coefficient, equation, row of the weighting matrix
// (16 bytes, so the pair loop reads four entries per cache line).
struct Entry {
  double x = 0.0;
  int p = 0;
  int t = 0;
};

// C and r as linear combinations of the elements of the weight matrices: every non-zero of
// C and every equation's r is a sum of terms, each a coefficient times one element (s, t) of
// one weight matrix (a part).
struct LinearParts {
  bool requested = false;  // the caller refills C from the parts when they are usable
  bool built = false;
  bool usable = false;
  struct Weight {
    int matrix = 0, s = 0, t = 0;
  };
  std::vector<Weight> weights{};  // the element of each part
  struct Terms {
    std::vector<std::uint32_t> start{};  // terms of target i: start[i] .. start[i + 1] - 1
    std::vector<std::int32_t> part{};
    std::vector<double> coefficient{};
  };
  Terms lhs{};  // targets: the non-zeros of C in store order
  Terms rhs{};  // targets: the equations
};

struct State {
  FVec<double> MM_RHS{1};
  bool FIRST_EBMME = true;  // the pattern is still to be discovered
  Matrix MATRIX{};          // weight of a crossbred record
  Matrix cross_sum{}, cross_root{};
  // Position in A of every pair in assembly order; 0: a zero outside the pattern.
  std::vector<std::int32_t> scatter{};
  std::vector<Entry> entries{};  // the entries of the record at hand
  LinearParts parts{};
  // Gradient pass work, sized by the rows of the record's structure.
  std::vector<double> e{};
  Matrix D{}, S{}, WS{};
};

inline State state_{};
inline auto& MM_RHS = state_.MM_RHS;
inline auto& FIRST_EBMME = state_.FIRST_EBMME;
inline auto& MATRIX = state_.MATRIX;
inline void reset() { state_ = State{}; }

// ---- Assembly ------------------------------------------------------------------------------
// First assembly: the pattern, the scatter map, one assembly pass, the listing lines and
// the structural check.
void INITLHS();
// One assembly pass over all records into the store and the right-hand side MM_RHS.
void SETUPLHS();
// From now on (on = true) re-assemblies refill C and r from their linear parts whenever
// the records allow it (no crossbred weights; at most two terms per non-zero). For callers
// that change only the covariance matrices between passes (the EM-type sampler): the sums
// are taken in another order, so the values agree with a record pass to rounding, not bit
// for bit. Off frees the parts.
void refill_by_parts(bool on);
// Weight matrix of record j of kind `kind`: the inverse of its covariance matrix
// (zero outside its present rows); for a crossbred record the inverse of its adjusted
// matrix, held in MATRIX.
const Matrix& CROSSVAR(int j, int kind);
// Right-hand side contribution of data record j with weight W.
void SETUPRHS(int j, const Matrix& W);
// Removes the equations flagged in ZERO_BUF from all records, then INITLHS.
void REWRITEP();
// Structural checks of the compressed store for rows 1..n; stops with "check_iaja".
void CHECK_IAJA(int n, FVec<std::int32_t>& IA, FVec<std::int32_t>& JA, FVec<double>& A, bool& error);
// Rows (length) of the structure that owns V entry v.
int VORDER(int v);
// The leading block (at most 40 x 40) of the matrix in compressed rows (IA, JA, A) and
// the right-hand side, to the file of the OUTPUT keyword lhs.
void PRINTLHS(const FVec<std::int32_t>& IA, const FVec<std::int32_t>& JA, const FVec<double>& A,
              const FVec<double>& rhs);

// The entries in use (P > 0) of record j, in slot order, into state_.entries.
std::span<const Entry> record_entries(int j);
// Bytes held by the scatter map.
std::size_t scatter_bytes();

// ---- Gradient ----------------------------------------------------------------------------------
// LV ← -2 log L up to a constant: ln det C (from LOGDET) and, per record, e'We + ln det V;
// g(1..DIMXX) ← its derivatives with respect to the parameters. b is MM_RHS (the
// solutions); the inverse elements of C are read from `inverse` at the positions of the
// compressed structure (ia, ja).
void GRADIENTSTART(double& LV, std::span<double> g, const FVec<std::int32_t>& ia,
                   const FVec<std::int32_t>& ja, const FVec<double>& inverse);
// Calls visit(entries, W, e, C) for every record with entries, at the solutions in MM_RHS:
// W its weight, e its residuals in the rows of its structure (y - Xb, y being 0 for the
// records of random effects), C its covariance matrix (V entry). What the average-information
// matrix of REML is built from.
using RecordVisitor =
    std::function<void(std::span<const Entry> entries, const Matrix& W, const std::vector<double>& e, int C)>;
void for_each_record_residual(const RecordVisitor& visit);
// Chain rule from the work matrices (dgrad of the base matrices) to the parameters.
void GRADIENTNEW(std::span<double> g);
// LV alone, as GRADIENTSTART computes it, without the inverse: what a trial point of the
// optimiser's line search needs.
double OBJECTIVE_VALUE();

}  // namespace setup_mme
