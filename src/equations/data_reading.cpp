#include "equations/data_reading.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "equations/amme.hpp"
#include "input/funktions.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_model.hpp"
#include "input/recoding.hpp"
#include "platform/stop.hpp"

namespace pfile_info {

namespace {

using pfile_data::DF;
using pfile_data::EFF_RPOS;
using pfile_model::EFF;
using pfile_model::TOT_EFF;
using pfile_model::TOT_XX;
using pfile_model::TOT_YY;

// Records of each data file shown on the screen during the second pass.
constexpr int FIRST_RECORDS_SHOWN = 4;

auto& rs = reading_state_;

std::size_t to_size(long n) { return static_cast<std::size_t>(std::max(n, 0L)); }

// The residual entry of data file k in the effect table.
pfile_model::EffRec& residual_entry(int file) { return EFF(TOT_EFF + file); }

bool is_data_file(int file) { return file <= pfile_model::N_ESETS; }
bool is_pedigree_file(int file) {
  return !is_data_file(file) && file <= pfile_model::N_ESETS + pfile_data::N_ASETS;
}

// Column of the file's independent list holding name; 0 when none.
int independent_column(int file, std::string_view name) {
  for (int j = 1; j <= DF(file).nindep; ++j) {
    if (pfile_data::EFF_RNAME(j, file) == name) return j;
  }
  return 0;
}

// A model effect whose name is also a covariable's is a regression: its level is 1.
bool names_covariable(const pfile_model::EffRec& effect) {
  for (int x = 1; x <= TOT_XX; ++x) {
    if (pfile_model::XX(x).name == effect.name) return true;
  }
  return false;
}

}  // namespace

// ---- Work vectors, sized once ----

namespace {

void allocate_record_vectors() {
  allocation::I4_ALLO(IN_EFFECT, TOT_EFF, "in_effect");
  allocation::R8_ALLO(IN_TRAIT, TOT_YY, "in_trait");
  allocation::I4_ALLO(IN_MULTI, TOT_YY, "in_multi");
  allocation::I4_ALLO(IN_LINE, TOT_YY, "in_line");
  allocation::I4_ALLO(IN_TIME, TOT_YY, "in_time");
  allocation::R8_ALLO(IN_XX, std::max(TOT_XX, 1), "in_xx");
  allocation::R8_ALLO(vecX, std::max(pfile_model::N_COLUMNS, 1), "vecX");
  rs.trait_values.assign(to_size(pfile_data::YY_RDIM), 0.0);
  rs.effect_values.assign(to_size(pfile_data::EFF_RDIM), 0.0);
  rs.raw_xx.assign(to_size(TOT_XX), 0.0);
}

// The scaling option of every trait, covariable and coefficient column, resolved from
// its text once, and the statistics row each coefficient column is scaled with.
void resolve_scaling_options() {
  rs.yy_options.clear();
  rs.xx_options.clear();
  for (int t = 1; t <= TOT_YY; ++t) rs.yy_options.push_back(scale_option(pfile_model::YY(t).scaling_option));
  for (int x = 1; x <= TOT_XX; ++x) rs.xx_options.push_back(scale_option(pfile_model::XX(x).scaling_option));
  rs.column_options.assign(to_size(pfile_model::N_COLUMNS), ScaleOption::non);
  for (int c = 1; c <= pfile_model::N_CLIST; ++c) {
    const pfile_model::ClistRec& entry = pfile_model::CLIST(c);
    for (int j = 0; j < entry.ncoeff; ++j) {
      rs.column_options[to_size(entry.first_column + j - 1)] = scale_option(entry.scaling_option);
    }
  }
}

}  // namespace

void stop_on_input(const std::string& where, const std::string& fault) {
  printing::APRINT(where + ": " + fault, 0, printing::SCREEN);
  platform::STOP("ERROR", 1);
}

namespace {

// The hint to recoding after a message, when recoding is off.
std::string with_code_hint() {
  const std::string hint = recoding::code_hint();
  return hint.empty() ? "" : ". " + hint;
}

}  // namespace

void refuse_code(double value, const std::string& where, std::string_view what) {
  if (!(std::fabs(value) <= static_cast<double>(basic::MAX_CODE))) {
    stop_on_input(where, "code " + platform::write_value("(g15.7)", value) + " of " + std::string(what) +
                           " is beyond the largest code " + std::to_string(basic::MAX_CODE) + with_code_hint());
  }
  // Codes up to MAX_CODE are exact in single precision, so a fraction is in the file: a
  // code of 4.7 is a wrong column or a misplaced value, never level 4 or 5.
  stop_on_input(where, "code " + platform::write_value("(g15.7)", value) + " of " + std::string(what) +
                         " is not a whole number");
}

std::string at_field(const std::string& where, int file, int column) {
  // A record holds its traits' values, then the independent variables.
  return where + ", value " + std::to_string(DF(file).ndep + column);
}

void prepare_coding() {
  allocate_record_vectors();
  resolve_scaling_options();
}

namespace {

// ---- Coding one record ----

std::span<VarStat> trait_stats() { return STATXY.span().subspan(0, to_size(TOT_YY)); }
std::span<VarStat> covariable_stats() { return STATXY.span().subspan(to_size(TOT_YY), to_size(TOT_XX)); }

void check_grouping(int file) {
  const pfile_data::FileDesc& d = DF(file);
  if (d.group_by == pfile_data::NO_GROUPING) return;
  if (independent_column(file, d.group_by) > 0) return;
  std::cout << "ERROR: Grouping effect " << d.group_by
            << " must be on the list of independent variables!" << std::endl;
  platform::STOP("ERROR");
}

void transform_values(int file) {
  const double missing = basic::MISSING_VALUE;
  const auto& rec_trait = pfile_data::REC_TRAIT;
  const auto& rec_effect = pfile_data::REC_EFFECT;
  std::copy(rec_trait.data(), rec_trait.data() + rec_trait.size(), rs.trait_values.begin());
  std::copy(rec_effect.data(), rec_effect.data() + rec_effect.size(), rs.effect_values.begin());
  pfile_model::TRANSFORM(pfile_model::YY, pfile_data::YY_RPOS.column(file, 1),
                         pfile_data::YY_RPOS.column(file, 2), rs.trait_values, IN_TRAIT.span(), missing);
  if (TOT_XX == 0) return;
  pfile_model::TRANSFORM(pfile_model::XX, pfile_data::XX_RPOS.column(file, 1),
                         pfile_data::XX_RPOS.column(file, 2), rs.effect_values, rs.raw_xx, missing);
}

// Where the current record of a data file stands, for messages.
std::string data_record(int file) {
  return "Record " + std::to_string(pfile_data::state_.record_number) + " after the header of file " +
         DF(file).name;
}

int code_in_column(int file, int column, std::string_view what) {
  const auto where = [&] { return at_field(data_record(file), file, column); };
  return static_cast<int>(checked_code(rs.effect_values[to_size(column - 1)], where, what));
}

// Level code of the model effect named `name` when data file `file` has its column, else -1.
int code_in_file(int file, std::string_view name) {
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (EFF(e).name == name && EFF_RPOS(e, file) > 0) return IN_EFFECT(e);
  }
  return -1;
}

// A dominance effect's level is the subclass of the pedigree parents of the record's
// animal (0 before the parent pairs exist, and for an animal without a subclass). Sire
// and dam columns of the data file, when there are both, must name the same parents.
void code_dominance(int file) {
  const int animal_effect = first_effect_of_type('A');
  if (animal_effect == 0 || dominance::MAXPAIRS == 0) return;
  const int animal = IN_EFFECT(animal_effect);
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (EFF(e).type == 'D') IN_EFFECT(e) = dominance::pair_level_of_animal(animal);
  }
  const int sire = code_in_file(file, "sire");
  const int dam = code_in_file(file, "dam");
  if (sire < 0 || dam < 0 || animal < 1 || animal > pedigree::MAXPED) return;
  if (sire != pedigree::SIRE(animal) || dam != pedigree::DAM(animal)) {
    using recoding::animal_label;
    printing::APRINT(data_record(file) + ": animal " + animal_label(animal) + " has sire " + animal_label(sire) +
                         " and dam " + animal_label(dam) + ", in the pedigree " +
                         animal_label(pedigree::SIRE(animal)) + " and " + animal_label(pedigree::DAM(animal)),
                     0, printing::SCREEN);
    getkeys::COLLECTERRORS("Sire and dam of a data record are not its animal's pedigree parents", "error");
  }
}

