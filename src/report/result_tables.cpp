#include "report/result_tables.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>
#include <string>

#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "covariance/parameter_vector.hpp"
#include "covariance/ratios.hpp"
#include "covariance/scaling.hpp"
#include "input/data_statistics.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "platform/replace_file.hpp"

namespace result_tables {

namespace {

using covariances::COV;
using covariances::V;
using matrices::Matrix;

std::string trait_name(int t) {
  return t >= 1 && t <= pfile_model::TOT_YY ? std::string(aux_routines::trim_right(pfile_model::YY(t).name))
                                            : "row" + std::to_string(t);
}

// A row of a structure: its trait, and the tied effect's name when the row belongs to an
// effect tied to the structure's own (a maternal row of the animal structure).
std::string row_name(int structure, int r) {
  std::string name = trait_name(covariances::row_trait(structure, r));
  if (structure > covariances::ET_INFO.ubound()) return name;
  const auto& rows = covariances::ET_INFO(structure);
  if (rows.allocated() && r <= static_cast<int>(rows.size())) {
    const int effect = rows(r).effect;
    if (effect != COV(structure).effect && effect >= 1 && effect <= pfile_model::TOT_EFF) {
      name = std::string(aux_routines::trim_right(pfile_model::EFF(effect).name)) + "/" + name;
    }
  }
  return name;
}

void write_line(std::ostream& out, const std::string& name, double value, const Matrix* se, long a, long b) {
  out << name << ',' << number_text(value) << ',';
  if (se != nullptr && se->rows() >= std::max(a, b)) out << number_text((*se)(a, b));
  out << '\n';
}

const Matrix* errors_of(const std::vector<Matrix>& errors, int iv) {
  return static_cast<int>(errors.size()) >= iv ? &errors[static_cast<std::size_t>(iv - 1)] : nullptr;
}

// visit(name, a, b) for every element on and above the diagonal of base matrix iv of the
// structure.
template <class Visit>
void for_each_element_of(int iv, int structure, Visit visit) {
  const std::string head = covariances::matrix_name(iv);
  const long rows = V(iv).nat.rows();
  for (long a = 1; a <= rows; ++a) {
    for (long b = a; b <= rows; ++b) {
      visit(head + ":" + row_name(structure, static_cast<int>(a)) + ":" + row_name(structure, static_cast<int>(b)), a, b);
    }
  }
}

// visit(iv, structure) for every base matrix that belongs to a structure.
template <class Visit>
void for_each_matrix(Visit visit) {
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) {
    int structure = 0;
    covariances::WHICHCOV(iv, structure);
    if (structure != 0) visit(iv, structure);
  }
}

// visit(name, iv, a, b) for every element of every base matrix, in the order of the table.
template <class Visit>
void for_each_element(Visit visit) {
  for_each_matrix([&](int iv, int structure) {
    for_each_element_of(iv, structure, [&](const std::string& name, long a, long b) { visit(name, iv, a, b); });
  });
}

// The elements of every base matrix (the mask's rows) and its ratios.
void write_matrices(std::ostream& out, const ComponentErrors& errors) {
  for_each_matrix([&](int iv, int structure) {
    const Matrix* means = errors_of(errors.component_means, iv);
    for_each_element_of(iv, structure, [&](const std::string& name, long a, long b) {
      write_line(out, name, means != nullptr ? (*means)(a, b) : V(iv).nat(a, b), errors_of(errors.components, iv), a, b);
    });
    const std::string head = covariances::matrix_name(iv);
    const covariances::VRec& v = V(iv);
    if (!ratios::has_first_matrix(COV(structure)) || iv != COV(structure).start || !v.rat.allocated()) return;
    for (long a = 1; a <= v.rat.rows(); ++a) {
      for (long b = a; b <= v.rat.cols(); ++b) {
        std::string name = "ratio:" + head + ":" + row_name(structure, static_cast<int>(a));
        if (b != a) name += ":" + row_name(structure, static_cast<int>(b));
        write_line(out, name, v.rat(a, b), errors_of(errors.ratios, iv), a, b);
      }
    }
  });
}

void write_phenotypic(std::ostream& out) {
  const Matrix& p = ratios::PCOV;
  for (long a = 1; a <= p.rows(); ++a) {
    for (long b = a; b <= p.cols(); ++b) {
      write_line(out, "phenotypic:" + trait_name(static_cast<int>(a)) + ":" + trait_name(static_cast<int>(b)), p(a, b),
                 nullptr, a, b);
    }
  }
}

// Equations of trait t's fixed part that are not dependent.
int fixed_rank_of_trait(int t) {
  int rank = 0;
  for (int e = 1; e <= pfile_model::TOT_EFF; ++e) {
    const pfile_model::EffRec& eff = pfile_model::EFF(e);
    if (COV(e).type != 'F' || eff.length == 0) continue;
    for (int r = 1; r <= eff.length; ++r) {
      if (covariances::row_trait(e, r) != t) continue;
      for (int l = 0; l < eff.nlevels; ++l) {
        const int equation = eff.first_eq + l * eff.length + r - 1;
        if (!basic::ZERO_BUF.allocated() || basic::ZERO_BUF(equation) == 0) ++rank;
      }
    }
  }
  return rank;
}

}  // namespace

