/*
 * Turns the covariance registry into text records on a channel. PRINTMATRIX maps a code to a kind,
 * writes the kind's title, then either recurses over the eight standard kinds, prints one
 * phenotypic matrix, scales the dominance matrices, or walks every base matrix writing a header
 * and then its values or mask flags. OUTPUTMATRIX parses the covfile form, picks an element format
 * from the values, builds row formats through matrix_records and writes each record straight to
 * the channel's stream. The form and format come from the global getkeys::COVS on every call, so
 * they hold for every matrix printed.
 */
#include "report/covariance_output.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>

#include "core/aux_routines.hpp"
#include "covariance/covariances.hpp"
#include "covariance/ratios.hpp"
#include "input/getkeys.hpp"
#include "platform/format.hpp"
#include "platform/stop.hpp"

namespace print_info {

namespace {

using covariances::COV;
using covariances::V;
using matrices::Matrix;

// One row of the kind table: matrix_kind looks a row up by code and matrix_title looks it up by
// kind, both taking the first match.
struct KindEntry {
  std::string_view code;
  MatrixKind kind;
  std::string_view title;
};
// Codes are compared exactly after trailing blanks are trimmed, so case matters here, unlike the
// forms. The "all" row has an empty title because it only dispatches to the other kinds.
constexpr std::array<KindEntry, 13> KINDS = {{
    {"nat", MatrixKind::nat, "Matrices: NATURAL"},
    {"rat", MatrixKind::rat, "Matrices: RATIOS"},
    {"phn", MatrixKind::phn, "Matrices: Phenotypic"},
    {"pho", MatrixKind::pho, "Matrices: Phenotypic - ORI"},
    {"ori", MatrixKind::ori, "Matrices: ORI"},
    {"cho", MatrixKind::cho, "Matrices: CHO"},
    {"mask", MatrixKind::mask, "Matrices: MASK"},
    {"inv", MatrixKind::inv, "Matrices: INVERSE"},
    {"sen", MatrixKind::sen, "Matrices: STD_ERR of components"},
    {"ser", MatrixKind::ser, "Matrices: STD_ERR of ratios"},
    {"gsd", MatrixKind::gsd, "Gibbs standard errors of ratio"},
    {"all", MatrixKind::all, ""},
    {"dominance", MatrixKind::dominance, "dominance"},
}};

// A sire x dam subclass carries a quarter of the dominance variance of the individuals;
// the dominance matrices are four times the natural-scale subclass matrices.
constexpr double SUBCLASSES_PER_DOMINANCE = 4.0;

// "all" shows every kind whose matrices are always defined; the standard-error kinds
// share one matrix (whichever errors were computed last) and are printed on their own.
constexpr std::array<std::string_view, 8> ALL_KINDS = {"nat", "rat", "phn", "pho",
                                                       "ori", "cho", "mask", "inv"};

struct FormEntry {
  std::string_view code;  // the first five characters of the form option, lower case
  MatrixForm form;
};
// Keys are the lowered first five characters of the option, so "fullG" matches "fullg" and
// "diaglower" matches "diagl".
constexpr std::array<FormEntry, 4> FORMS = {{
    {"fullg", MatrixForm::full},
    {"upper", MatrixForm::upper},
    {"lower", MatrixForm::lower},
    {"diagl", MatrixForm::diagonal},
}};
// Only this many leading characters decide the form: "upper triangle" still selects upper, while a
// shorter text such as "up" matches nothing.
constexpr std::size_t FORM_LENGTH = 5;
constexpr std::string_view DEFAULT_FORM = "upper";
constexpr int FLAGS_PER_LINE = 40;
// Width taken for an element of a format given by the user.
constexpr int GIVEN_FORMAT_WIDTH = 12;

// Trims, cuts to five characters and lowercases before the table scan. For example "DiagLower "
// becomes "diagl" and gives diagonal. No match yields nullopt, which OUTPUTMATRIX turns into a
// stop.
std::optional<MatrixForm> matrix_form(std::string_view text) {
  std::string code(aux_routines::trim_right(text).substr(0, FORM_LENGTH));
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const FormEntry& entry : FORMS) {
    if (entry.code == code) return entry.form;
  }
  return std::nullopt;
}

// The form option of covfile, or the default form of the output files when it is blank.
std::string covfile_form() {
  // A blank or all-blank option falls back to "upper".
  const std::string_view form = aux_routines::trim_right(getkeys::COVS.form);
  return std::string(form.empty() ? DEFAULT_FORM : form);
}

// Bypasses the listing's page accounting. When the channel has no stream, the record is dropped
// without notice.
void write_direct(const printing::Channel& channel, std::string_view record) {
  if (std::ostream* out = printing::stream_of(channel)) *out << record << '\n';
}

// The three standard-error kinds all read the single err matrix, so what they show depends on
// which errors were stored in it last. Kinds with no matrix in V (phn, pho, mask, all, dominance)
// trip the assertion; with assertions compiled out, they get nat.
const Matrix& values_of(const covariances::VRec& v, MatrixKind kind) {
  switch (kind) {
    case MatrixKind::nat: return v.nat;
    case MatrixKind::rat: return v.rat;
    case MatrixKind::ori: return v.ori;
    case MatrixKind::cho: return v.cho;
    case MatrixKind::inv: return v.inv;
    case MatrixKind::sen:
    case MatrixKind::ser:
    case MatrixKind::gsd: return v.err;
    default: break;
  }
  assert(false && "kind without a matrix of its own in V");
  return v.nat;
}

// Builds a row format from a zero-padded indent and count. The descriptor supplies the closing
// parenthesis: indent 24, count 3 and "F11.04)" give "(024x,003F11.04)".
std::string row_format(int indent, int count, const ElementFormat& format) {
  char head[32];
  std::snprintf(head, sizeof head, "(%03dx,%03d", indent, count);
  return head + format.descriptor;
}

// Values m(i, first..last) (or the diagonal) after indent blanks, as records. A value
// too wide for a given format widens its field rather than turn into asterisks: the
// covariance file must hold the values.
void append_row(std::vector<std::string>& records, const std::vector<double>& values,
                int indent, const ElementFormat& format) {
  std::vector<platform::OutItem> items(values.begin(), values.end());
  const std::string row = row_format(indent, static_cast<int>(values.size()), format);
  // Each record returned for the row is appended in order. With widen, an oversized value
  // lengthens its field rather than printing asterisks.
  for (std::string& record : platform::write_records(row, items, platform::Overflow::widen)) {
    records.push_back(std::move(record));
  }
}

}  // namespace

