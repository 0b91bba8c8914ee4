// The covariance registry. The COVARIANCE section says which model effects are random,
// which traits (and which regression coefficients) each random effect covers, whether a
// structure is repeated for every level of a nesting effect, and how the residual is
// built. That text becomes two tables shared by the rest of the run:
//   COV  one entry per structure: the model effects 1..TOT_EFF, then the residuals;
//   V    one entry per matrix held in memory: the base matrices of every structure (one
//        per level of its nesting effect) at 1..TOT_V, then the pattern matrices, the
//        sub-matrices of a residual for the combinations of residual positions that
//        occur together on data records, at TOT_V+1..TOT_MAT.
// The patterns of free elements decide the dimension DIMXX of the estimation problem:
// a covariance between two rows is estimated only when some record informs it.
#pragma once

#include <limits>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "linalg/matrices.hpp"
#include "platform/farray.hpp"

namespace covariances {

using matrices::Logical;
using matrices::Mask;
using matrices::Matrix;
using matrices::Pattern;
using platform::FVec;

// Upper bound of the estimated number of pattern matrices.
inline constexpr int MAX_MAT = 5000;
// Structure and nesting names are kept to this many characters.
inline constexpr std::size_t NAME_LENGTH = 30;
// Covariance-function kinds are kept to this many characters.
inline constexpr std::size_t CF_KIND_LENGTH = 5;

// One covariance structure.
struct CovRec {
  int effect = 0;          // model effect (a residual entry: its own position)
  std::string name;        // as written in the section, or the residual's name
  std::string nestname;    // nesting effect as written; blank when not nested
  int nest = 0;            // nesting effect, 0 when not nested
  int level = 0;           // matrices of the structure (levels of the nesting effect)
  char type = 'F';         // A, D, M, R, E or F
  int start = 0;           // V position of its first base matrix
  std::string cfkind;      // residuals: covariance-function kind of its data file
  int length = 0;          // rows of each matrix
  FVec<double> scale{1};   // per row: analysis scale -> natural scale
};

// One covariance matrix held in memory. Every matrix is length x length of its
// structure; rows that are absent (mask false) are zero.
struct VRec {
  int index = 0;
  int rank = 0;       // rows present
  int base = 0;       // base matrix this entry belongs to (itself for a base matrix)
  int nrec = 0;       // equation records served
  int nxx = 0;        // free parameters (pattern on and above the diagonal)
  double dof = 0.0;   // degrees of freedom for the sampler
  Pattern pattern{};
  FVec<double> xx{1};
  FVec<double> bestxx{1};
  Matrix ori{}, nat{}, rat{}, err{}, dgrad{}, cross{};
  int ncross = 0;
  FVec<std::int16_t> rowmap{1};  // for each present row its row in the structure
  Mask mask{1};
  Matrix inv{}, cho{};
  double det = 0.0;
};

// One row of a random-effect structure: which trait, which model effect of the group
// (the effect itself or an effect tied to it), which of the trait's regression
// functions on that effect (1-based) and which coefficient of that function.
struct EtInfoRow {
  int trait = 0;
  int effect = 0;
  int function = 0;
  int coefficient = 0;
};

struct State {
  int TOT_COV = 0;
  int TOT_V = 0;
  int TOT_MAT = 0;
  int TOT_R = 0;
  int DIMXX = 0;
  FVec<CovRec> COV{1};
  FVec<VRec> V{1};
  // Per structure: its rows (ET_INFO) and the rows the section or the data select.
  FVec<FVec<EtInfoRow>> ET_INFO{1};
  FVec<Mask> row_mask{1};
  // (base, mask) of every V entry -> its position, so the per-record search of a
  // residual pattern does not walk all matrices; key_buffer is reused for the lookups.
  std::unordered_map<std::string, int> pattern_lookup{};
  std::string key_buffer{};
};

inline State state_{};
inline auto& TOT_COV = state_.TOT_COV;
inline auto& TOT_V = state_.TOT_V;
inline auto& TOT_MAT = state_.TOT_MAT;
inline auto& TOT_R = state_.TOT_R;
inline auto& DIMXX = state_.DIMXX;
inline auto& COV = state_.COV;
inline auto& V = state_.V;
inline auto& ET_INFO = state_.ET_INFO;
inline auto& row_mask = state_.row_mask;
inline void reset() { state_ = State{}; }

// ---- The section ------------------------------------------------------------------------
// Random-effect entries: allocates COV (TOT_COV) and the work lists, fills names,
// effects, types, nesting and row masks. Needs the model tables and the DATA section.
void EXTRACTCOVR();
// The residual entry (or one residual per data file) and the covariance functions of
// the traits with the MODEL option "/cf".
void EXTRACTCOVE();
// Name of the k-th per-file residual: "residual<k>" for an unnamed file, else
// "residual/" and the file name after its last "/".
void NAMEDRESIDUAL(int k, std::string_view file_name, std::string& name);
// text starts with "(": the nesting effect of the structure up to ")" is recorded and
// removed from text.
void DEFINENESTING(int structure, std::string& text);
// The trait list of a random effect (the text between ":" and ";"; empty: every row).
void DEFINEMASKG(int structure, std::string_view list);
// Rows of a random-effect structure: fills ET_INFO(structure) and returns their count.
void INITCOVSTRUCTURE(int structure, int& length);
// Takes a covariance-function description ("dim" or "class(dim)") of a trait apart.
void CREATECF(int trait, std::string_view description);

// ---- Residual rows, found by the first pass over the data ------------------------------
// The residual structure gets the residual positions as rows (present.size() = TOT_R)
// and its row mask: the positions that occur in the data it serves. Its ET_INFO lists
// one row per position, (traits[p-1], structure, 1, 1): with covariance functions or
// repeated records a trait owns several positions, and a trait never observed none.
void set_residual_rows(int structure, const Mask& present, std::span<const int> traits);

// ---- The matrices ----------------------------------------------------------------------
// start of every structure that owns matrices, consecutively in COV order.
void assign_starts();
// TOT_V, the estimate of pattern matrices, V and its base matrices; TOT_MAT = TOT_V.
void ALLOCOVARIANCES();
// V(iv), whose base is set, for a row mask of its structure (null: every row).
void FILLPATTERN(int iv, const Mask* mask);
// Allocates and zeroes the matrices of V(iv) (length rows) and nparameters parameters.
void NEXTCOVARIANCE(int iv, int length, int nparameters);
// The matrix of residual base matrix `residual` for a record whose present rows are
// mask: an existing entry (its nrec counted) or a new pattern matrix.
int WHATRESIDUAL(int residual, const Mask& mask);
// Structure of V(iv), 0 when none.
void WHICHCOV(int iv, int& structure);
// Patterns, nxx, DIMXX, xx and bestxx. mode 0: patterns from the data (nrec of the
// matrices), parameters zeroed; -1: the patterns already stored (from a restart or
// start file), and parameters read back with them kept.
void PATTERNMATRICES(int mode);
// What keeps a covariance matrix, over the rows of mask, from serving as one: a value that
// is not a finite number, or rows that are linearly dependent to working precision (a
// row keeps less than DEPENDENT_ROW_SHARE of its own variance beyond what the rows before
// it explain; its inverse would then lose most of its digits).
enum class MatrixFault { none, not_finite, too_large, not_positive_definite };
inline constexpr double DEPENDENT_ROW_SHARE = 1.0e-10;
// On the analysis scale the data have a variance near 1: a start or restart variance beyond
// LARGEST_START_VARIANCE is no start of anything; a chain that draws one beyond
// LARGEST_DRAWN_VARIANCE has left every posterior the data support, and the squares of its
// draws would overflow in the posterior summaries.
inline constexpr double LARGEST_START_VARIANCE = 1.0e30;
inline constexpr double LARGEST_DRAWN_VARIANCE = 1.0e100;
// The fault of m over the rows of mask; a variance above `largest` is too_large.
MatrixFault covariance_fault(const Matrix& m, const Mask& mask,
                             double largest = std::numeric_limits<double>::infinity());
// "animal", or "residual level 2" for a matrix of a nested structure: base matrix iv named
// for messages.
std::string matrix_name(int iv);
// Starting roots in xx when no start or restart file gives them.
void DEFAULTMATRICES();
// The start point: a restart file (start_bin) with its stored patterns and parameters,
// else a start file (start_asc), else the patterns of the data and the default roots;
// then every matrix rebuilt from xx.
void FILLCOVARIANCE();

}  // namespace covariances
