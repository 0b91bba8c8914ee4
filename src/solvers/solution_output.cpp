#include "solvers/solution_output.hpp"

#include "input/recoding.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <vector>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "covariance/scaling.hpp"
#include "equations/amme.hpp"
#include "equations/data_reading.hpp"
#include "input/data_statistics.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"
#include "pedigree/dominance.hpp"
#include "pedigree/pedigree.hpp"
#include "platform/edit.hpp"
#include "platform/format.hpp"
#include "platform/replace_file.hpp"

namespace solvers {

namespace {

using pfile_info::first_effect_of_type;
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

// The one place where a level's text is made: its label with recoding, else its code.
// Made once per effect, because a dominance subclass is named by its parents, looked up
// once for all levels.
class LevelNamer {
public:
  LevelNamer(int e, LevelNames names) : e_(e), names_(names) {
    if (recoding::state_.active && names == LevelNames::of_effect && EFF(e).type == 'D') {
      parents_ = dominance::parents_of_levels();
    }
  }
  std::string operator()(int level) const {
    if (names_ == LevelNames::animals) return recoding::animal_label(level);
    if (!parents_.empty() && level >= 1 && static_cast<std::size_t>(level) < parents_.size()) {
      const auto [sire, dam] = parents_[static_cast<std::size_t>(level)];
      return recoding::animal_label(sire) + "*" + recoding::animal_label(dam);
    }
    return recoding::label_of(e_, level);
  }

private:
  int e_;
  LevelNames names_;
  std::vector<std::pair<int, int>> parents_;
};

std::string form_record(int e, int level, const LevelNamer& name_of, std::span<const double> y) {
  if (std::all_of(y.begin(), y.end(), [](double v) { return v == 0.0; })) return {};
  return format_record(EFF(e).name, name_of(level), static_cast<std::size_t>(block_size(e)), y);
}

// The equations of effect e in a vector of one value per equation (first equation,
// levels × block size).
template <typename Vector>
auto block_of(Vector& values, int e) {
  const std::size_t length = static_cast<std::size_t>(EFF(e).nlevels) * static_cast<std::size_t>(block_size(e));
  return values.span().subspan(static_cast<std::size_t>(EFF(e).first_eq - values.lbound()), length);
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
// Returns whether they can be.
bool dominance_printable() {
  if (first_effect_of_type('A') == 0) {
    printing::APRINT("Individual dominance effect can not be printed.", 0, printing::SCREEN);
    printing::APRINT("because animal identification was not preserved.", 0, printing::SCREEN);
    return false;
  }
  if (first_effect_of_type('D') == 0) {
    printing::APRINT("Individual dominance effect can not be printed,  ", 0, printing::SCREEN);
    printing::APRINT("because it is not present in the model.", 0, printing::SCREEN);
    return false;
  }
  return true;
}

// The equations of one effect: its first equation and its block size.
struct EffectBlock {
  int first = 0;
  int q = 1;
  int levels = 0;
  // Level (1-based) of equation p, or 0 when p is not one of the effect's equations.
  int level_of(int p) const { return p >= first && p < first + levels * q ? (p - first) / q + 1 : 0; }
};

EffectBlock effect_block(int e) { return {EFF(e).first_eq, block_size(e), EFF(e).nlevels}; }

// Individual dominance values from one data record: the subclass solution of the
// animal's parents plus the prediction of the part of its dominance deviation that lies
// within the subclass. That part has three times the subclass variance (a subclass holds
// a quarter of the dominance variance), so with the record's residuals e and residual
// inverse Q it is predicted as 3 G a'Q e.
void dominance_of_record(const equations::MmmRecord& rec, std::span<const double> sol, const EffectBlock& animal,
                         const EffectBlock& subclass, platform::FVec<double>& delta) {
  const int ny = *rec.ny;
  std::vector<double> residual(static_cast<std::size_t>(ny), 0.0);
  int animal_level = 0;
  int subclass_level = 0;
  for (int s = 1; s <= ny; ++s) {
    double fitted = 0.0;
    for (int j = 1; j <= rec.m; ++j) {
      const int p = rec.p(s, j);
      if (p <= 0) continue;
      fitted += rec.x(s, j) * sol[static_cast<std::size_t>(p - 1)];
      if (subclass.level_of(p) > 0) subclass_level = subclass.level_of(p);
      if (animal.level_of(p) > 0) animal_level = animal.level_of(p);
    }
    residual[static_cast<std::size_t>(s - 1)] = rec.y[static_cast<std::size_t>(s - 1)] - fitted;
  }
  if (animal_level == 0) return;
  const matrices::Matrix& Q = covariances::V(*rec.C).inv;
  std::vector<double> w(static_cast<std::size_t>(ny), 0.0);
  for (int s2 = 1; s2 <= ny; ++s2) {
    for (int s = 1; s <= ny; ++s) {
      w[static_cast<std::size_t>(s2 - 1)] += Q(rec.t[static_cast<std::size_t>(s2 - 1)], rec.t[static_cast<std::size_t>(s - 1)]) *
                                             residual[static_cast<std::size_t>(s - 1)];
    }
  }
  std::vector<double> g;
  for (int j = 1; j <= rec.m; ++j) {
    for (int s = 1; s <= ny; ++s) {
      const int p = rec.p(s, j);
      const double term = p > 0 && animal.level_of(p) > 0 ? rec.x(s, j) * w[static_cast<std::size_t>(s - 1)] : 0.0;
      if (term != 0.0) g.push_back(term);
    }
  }
  g.resize(std::max(g.size(), static_cast<std::size_t>(subclass.q)), 0.0);
  const int code = animal_level + EFF(first_effect_of_type('A')).lowest - 1;
  const matrices::Matrix& G = covariances::V(pedigree::COVD(code)).ori;
  const long base = static_cast<long>(animal_level - 1) * subclass.q;
  for (int u = 1; u <= subclass.q; ++u) {
    double value = subclass_level > 0 ? sol[static_cast<std::size_t>(subclass.first + (subclass_level - 1) * subclass.q + u - 2)] : 0.0;
    for (int v = 1; v <= subclass.q; ++v) value += 3.0 * G(u, v) * g[static_cast<std::size_t>(v - 1)];
    delta(base + u) = value;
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

// The equations an equation record still enters (1-based, one flag per equation).
std::vector<std::uint8_t> equations_with_records() {
  std::vector<std::uint8_t> entered(static_cast<std::size_t>(std::max(basic::TDIMX, 0)) + 1, 0);
  for (int k = 1; k <= equations::TOT_MMM; ++k)
    for (const std::int32_t p : equations::KINDS(k).P)
      if (p > 0) entered[static_cast<std::size_t>(p)] = 1;
  return entered;
}

// Centring the data subtracted each trait's mean from its records; the intercept of the
// equations is then that of the centred data. Adding the mean to every level of the trait's
// first fixed class effect gives the same fitted values and makes those levels the
// estimates on the data scale. A level with records gets it even when its solution is 0
// (an equation set to zero as dependent that keeps its records: the mean is all of its
// estimate); levels left out of the file (every value exactly zero and no records: none
// at all, or all removed with a dependent equation) stay left out.
void restore_trait_means(platform::FVec<double>& sol) {
  const std::vector<std::uint8_t> entered = equations_with_records();
  for (int t = 1; t <= pfile_model::TOT_YY; ++t) {
    const double shift = trait_shift(t);
    const int e = mean_effect(t);
    if (shift == 0.0 || e == 0) continue;
    const std::span<double> block = block_of(sol, e);
    const std::size_t q = static_cast<std::size_t>(block_size(e));
    const std::size_t row = static_cast<std::size_t>(class_row(e, t) - 1);
    const auto first_eq = static_cast<std::size_t>(EFF(e).first_eq);
    for (std::size_t first = 0; first + q <= block.size(); first += q) {
      const std::span<double> level = block.subspan(first, q);
      const auto level_entered = std::span(entered).subspan(first_eq + first, q);
      if (std::any_of(level.begin(), level.end(), [](double v) { return v != 0.0; }) ||
          std::any_of(level_entered.begin(), level_entered.end(), [](std::uint8_t f) { return f != 0; })) {
        level[row] += shift;
      }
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


// ---- The solutions table (<job>_solutions.csv) ------------------------------------------

// Shortest text that reads back to the same double; empty for a value not computed (NaN).
std::string number_text(double value) {
  return std::isnan(value) ? std::string() : platform::edit::put_shortest(value);
}

// A field of the table as CSV reads it: a label holding a comma or a quote goes in quotes,
// its quotes doubled.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}


std::string trait_name(int t) {
  return t >= 1 && t <= pfile_model::TOT_YY ? std::string(aux_routines::trim_right(pfile_model::YY(t).name)) : std::string();
}

// The inbreeding coefficient of an animal code (0 for a genetic group or without a pedigree).
double inbreeding_of(int code) {
  const platform::FVec<double>& F = pedigree::F;
  return F.allocated() && code >= 1 && code <= F.ubound() && code <= pedigree::MAXPED ? F(code) : 0.0;
}

// The variance of row r of random effect e on the data scale; NaN for a fixed effect or
// a structure repeated per level of a nesting effect (no single variance per row).
double row_variance(int e, int r) {
  const covariances::CovRec& cov = covariances::COV(e);
  if (cov.type == 'F' || cov.nest != 0 || cov.start < 1) return std::numeric_limits<double>::quiet_NaN();
  const matrices::Matrix& nat = covariances::V(cov.start).nat;
  if (r > nat.rows()) return std::numeric_limits<double>::quiet_NaN();
  return nat(r, r);
}

// Standard error and reliability of one equation from its prediction error variance on
// the analysis scale (NaN: not computed).
struct Accuracy {
  double se = std::numeric_limits<double>::quiet_NaN();
  double reliability = std::numeric_limits<double>::quiet_NaN();
};

Accuracy accuracy_of(int e, int level, int r, double pev_analysis) {
  Accuracy a;
  if (std::isnan(pev_analysis)) return a;
  const double scale = covariances::COV(e).scale(r);
  const double pev = pev_analysis * scale * scale;
  a.se = std::sqrt(std::max(pev, 0.0));
  const double variance = row_variance(e, r);
  if (std::isnan(variance) || variance <= 0.0) return a;
  const double inbreeding = EFF(e).type == 'A' ? inbreeding_of(level) : 0.0;
  // An animal the data say nothing about has PEV = σ²(1 + F) exactly; the rounding of the
  // selected inverse then leaves a reliability of ±1e-16, printed as 0 rather than as a
  // negative reliability.
  a.reliability = std::clamp(1.0 - pev / (variance * (1.0 + inbreeding)), 0.0, 1.0);
  return a;
}

void write_table_row(std::ostream& out, std::string_view effect, const std::string& level, int trait, double value,
                     const Accuracy& a) {
  out << aux_routines::trim_right(effect) << ',' << level << ',' << trait_name(trait) << ',' << number_text(value)
      << ',' << number_text(a.se) << ',' << number_text(a.reliability) << '\n';
}

void write_effect_rows(std::ostream& out, int e, std::span<const double> solutions, std::span<const double> pev) {
  const LevelNamer name_of(e, LevelNames::of_effect);
  const int q = block_size(e);
  const int first_level = std::max(1, EFF(e).lowest);
  for (int l = 0; l < EFF(e).nlevels; ++l) {
    const int level = first_level + l;
    for (int r = 1; r <= q; ++r) {
      const std::size_t k = static_cast<std::size_t>(l * q + r - 1);
      const Accuracy a = pev.empty() ? Accuracy{} : accuracy_of(e, level, r, pev[k]);
      write_table_row(out, EFF(e).name, csv_field(name_of(level)), covariances::row_trait(e, r), solutions[k], a);
    }
  }
}

// One row per level and equation of every printed effect, levels whose value is zero
// included, with the values of the solution file (pev: analysis-scale prediction error
// variances, or null).
void write_solutions_table(platform::FVec<double>& sol, const platform::FVec<double>* pev) {
  const std::string name = std::string(aux_routines::trim_right(basic::JOBNAME)) + "_solutions.csv";
  platform::FileReplacement file(name);
  printing::IOS_ERR(file.error(), "opening solutions table: " + name);
  std::ostream& out = file.stream();
  out << "effect,level,trait,solution,se,reliability\n";
  const std::vector<double> means = unplaced_means();
  for (int t = 1; t <= pfile_model::TOT_YY; ++t) {
    const double mean = means[static_cast<std::size_t>(t - 1)];
    if (mean != 0.0) write_table_row(out, "mean", "1", t, mean, {});
  }
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (!is_printed(e)) continue;
    write_effect_rows(out, e, block_of(sol, e), pev != nullptr ? block_of(*pev, e) : std::span<const double>());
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
  return form_record(e, level, LevelNamer(e, LevelNames::of_effect), y);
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

void PRINTSOLEFFECT(std::ostream& out, int e, std::span<const double> s1, std::span<const double> s2,
                    LevelNames names) {
  const LevelNamer name_of(e, names);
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
    const std::string record = form_record(e, first_level + static_cast<int>(l), name_of, y);
    if (!record.empty()) out << record << '\n';
  }
}

void COMPUTEDOMINANCE(std::span<const double> sol, platform::FVec<double>& delta) {
  const EffectBlock animal = effect_block(first_effect_of_type('A'));
  const EffectBlock subclass = effect_block(first_effect_of_type('D'));
  delta.fill(0.0);
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) {
    for (int r = 0; r < equations::KINDS(k).count; ++r) {
      dominance_of_record(equations::record_of_kind(k, r), sol, animal, subclass, delta);
    }
  }
}

namespace {

// DELTA from a solution vector, on the data scale.
void individual_dominance(platform::FVec<double>& sol, platform::FVec<double>& delta, std::string_view name) {
  const int subclass = first_effect_of_type('D');
  allocation::R8_ALLO(delta, static_cast<long>(block_size(subclass)) * EFF(first_effect_of_type('A')).nlevels, name);
  COMPUTEDOMINANCE(std::span<const double>(sol.data(), sol.size()), delta);
  RESCALEE(subclass, delta.span());
}

void write_dominance_file(platform::FVec<double>& delta, platform::FVec<double>* delta2) {
  const std::string& name = getkeys::DOM.name;
  platform::FileReplacement file(name);
  printing::IOS_ERR(file.error(), "opening solutions file: " + name);
  PRINTSOLEFFECT(file.stream(), first_effect_of_type('D'), delta.span(),
                 delta2 != nullptr ? delta2->span() : std::span<double>(), LevelNames::animals);
  printing::commit_written(file);
}

}  // namespace

void PRINTSOLUTION(platform::FVec<double>& sol1, platform::FVec<double>* sol2, const platform::FVec<double>* pev) {
  platform::FVec<double> delta, delta2;
  const bool dominance = !aux_routines::is_blank(getkeys::DOM.name) && dominance_printable();
  if (dominance) {
    individual_dominance(sol1, delta, "delta");
    if (sol2 != nullptr) individual_dominance(*sol2, delta2, "delta2");
  }
  if (!aux_routines::is_blank(getkeys::SOL.name)) {
    RESCALE(sol1);
    if (sol2 != nullptr) RESCALE(*sol2);
    write_solution_file(sol1, sol2);
    write_solutions_table(sol1, pev);
  }
  if (dominance) write_dominance_file(delta, sol2 != nullptr ? &delta2 : nullptr);
}

}  // namespace solvers
