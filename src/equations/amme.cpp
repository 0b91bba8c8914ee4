#include "equations/amme.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <iostream>
#include <new>
#include <ostream>
#include <string>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "covariance/scaling.hpp"
#include "equations/data_reading.hpp"
#include "input/funktions.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_model.hpp"
#include "pedigree/dominance.hpp"
#include "pedigree/pedigree.hpp"
#include "platform/format.hpp"
#include "platform/stop.hpp"

namespace equations {

namespace {

using covariances::COV;
using covariances::V;
using pfile_data::DF;
using pfile_model::EFF;
using pfile_model::ET;
using pfile_model::TOT_EFF;
using pfile_model::TOT_YY;

constexpr int NAME_WIDTH = 30;
// Records of each kind shown by the debug dump.
constexpr int DUMPED_RECORDS = 21;

std::size_t sz(long n) { return static_cast<std::size_t>(std::max(n, 0L)); }

bool missing(double value) { return value == static_cast<double>(basic::MISSING_VALUE); }

// ---- Equation numbering ----------------------------------------------------------------

// The effects a main effect lists: itself, then the effects tied to it.
std::vector<int> listed_effects(int main) {
  std::vector<int> listed;
  for (int e : EFF(main).links) {
    if (e > 0) listed.push_back(e);
  }
  return listed;
}

// The covariance entry of a group is named after all its effects, each name cut so the
// joined text stays within 30 characters.
void name_group_structure(int main, const std::vector<int>& listed) {
  if (main > covariances::TOT_COV) return;
  const int n = static_cast<int>(listed.size());
  const std::size_t cut = sz((NAME_WIDTH + 1 - n) / n);
  std::string name;
  for (int e : listed) {
    if (!name.empty()) name += '|';
    name += aux_routines::trim_right(std::string_view(EFF(e).name).substr(0, std::min(cut, EFF(e).name.size())));
  }
  COV(main).name = name.substr(0, NAME_WIDTH);
}

// A group shares one block per level: the main effect's rows, then each tied effect's.
// Tied effects take the main effect's level range so that their equations for a code
// are those of the same animal.
void tie_linked_effects(int main) {
  const std::vector<int> listed = listed_effects(main);
  int s = EFF(main).length;
  for (std::size_t k = 1; k < listed.size(); ++k) {
    pfile_model::EffRec& tied = EFF(listed[k]);
    tied.first_eq = EFF(main).first_eq + s;
    tied.nlevels = EFF(main).nlevels;
    tied.lowest = EFF(main).lowest;
    tied.highest = EFF(main).highest;
    s += tied.length;
  }
  for (int e : listed) EFF(e).length = s;
  name_group_structure(main, listed);
}

// ---- Residual positions ------------------------------------------------------------------

int by_levels(int trait) {
  const int by = pfile_model::YY(trait).by_index;
  return by > 0 ? std::max(EFF(by).highest, 1) : 1;
}

void lay_out_trait_slots() {
  auto& slots = state_.trait_slots;
  slots.assign(sz(TOT_YY), TraitSlots{});
  int next = 0;
  for (int i = 1; i <= TOT_YY; ++i) {
    TraitSlots& ts = slots[sz(i - 1)];
    const auto& cf = pfile_model::CF;
    if (cf.allocated() && i <= cf.ubound() && !cf(i).kind.empty()) {
      ts.time_low = cf(i).lowest;
      ts.ntime = std::max(cf(i).highest - cf(i).lowest + 1, 0);
    }
    ts.nmulti = by_levels(i);
    ts.first = next;
    next += ts.ntime * ts.nmulti;
  }
}

int total_slots() {
  const auto& slots = state_.trait_slots;
  return slots.empty() ? 0 : slots.back().first + slots.back().ntime * slots.back().nmulti;
}

// Row of CF_LINE for trait i at time class `time` and by level `multi`.
long slot_of(int i, int time, int multi) {
  const TraitSlots& ts = state_.trait_slots[sz(i - 1)];
  const int t = time - ts.time_low;
  const int b = multi - 1;
  assert(t >= 0 && t < ts.ntime && b >= 0 && b < ts.nmulti);
  return ts.first + static_cast<long>(t) * ts.nmulti + b + 1;
}

// The trait of every residual position 1..TOT_R: the positions run over the traits in
// table order, each trait's time classes and by levels together.
std::vector<int> position_traits() {
  std::vector<int> traits(sz(covariances::TOT_R), 0);
  const long all = CF_LINE.cols();
  for (int i = 1; i <= TOT_YY; ++i) {
    const TraitSlots& ts = state_.trait_slots[sz(i - 1)];
    for (long r = ts.first + 1; r <= ts.first + static_cast<long>(ts.ntime) * ts.nmulti; ++r) {
      if (CF_LINE(r, all) > 0) traits[sz(CF_LINE(r, all) - 1)] = i;
    }
  }
  return traits;
}

// Every residual structure has the TOT_R positions as rows; those present in the data
// files it serves are its rows in use.
void set_residual_structures() {
  const int files = pfile_model::N_ESETS;
  const long slots = CF_LINE.rows();
  const std::vector<int> traits = position_traits();
  for (int s = 1; s <= covariances::TOT_COV; ++s) {
    if (COV(s).type != 'E') continue;
    covariances::Mask present(1, covariances::TOT_R, 0);
    for (int k = 1; k <= files; ++k) {
      if (DF(k).effect != s) continue;
      for (long r = 1; r <= slots; ++r) {
        if (CF_LINE(r, k) > 0) present(CF_LINE(r, k)) = 1;
      }
    }
    covariances::set_residual_rows(s, present, traits);
    if (getkeys::DEBUG) {
      std::string row;
      for (long r = 1; r <= covariances::TOT_R; ++r) row += present(r) ? " T" : " F";
      printing::APRINT("Residual - pattern " + COV(s).name + ":" + row, 0, printing::SCREEN);
    }
  }
}

// ---- Record storage ---------------------------------------------------------------------------

std::size_t kind_bytes(const MmmKind& kind) {
  return kind.ny.size() * 12 + kind.t.size() * 4 + kind.y.size() * 8 + kind.P.size() * 4 +
         kind.X.size() * 8 + kind.x_offset.size() * 4 + kind.cross_w.size() * 8 + kind.cross_c.size() * 4;
}

// The coarsest sharing: one row of ones for every row of every record.
void share_ones(MmmKind& kind) {
  kind.X.assign(sz(kind.m), 1.0);
  kind.x_offset.assign(sz(kind.n), 0);
  kind.x_stride = 0;
  kind.x_rows = kind.n;
}

// Gives every block of `rows` consecutive rows of a record its own row of coefficients,
// holding what the coarser sharing held for it. `rows` divides the current block size,
// so each new block lies within one old block.
void share_by_rows(MmmKind& kind, int rows) {
  assert(rows >= 1 && kind.n % rows == 0 && (kind.x_stride == 0 || kind.x_rows % rows == 0));
  const std::size_t m = sz(kind.m);
  const std::size_t stride = sz(kind.n / rows) * m;
  std::vector<double> X;
  allocation::ALLOC_STATUS = 0;
  try {
    X.resize(sz(kind.count) * stride);
  } catch (const std::bad_alloc&) {
    allocation::ALLOC_STATUS = allocation::ALLOCATION_FAILED;
  }
  allocation::CHECKALLO("mmm");
  for (std::size_t r = 0; r < sz(kind.count); ++r) {
    for (int row = 1; row <= kind.n; row += rows) {
      const double* from = kind.X.data() + r * kind.x_stride + sz(kind.x_offset[sz(row - 1)]);
      std::copy(from, from + m, X.data() + r * stride + sz((row - 1) / rows) * m);
    }
  }
  const std::size_t held = kind.X.size();
  kind.X = std::move(X);
  for (int row = 1; row <= kind.n; ++row) {
    kind.x_offset[sz(row - 1)] = static_cast<std::int32_t>(sz((row - 1) / rows) * m);
  }
  kind.x_stride = stride;
  kind.x_rows = rows;
  allocation::ADDALLO("mmm", kind.X.size() - held, sizeof(double));
}

// One step finer: from the shared ones to a row per record, then to a row per member,
// then to a row per row.
void refine_sharing(MmmKind& kind) {
  assert(kind.x_stride == 0 || kind.x_rows > 1);
  if (kind.x_stride == 0) {
    share_by_rows(kind, kind.n);
  } else if (kind.member_rows > 1 && kind.member_rows < kind.x_rows && kind.x_rows % kind.member_rows == 0) {
    share_by_rows(kind, kind.member_rows);
  } else {
    share_by_rows(kind, 1);
  }
}

bool same_value(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

std::size_t coefficient_index(const MmmKind& kind, std::size_t index, int row, int entry) {
  return index * kind.x_stride + sz(kind.x_offset[sz(row - 1)]) + sz(entry - 1);
}

// Whether x can take the coefficient that (row, entry) of record `index` shares: it is
// that coefficient already, or (below the shared ones) no other row of its block uses
// the entry.
bool fits_shared(const MmmKind& kind, std::size_t index, int row, int entry, double x) {
  if (same_value(kind.X[coefficient_index(kind, index, row, entry)], x)) return true;
  if (kind.x_stride == 0) return false;
  const int first = row - (row - 1) % kind.x_rows;
  const std::int32_t* P = kind.P.data() + index * sz(kind.n) * sz(kind.m) + sz(entry - 1);
  for (int other = first; other < first + kind.x_rows; ++other) {
    if (other != row && P[sz(other - 1) * sz(kind.m)] > 0) return false;
  }
  return true;
}

void add_kind(std::vector<MmmKind>& kinds, int count, int n, int member_rows, int m, int structure, int file) {
  MmmKind kind;
  kind.count = std::max(count, 0);
  kind.n = n;
  kind.member_rows = member_rows;
  kind.m = m;
  kind.structure = structure;
  kind.file = file;
  kind.crossbred = file > 0 && DF(file).crossbreeding;
  kinds.push_back(std::move(kind));
}

// Kinds in order: data files, additive structures, dominance structures, other random
// structures (each sort in COV order); STARTMMM from their counts.
void lay_out_kinds() {
  std::vector<MmmKind> kinds;
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) {
    const int rows = COV(DF(k).effect).length;
    add_kind(kinds, EFF(TOT_EFF + k).nlevels, rows, rows, std::max(state_.max_entries[sz(k - 1)], 1), DF(k).effect,
             k);
  }
  struct Sort {
    char type;
    int& first_kind;
    int rows_per_row;
  };
  for (Sort sort : {Sort{'A', MMM_A, 3}, Sort{'D', MMM_D, 9}, Sort{'R', MMM_R, 1}}) {
    sort.first_kind = 0;
    for (int s = 1; s <= covariances::TOT_COV; ++s) {
      if (COV(s).type != sort.type) continue;
      if (sort.first_kind == 0) sort.first_kind = static_cast<int>(kinds.size()) + 1;
      const int count = sort.type == 'A' ? pedigree::MAXPED : EFF(COV(s).effect).nlevels;
      add_kind(kinds, count, sort.rows_per_row * COV(s).length, COV(s).length, 1, s, 0);
    }
  }
  TOT_MMM = static_cast<int>(kinds.size());
  allocation::RECORD_ALLO(KINDS, TOT_MMM, "mmm_kinds");
  allocation::I4_ALLO(STARTMMM, TOT_MMM + 1, "startmmm");
  STARTMMM(1) = 1;
  for (int k = 1; k <= TOT_MMM; ++k) {
    KINDS(k) = std::move(kinds[sz(k - 1)]);
    KINDS(k).first = STARTMMM(k);
    STARTMMM(k + 1) = STARTMMM(k) + KINDS(k).count;
  }
  allocation::ALLOK("mmm", 0, 1);
}

MmmRecord view(MmmKind& kind, int index) {
  const std::size_t r = sz(index);
  const std::size_t n = sz(kind.n);
  const std::size_t nze = n * sz(kind.m);
  MmmRecord rec;
  rec.n = kind.n;
  rec.m = kind.m;
  rec.ny = &kind.ny[r];
  rec.g = &kind.g[r];
  rec.C = &kind.C[r];
  rec.t = std::span<std::int32_t>(kind.t).subspan(r * n, n);
  if (!kind.y.empty()) rec.y = std::span<double>(kind.y).subspan(r * n, n);
  rec.P = std::span<std::int32_t>(kind.P).subspan(r * nze, nze);
  rec.X = kind.X.data() + r * kind.x_stride;
  rec.x_offset = kind.x_offset.data();
  if (kind.crossbred) {
    rec.cross_w = std::span<double>(kind.cross_w).subspan(2 * r, 2);
    rec.cross_c = std::span<std::int32_t>(kind.cross_c).subspan(2 * r, 2);
  }
  return rec;
}

// ---- Data records -----------------------------------------------------------------------------

[[noreturn]] void stop_in_mmmdata(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) printing::APRINT(line);
  platform::STOP("ERROR: in MMMData", 1);
}

std::string trait_values() {
  std::string text;
  for (int i = 1; i <= TOT_YY; ++i) text += " " + std::to_string(pfile_info::IN_TRAIT(i));
  return text;
}

// Level code of the effect named `name` on the current line (0 when the model has none).
int code_of_effect_named(std::string_view name) {
  for (int e = 1; e <= TOT_EFF; ++e) {
    if (EFF(e).name == name) return pfile_info::IN_EFFECT(e);
  }
  return 0;
}

void store_line(MmmKind& kind, int file) {
  const long group = pfile_info::IN_GROUP;
  const int j = kind.first + static_cast<int>(group) - 1;
  if (group < 1 || group > kind.count) {
    stop_in_mmmdata({"ERROR: record " + std::to_string(j) + " group " + std::to_string(group) +
                         " outside 1.." + std::to_string(kind.count) + " of data file " + DF(file).name,
                     "ERROR: trait values" + trait_values()});
  }
  const int index = static_cast<int>(group) - 1;
  MmmRecord rec = view(kind, index);
  state_.line_P.resize(sz(kind.m));
  state_.line_X.resize(sz(kind.m));
  *rec.g = static_cast<std::int32_t>(group);
  *rec.C = pfile_info::IN_COV;
  for (int i = 1; i <= TOT_YY; ++i) {
    if (missing(pfile_info::IN_TRAIT(i))) continue;
    if (*rec.ny + 1 > rec.n) {
      stop_in_mmmdata({"There is no space for a new measurement! " + std::to_string(j) + " " +
                           std::to_string(group),
                       "Do you have by any chance two records per testday?"});
    }
    const int row = ++*rec.ny;
    rec.t[sz(row - 1)] = pfile_info::IN_LINE(i);
    rec.y[sz(row - 1)] = pfile_info::IN_TRAIT(i);
    const int entries = line_entries(i, state_.line_P.data(), state_.line_X.data());
    assert(entries <= rec.m);
    for (int f = 1; f <= entries; ++f) {
      put_entry(kind, index, row, f, state_.line_P[sz(f - 1)], state_.line_X[sz(f - 1)]);
    }
  }
  if (kind.crossbred) {
    const int sire = code_of_effect_named("sire");
    const int dam = code_of_effect_named("dam");
    if (sire != 0 || dam != 0) {
      rec.cross_w[0] = sire;
      rec.cross_w[1] = dam;
    }
  }
}

// Each record's matrix becomes the residual pattern matrix of the positions it has.
void assign_pattern_matrices(MmmKind& kind) {
  covariances::Mask mask(1, covariances::TOT_R, 0);
  for (int r = 0; r < kind.count; ++r) {
    MmmRecord rec = view(kind, r);
    if (*rec.ny == 0) continue;
    for (int o = 0; o < *rec.ny; ++o) mask(rec.t[sz(o)]) = 1;
    *rec.C = covariances::WHATRESIDUAL(*rec.C, mask);
    for (int o = 0; o < *rec.ny; ++o) mask(rec.t[sz(o)]) = 0;
  }
}

// ---- Random records -----------------------------------------------------------------------------

// The rows of V(C) present, each with its equation for the level block at `block`, into
// the rows after the first z of record `index` (a kind of one entry per row).
void fill_structure_rows(MmmKind& kind, int index, int& z, int C, int block, double coefficient) {
  assert(kind.m == 1);
  const covariances::VRec& v = V(C);
  std::int32_t* rows = kind.t.data() + sz(index) * sz(kind.n);
  for (int rho = 1; rho <= v.rank; ++rho, ++z) {
    const int t = v.rowmap(rho);
    rows[z] = t;
    put_entry(kind, index, z + 1, 1, block + t - 1, coefficient);
  }
}

bool has_random_file(int effect) {
  for (int f = pfile_model::N_ESETS + pfile_data::N_ASETS + 1; f <= pfile_data::FILESTOREAD; ++f) {
    if (DF(f).effect == effect) return true;
  }
  return false;
}

// The levels of the dominance effect are the valid parent pairs; the data records take
// their codes from the pairs, so the table is built before any record is coded again.
void set_dominance_levels() {
  dominance::GETPAIRS(pfile_info::crossbred_pairs_source(), pfile_info::first_dominance_matrix(), getkeys::PAIR);
  pfile_model::EffRec& effect = EFF(pfile_info::dominance_effect());
  effect.nlevels = dominance::CODE;
  effect.lowest = 1;
  effect.highest = dominance::CODE;
  if (dominance::CODE == 0) {
    getkeys::COLLECTERRORS("Dominance effect " + effect.name +
                               " has no levels: no animal in the pedigree has two known parents", "error");
  }
}

}  // namespace