void code_effects(int file) {
  std::int32_t* level = IN_EFFECT.data();
  for (int e = 1; e <= TOT_EFF; ++e) {
    const pfile_model::EffRec& effect = EFF(e);
    const int column = EFF_RPOS(e, file);
    if (effect.type == 'D') {
      level[e - 1] = 0;  // from the animal's parents, below
    } else if (names_covariable(effect)) {
      level[e - 1] = 1;
    } else {
      level[e - 1] = column > 0 ? code_in_column(file, column, effect.name) : 0;
    }
  }
  code_dominance(file);
}

// Records of one group are consecutive and share one number. In the first pass the
// smallest group code of the file is not known yet, so the code itself is the number;
// later passes count from 1.
void number_group(int file) {
  const pfile_data::FileDesc& d = DF(file);
  if (d.group_by == pfile_data::NO_GROUPING) {
    IN_GROUP = rs.record_in_file;
    return;
  }
  const long code = code_in_column(file, independent_column(file, d.group_by), d.group_by);
  const long offset = NBERI > 1 ? residual_entry(file).lowest - 1 : 0;
  IN_GROUP = code - offset;
}

void code_by_levels() {
  for (int t = 1; t <= TOT_YY; ++t) {
    const int by = pfile_model::YY(t).by_index;
    IN_MULTI(t) = by > 0 && IN_EFFECT(by) > 0 ? IN_EFFECT(by) : 1;
  }
}