std::string number_text(double value) {
  char buffer[32];
  const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
  return std::string(buffer, result.ptr);
}

std::vector<std::string> element_names() {
  std::vector<std::string> names;
  for_each_element([&](const std::string& name, int, long, long) { names.push_back(name); });
  return names;
}

std::vector<double> element_values() {
  std::vector<double> values;
  for_each_element([&](const std::string&, int iv, long a, long b) { values.push_back(V(iv).nat(a, b)); });
  return values;
}

std::vector<Matrix> element_matrices(std::span<const double> values) {
  std::vector<Matrix> matrices(static_cast<std::size_t>(covariances::TOT_V));
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) {
    const long rows = V(iv).nat.rows();
    matrices[static_cast<std::size_t>(iv - 1)].allocate(rows, rows);
    matrices[static_cast<std::size_t>(iv - 1)].fill(0.0);
  }
  std::size_t k = 0;
  for_each_element([&](const std::string&, int iv, long a, long b) {
    Matrix& m = matrices[static_cast<std::size_t>(iv - 1)];
    m(a, b) = m(b, a) = values[k++];
  });
  return matrices;
}

std::vector<Matrix> current_errors() {
  std::vector<Matrix> errors;
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) errors.push_back(V(iv).err);
  return errors;
}

double DATA_SCALE_LOGL(double analysis_value) {
  double value = analysis_value;
  // Traits without statistics (no data read) were not scaled.
  const int traits = std::min(pfile_model::TOT_YY, static_cast<int>(pfile_info::STATXY.ubound()));
  for (int t = 1; t <= traits; ++t) {
    const pfile_info::VarStat& stat = pfile_info::STATXY(t);
    const double scale = covariances::SCALINGFACTOR(pfile_model::YY(t).scaling_option, stat);
    value += 2.0 * (stat.n - fixed_rank_of_trait(t)) * std::log(scale);
  }
  return value;
}

void WRITE_COMPONENTS(const ComponentErrors& errors, bool with_likelihood) {
  const std::string name = std::string(aux_routines::trim_right(basic::JOBNAME)) + "_components.csv";
  platform::FileReplacement file(name);
  printing::IOS_ERR(file.error(), "opening components table: " + name);
  std::ostream& out = file.stream();
  out << "name,value,se\n";
  write_matrices(out, errors);
  write_phenotypic(out);
  if (with_likelihood) out << "-2logL," << number_text(DATA_SCALE_LOGL(covariances::BESTLV)) << ",\n";
  printing::commit_written(file);
}

}  // namespace result_tables
