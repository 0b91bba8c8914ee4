#include "solvers/solution_output.hpp"

#include "input/recoding.hpp"

#include <algorithm>
#include <cassert>
#include <vector>

#include "core/aux_routines.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "covariance/scaling.hpp"
#include "input/data_statistics.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"
#include "platform/format.hpp"
#include "platform/replace_file.hpp"

namespace solvers {

namespace {

using pfile_model::EFF;
using pfile_model::TOT_EFF;

constexpr std::size_t COLON_COLUMN = 30;
constexpr std::size_t LEVEL_WIDTH = 10;  // columns 32-41
constexpr std::size_t FIELD_WIDTH = 10;
constexpr std::string_view SEPARATOR = " | ";

// One record: the name with a colon in column 30, the level in columns 32-41, then a group
// of q fields for each vector whose values y holds.
std::string format_record(std::string_view name, const std::string& level, std::size_t q, std::span<const double> y);

bool is_printed(int e) { return EFF(e).type != 'M' && block_size(e) != 0; }

bool has_effect_type(char type) {
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (EFF(e).type == type) return true;
  }
  return false;
}

// The equations of effect e in a solution vector (first equation, levels × block size).
std::span<double> block_of(platform::FVec<double>& sol, int e) {
  const std::size_t length = static_cast<std::size_t>(EFF(e).nlevels) * static_cast<std::size_t>(block_size(e));
  return sol.span().subspan(static_cast<std::size_t>(EFF(e).first_eq - sol.lbound()), length);
}

// A value in the solutions format, whole: a value too wide for its field is widened
// rather than written as asterisks, so that the file reads back to the solutions.
std::string solution_text(double value) {
  const platform::OutItem item(value);
  std::string text;
  for (const std::string& record :
       platform::write_records(getkeys::SOL.format, std::span(&item, 1), platform::Overflow::widen)) {
    text += record;
  }
  return text;
}

// Columns of a field: those the format gives a value, at least 10, so that the fields
// of a level stand in columns whatever their values.
std::size_t field_width() { return std::max(FIELD_WIDTH, solution_text(0.0).size()); }

// One field: the value's text padded to the field width; blank for zero.
std::string field(double value, std::size_t width) {
  std::string text = value == 0.0 ? std::string() : solution_text(value);
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// Individual dominance values need the parent pairs of the pedigree; without an animal
// or a dominance effect they cannot be computed, and the solution file is still written.
void report_dominance() {
  if (!has_effect_type('A')) {
    printing::APRINT("Individual dominance effect can not be printed.", 0, printing::SCREEN);
    printing::APRINT("because animal identification was not preserved.", 0, printing::SCREEN);
  } else if (!has_effect_type('D')) {
    printing::APRINT("Individual dominance effect can not be printed,  ", 0, printing::SCREEN);
    printing::APRINT("because it is not present in the model.", 0, printing::SCREEN);
  } else {
    printing::APRINT("Individual dominance values are not available yet.", 0, printing::SCREEN);
  }
}

// The row of effect e's levels that holds trait t's class effect (its function "1"), or 0.
int class_row(int e, int t) {
  const platform::FVec<covariances::EtInfoRow>& rows = covariances::ET_INFO(e);
  if (!rows.allocated()) return 0;
  for (int r = 1; r <= static_cast<int>(rows.size()); ++r) {
    const covariances::EtInfoRow& row = rows(r);
    if (row.trait == t && row.effect == e && row.function >= 1 &&
        pfile_model::ET(t, e).functions[static_cast<std::size_t>(row.function - 1)] == "1") {
      return r;
    }
  }
  return 0;
}

// Where trait t's mean goes: the first fixed class effect in its model (0 when none).
int mean_effect(int t) {
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (EFF(e).type == 'F' && is_printed(e) && pfile_model::ET(t, e).in_list != 0 && class_row(e, t) > 0) return e;
  }
  return 0;
}

// What the centring of trait t took from its records (0 when the scaling does not centre).
double trait_shift(int t) {
  return covariances::SCALINGSHIFT(pfile_model::YY(t).scaling_option, pfile_info::STATXY(t));
}

// The centred means of the traits whose models have no fixed class effect to hold them.
std::vector<double> unplaced_means() {
  std::vector<double> means(static_cast<std::size_t>(pfile_model::TOT_YY), 0.0);
  for (int t = 1; t <= pfile_model::TOT_YY; ++t) {
    if (mean_effect(t) == 0) means[static_cast<std::size_t>(t - 1)] = trait_shift(t);
  }
  return means;
}

// Centring the data subtracted each trait's mean from its records; the intercept of the
// equations is then that of the centred data. Adding the mean to every level of the trait's
// first fixed class effect gives the same fitted values and makes those levels the
// estimates on the data scale. Levels left out of the file (every value exactly zero:
// no records, or set to zero as dependent) stay left out.
void restore_trait_means(platform::FVec<double>& sol) {
  for (int t = 1; t <= pfile_model::TOT_YY; ++t) {
    const double shift = trait_shift(t);
    const int e = mean_effect(t);
    if (shift == 0.0 || e == 0) continue;
    const std::span<double> block = block_of(sol, e);
    const std::size_t q = static_cast<std::size_t>(block_size(e));
    const std::size_t row = static_cast<std::size_t>(class_row(e, t) - 1);
    for (std::size_t first = 0; first + q <= block.size(); first += q) {
      const std::span<double> level = block.subspan(first, q);
      if (std::any_of(level.begin(), level.end(), [](double v) { return v != 0.0; })) level[row] += shift;
    }
  }
}

// A trait without a fixed class effect keeps its mean in a record of its own, "mean",
// level 1, one field per trait (one group per vector).
void write_mean_record(std::ostream& out, bool two_vectors) {
  std::vector<double> y = unplaced_means();
  if (std::all_of(y.begin(), y.end(), [](double v) { return v == 0.0; })) return;
  if (two_vectors) y.insert(y.end(), y.begin(), y.end());
  out << format_record("mean", "1", static_cast<std::size_t>(pfile_model::TOT_YY), y) << '\n';
}

void write_solution_file(platform::FVec<double>& sol1, platform::FVec<double>* sol2) {
  const std::string& name = getkeys::SOL.name;
  platform::FileReplacement file(name);
  printing::IOS_ERR(file.error(), "opening solutions file: " + name);
  write_mean_record(file.stream(), sol2 != nullptr);
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (!is_printed(e)) continue;
    PRINTSOLEFFECT(file.stream(), e, block_of(sol1, e), sol2 != nullptr ? block_of(*sol2, e) : std::span<double>());
  }
  printing::commit_written(file);
}

}  // namespace

