#include "covariance/scaling.hpp"

#include <cassert>
#include <cmath>
#include <string>
#include <vector>

#include "core/allocation.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/ratios.hpp"
#include "input/pfile_model.hpp"
#include "platform/format.hpp"
#include "platform/stop.hpp"

namespace covariances {

namespace {

using pfile_info::ScaleOption;
using pfile_info::VarStat;

bool is_scaled_type(char type) {
  return type == 'A' || type == 'D' || type == 'R' || type == 'E' || type == 'F';
}

// A fixed effect has no rows from the section; its rows (needed to take its solutions
// back to the data scale) are those of its model effect, listed on first use.
void list_fixed_effect_rows(int structure) {
  if (ET_INFO(structure).allocated() || structure > pfile_model::TOT_EFF) return;
  COV(structure).effect = structure;
  int length = 0;
  INITCOVSTRUCTURE(structure, length);
}

long row_count(int structure) {
  const CovRec& cov = COV(structure);
  return cov.type == 'F' ? static_cast<long>(ET_INFO(structure).size()) : cov.length;
}

// The covariate-list entry of a row's regression function, or null for a plain effect.
const pfile_model::ClistRec* regression_term(const EtInfoRow& row) {
  for (int c = 1; c <= pfile_model::N_CLIST; ++c) {
    const pfile_model::ClistRec& entry = pfile_model::CLIST(c);
    if (entry.trait == row.trait && entry.effect == row.effect && entry.fun == row.function) {
      return &entry;
    }
  }
  return nullptr;
}

// Factor of the regressor of a row. A variable scaled before its function (other than
// a Legendre polynomial, whose argument is mapped to [-1, 1] on purpose) takes the
// factor of the covariable; a function whose coefficients are scaled afterwards takes
// the factor of the coefficient column, because that column is what enters the
// equations. Residual rows and plain effects have no regressor.
double covariable_factor(int structure, int row) {
  if (COV(structure).type == 'E') return 1.0;
  const pfile_model::ClistRec* term = regression_term(ET_INFO(structure)(row));
  if (term == nullptr) return 1.0;
  if (term->flag == 'B' && !term->name.starts_with("plg")) {
    return SCALINGFACTOR(term->scaling_option,
                         pfile_info::STATXY(pfile_model::TOT_YY + term->xx[0]));
  }
  if (term->flag == 'A') {
    const int column = term->first_column + ET_INFO(structure)(row).coefficient - 1;
    return SCALINGFACTOR(term->scaling_option, pfile_info::STATX(column));
  }
  return 1.0;
}

void row_scales(int structure) {
  CovRec& cov = COV(structure);
  const long rows = row_count(structure);
  cov.scale.allocate(1, rows, 1.0);
  for (int r = 1; r <= rows; ++r) {
    const int trait = row_trait(structure, r);
    if (trait == 0) continue;
    const double y_factor =
        SCALINGFACTOR(pfile_model::YY(trait).scaling_option, pfile_info::STATXY(trait));
    const double x_factor = covariable_factor(structure, r);
    if (y_factor == 0.0 || x_factor == 0.0) {
      printing::APRINT(platform::write_list(
          {"No way! Something wrong: stdy = ", y_factor, "stdx = ", x_factor}));
      platform::STOP("ERROR");
    }
    cov.scale(r) = y_factor / x_factor;
  }
}

// Multiplies (or divides) by scale(i) × scale(j), rows first.
void apply_scales(int structure, const Matrix& from, Matrix& to, bool divide) {
  const FVec<double>& scale = COV(structure).scale;
  if (to.rows() != from.rows() || to.cols() != from.cols()) to.allocate(from.rows(), from.cols());
  for (long j = 1; j <= from.cols(); ++j)
    for (long i = 1; i <= from.rows(); ++i) {
      to(i, j) = divide ? from(i, j) / (scale(i) * scale(j)) : from(i, j) * scale(i) * scale(j);
    }
}

int structure_of(int iv) {
  int structure = 0;
  WHICHCOV(iv, structure);
  assert(structure > 0);
  return structure;
}

// Rows of a structure grouped by their trait: rows_of[t] lists the rows of trait t.
std::vector<std::vector<int>> rows_by_trait(int structure, long rows) {
  std::vector<std::vector<int>> rows_of(static_cast<std::size_t>(pfile_model::TOT_YY) + 1);
  for (int r = 1; r <= rows; ++r) {
    const int trait = row_trait(structure, r);
    if (trait > 0) rows_of[static_cast<std::size_t>(trait)].push_back(r);
  }
  return rows_of;
}

}  // namespace

double SCALINGFACTOR(std::string_view option, const VarStat& stat) {
  switch (pfile_info::scale_option(option)) {
    case ScaleOption::std:
    case ScaleOption::all: return stat.sd;
    case ScaleOption::s01: return stat.maximum - stat.minimum;
    case ScaleOption::s11: return 0.5 * (stat.maximum - stat.minimum);
    case ScaleOption::non:
    case ScaleOption::avg: return 1.0;
  }
  return 1.0;
}

double SCALINGSHIFT(std::string_view option, const VarStat& stat) {
  switch (pfile_info::scale_option(option)) {
    case ScaleOption::avg:
    case ScaleOption::all: return stat.mean;
    case ScaleOption::s01: return stat.minimum;
    case ScaleOption::s11: return 0.5 * (stat.maximum + stat.minimum);
    case ScaleOption::non:
    case ScaleOption::std: return 0.0;
  }
  return 0.0;
}

int row_trait(int structure, int row) {
  if (structure > ET_INFO.ubound()) return 0;
  const FVec<EtInfoRow>& rows = ET_INFO(structure);
  if (rows.allocated()) return rows(row).trait;
  return COV(structure).type == 'E' ? row : 0;
}

int fixed_rank_of_trait(int t) {
  int rank = 0;
  for (int e = 1; e <= pfile_model::TOT_EFF; ++e) {
    const pfile_model::EffRec& effect = pfile_model::EFF(e);
    if (effect.type != 'F' || effect.length == 0) continue;
    for (int row = 1; row <= effect.length; ++row) {
      if (row_trait(e, row) != t) continue;
      for (int level = 0; level < effect.nlevels; ++level) {
        const int equation = effect.first_eq + level * effect.length + row - 1;
        if (!basic::ZERO_BUF.allocated() || basic::ZERO_BUF(equation) == 0) ++rank;
      }
    }
  }
  return rank;
}

void GETSCALEINFO() {
  for (int s = 1; s <= TOT_COV; ++s) {
    const char type = COV(s).type;
    if (type == 'M') continue;
    if (!is_scaled_type(type)) {
      printing::APRINT("Type of covariance matrix unknown in GetScaleInfo!");
      platform::STOP("ERROR");
    }
    if (type == 'F') list_fixed_effect_rows(s);
    row_scales(s);
  }
}

void GETSCALEGRAD() {
  allocation::R8_ALLO(SCALEGRAD, DIMXX, "scalegrad");
  long next = 0;
  for (int s = 1; s <= TOT_COV; ++s) {
    const CovRec& cov = COV(s);
    if (cov.type != 'A' && cov.type != 'R' && cov.type != 'E' && cov.type != 'D') continue;
    for (int iv = cov.start; iv < cov.start + cov.level; ++iv) {
      const Pattern& pattern = V(iv).pattern;
      for (long i = 1; i <= pattern.rows(); ++i)
        for (long j = i; j <= pattern.cols(); ++j) {
          if (pattern(i, j)) SCALEGRAD(++next) = cov.scale(i) * cov.scale(j);
        }
    }
  }
  assert(next == DIMXX);
}

void ORIGINALTONATURAL() {
  for (int s = 1; s <= TOT_COV; ++s) {
    const CovRec& cov = COV(s);
    if (cov.type != 'A' && cov.type != 'D' && cov.type != 'R' && cov.type != 'E') continue;
    for (int iv = cov.start; iv < cov.start + cov.level; ++iv) RESCALEMATRIX(s, V(iv).ori, V(iv).nat);
  }
}

void RESCALEMATRIX(int structure, const Matrix& from, Matrix& to) { apply_scales(structure, from, to, false); }

void SCALEMATRIX(int structure, const Matrix& from, Matrix& to) { apply_scales(structure, from, to, true); }

void RESCALEROW(int structure, FVec<double>& row) {
  const FVec<double>& scale = COV(structure).scale;
  for (long i = 1; i <= row.ubound(); ++i) row(i) *= scale(i);
}

void SCALEROW(int structure, FVec<double>& row) {
  const FVec<double>& scale = COV(structure).scale;
  for (long i = 1; i <= row.ubound(); ++i) row(i) /= scale(i);
}

void RESCALEGRAD(Matrix& matrix) {
  for (long b = 1; b <= matrix.cols(); ++b)
    for (long a = 1; a <= matrix.rows(); ++a) matrix(a, b) *= SCALEGRAD(a) * SCALEGRAD(b);
}

void add_crossbred_record(int residual_matrix, std::span<const std::int32_t> parent_matrices,
                          std::span<const double> parent_weights) {
  assert(parent_matrices.size() == 2 && parent_weights.size() == 2);
  const int base = V(residual_matrix).base;
  ++scaling_state_.cross_records[base];
  for (std::size_t k = 0; k < 2; ++k) {
    scaling_state_.cross_weights[{base, parent_matrices[k]}] += parent_weights[k];
  }
}

void add_by_traits(Matrix& target, int target_structure, double factor, const Matrix& source,
                   int source_structure, const std::array<int, 3>& am) {
  const auto target_rows = rows_by_trait(target_structure, target.rows());
  for (int r2 = 1; r2 <= source.cols(); ++r2) {
    const int t2 = row_trait(source_structure, r2);
    if (t2 == 0) continue;
    for (int r1 = 1; r1 <= source.rows(); ++r1) {
      const int t1 = row_trait(source_structure, r1);
      const double weight = ratios::block_weight(r1, r2, am);
      if (t1 == 0 || weight == 0.0) continue;
      const double add = factor * weight * source(r1, r2);
      for (int p : target_rows[static_cast<std::size_t>(t1)])
        for (int q : target_rows[static_cast<std::size_t>(t2)]) target(p, q) += add;
    }
  }
}

// The sum over the crossbred records of a residual base matrix is
//   n × ori(residual) − Σ over its records of w_sire × ori(sire's) + w_dam × ori(dam's),
// and since the weights never change it is formed from the per-matrix weight sums
// gathered when the records were registered, not by a pass over the records.
void CROSSADJUSTCOV() {
  for (int iv = 1; iv <= TOT_V; ++iv) {
    V(iv).cross.fill(0.0);
    V(iv).ncross = 0;
  }
  for (const auto& [base, records] : scaling_state_.cross_records) {
    VRec& v = V(base);
    v.ncross = records;
    for (long j = 1; j <= v.ori.cols(); ++j)
      for (long i = 1; i <= v.ori.rows(); ++i) v.cross(i, j) = records * v.ori(i, j);
  }
  const std::array<int, 3> am = ratios::additive_blocks();
  for (const auto& [matrices_pair, weight] : scaling_state_.cross_weights) {
    const auto [base, parent] = matrices_pair;
    add_by_traits(V(base).cross, structure_of(base), -weight, V(parent).ori, structure_of(parent), am);
  }
  for (int iv = 1; iv <= TOT_V; ++iv) {
    VRec& v = V(iv);
    if (v.ncross == 0) continue;
    for (long j = 1; j <= v.ori.cols(); ++j)
      for (long i = 1; i <= v.ori.rows(); ++i) v.ori(i, j) = v.cross(i, j) / v.ncross;
  }
}

}  // namespace covariances
