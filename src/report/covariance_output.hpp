// The printer of the covariance matrices of the model: the matrices themselves on the
// natural and the analysis scale, their ratios (heritability-type ratios and
// correlations), the phenotypic matrices, Cholesky roots, inverses, standard errors and
// the estimation masks, all in one layout, to the listing, the screen or another file.
//
// Each matrix gets a header line (structure name, type, rows, number of the matrix within
// the structure) and its values, written straight to the channel without the page
// accounting of the listing. The element format follows the values unless the OUTPUT
// keyword covfile names one: a fixed-point field just wide enough for the largest value
// that still keeps five significant digits of the smallest, or a general field when the
// values span too many decades.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/printing.hpp"
#include "linalg/matrices.hpp"

namespace print_info {

// What a matrix print shows; the three-letter codes are those of the callers.
enum class MatrixKind { nat, rat, phn, pho, ori, cho, mask, inv, sen, ser, gsd, all, dominance };
// The kind of a code ("nat", "rat", ..., "all"); a code outside the table is a bug.
MatrixKind matrix_kind(std::string_view code);
// The title line of a kind.
std::string_view matrix_title(MatrixKind kind);

// How the values of one matrix are laid out.
enum class MatrixForm { full, upper, lower, diagonal };

// Element descriptor of a row format (closing the row format's parenthesis) and the
// width of one element.
struct ElementFormat {
  std::string descriptor;  // "F11.04)", "G13.04)" or the covfile format followed by ")"
  int width = 0;
};
// The element format for m: the covfile format when it is neither blank nor "(*)",
// otherwise chosen from the decades of the non-zero elements.
ElementFormat element_format(const matrices::Matrix& m, std::string_view covfile_format);
// The records that print m in form with the element format (one per row; one for the
// diagonal).
std::vector<std::string> matrix_records(const matrices::Matrix& m, MatrixForm form,
                                        const ElementFormat& format);

// Title, then every base matrix of the registry of that kind (a header and its values),
// or the phenotypic matrix for "phn" and "pho". "all" prints the kinds nat to inv in turn.
// "dominance" prints the matrices of the dominance structures as individual dominance
// (co)variances: four times the natural-scale subclass matrices.
void PRINTMATRIX(const printing::Channel& channel, std::string_view kind);
// True when the covariance registry holds a dominance structure.
bool has_dominance_structure();
// The header line of V(matrix): structure name, type letter, rows, number within the
// structure.
void HEADERCOVMATRIX(const printing::Channel& channel, int matrix);
// The values of a square matrix in a form of the covfile option ("fullG", "upper",
// "lower", "diaglower"; the first five characters count). Any other form stops the run.
void OUTPUTMATRIX(const printing::Channel& channel, const matrices::Matrix& m,
                  std::string_view form);
// The estimation flags of V(matrix), "T" or "F" and a blank each, 40 to a line.
void MASKMATRIX(const printing::Channel& channel, int matrix);

}  // namespace print_info
