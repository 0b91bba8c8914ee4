// Readers of the pedigree file and of the random-effect files. Both read on the shared
// input channel into the record buffer of the data reader, so only one input file is
// open at a time.
//
// The pedigree statement's `indep` list names its columns: animal, sire, dam, group, the
// additive structure's effect and the dominance structure's effect (these two choose,
// per animal, which of the structure's matrices applies). Columns for grand-parents are
// not offered: the relationship rules of the pedigree phase work on parents only, so
// such a column would be read and then silently ignored; any other word is reported.
#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>

#include "core/allocation.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "equations/data_reading.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_model.hpp"
#include "input/recoding.hpp"
#include "platform/format.hpp"

namespace pfile_info {

namespace {

using pfile_data::DF;
using pfile_data::input_unit;

auto& rs = reading_state_;

int pedigree_file() { return pfile_data::N_ESETS + 1; }

int first_structure_of_type(char type) {
  for (int s = 1; s <= covariances::TOT_COV; ++s) {
    if (covariances::COV(s).type == type) return s;
  }
  return 0;
}

void error(const std::string& message) { getkeys::COLLECTERRORS(message, "error"); }

// One word of the pedigree statement's `indep` list, in column `column`.
void place_pedigree_column(const std::string& word, int column) {
  auto& ped = IN_PED;
  if (word == "animal") {
    ped[ANIMAL_SLOT] = column;
    AFACT[ANIMAL_SLOT] = 1.0;
  } else if (word == "sire") {
    ped[SIRE_SLOT] = column;
    AFACT[SIRE_SLOT] = -0.5;
  } else if (word == "dam") {
    ped[DAM_SLOT] = column;
    AFACT[DAM_SLOT] = -0.5;
  } else if (word == "group") {
    ped[GROUP_SLOT] = column;
    GPOS = GROUP_SLOT;
  } else if (AA > 0 && word == covariances::COV(AA).name) {
    ped[static_cast<std::size_t>(APOS)] = column;
    covariances::COV(AA).nest = column;
  } else if (DD > 0 && word == covariances::COV(DD).name) {
    ped[static_cast<std::size_t>(DPOS)] = column;
    covariances::COV(DD).nest = column;
  } else {
    error("Word " + word + " is not expected in pedfile keyword indep!");
  }
}

bool is_free_format(std::string_view format) { return format == pfile_data::FREE_FORMAT; }

// A format that cannot read the pedigree as described ends the run with what was
// collected, before any record is misread.
void check_pedigree_format(const std::string& format, int columns) {
  if (is_free_format(format)) return;
  bool usable = true;
  if (pfile_data::ANALYSEFORMAT(format) < columns) {
    error("Format in pedfile has less specifications than needed.");
    usable = false;
  }
  if (format.find_first_of("fFgGeEdDaAlL") != std::string::npos) {
    error("Format in pedfile must have only INTEGER specifiers.");
    usable = false;
  }
  if (!usable) getkeys::COLLECTERRORS("", "wrapup");
}

// Sizes the record buffer for `values` columns and points the reading items at it; the
// format (null for free format) is parsed once per opening.
const platform::Format* prepare_buffer(int values, const std::string& format,
                                       std::vector<platform::InItem>& items) {
  allocation::R4_ALLO(pfile_data::REC_EFFECT, std::max(values, 1), "rec_effect");
  items.clear();
  for (float& value : pfile_data::REC_EFFECT.span().first(static_cast<std::size_t>(values))) {
    items.emplace_back(value);
  }
  return is_free_format(format) ? nullptr : platform::parse_format(format).format;
}

// Reads the next record into the buffer; false at the end of the file. A record that
// cannot be read stops the run with failure + the file's name.
bool read_record(const platform::Format* format, const std::vector<platform::InItem>& items,
                 const std::string& failure) {
  bool end_of_file = false;
  const platform::IoError err = format == nullptr ? platform::read_list(input_unit, items, end_of_file)
                                                  : platform::read_lines(*format, input_unit, items, end_of_file);
  if (end_of_file) return false;
  if (err) {
    std::cout << "column " << err.column << ": " << err.reason << '\n';
    if (const std::string hint = recoding::code_hint(); !hint.empty()) std::cout << hint << '\n';
    printing::IOS_ERR(1, failure);
  }
  return true;
}

// Pedigree codes are 0 (unknown) or positive: a negative code has no meaning (the
// pedigree phase uses the sign itself to mark genetic-group parents).
int pedigree_code(int slot, std::string_view what) {
  const int column = IN_PED[static_cast<std::size_t>(slot)];
  const auto where = [&] {
    return at_field(
        "Record " + std::to_string(rs.pedigree_records + 1) + " of pedigree file " + DF(pedigree_file()).name,
        pedigree_file(), column);
  };
  const long code = checked_code(pfile_data::REC_EFFECT(column), where, what);
  if (code < 0) {
    stop_on_input(where(), std::string(what) + " code " + std::to_string(code) +
                           " is negative; pedigree codes are 0 (unknown) or positive");
  }
  return static_cast<int>(code);
}

void code_pedigree_record() {
  constexpr std::array<std::string_view, 4> names = {"", "animal", "sire", "dam"};
  for (int slot : {ANIMAL_SLOT, SIRE_SLOT, DAM_SLOT}) {
    const auto s = static_cast<std::size_t>(slot);
    if (IN_PED[s] > 0) IN_ANIMAL[s] = pedigree_code(slot, names[s]);
  }
  if (GPOS > 0) IN_ANIMAL[GROUP_SLOT] = pedigree_code(GROUP_SLOT, "group");
  IN_ANIMAL[static_cast<std::size_t>(APOS)] = DEFINESOURCE(pedigree_file(), AA);
  if (DD > 0) IN_ANIMAL[static_cast<std::size_t>(DPOS)] = DEFINESOURCE(pedigree_file(), DD);
}

void echo_pedigree_record() {
  if (rs.pedigree_openings != 1 || rs.pedigree_records > PEDIGREE_ECHO) return;
  if (rs.pedigree_records == 1) {
    std::cout << " CHECK!!! Pedigree read from file: " << DF(pedigree_file()).name << '\n';
  }
  const auto& a = IN_ANIMAL;
  std::cout << platform::write_text("(13X, I2, 1X, 7I6)",
                                    {rs.pedigree_records, a[1], a[2], a[3], a[4], a[5], a[6], a[7]})
            << '\n';
}

// The random-effect file of `effect` (0 when it has none).
int random_file_of(int effect) {
  const int first = pfile_data::N_ESETS + pfile_data::N_ASETS + 1;
  for (int file = first; file <= pfile_data::FILESTOREAD; ++file) {
    if (DF(file).effect == effect) return file;
  }
  return 0;
}

}  // namespace

int INITPEDIGREE() {
  AA = first_structure_of_type('A');
  DD = first_structure_of_type('D');
  APOS = 4;
  DPOS = 5;
  GPOS = 0;
  IN_PED = {0, 1, 2, 3, 0, 0, 0, 0};
  AFACT = {0.0, 1.0, -0.5, -0.5};
  const int file = pedigree_file();
  for (int i = 1; i <= DF(file).nindep; ++i) {
    const std::string& word = pfile_data::EFF_RNAME(i, file);
    if (word.empty()) break;
    place_pedigree_column(word, i);
  }
  if (DD == 0) IN_PED[static_cast<std::size_t>(DPOS)] = 0;
  const int n = static_cast<int>(std::count_if(IN_PED.begin() + 1, IN_PED.end(), [](int c) { return c > 0; }));
  check_pedigree_format(DF(file).format, n);
  return n;
}

void READPEDIGREE(bool& flag) {
  IN_ANIMAL.fill(0);
  const pfile_data::FileDesc& d = DF(pedigree_file());
  if (flag) {
    ++rs.pedigree_openings;
    rs.pedigree_records = 0;
    const int n = INITPEDIGREE();
    // A column named twice keeps its later place, so the record holds at least as many
    // values as the largest column used.
    rs.pedigree_columns = std::max(n, *std::max_element(IN_PED.begin() + 1, IN_PED.end()));
    pfile_data::open_on_input_unit(d.name, "Opening pedigree file: ");
    pfile_data::skip_lines(d.header);
    flag = false;
    rs.pedigree_format = prepare_buffer(rs.pedigree_columns, d.format, rs.record_items);
  }
  if (!read_record(rs.pedigree_format, rs.record_items, "Reading pedigree file " + d.name)) {
    flag = !flag;
    input_unit.close();
    return;
  }
  code_pedigree_record();
  ++rs.pedigree_records;
  echo_pedigree_record();
}

void READRANDOM(bool& flag, int effect, int& level, int& matrix) {
  if (effect != rs.random_effect) {
    rs.random_file = random_file_of(effect);
    rs.random_effect = effect;
  }
  const int file = rs.random_file;
  if (flag) {
    const pfile_data::FileDesc* d = file > 0 ? &DF(file) : nullptr;
    rs.random_format = prepare_buffer(d != nullptr ? d->nindep : 1, d != nullptr ? d->format : std::string(pfile_data::FREE_FORMAT), rs.record_items);
    flag = false;
    if (d == nullptr) {
      pfile_data::REC_EFFECT(1) = 1.0F;
      level = 0;
      matrix = DEFINESOURCE(0, effect);
    } else {
      pfile_data::open_on_input_unit(d->name, "opening data file: ");
      pfile_data::skip_lines(d->header);
      rs.random_records = 0;
    }
  }
  if (file == 0) {
    if (++level > pfile_model::EFF(effect).nlevels) {
      flag = !flag;
      rs.random_effect = 0;
    }
    return;
  }
  if (!read_record(rs.random_format, rs.record_items, "reading data file " + DF(file).name)) {
    rs.random_effect = 0;
    flag = !flag;
    input_unit.close();
    return;
  }
  ++rs.random_records;
  const std::string where = "Record " + std::to_string(rs.random_records) + " of file " + DF(file).name;
  const auto field = [&] { return at_field(where, file, 1); };
  level = static_cast<int>(checked_code(pfile_data::REC_EFFECT(1), field, pfile_model::EFF(effect).name));
  if (level < 1) {
    stop_on_input(where, "level " + std::to_string(level) + " of " + pfile_model::EFF(effect).name +
                           " is not positive; levels read from a file start at 1");
  }
  matrix = DEFINESOURCE(file, effect);
}

// ---- The run's use of the pedigree reader ------------------------------------------------------

bool has_additive_structure() { return first_structure_of_type('A') > 0; }

void fill_pedigree_settings() {
  const int structure = first_structure_of_type('A');
  const pfile_model::EffRec& animal = pfile_model::EFF(covariances::COV(structure).effect);
  pedigree::Settings& s = pedigree::settings;
  s.animal_first_level = animal.lowest;
  s.animal_last_level = animal.highest;
  s.dominance = first_structure_of_type('D') > 0;
  s.inbreeding = getkeys::INBREEDING;
  s.tolerance = getkeys::TOLERANCE;
  s.direct_solver = getkeys::SOLVE_IOD == "dir";
  s.inbreeding_output = getkeys::INB;
}

pedigree::RecordSource pedigree_source() {
  return [flag = true](pedigree::PedRecord& rec) mutable {
    READPEDIGREE(flag);
    if (flag) return false;
    rec.animal = IN_ANIMAL[ANIMAL_SLOT];
    rec.sire = IN_ANIMAL[SIRE_SLOT];
    rec.dam = IN_ANIMAL[DAM_SLOT];
    rec.cov_a = IN_ANIMAL[static_cast<std::size_t>(APOS)];
    rec.cov_d = IN_ANIMAL[static_cast<std::size_t>(DPOS)];
    return true;
  };
}

int dominance_effect() {
  const int structure = first_structure_of_type('D');
  return structure > 0 ? covariances::COV(structure).effect : 0;
}

int first_dominance_matrix() { return std::max(covariances::COV(first_structure_of_type('D')).start, 1); }

namespace {

int code_of_effect_named(std::string_view name) {
  for (int e = 1; e <= pfile_model::TOT_EFF; ++e) {
    if (pfile_model::EFF(e).name == name) return IN_EFFECT(e);
  }
  return 0;
}

bool any_crossbred_file() {
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) {
    if (DF(k).crossbreeding) return true;
  }
  return false;
}

}  // namespace

dominance::CrossbredPairs crossbred_pairs_source() {
  if (!any_crossbred_file()) return {};
  return [file = 1, open = false](int& sire, int& dam) mutable {
    for (; file <= pfile_model::N_ESETS; ++file, open = false) {
      if (!DF(file).crossbreeding) continue;
      bool end = !open;  // true opens the file
      READDATA(end, file);
      open = true;
      if (end) continue;
      sire = code_of_effect_named("sire");
      dam = code_of_effect_named("dam");
      return true;
    }
    return false;
  };
}

}  // namespace pfile_info