// An unknown code fails the assertion; without assertions it quietly prints the natural matrices.
MatrixKind matrix_kind(std::string_view code) {
  const std::string_view trimmed = aux_routines::trim_right(code);
  for (const KindEntry& entry : KINDS) {
    if (entry.code == trimmed) return entry.kind;
  }
  assert(false && "unknown matrix kind");
  return MatrixKind::nat;
}

// Returns an empty view when no row has the kind.
std::string_view matrix_title(MatrixKind kind) {
  for (const KindEntry& entry : KINDS) {
    if (entry.kind == kind) return entry.title;
  }
  return {};
}

ElementFormat element_format(const Matrix& m, std::string_view covfile_format) {
  const std::string_view given = aux_routines::trim_right(covfile_format);
  // A user format is used as given, with ")" appended to close the row format, and its width is
  // assumed to be 12 whatever it states. "(*)" means "choose automatically", just like blank.
  if (!given.empty() && given != "(*)") return {std::string(given) + ")", GIVEN_FORMAT_WIDTH};
  double largest = 0.0;
  double smallest = std::numeric_limits<double>::max();
  for (long i = 1; i <= m.rows(); ++i) {
    for (long j = 1; j <= m.cols(); ++j) {
      const double a = std::abs(m(i, j));
      // An infinite or NaN value has no decade, so the general format is chosen at once.
      if (!std::isfinite(a)) return {"G13.04)", 13};  // no decade describes it: the general format
      // Zeros are skipped, so smallest is the smallest non-zero magnitude.
      if (a == 0.0) continue;
      largest = std::max(largest, a);
      smallest = std::min(smallest, a);
    }
  }
  // Decades of the largest and smallest values, cut toward zero; a zero matrix takes
  // values that lead to the general format.
  int e_max = 12;
  // These defaults make d = 0 and e_max - d = 12, so an all-zero matrix fails the fixed-point test
  // below.
  int e_min = 4;
  if (largest > 0.0) {
    // Truncation goes toward zero, so log10(0.05) = -1.3 gives -1 and log10(1234) = 3.09 gives 3.
    e_max = static_cast<int>(std::trunc(std::log10(largest)));
    e_min = static_cast<int>(std::trunc(std::log10(smallest)));
  }
  // d is minus the number of decimals: at least five digits below the largest decade, enough to
  // reach the smallest value, and never positive. Largest 0.8 (e_max 0) and smallest 0.0012 (e_min
  // -2) give d = min(-2, -5, 0) = -5, hence width 11 and "F11.05)".
  const int d = std::min({e_min, e_max - 5, 0});
  // Fixed point needs at most six decades between the largest value and the last decimal, a
  // largest decade no higher than 6, and at most six decimals; otherwise the general format is
  // used.
  if (e_max - d <= 6 && e_max <= 6 && d >= -6) {
    const int width = e_max - d + 6;
    char text[32];
    std::snprintf(text, sizeof text, "F%02d.%02d)", width, -d);
    return {text, width};
  }
  return {"G13.04)", 13};
}