void accumulate_statistics() {
  const double missing = basic::MISSING_VALUE;
  STATISTICS(trait_stats(), IN_TRAIT.span(), missing);
  STATISTICS(covariable_stats(), rs.raw_xx, missing);
  std::copy(rs.raw_xx.begin(), rs.raw_xx.end(), IN_XX.data());
  pfile_model::DEFINECOEFF(rs.raw_xx, rs.raw_xx, vecX.span(), [](int, double&) {});
  STATISTICS(STATX.span(), vecX.span().first(to_size(pfile_model::N_COLUMNS)), missing);
}

void scale_values() {
  const double missing = basic::MISSING_VALUE;
  STATSCALEB(rs.yy_options, trait_stats(), IN_TRAIT.span(), missing);
  std::copy(rs.raw_xx.begin(), rs.raw_xx.end(), IN_XX.data());
  STATSCALEB(rs.xx_options, covariable_stats(), IN_XX.span().first(to_size(TOT_XX)), missing);
  pfile_model::DEFINECOEFF(rs.raw_xx, IN_XX.span(), vecX.span(), [](int column, double& value) {
    const auto c = to_size(column - 1);
    value = scaled_value(rs.column_options[c], STATX.data()[c], value);
  });
}

bool observed(int t) { return IN_TRAIT(t) != static_cast<double>(basic::MISSING_VALUE); }

// Remembers the combination of present traits of the record (first pass only).
void observe_pattern(int file) {
  std::string& key = rs.pattern_key;
  key.assign(1, static_cast<char>(file));
  for (int t = 1; t <= TOT_YY; ++t) key.push_back(observed(t) ? '1' : '0');
  const auto [it, inserted] = rs.pattern_index.try_emplace(key, rs.observed_patterns.size());
  if (inserted) {
    ObservedPattern pattern{file, DF(file).effect, {}, 0};
    for (int t = 1; t <= TOT_YY; ++t) pattern.present.push_back(observed(t) ? 1 : 0);
    rs.observed_patterns.push_back(std::move(pattern));
  }
  ++rs.observed_patterns[it->second].records;
}

void code_record(int file) {
  transform_values(file);
  code_effects(file);
  number_group(file);
  code_by_levels();
  if (NBERI <= 1) {
    accumulate_statistics();
  } else {
    scale_values();
  }
  IN_COV = DEFINESOURCE(file, 0);
  for (int t = 1; t <= TOT_YY; ++t) IN_TIME(t) = pfile_model::COVFUNKTION(t, rs.effect_values);
  GETCF(file);
  if (NBERI <= 1) observe_pattern(file);
  if (NBERI == 2 && rs.printed_records < FIRST_RECORDS_SHOWN) {
    ++rs.printed_records;
    pfile_data::PRINTFIRSTRECORD(file, pfile_data::REC_EFFECT.span(), pfile_data::REC_TRAIT.span());
    if (getkeys::DEBUG) PRINT_FIRST_MME(file);
  }
}

