// The counting passes: every input file is read once to find what the equations need to
// be numbered: the level range of every effect, the number of records and observations,
// the range of every nesting, grouping and `by` variable, the statistics that the
// scaling options use, and the number of animals in the pedigree.
#include <algorithm>
#include <climits>
#include <filesystem>
#include <iostream>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "covariance/covariances.hpp"
#include "equations/data_reading.hpp"
#include "input/funktions.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_model.hpp"
#include "pedigree/pedigree.hpp"
#include "platform/stop.hpp"

namespace pfile_info {

namespace {

using covariances::COV;
using pfile_data::DF;
using pfile_model::EFF;
using pfile_model::TOT_EFF;
using pfile_model::TOT_YY;

// Smallest and largest value met, starting empty, and how many values were met.
struct Range {
  long low = LONG_MAX;
  long high = LONG_MIN;
  long met = 0;
  void widen(long v) {
    low = std::min(low, v);
    high = std::max(high, v);
    ++met;
  }
  bool empty() const { return low > high; }
};

void widen_effect(pfile_model::EffRec& effect, long code) {
  effect.lowest = static_cast<int>(std::min<long>(effect.lowest, code));
  effect.highest = static_cast<int>(std::max<long>(effect.highest, code));
}

// Nesting ranges of the covariance structures (matrix indices met per structure), and
// how many codes were read for each model effect.
struct Counting {
  std::vector<Range> structure;  // index s - 1
  std::vector<long> codes;       // index e - 1
};

void meet_code(Counting& counting, int e, long code) {
  widen_effect(EFF(e), code);
  ++counting.codes[static_cast<std::size_t>(e - 1)];
}

bool is_nested(int s) { return s >= 1 && s <= covariances::TOT_COV && COV(s).nest > 0; }

void check_by_columns(int file) {
  for (int t = 1; t <= TOT_YY; ++t) {
    const std::string& by = pfile_model::YY(t).by_name;
    if (by.empty()) continue;
    FVec<std::string> columns(1, std::max(DF(file).nindep, 1));
    for (int j = 1; j <= DF(file).nindep; ++j) columns(j) = pfile_data::EFF_RNAME(j, file);
    getkeys::FINDINVECTOR(columns, by,
                          "Effect following BY in MULTI statetement must be presented in the data set!");
  }
}

void count_record(int file, Counting& counting) {
  const double missing = basic::MISSING_VALUE;
  for (int t = 1; t <= TOT_YY; ++t) {
    if (IN_TRAIT(t) != missing) ++TOT_Y;
  }
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (IN_EFFECT(e) > 0) meet_code(counting, e, IN_EFFECT(e));
  }
  // Residual and random structures nested within an effect of the record.
  for (int s = 1; s <= covariances::TOT_COV; ++s) {
    const covariances::CovRec& cov = COV(s);
    if (cov.nest > 0 && (cov.type == 'R' || cov.type == 'E') && IN_EFFECT(cov.nest) > 0) {
      counting.structure[static_cast<std::size_t>(s - 1)].widen(IN_EFFECT(cov.nest));
    }
  }
  for (int t = 1; t <= TOT_YY; ++t) {
    pfile_model::CfRec* cf = pfile_model::CF.allocated() && t <= pfile_model::CF.ubound() ? &pfile_model::CF(t) : nullptr;
    if (cf != nullptr && !cf->kind.empty()) {
      cf->lowest = std::min(cf->lowest, IN_TIME(t));
      cf->highest = std::max(cf->highest, IN_TIME(t));
    }
  }
  widen_effect(EFF(TOT_EFF + file), IN_GROUP);
}

void count_data_file(int file, Counting& counting) {
  check_by_columns(file);
  bool end_of_file = true;
  int records = 0;
  for (READDATA(end_of_file, file); !end_of_file; READDATA(end_of_file, file)) {
    ++records;
    count_record(file, counting);
  }
  DF(file).nrecords = records;
  EFF(TOT_EFF + file).nlevels = records;
}

// Animal, sire and dam codes widen the animal effect's range (unknown parents, code 0,
// do not lower it); the number of records is the number of animals.
void count_pedigree(Counting& counting) {
  const int animal = first_effect_of_type('A');
  if (animal == 0 || pfile_data::N_ASETS == 0) return;
  bool flag = true;
  int records = 0;
  for (READPEDIGREE(flag); !flag; READPEDIGREE(flag)) {
    ++records;
    for (int slot : {ANIMAL_SLOT, SIRE_SLOT, DAM_SLOT}) {
      const int code = IN_ANIMAL[static_cast<std::size_t>(slot)];
      if (code != 0) meet_code(counting, animal, code);
      EFF(animal).highest = std::max(EFF(animal).highest, code);
    }
    if (is_nested(AA)) counting.structure[static_cast<std::size_t>(AA - 1)].widen(IN_ANIMAL[static_cast<std::size_t>(APOS)]);
    if (is_nested(DD)) counting.structure[static_cast<std::size_t>(DD - 1)].widen(IN_ANIMAL[static_cast<std::size_t>(DPOS)]);
  }
  // Without animals every later message would name a consequence (an empty matrix).
  if (records == 0) stop_on_input("Pedigree file " + DF(pfile_data::N_ESETS + 1).name, "it holds no records");
  pedigree::MAXPED = records;
  DF(pfile_data::N_ESETS + 1).nrecords = records;
  for (int s : {AA, DD}) {
    if (s > 0) counting.structure[static_cast<std::size_t>(s - 1)].widen(1);
  }
}

void count_random_files(Counting& counting) {
  const int first = pfile_data::N_ESETS + pfile_data::N_ASETS + 1;
  for (int file = first; file <= pfile_data::FILESTOREAD; ++file) {
    std::cout << "====> reading random file " << DF(file).name << std::endl;
    const int effect = DF(file).effect;
    if (effect <= 0) continue;
    if (EFF(effect).type != 'R') {
      getkeys::COLLECTERRORS("Heterogenious level should be read from file, but effect is not random!", "error");
      continue;
    }
    bool flag = true;
    int level = 0;
    int matrix = 0;
    for (READRANDOM(flag, effect, level, matrix); !flag; READRANDOM(flag, effect, level, matrix)) {
      for (int linked : EFF(effect).links) {
        if (linked > 0) meet_code(counting, linked, level);
      }
      if (is_nested(effect)) counting.structure[static_cast<std::size_t>(effect - 1)].widen(matrix);
    }
  }
}

// An effect has an equation for every code from its lowest to its highest, whether a
// record uses it or not, so one code far from the others makes equations for all codes
// between (a dam code 5555555 among seven animals: five million genetic groups, seconds
// and gigabytes for nothing). The range may hold at most LEVELS_PER_CODE levels for each
// code read for the effect, or ALWAYS_ALLOWED_LEVELS: a bound that follows the input's
// size, loose for real data, where every level has records, and that still lets a small
// data set keep raw herd or group numbers up to 100 000 (their empty equations cost a few
// megabytes).
constexpr long LEVELS_PER_CODE = 10;
constexpr long ALWAYS_ALLOWED_LEVELS = 100000;

void check_level_range(const pfile_model::EffRec& effect, long codes) {
  const long levels = effect.nlevels;
  if (levels <= std::max(LEVELS_PER_CODE * codes, ALWAYS_ALLOWED_LEVELS)) return;
  stop_on_input("Effect " + effect.name,
                "codes " + std::to_string(effect.lowest) + " to " + std::to_string(effect.highest) + " make " +
                    std::to_string(levels) + " levels for " + std::to_string(codes) +
                    " codes read; an effect has an equation per code of its range, at most " +
                    std::to_string(LEVELS_PER_CODE) + " per code read (or " + std::to_string(ALWAYS_ALLOWED_LEVELS) +
                    "): number its levels closely");
}

void set_effect_levels(const Counting& counting) {
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (EFF(e).type == 'D') continue;  // its levels are the parent pairs, counted later
    EFF(e).nlevels = EFF(e).highest - EFF(e).lowest + 1;
    if (EFF(e).nlevels < 1) {
      getkeys::COLLECTERRORS("Effect " + EFF(e).name + " is not in the data!", "error");
      continue;
    }
    check_level_range(EFF(e), counting.codes[static_cast<std::size_t>(e - 1)]);
  }
}