// ---- Set-up -------------------------------------------------------------------------------

void INITEFFECTII() {
  pfile_info::COUNTLEVELS();
  if (pfile_info::has_additive_structure()) {
    pfile_info::fill_pedigree_settings();
    pedigree::WORKPEDIGREE(pfile_info::pedigree_source());
    if (pfile_info::dominance_effect() > 0) set_dominance_levels();
    pedigree::release_ordering_tables();
  }
  number_equations();
}

void number_equations() {
  if (!EFF.allocated()) return;
  EFF(1).first_eq = 1;
  int previous = 1;
  for (int i = 1; i <= EFF.ubound(); ++i) {
    if (i > 1 && EFF(i).type != 'M') {
      EFF(i).first_eq = EFF(previous).first_eq + EFF(previous).nlevels * EFF(previous).length;
      previous = i;
    }
    if (EFF(i).links[0] == i) tie_linked_effects(i);
  }
}

void CREATEMMM() {
  build_entry_terms();
  SEARCHPATTERN();
  covariances::ALLOCOVARIANCES();
  lay_out_kinds();
  ALLOMMMDATA();
  MMMDATA();
  MMMADDITIVE();
  MMMDOMINANCE();
  MMMRANDOM();
  crossbreeding_weights();
  if (getkeys::DEBUG) PRINTMMM(std::cout);
  // The start matrices need the scales (a start file gives natural-scale values) and
  // the patterns the data records gave; the parameters' scales need the patterns.
  covariances::GETSCALEINFO();
  covariances::FILLCOVARIANCE();
  covariances::GETSCALEGRAD();
}