int block_size(int e) { return EFF(e).length; }

void RESCALEE(int e, std::span<double> block) {
  const int q = block_size(e);
  assert(static_cast<int>(covariances::COV(e).scale.size()) >= q && "row scales of the effect are set");
  platform::FVec<double> row(1, q);
  for (std::size_t first = 0; first + static_cast<std::size_t>(q) <= block.size(); first += static_cast<std::size_t>(q)) {
    std::copy_n(block.begin() + static_cast<long>(first), q, row.data());
    covariances::RESCALEROW(e, row);
    std::copy_n(row.data(), q, block.begin() + static_cast<long>(first));
  }
}

void RESCALE(platform::FVec<double>& sol) {
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (is_printed(e)) RESCALEE(e, block_of(sol, e));
  }
  restore_trait_means(sol);
}

std::string FORMSOLUTION(int e, int level, std::span<const double> y) {
  if (std::all_of(y.begin(), y.end(), [](double v) { return v == 0.0; })) return {};
  return format_record(EFF(e).name, recoding::label_of(e, level), static_cast<std::size_t>(block_size(e)), y);
}

namespace {

std::string format_record(std::string_view name, const std::string& level, std::size_t q, std::span<const double> y) {
  std::string& line = printing::LSTR;
  line.assign(aux_routines::trim_right(name));
  line.resize(std::max(line.size(), COLON_COLUMN), ' ');
  line[COLON_COLUMN - 1] = ':';
  line.resize(COLON_COLUMN);
  // The level's label (its code without recoding), right-aligned in its columns.
  line += ' ' + std::string(LEVEL_WIDTH - std::min(LEVEL_WIDTH, level.size()), ' ') + level;
  const std::size_t width = field_width();
  for (std::size_t k = 0; k < y.size(); ++k) {
    if (k % q == 0) line += SEPARATOR;
    line += field(y[k], width);
  }
  return std::string(aux_routines::trim_right(line));
}

}  // namespace

void PRINTSOLEFFECT(std::ostream& out, int e, std::span<const double> s1, std::span<const double> s2) {
  const std::size_t q = static_cast<std::size_t>(block_size(e));
  const std::size_t levels = (s1.size() + q - 1) / q;
  const int first_level = std::max(1, EFF(e).lowest);
  std::vector<double> y;
  for (std::size_t l = 0; l < levels; ++l) {
    y.clear();
    for (std::span<const double> s : {s1, s2}) {
      if (s.empty()) continue;
      const std::span<const double> values = s.subspan(l * q, std::min(q, s.size() - l * q));
      y.insert(y.end(), values.begin(), values.end());
    }
    const std::string record = FORMSOLUTION(e, first_level + static_cast<int>(l), y);
    if (!record.empty()) out << record << '\n';
  }
}

void PRINTSOLUTION(platform::FVec<double>& sol1, platform::FVec<double>* sol2) {
  if (!aux_routines::is_blank(getkeys::DOM.name)) report_dominance();
  if (aux_routines::is_blank(getkeys::SOL.name)) return;
  RESCALE(sol1);
  if (sol2 != nullptr) RESCALE(*sol2);
  write_solution_file(sol1, sol2);
}

}  // namespace solvers