// The nesting code of the current record of `file` for nesting field `nest`: the
// pedigree reader sets the field to a column of its file, everywhere else it is a
// model effect, found in the file's column of that effect.
// Nesting codes number the structure's matrices from 1.
int nesting_code(int file, int nest, const covariances::CovRec& cov) {
  if (file == 0) return 1;  // levels of a random effect without a file of its own
  const auto& values = pfile_data::REC_EFFECT;
  const int column = is_pedigree_file(file) ? nest : EFF_RPOS(nest, file);
  if (column <= 0) return 1;
  const long record = is_pedigree_file(file) ? rs.pedigree_records + 1 : rs.random_records;
  const auto where = [&] {
    return at_field(is_data_file(file) ? data_record(file)
                                       : "Record " + std::to_string(record) + " of file " + DF(file).name,
                    file, column);
  };
  const long code = checked_code(values(column), where, "nesting of " + cov.name);
  if (code < 1) {
    stop_on_input(where(), "nesting code " + std::to_string(code) + " of " + cov.name +
                           " is not positive; nesting codes start at 1");
  }
  return static_cast<int>(code);
}

}  // namespace

// ---- Coding -------------------------------------------------------------------------------------

int first_effect_of_type(char type) {
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (EFF(e).type == type) return e;
  }
  return 0;
}

void READDATA(bool& end_flag, int file) {
  if (end_flag) {
    check_grouping(file);
    if (file == 1) ++NBERI;
    rs.record_in_file = 0;
    rs.printed_records = 0;
  }
  pfile_data::READDATA(end_flag, file);
  if (end_flag) return;
  ++rs.record_in_file;
  code_record(file);
}

int DEFINESOURCE(int file, int structure) {
  const int s = structure > 0 ? structure : DF(file).effect;
  // A run whose covariance section was rejected still counts its levels, so that all
  // its mistakes are reported together at the wrap-up.
  if (s < 1 || s > covariances::TOT_COV) return 0;
  const covariances::CovRec& cov = covariances::COV(s);
  switch (cov.type) {
    case 'A':
    case 'D':
    case 'R':
    case 'E': {
      const int level = cov.nest == 0 ? 1 : nesting_code(file, cov.nest, cov);
      return level + std::max(cov.start, 1) - 1;
    }
    case 'F':
    case 'M':
      std::cout << "Tamrek, I came to the wrong place in DefineSource" << std::endl;
      return 0;
    default:
      platform::STOP("Error: DefineSource");
  }
}

void GETCF(int file) {
  for (int t = 1; t <= TOT_YY; ++t) {
    IN_LINE(t) = observed(t) ? equations::residual_position(file, t, IN_TIME(t), IN_MULTI(t)) : 0;
  }
}

void PRINT_FIRST_MME(int file) {
  auto show = [](const std::string& text) { printing::APRINT(text, 0, printing::SCREEN); };
  show("---- coded record " + std::to_string(rs.record_in_file) + " of file " + DF(file).name +
       ": group " + std::to_string(IN_GROUP) + ", residual matrix " + std::to_string(IN_COV));
  for (int e = 1; e <= TOT_EFF; ++e) {
    show(platform::write_text("(3x,a30,i12)", {EFF(e).name, IN_EFFECT(e)}));
  }
  for (int t = 1; t <= TOT_YY; ++t) {
    show(platform::write_text("(3x,a30,g14.6,2i6)", {pfile_model::YY(t).name, IN_TRAIT(t), IN_MULTI(t), IN_LINE(t)}));
  }
  for (int x = 1; x <= TOT_XX; ++x) {
    show(platform::write_text("(3x,a30,g14.6)", {pfile_model::XX(x).name, IN_XX(x)}));
  }
}

const std::vector<ObservedPattern>& observed_patterns() { return rs.observed_patterns; }

}  // namespace pfile_info