// ---- Residual positions --------------------------------------------------------------------------

void SEARCHPATTERN() {
  const int files = pfile_model::N_ESETS;
  lay_out_trait_slots();
  allocation::I4_MAT(CF_LINE, std::max(total_slots(), 1), files + 1, "CF_line");
  state_.max_entries.assign(sz(files), 0);
  for (int k = 1; k <= files; ++k) {
    int& widest = state_.max_entries[sz(k - 1)];
    bool end = true;
    for (pfile_info::READDATA(end, k); !end; pfile_info::READDATA(end, k)) {
      SETINLINE(k);
      for (int i = 1; i <= TOT_YY; ++i) {
        if (!missing(pfile_info::IN_TRAIT(i))) widest = std::max(widest, count_line_entries(i));
      }
    }
  }
  POSINLINE();
  set_residual_structures();
}

void SETINLINE(int k) {
  for (int i = 1; i <= TOT_YY; ++i) {
    if (!missing(pfile_info::IN_TRAIT(i))) CF_LINE(slot_of(i, pfile_info::IN_TIME(i), pfile_info::IN_MULTI(i)), k) = 1;
  }
}

void POSINLINE() {
  const long all = CF_LINE.cols();
  const long files = all - 1;
  int position = 0;
  for (long r = 1; r <= CF_LINE.rows(); ++r) {
    bool marked = false;
    for (long k = 1; k <= files; ++k) marked = marked || CF_LINE(r, k) > 0;
    CF_LINE(r, all) = marked ? ++position : 0;
    for (long k = 1; k <= files; ++k) {
      if (CF_LINE(r, k) > 0) CF_LINE(r, k) = CF_LINE(r, all);
    }
  }
  covariances::TOT_R = position;
  state_.positions_numbered = true;
}