// Reads only rows() and indexes m(i, j) up to that count, so m is taken as square. Every form
// yields one record per row, except diagonal, which yields a single record.
std::vector<std::string> matrix_records(const Matrix& m, MatrixForm form,
                                        const ElementFormat& format) {
  const int n = static_cast<int>(m.rows());
  const int w = format.width;
  std::vector<std::string> records;
  std::vector<double> values;
  if (form == MatrixForm::diagonal) {
    for (int i = 1; i <= n; ++i) values.push_back(m(i, i));
    // An empty matrix gives no record at all.
    if (n > 0) append_row(records, values, w, format);
    return records;
  }
  for (int i = 1; i <= n; ++i) {
    const int first = form == MatrixForm::upper ? i : 1;
    const int last = form == MatrixForm::lower ? i : n;
    values.clear();
    for (int j = first; j <= last; ++j) values.push_back(m(i, j));
    // In the upper form every element stands under its own column.
    append_row(records, values, form == MatrixForm::upper ? i * w : w, format);
  }
  return records;
}

namespace {

// Starts at 0 and lets WHICHCOV fill it through the reference. HEADERCOVMATRIX asserts that the
// result is positive.
int structure_of_matrix(int matrix) {
  int structure = 0;
  covariances::WHICHCOV(matrix, structure);
  return structure;
}

// Only matrices whose structure has type 'D' are printed. Each gets its usual header, then a
// scaled copy of its natural matrix, so the registry keeps the subclass values.
void print_dominance_matrices(const printing::Channel& channel, const std::string& form) {
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) {
    if (COV(structure_of_matrix(iv)).type != 'D') continue;
    HEADERCOVMATRIX(channel, iv);
    Matrix dominance = V(iv).nat;
    for (long i = 1; i <= dominance.rows(); ++i) {
      for (long j = 1; j <= dominance.cols(); ++j) dominance(i, j) *= SUBCLASSES_PER_DOMINANCE;
    }
    OUTPUTMATRIX(channel, dominance, form);
  }
}

}  // namespace

