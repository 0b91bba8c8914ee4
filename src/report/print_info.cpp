/*
 * Writes the opening sections of the run's listing: machine, user, comments and files; data
 * statistics and trait patterns; starting covariance matrices; and the model tables. Most lines
 * are assembled by placing text at fixed 1-based columns with put_at, padded to the short-name
 * width, or by Fortran-like formats from platform. which_effect maps an equation number to an
 * effect and level by scanning the effects' equation ranges, and it stops the run when none holds
 * the number. trait_patterns merges observed record patterns that share a residual structure and
 * presence vector. GENERALINFO stores the login name in printing::USERS, and COVARINFO consumes
 * state_.covarinfo_kinds up to the first blank and then sets its first entry to "all".
 */
#include "report/print_info.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>

#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "covariance/parameter_vector.hpp"
#include "equations/data_reading.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "platform/format.hpp"
#include "platform/stop.hpp"
#include "platform/system.hpp"
#include "report/trace_svg.hpp"

namespace print_info {

namespace {

using aux_routines::is_blank;
using aux_routines::trim_right;
using pfile_model::EFF;
using pfile_model::TOT_EFF;
using pfile_model::TOT_YY;
using printing::APRINT;

constexpr std::size_t ENVIRONMENT_LENGTH = 30;  // host and login names
constexpr std::size_t FRAME_INNER = 78;         // between the bars of a framed banner line
constexpr int STATISTICS_WIDTH = 67;
// Trait t's mark lands at column 16 + 10(t - 1), so trait 3 is at column 36.
constexpr int PATTERN_COLUMN = 16;  // column of trait 1's mark in the pattern table
constexpr int TRAIT_FIELD = 10;     // width of a trait's column in the tables
constexpr int MODEL_TRAITS_START = 36;
// This heading is exactly 36 characters, MODEL_TRAITS_START, so the trait columns begin right
// after it. Its "within" and "T" sit at columns 12 and 23, where model_row writes the nest and the
// type.
constexpr std::string_view MODEL_HEADING = "Factor     within     T Levels Skip ";

// text written into line from column (1-based) on, the line widened with blanks.
void put_at(std::string& line, std::size_t column, std::string_view text) {
  // Overwrites whatever is already in those columns and pads any gap with blanks: "ab" with "x" at
  // column 5 becomes "ab  x".
  const std::size_t end = column - 1 + text.size();
  if (line.size() < end) line.resize(end, ' ');
  line.replace(column - 1, text.size(), text);
}

// Always returns exactly width characters, cutting longer text.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

std::string cut(std::string text, std::size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

std::vector<std::string> trait_names() {
  std::vector<std::string> names;
  for (int t = 1; t <= TOT_YY; ++t) names.push_back(pfile_model::YY(t).name);
  return names;
}

// ---- General information ------------------------------------------------------------

void print_banner() {
  // Strips '@' and skips lines that are then blank. The rest are centred in 78 columns between two
  // bars, 80 in all.
  for (int i = 1; i <= pfile_info::BANNER_LINES; ++i) {
    std::string text = pfile_info::BANNER(i);
    aux_routines::RMCHAR(text, '@');
    if (is_blank(text)) continue;
    APRINT("|" + aux_routines::MITTE(text, FRAME_INNER) + "|");
  }
}

void print_comments() {
  for (long i = pfile_info::COMMENT.lbound(); i <= pfile_info::COMMENT.ubound(); ++i) {
    std::string text = pfile_info::COMMENT(i);
    aux_routines::RMCHAR(text, '@');
    if (!is_blank(text)) APRINT(trim_right(text));
  }
}

// The input files in the order of the file table: data files, the pedigree file, then
// the random-effect files.
void print_input_files() {
  // The file table holds N_ESETS data files first, then N_ASETS pedigree files, then the rest.
  // With 2 and 1, files 1 and 2 are data, 3 is pedigree and 4 onward are random-effect files.
  for (int f = 1; f <= pfile_data::FILESTOREAD; ++f) {
    std::string_view label = "Input file for random";
    if (f <= pfile_data::N_ESETS) {
      label = "Data input file";
    } else if (f <= pfile_data::N_ESETS + pfile_data::N_ASETS) {
      label = "Pedigree input file";
    }
    printing::CPLINE(label, pfile_data::DF(f).name);
  }
}

// An output file with a blank name is left out of the list.
void print_output_file(std::string_view label, const std::string& name) {
  if (!is_blank(name)) printing::CPLINE(label, name);
}

// ---- Data information -----------------------------------------------------------------

void print_statistics() {
  printing::UNDERLINE("General statistics", STATISTICS_WIDTH);
  APRINT("");
  std::string heading;
  put_at(heading, 1, "Variables");
  put_at(heading, 13, "# rec.");
  put_at(heading, 25, "min.");
  put_at(heading, 37, "max.");
  put_at(heading, 49, "avg.");
  put_at(heading, 61, "std.");
  printing::UNDERLINE(heading, STATISTICS_WIDTH);
  for (int i = 1; i <= pfile_model::TOT_XY; ++i) {
    const pfile_info::VarStat& stat = pfile_info::STATXY(i);
    std::string line = padded(SHORT(pfile_model::XY_NAME(i)), SHORT_LENGTH);
    line += platform::write_value("(i7)", stat.n);
    for (double value : {stat.minimum, stat.maximum, stat.mean, stat.sd}) {
      line += platform::write_value("(f12.5)", value);
    }
    APRINT(line);
  }
  printing::PRINTLINE('_', STATISTICS_WIDTH);
}

void print_trait_patterns() {
  // Gives ten columns per trait plus twelve for the count.
  const int width = TRAIT_FIELD * TOT_YY + 12;
  APRINT("");
  printing::UNDERLINE("Pattern of traits", width);
  std::string heading = " Count";
  const std::vector<std::string> names = trait_names();
  printing::T_HEADR(heading, TRAIT_FIELD, TRAIT_FIELD, names);
  printing::UNDERLINE(heading, width);
  const std::vector<TraitPattern> patterns = trait_patterns();
  // The second APRINT argument counts down only at the end: five patterns pass 3, 3, 3, 2, 1.
  int left = static_cast<int>(patterns.size());
  for (const TraitPattern& pattern : patterns) {
    std::string line = platform::write_value("(i7)", static_cast<long long>(pattern.records));
    for (int t = 1; t <= TOT_YY; ++t) {
      // present is zero-based, while traits count from 1.
      const bool observed = pattern.present[static_cast<std::size_t>(t - 1)] != 0;
      put_at(line, static_cast<std::size_t>(PATTERN_COLUMN + TRAIT_FIELD * (t - 1)),
             observed ? "x" : "-");
    }
    APRINT(line, std::min(3, left--));
  }
  printing::PRINTLINE('_', width);
}

// ---- Covariance matrix information -----------------------------------------------------

// Where the starting values came from, when a file gave them. Solutions computed with
// no file use the default matrices, which describe no population: the run says so.
void print_start_source() {
  // A restart file takes precedence over an ASCII start file, and the iteration number is printed
  // only when one of them is named.
  if (!is_blank(getkeys::RESTART.name)) {
    printing::CPLINE("Starting values from  file", getkeys::RESTART.name);
  } else if (!is_blank(getkeys::USER.name)) {
    printing::CPLINE("Starting values from ASCII file", getkeys::USER.name);
  } else {
    if (aux_routines::trim_right(getkeys::METHOD) == "SO") {
      APRINT("WARNING: method SO without starting values (start_asc or start_bin): the");
      APRINT("solutions use the default covariance matrices printed below.");
    }
    return;
  }
  printing::IPLINE("The iteration number was", covariances::N_ITER);
}

// ---- Model information ----------------------------------------------------------------

// True when an equation of effect e was set to zero (found dependent).
bool has_zero_equation(int e) {
  // The effect's equations run from first_eq for nlevels*length entries, clipped to the bounds of
  // ZERO_BUF. For example, first_eq 11, 4 levels and length 2 cover 11 to 18.
  const pfile_model::EffRec& eff = EFF(e);
  const long first = std::max<long>(eff.first_eq, basic::ZERO_BUF.lbound());
  const long last = std::min<long>(eff.first_eq + static_cast<long>(eff.nlevels) * eff.length - 1,
                                   basic::ZERO_BUF.ubound());
  for (long q = first; q <= last; ++q) {
    if (basic::ZERO_BUF(q) != 0) return true;
  }
  return false;
}

// The nesting effect of effect e's covariance structure, 0 when not nested.
int nesting_effect(int e) {
  // Effects numbered past the last covariance structure have none, so they count as not nested.
  if (e > covariances::COV.ubound()) return 0;
  return covariances::COV(e).nest;
}

std::string model_row(int e) {
  const pfile_model::EffRec& eff = EFF(e);
  std::string line = padded(SHORT(eff.name), SHORT_LENGTH);
  if (const int nest = nesting_effect(e); nest > 0) put_at(line, 12, SHORT(EFF(nest).name));
  put_at(line, 23, std::string(1, eff.type));
  // The levels take the seven columns after the text so far.
  const std::size_t levels_column = aux_routines::trimmed_length(line) + 1;
  put_at(line, levels_column, platform::write_value("(i7)", eff.nlevels));
  if (has_zero_equation(e)) put_at(line, levels_column + 8, ".");
  for (int t = 1; t <= TOT_YY; ++t) {
    // Trait t's field spans columns 37 + 10(t - 1) onward, for ten columns. The coefficient fills
    // the field right-aligned, and an effect missing from the trait gets "-" in the field's last
    // column.
    const std::size_t first = static_cast<std::size_t>(MODEL_TRAITS_START + 1 + TRAIT_FIELD * (t - 1));
    const pfile_model::EtRec& et = pfile_model::ET(t, e);
    if (et.in_list > 0) {
      put_at(line, first, platform::write_value("(i10)", et.coeff));
    } else {
      put_at(line, first + TRAIT_FIELD - 1, "-");
    }
  }
  return line;
}

// ---- Model overview ---------------------------------------------------------------------

void print_traits_and_effects() {
  APRINT("");
  printing::SECTIONHEADER("T R A I T S   A N D   E F F E C T S", TOT_YY + 2);
  printing::UNDERLINE("Code Trait name  List of effects");
  for (int t = 1; t <= TOT_YY; ++t) {
    std::string line = platform::write_value("(i5)", t) + padded(SHORT(pfile_model::YY(t).name), SHORT_LENGTH);
    for (int e = 1; e <= TOT_EFF; ++e) {
      if (pfile_model::ET(t, e).in_list > 0) line += "  " + padded(SHORT(EFF(e).name), SHORT_LENGTH);
    }
    APRINT(line);
  }
}

// Only these effect types get the structure columns in the effects table.
bool owns_matrices(char type) { return type == 'A' || type == 'D' || type == 'R' || type == 'E'; }

std::string structure_part(int e) {
  const covariances::CovRec& cov = covariances::COV(e);
  // The items view the texts, so the texts must outlive them.
  const std::string name = padded(SHORT(cov.name), SHORT_LENGTH);
  const std::string type(1, cov.type);
  std::vector<platform::OutItem> items{name, type, cov.length, cov.level, cov.start};
  // Only the first record of the formatted fields is used, and the row-mask flags are appended to
  // it.
  std::string text = platform::write_records("(a,1x,a,i6,2i7)", items).front();
  const covariances::Mask& rows = covariances::row_mask(e);
  for (long r = rows.lbound(); r <= rows.ubound(); ++r) text += rows(r) != 0 ? " T" : " F";
  return text;
}

void print_effects_and_covariances() {
  printing::SECTIONHEADER("E F F E C T S   A N D   C O V A R I A N C E S", TOT_EFF + 2);
  printing::UNDERLINE(
      "Code   Effect name Type Length Level Start COVARIANCE  Type Length Level Start Pattern");
  for (int e = 1; e <= TOT_EFF; ++e) {
    const pfile_model::EffRec& eff = EFF(e);
    std::string line = platform::write_text(
        "(i4,1x,2x,a,1x,a,i6,2i7)",
        {e, padded(SHORT(eff.name), SHORT_LENGTH), std::string(1, eff.type), eff.length,
         eff.nlevels, eff.first_eq});
    // The guard keeps effects past the last structure from indexing COV.
    if (e <= covariances::COV.ubound() && owns_matrices(covariances::COV(e).type)) {
      line += structure_part(e);
    }
    APRINT(line);
  }
  printing::PRINTLINE('_', static_cast<int>(printing::REPORT_WIDTH));
}

}  // namespace

std::string SHORT(std::string_view name) { return std::string(name.substr(0, SHORT_LENGTH)); }

// Returns the first effect whose equation range holds the number, skipping effects of length below
// 1. The level is offset / length + 1: first_eq 11, length 2 and equation 16 give offset 5 and
// level 3. A number outside every range stops the run.
EquationPlace which_effect(int equation) {
  for (int e = 1; e <= TOT_EFF; ++e) {
    const pfile_model::EffRec& eff = EFF(e);
    if (eff.length < 1) continue;
    const long offset = static_cast<long>(equation) - eff.first_eq;
    if (offset < 0 || offset >= static_cast<long>(eff.nlevels) * eff.length) continue;
    return {e, static_cast<int>(offset / eff.length) + 1};
  }
  platform::STOP("Internal error in WhichEffect", 1);
}

void WHICHEFFECT(int equation, std::string& name, int& level) {
  const EquationPlace place = which_effect(equation);
  name = EFF(place.effect).name;
  level = place.level;
}

// Patterns with no records are dropped. Rows keep the order in which their key first appears, and
// records of every later match are summed into that row.
std::vector<TraitPattern> trait_patterns() {
  std::vector<TraitPattern> patterns;
  // Files that share a residual structure share its matrix for one pattern.
  std::map<std::pair<int, std::vector<std::uint8_t>>, std::size_t> row_of;
  for (const pfile_info::ObservedPattern& seen : pfile_info::observed_patterns()) {
    if (seen.records < 1) continue;
    // try_emplace stores the new row's index only for a key not seen before, and it returns the
    // existing index otherwise.
    const auto [it, inserted] = row_of.try_emplace({seen.residual, seen.present}, patterns.size());
    if (inserted) patterns.push_back({0, {seen.present.begin(), seen.present.end()}});
    patterns[it->second].records += seen.records;
  }
  return patterns;
}

void GENERALINFO() {
  printing::SECTIONHEADER("G E N E R A L  I N F O R M A T I O N", 1);
  const std::string host = cut(platform::host_name(), ENVIRONMENT_LENGTH);
  // The login name is cut to 30 characters and stored in the global printing::USERS, not a local.
  printing::USERS = cut(platform::login_name(), ENVIRONMENT_LENGTH);
  APRINT("ZOR was started on : " + host + " at " + aux_routines::DATESTAMP() + " by: " +
         printing::USERS);
  APRINT("");
  printing::UNDERLINE("Comments:");
  print_banner();
  print_comments();
  printing::PRINTLINE('_', static_cast<int>(printing::REPORT_WIDTH));
  APRINT("");
  printing::UNDERLINE("Files involved");
  printing::CPLINE("Current directory", platform::current_directory());
  printing::CPLINE("Parameter file", basic::PFILE);
  print_input_files();
  printing::CPLINE("Log list file", basic::LOG_FILE);
  print_output_file("Covariances for dumped into  ", getkeys::COVDUMP.name);
  print_output_file("Covariances for restart from ", getkeys::RESTART.name);
  print_output_file("Starting values read from", getkeys::USER.name);
  print_output_file("Covariance matrices written in", getkeys::COVS.name);
  print_output_file("Solutions printed into", getkeys::SOL.name);
  // Every estimation draws the history of its components; a solutions run and a
  // reprint estimate nothing.
  if (aux_routines::trim_right(getkeys::METHOD) != "SO" && aux_routines::is_blank(getkeys::REPRINT)) {
    printing::CPLINE("Traces drawn into", trace_svg::file_name());
  }
}

void DATAINFO() {
  printing::SECTIONHEADER("D A T A  I N F O R M A T I O N", TOT_YY + 9);
  print_statistics();
  print_trait_patterns();
}

void COVARINFO() {
  printing::SECTIONHEADER("C O V A R I A N C E   M A T R I X   I N F O R M A T I O N", 6);
  APRINT("The following (co)variance matrices will be estimated (starting values):");
  print_start_source();
  APRINT("");
  auto& kinds = state_.covarinfo_kinds;
  // Kinds are taken in order until the first blank entry, each printed to the listing and then the
  // screen.
  for (const std::string& kind : kinds) {
    if (is_blank(kind)) break;
    PRINTMATRIX(printing::LISTING, kind);
    PRINTMATRIX(printing::SCREEN, kind);
    printing::PRINTLINE('_', static_cast<int>(printing::REPORT_WIDTH));
  }
  // After the call the first entry is "all", so a later call starts by printing every standard
  // kind.
  kinds[0] = "all";
  std::string line = "Thus, optimization is in " +
                     platform::write_value("(i4)", covariances::DIMXX) + " dimensions.";
  aux_routines::CLEANSTRING(line, "");
  APRINT(line);
}

void MODELINFO() {
  printing::SECTIONHEADER("M O D E L  I N F O R M A T I O N", TOT_EFF + 6);
  std::string heading(MODEL_HEADING);
  // The trait names start after the heading's 36 columns in ten-column fields, the same layout
  // model_row uses for the coefficients.
  printing::T_HEADR(heading, MODEL_TRAITS_START, TRAIT_FIELD, trait_names());
  printing::UNDERLINE(heading);
  for (int e = 1; e <= TOT_EFF; ++e) APRINT(model_row(e));
  APRINT("");
}

void PRINTMODELRRM() {
  print_traits_and_effects();
  print_effects_and_covariances();
}

}  // namespace print_info