int residual_position(int k, int trait, int time, int multi) {
  return state_.positions_numbered ? CF_LINE(slot_of(trait, time, multi), k) : 0;
}

// ---- Entries of a data line -------------------------------------------------------------------------

void build_entry_terms() {
  auto& terms = state_.entry_terms;
  auto& first = state_.trait_terms;
  terms.clear();
  first.assign(sz(TOT_YY + 1), 0);
  for (int i = 1; i <= TOT_YY; ++i) {
    first[sz(i - 1)] = static_cast<int>(terms.size());
    for (int e = 1; e <= TOT_EFF; ++e) {
      const pfile_model::EtRec& et = ET(i, e);
      if (et.in_list == 0) continue;
      // An equated effect's codes address the equations of the effect it is equated to.
      const int target = EFF(e).code > 0 ? EFF(e).code : e;
      const pfile_model::EffRec& eq = EFF(target);
      int offset = 0;  // rows of the earlier traits in one level block
      for (int earlier = 1; earlier < i; ++earlier) offset += ET(earlier, target).coeff;
      int s = 0;  // rows of the earlier functions of this trait
      for (int f = 1; f <= std::max(et.nfun, 1); ++f) {
        int ncoef = 1;
        int nvar = 0;
        pfile_model::COUNTFUNKTION(et.functions[sz(f - 1)].empty() ? "1" : et.functions[sz(f - 1)], ncoef, nvar);
        EntryTerm term;
        term.effect = e;
        term.stride = eq.length;
        term.base = eq.first_eq - eq.length * eq.lowest + offset + s;
        term.ncoef = ncoef;
        for (int c = 1; c <= pfile_model::N_CLIST; ++c) {
          const pfile_model::ClistRec& entry = pfile_model::CLIST(c);
          if (entry.trait == i && entry.effect == e && entry.fun == f) term.column = entry.first_column;
        }
        terms.push_back(term);
        s += ncoef;
      }
    }
  }
  first[sz(TOT_YY)] = static_cast<int>(terms.size());
}