// Scans structures 1 to TOT_COV and stops at the first one of type 'D'.
bool has_dominance_structure() {
  for (int s = 1; s <= covariances::TOT_COV; ++s) {
    if (COV(s).type == 'D') return true;
  }
  return false;
}

void PRINTMATRIX(const printing::Channel& channel, std::string_view kind) {
  const MatrixKind k = matrix_kind(kind);
  if (k == MatrixKind::all) {
    // Each listed kind prints its own title, and "all" is not among them, so the recursion stops
    // after one level.
    for (std::string_view each : ALL_KINDS) PRINTMATRIX(channel, each);
    return;
  }
  std::string title_line;
  // The title is handled before the random-regression check, so the ratio title still precedes the
  // warning.
  printing::MIDDLE(channel, title_line, matrix_title(k), '-', 1);
  if (k == MatrixKind::rat && getkeys::RRM) {
    printing::APRINT("WARNING:", 1, channel);
    printing::APRINT("Ratio matrices and standard errors for the estimates are not available", 1,
                     channel);
    printing::APRINT("with random regression models!", 1, channel);
    return;
  }
  const std::string form = covfile_form();
  // The phenotypic matrices are single matrices, so they are written without any structure header.
  if (k == MatrixKind::phn || k == MatrixKind::pho) {
    OUTPUTMATRIX(channel, k == MatrixKind::phn ? ratios::PCOV : ratios::PORI, form);
    return;
  }
  if (k == MatrixKind::dominance) {
    print_dominance_matrices(channel, form);
    return;
  }
  // Walks base matrices 1 to TOT_V in registry order, giving each a header followed by its values
  // or its mask flags.
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) {
    HEADERCOVMATRIX(channel, iv);
    if (k == MatrixKind::mask) {
      MASKMATRIX(channel, iv);
    } else {
      OUTPUTMATRIX(channel, values_of(V(iv), k), form);
    }
  }
}

// The last field is the position within the structure: start 5 and matrix 7 give 3.
void HEADERCOVMATRIX(const printing::Channel& channel, int matrix) {
  const int structure = structure_of_matrix(matrix);
  assert(structure > 0 && "a base matrix belongs to a structure");
  const covariances::CovRec& cov = COV(structure);
  const std::string type(1, cov.type);
  write_direct(channel, platform::write_list({cov.name, type, cov.length,
                                              matrix - cov.start + 1}));
}

// An unsupported form is reported on the screen and stops the run before anything is written.
void OUTPUTMATRIX(const printing::Channel& channel, const Matrix& m, std::string_view form) {
  const std::optional<MatrixForm> layout = matrix_form(form);
  if (!layout) {
    printing::APRINT("ERROR: Matrix form: " + std::string(aux_routines::trim_right(form)) +
                         " is not supported yet!",
                     1, printing::SCREEN);
    platform::STOP("ERROR", 1);
  }
  // The format is chosen per matrix, so two matrices printed in turn can have different field
  // widths.
  const ElementFormat format = element_format(m, getkeys::COVS.format);
  for (const std::string& record : matrix_records(m, *layout, format)) {
    write_direct(channel, record);
  }
}

// Writes the flags row by row, 40 per record: a 10 x 10 pattern gives records of 40, 40 and 20
// flags.
void MASKMATRIX(const printing::Channel& channel, int matrix) {
  const matrices::Pattern& pattern = V(matrix).pattern;
  std::string line;
  int on_line = 0;
  for (long i = 1; i <= pattern.rows(); ++i) {
    for (long j = 1; j <= pattern.cols(); ++j) {
      line += pattern(i, j) != 0 ? "T " : "F ";
      if (++on_line == FLAGS_PER_LINE) {
        write_direct(channel, line);
        line.clear();
        on_line = 0;
      }
    }
  }
  // Flushes the partial last record. When the count is an exact multiple of 40, no empty record is
  // written.
  if (on_line > 0) write_direct(channel, line);
}

}  // namespace print_info