// The file the starting matrices are read from (a restart dump before a start file), or
// blank when they are the defaults.
const std::string& starting_matrices_file() {
  return aux_routines::is_blank(getkeys::RESTART.name) ? getkeys::USER.name : getkeys::RESTART.name;
}

std::uintmax_t bytes_of(const std::string& file) {
  std::error_code error;
  const std::uintmax_t bytes = aux_routines::is_blank(file) ? 0 : std::filesystem::file_size(file, error);
  return error ? 0 : bytes;
}

// A nested structure has a matrix for every code from 1 to its highest, and each needs
// something to fill it: the records whose code it is (records without a nesting column
// use the first matrix) or its block in the start or restart file, which takes at least
// one byte. A code beyond all of these leaves matrices empty for certain; it is refused
// here, because one stray code would otherwise first ask for a table of millions of
// matrices. The bound follows the input's size, not the code range.
void check_fillable(const covariances::CovRec& cov, const Range& range) {
  if (range.empty()) return;
  const std::string& file = starting_matrices_file();
  const std::uintmax_t fillable = static_cast<std::uintmax_t>(range.met) + 1 + bytes_of(file);
  if (static_cast<std::uintmax_t>(range.high) <= fillable) return;
  std::string what = std::to_string(range.met) + " records carry a nesting code";
  if (!aux_routines::is_blank(file)) what += " and " + file + " holds " + std::to_string(bytes_of(file)) + " bytes";
  stop_on_input("Covariance structure " + cov.name,
                "nesting code " + std::to_string(range.high) + " asks for a matrix for every code from 1 to " +
                    std::to_string(range.high) + ", more than the input can fill (" + what + ")");
}