int line_entries(int i, std::int32_t* P, double* X) {
  const auto& terms = state_.entry_terms;
  const std::int32_t* level = pfile_info::IN_EFFECT.data();
  const double* columns = pfile_info::vecX.data();
  int z = 0;
  for (int k = state_.trait_terms[sz(i - 1)]; k < state_.trait_terms[sz(i)]; ++k) {
    const EntryTerm& term = terms[sz(k)];
    const int code = level[term.effect - 1];
    if (code <= 0) continue;
    const int equation = term.base + term.stride * code;
    for (int c = 0; c < term.ncoef; ++c, ++z) {
      P[z] = equation + c;
      X[z] = term.column > 0 ? columns[term.column - 1 + c] : 1.0;
    }
  }
  return z;
}

int count_line_entries(int i) {
  const std::int32_t* level = pfile_info::IN_EFFECT.data();
  int z = 0;
  for (int k = state_.trait_terms[sz(i - 1)]; k < state_.trait_terms[sz(i)]; ++k) {
    const EntryTerm& term = state_.entry_terms[sz(k)];
    if (level[term.effect - 1] > 0) z += term.ncoef;
  }
  return z;
}

// ---- Records ------------------------------------------------------------------------------------------

void allocate_kind(MmmKind& kind, bool data) {
  const std::size_t records = sz(kind.count);
  const std::size_t rows = records * sz(kind.n);
  const std::size_t slots = rows * sz(kind.m);
  allocation::ALLOC_STATUS = 0;
  try {
    kind.ny.assign(records, 0);
    kind.g.assign(records, 0);
    kind.C.assign(records, 0);
    kind.t.assign(rows, 0);
    kind.y.assign(data ? rows : 0, 0.0);
    kind.P.assign(slots, 0);
    share_ones(kind);
    kind.cross_w.assign(kind.crossbred ? 2 * records : 0, 0.0);
    kind.cross_c.assign(kind.crossbred ? 2 * records : 0, 0);
  } catch (const std::bad_alloc&) {
    allocation::ALLOC_STATUS = allocation::ALLOCATION_FAILED;
  }
  allocation::CHECKALLO("mmm");
  allocation::ADDALLO("mmm", kind_bytes(kind), 1);
}

