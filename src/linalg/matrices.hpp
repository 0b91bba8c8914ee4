// Dense kernels for the small symmetric matrices of the model (covariance matrices,
// their roots and inverses): packing into vectors, sub-matrices by a row mask,
// Cholesky roots with rank reduction, triangular and general inverses, determinants,
// the identity check of an inverse, and reading a matrix from a start file.
//
// A pivot that is numerically zero (|d| ≤ TOL) never stops anything: its row and
// column become zero and the rank drops, so roots and inverses of singular matrices
// are generalised ones with zero rows.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string_view>

#include "platform/farray.hpp"
#include "platform/format.hpp"

namespace matrices {

using Logical = std::uint8_t;  // one byte per flag
using Matrix = platform::FMat<double>;
using Vector = platform::FVec<double>;
using Mask = platform::FVec<Logical>;
using Pattern = platform::FMat<Logical>;

// Packed forms of a matrix in a vector.
//   upper:    upper triangle row by row: (1,1), (1,2), ..., (1,n), (2,2), ..., (n,n);
//             unpacking leaves the lower triangle zero
//   lower:    the transposed matrix packed as upper (lower triangle column by column)
//   full:     packed as upper; unpacking mirrors into the lower triangle
//   diag:     the diagonal only
//   complete: all n × n elements row by row
enum class PackForm { upper, lower, full, diag, complete };
// The form named by a form text ("upper", "lower", "full", "diag", "complete"; trailing
// blanks ignored), or nothing for any other text.
std::optional<PackForm> find_pack_form(std::string_view text);

struct State {
  // Raised by the identity check when an inverse is off the identity by more than
  // the SYSTEM tolerance; cleared by the callers that react to it.
  bool PROBLEM = false;
  // Allowed deviation of a product from the identity (SYSTEM keyword tolerance).
  double TOLERANCE = 1e-07;
};
inline State state_{};
inline auto& PROBLEM = state_.PROBLEM;
inline auto& TOLERANCE = state_.TOLERANCE;
// Pivot tolerance of the kernels: the double-precision machine epsilon.
inline constexpr double TOL = 2.220446049250313e-16;
inline void reset() { state_ = State{}; }

// vector ← packed matrix (zeroed first). Elements whose pattern entry is false are
// skipped; no pattern means every element.
void MATRIXTOVECTOR(const Matrix& m, Vector& v, PackForm form, const Pattern* pattern = nullptr);
// matrix ← unpacked vector (zeroed first); elements with a false pattern entry stay zero.
void VECTORTOMATRIX(const Vector& v, Matrix& m, PackForm form, const Pattern* pattern = nullptr);
// Number of vector elements the form packs for an n × n matrix under pattern.
long packed_length(long n, PackForm form, const Pattern* pattern = nullptr);

// reduced ← the rows and columns of full whose mask is true, in order (reallocated).
void SUBMATRIX(const Matrix& full, Matrix& reduced, const Mask& mask);
// full (mask length square, reallocated when its shape differs) ← zero with reduced
// placed at the true rows and columns; equal sizes make it a plain copy.
void EXPANDMATRIX(const Matrix& reduced, Matrix& full, const Mask& mask);

// Upper root U (A = U′U) of A in place, with rank handling: a pivot below −TOL is
// reported on the screen and its row left as it is; a pivot within ±TOL zeroes its row
// and column and lowers the rank. The strictly lower triangle is set to zero.
void CHOLESKY_DECOM(Matrix& a, int& rank);
// The same on an "upper"-packed vector of order round(sqrt(2 × length)).
void DECOM_CHOL(Vector& packed, int& rank);
// root ← Cholesky root of a (a copy is decomposed): the lower root L = U′ for form
// lower, else the upper root U, and form becomes upper.
void CHOLESKY(const Matrix& a, Matrix& root, int& rank, PackForm& form);
// Determinant of U′U from the upper root U: exp(Σ 2 ln U(i,i)); 0 when a U(i,i) ≤ TOL.
double CHOL_DETERM(const Matrix& u);

// Inverse of an upper-triangular matrix, row by row from the last; a diagonal with
// |U(i,i)| ≤ TOL gives a zero row (generalised inverse). result is reallocated.
void UTINVERSE(const Matrix& u, Matrix& result);
// The same on "upper"-packed vectors.
void UINVERSE(const Vector& packed_u, Vector& packed_result);
// m ← U′U where U is the upper triangle of m.
void COMPUTELL(Matrix& m);
// inverse ← inverse of a general square matrix by Gauss-Jordan elimination with
// partial pivoting; det (when given) ← its determinant. An exactly zero pivot gives a
// zero row and column instead of a division by zero.
void CROUT(const Matrix& a, Matrix& inverse, double* det = nullptr);
// Solves U′U x = b in place by a forward and a backward triangular solve; components
// whose pivot is ≤ TOL are zero. b may hold several right-hand sides as columns.
void SOLVECHOM(const Matrix& u, Vector& b);
void SOLVECHOM(const Matrix& u, Matrix& b);

// Root, inverse and determinant of the sub-matrix of a given by mask, root and inverse
// expanded to the full size with zero rows and columns where the mask is false.
void MAKE_RESINVLL(const Matrix& a, Matrix& root, Matrix& inverse, double& det, const Mask& mask);
void MAKE_RESINV(const Matrix& a, Matrix& inverse, double& det, const Mask& mask);
// Inverse of a symmetric positive-definite matrix in place (both triangles) after the
// LINPACK factor; det (when given) ← its determinant, 0 for a singular factor.
void INV_LIN(Matrix& a, double* det = nullptr);

// Checks a·b against the identity and reports deviations on the screen.
void RANKPROBLEM(const Matrix& a, const Matrix& b);
void TESTIDENTITY(const Matrix& a, const Matrix& b);

// A value of a matrix that could not be read: the matrix row, the column of the line and
// what was wrong (a word that is no number, the end of the file).
struct MatrixReadError {
  long row = 0;
  platform::IoError error;
  explicit operator bool() const { return static_cast<bool>(error); }
};
// Reads matrix (its size fixed by the caller) from a text stream in the given form
// ("upper", "lower", "diag", "full") with a record format or "(*)" for free format; the
// caller turns a read error into a message naming its file and matrix.
MatrixReadError READMATRIX(std::istream& unit, std::string_view form, Matrix& matrix, std::string_view format);
// Reads count values into row(1..count).
platform::IoError READMATRIXROW(std::istream& unit, Vector& row, long count, std::string_view format);

}  // namespace matrices