// Every structure that owns matrices gets one per nesting code met (one when not
// nested), and the structures get their places in the matrix table in order.
void set_structure_levels(const Counting& counting) {
  for (int s = 1; s <= covariances::TOT_COV; ++s) {
    covariances::CovRec& cov = COV(s);
    if (cov.type == 'F' || cov.type == 'M') continue;
    cov.level = 1;
    if (cov.nest == 0) continue;
    if (cov.type != 'A' && cov.type != 'D' && cov.type != 'R' && cov.type != 'E') {
      std::cout << "Tamrek check the code. Type of covariance matrix is unexpected: " << cov.type << std::endl;
      platform::STOP("ERROR");
    }
    // A record's matrix is its nesting code counted from the structure's first matrix
    // (codes start at 1), so the structure needs as many matrices as its highest code.
    const Range& range = counting.structure[static_cast<std::size_t>(s - 1)];
    check_fillable(cov, range);
    cov.level = range.empty() ? 1 : static_cast<int>(std::max(range.high, 1L));
    if (range.empty() || range.low == range.high) {
      getkeys::COLLECTERRORS("Heterogeniety required the nesting effect. Check for:  " + cov.name, "error");
    }
  }
  covariances::assign_starts();
}

}  // namespace

namespace {

// A trait the data never give, or a constant one under an option that divides by its
// spread, leaves its covariance rows without a scale: named here, with its option.
void check_trait_statistics() {
  for (int t = 1; t <= pfile_model::TOT_YY; ++t) {
    const pfile_model::VarRec& trait = pfile_model::YY(t);
    const std::string fault = scaling_fault(trait.scaling_option, STATXY(t));
    if (!fault.empty()) getkeys::COLLECTERRORS("Trait " + trait.name + " " + fault, "error");
  }
}

}  // namespace

void COUNTLEVELS() {
  pfile_model::CREATELIST();
  prepare_coding();
  allocation::RECORD_ALLO(STATXY, pfile_model::TOT_XY, "statxy");
  allocation::RECORD_ALLO(STATX, pfile_model::N_COLUMNS, "statX");
  Counting counting;
  counting.structure.resize(static_cast<std::size_t>(std::max(covariances::TOT_COV, 0)));
  counting.codes.resize(static_cast<std::size_t>(std::max(TOT_EFF, 0)));
  for (int t = 1; pfile_model::CF.allocated() && t <= pfile_model::CF.ubound(); ++t) {
    if (pfile_model::CF(t).kind.empty()) continue;
    pfile_model::CF(t).lowest = INT_MAX;
    pfile_model::CF(t).highest = INT_MIN;
  }

  for (int file = 1; file <= pfile_data::N_ESETS; ++file) count_data_file(file, counting);
  COMPSTAT(STATXY.span(), getkeys::TOLERANCE);
  COMPSTAT(STATX.span(), getkeys::TOLERANCE);
  check_trait_statistics();
  count_pedigree(counting);
  count_random_files(counting);
  set_effect_levels(counting);
  set_structure_levels(counting);
}

}  // namespace pfile_info