void ALLOMMMDATA() {
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) allocate_kind(KINDS(k), true);
}

void ALLOMMMRANDOM(int kind, int n) {
  KINDS(kind).n = n;
  KINDS(kind).m = 1;
  allocate_kind(KINDS(kind), false);
}

void MMMDATA() {
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) {
    MmmKind& kind = KINDS(k);
    if (kind.count < 1) {
      printing::APRINT("No measurements in data file " + DF(k).name);
      platform::STOP("ERROR", 1);
    }
    bool end = true;
    for (pfile_info::READDATA(end, k); !end; pfile_info::READDATA(end, k)) store_line(kind, k);
    assign_pattern_matrices(kind);
  }
}

// Henderson's rules: animal a adds DIAG(a) x (1, -1/2, -1/2)(1, -1/2, -1/2)' over
// (animal, sire, dam) to the inverse relationship matrix; with the square root of DIAG
// in each coefficient, X' V^-1 X of the record is that contribution times V^-1.
void MMMADDITIVE() {
  if (MMM_A == 0) return;
  const auto& AFACT = pfile_info::AFACT;
  for (int kind = MMM_A; kind <= TOT_MMM && COV(KINDS(kind).structure).type == 'A'; ++kind) {
    const int structure = KINDS(kind).structure;
    const pfile_model::EffRec& effect = EFF(COV(structure).effect);
    const int r = COV(structure).length;
    ALLOMMMRANDOM(kind, 3 * r);
    MmmKind& records = KINDS(kind);
    for (int a = 1; a <= pedigree::MAXPED; ++a) {
      MmmRecord rec = view(records, a - 1);
      const int C = pedigree::COVA(a);
      assert(C >= 1);
      *rec.g = records.first + a - 1;
      *rec.C = C;
      ++V(C).nrec;
      const int members[3] = {a, pedigree::SIRE(a), pedigree::DAM(a)};
      const double root = std::sqrt(pedigree::DIAG(a));
      int z = 0;
      for (int q = 0; q < 3; ++q) {
        const int code = members[q];
        if (code <= 0) continue;
        fill_structure_rows(records, a - 1, z, C, effect.first_eq + (code - effect.lowest) * r,
                            root * AFACT[sz(q + 1)]);
      }
    }
  }
}

// One record per level of the dominance effect: the row of the inverse subclass
// relationship matrix of its pair, each coefficient on the rows of the pair's matrix.
void MMMDOMINANCE() {
  if (MMM_D == 0) return;
  for (int kind = MMM_D; kind <= TOT_MMM && COV(KINDS(kind).structure).type == 'D'; ++kind) {
    const int structure = KINDS(kind).structure;
    const pfile_model::EffRec& effect = EFF(COV(structure).effect);
    const int r = COV(structure).length;
    ALLOMMMRANDOM(kind, dominance::ENTRIES * r);
    MmmKind& records = KINDS(kind);
    int index = 0;
    for (int p = 1; p <= dominance::MAXPAIRS; ++p) {
      if (!dominance::MATE(p).valid()) continue;
      const int record = index++;
      MmmRecord rec = view(records, record);
      const int C = dominance::MATE(p).cov;
      *rec.g = records.first + record;
      *rec.C = C;
      ++V(C).nrec;
      const dominance::InverseRow row = dominance::INVERSEF(p);
      int z = 0;
      for (int k = 0; k < dominance::ENTRIES && row.codes[sz(k)] >= 1; ++k) {
        if (row.coef[sz(k)] == 0.0) continue;
        fill_structure_rows(records, record, z, C, effect.first_eq + (row.codes[sz(k)] - effect.lowest) * r,
                            row.coef[sz(k)]);
      }
    }
    assert(index == records.count);
  }
}

void MMMRANDOM() {
  if (MMM_R == 0) return;
  for (int kind = MMM_R; kind <= TOT_MMM; ++kind) {
    const int structure = KINDS(kind).structure;
    const int e = COV(structure).effect;
    const pfile_model::EffRec& effect = EFF(e);
    ALLOMMMRANDOM(kind, COV(structure).length);
    MmmKind& records = KINDS(kind);
    // A level file gives codes; without one the reader counts the levels 1..nlevels.
    const int shift = has_random_file(e) ? effect.lowest - 1 : 0;
    bool flag = true;
    int level = 0;
    int matrix = 0;
    for (pfile_info::READRANDOM(flag, e, level, matrix); !flag; pfile_info::READRANDOM(flag, e, level, matrix)) {
      const int index = level - shift;
      assert(index >= 1 && index <= records.count);
      MmmRecord rec = view(records, index - 1);
      *rec.C = matrix;
      ++V(matrix).nrec;
      int z = 0;
      fill_structure_rows(records, index - 1, z, matrix, effect.first_eq + (index - 1) * effect.length, 1.0);
    }
  }
}

// In a crossbred population each record carries the weights 0.25 (1 - F) of its sire
// and dam and the matrices of their additive records, for the breed-specific
// segregation terms of the covariance adjustment.
void crossbreeding_weights() {
  bool any = false;
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) {
    MmmKind& kind = KINDS(k);
    if (!kind.crossbred) continue;
    any = true;
    const bool inbreeding = pedigree::F.allocated();
    for (int r = 0; r < kind.count; ++r) {
      MmmRecord rec = view(kind, r);
      const int sire = static_cast<int>(std::lround(rec.cross_w[0]));
      const int dam = static_cast<int>(std::lround(rec.cross_w[1]));
      if (sire < 1 || dam < 1) {
        printing::APRINT("sire dam " + std::to_string(sire) + " " + std::to_string(dam));
        printing::APRINT(" in MMM record " + std::to_string(kind.first + r));
        getkeys::COLLECTERRORS("In crossbred population, both parents must be known! in MMM record", "dienow");
        continue;
      }
      rec.cross_w[0] = 0.25 * (1.0 - (inbreeding ? pedigree::F(sire) : 0.0));
      rec.cross_w[1] = 0.25 * (1.0 - (inbreeding ? pedigree::F(dam) : 0.0));
      if (MMM_A > 0) {
        rec.cross_c[0] = *MMM(STARTMMM(MMM_A) + sire - 1).C;
        rec.cross_c[1] = *MMM(STARTMMM(MMM_A) + dam - 1).C;
        covariances::add_crossbred_record(*rec.C, rec.cross_c, rec.cross_w);
      }
    }
  }
  if (any && pedigree::F.allocated()) allocation::release_table(pedigree::F, "f");
}

// ---- Access ---------------------------------------------------------------------------------------------

int TOT_RECORDS() { return TOT_MMM > 0 ? STARTMMM(TOT_MMM + 1) - 1 : 0; }

int kind_of(int j) {
  const std::int32_t* start = STARTMMM.data();
  const std::int32_t* found = std::upper_bound(start, start + TOT_MMM + 1, j);
  return static_cast<int>(found - start);
}

MmmRecord MMM(int j) {
  const int k = kind_of(j);
  assert(k >= 1 && k <= TOT_MMM && j >= 1);
  return view(KINDS(k), j - KINDS(k).first);
}

MmmRecord record_of_kind(int kind, int index) { return view(KINDS(kind), index); }

void put_entry(MmmKind& kind, int index, int row, int entry, std::int32_t p, double x) {
  assert(p > 0 && index >= 0 && index < kind.count);
  assert(row >= 1 && row <= kind.n && entry >= 1 && entry <= kind.m);
  const std::size_t r = sz(index);
  while (!fits_shared(kind, r, row, entry, x)) refine_sharing(kind);
  kind.X[coefficient_index(kind, r, row, entry)] = x;
  kind.P[r * sz(kind.n) * sz(kind.m) + sz(row - 1) * sz(kind.m) + sz(entry - 1)] = p;
}

int SOURCECOV(int j) { return V(*MMM(j).C).base; }

void PRINTMMM(std::ostream& out) {
  long records = 0;
  long observations = 0;
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) {
    records += KINDS(k).count;
    for (std::int32_t ny : KINDS(k).ny) observations += ny;
  }
  out << platform::write_text("(A, I10)", {"Total number of records      :", records}) << '\n'
      << platform::write_text("(A, I10)", {"Total number of observations :", observations}) << '\n'
      << " cov%name,cov%type, mmm%nze, V%rank,  mmm%C, mmm%g \n mmm(j)%t\n mmm(j)%y\n"
      << " mmm(j)%X(:)\n mmm(j)%P(:)\n";
  for (int k = 1; k <= TOT_MMM; ++k) {
    MmmKind& kind = KINDS(k);
    const covariances::CovRec& cov = COV(kind.structure);
    for (int r = 0; r < std::min(kind.count, DUMPED_RECORDS); ++r) {
      const MmmRecord rec = view(kind, r);
      const int rank = *rec.C > 0 ? V(*rec.C).rank : 0;
      out << std::string(60, '-') << '\n'
          << "record:" << kind.first + r << '\n'
          << platform::write_text("(A, T30, A, 4I10)", {cov.name, std::string(1, cov.type), rec.nze(), rank,
                                                        static_cast<int>(*rec.C), static_cast<int>(*rec.g)})
          << '\n';
      if (*rec.ny == 0) continue;
      for (int o = 0; o < *rec.ny; ++o) out << ' ' << rec.t[sz(o)];
      out << '\n';
      for (int o = 0; o < *rec.ny; ++o) out << ' ' << rec.y[sz(o)];
      out << '\n';
      for (std::size_t z = 0; z < rec.P.size(); ++z) out << ' ' << rec.x_of_slot(z);
      out << '\n';
      for (std::int32_t p : rec.P) out << ' ' << p;
      out << '\n';
    }
  }
}

}  // namespace equations
