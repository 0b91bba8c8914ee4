/*
 * Writes the components table at the end of an estimation. WRITE_COMPONENTS names the file after
 * the job and writes the header. It then writes the base matrices, each followed by its ratios,
 * then the phenotypic covariances, then the -2logL line when asked. The file is committed only
 * after every row is out. Standard errors come from ComponentErrors, whose vectors are indexed by
 * iv − 1, the order current_errors fills them in. A missing or too small error matrix leaves the
 * se field empty.
 */
#include "report/result_tables.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "covariance/elements.hpp"
#include "covariance/parameter_vector.hpp"
#include "covariance/ratios.hpp"
#include "covariance/scaling.hpp"
#include "input/data_statistics.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "platform/edit.hpp"
#include "platform/replace_file.hpp"

namespace result_tables {

namespace {

using covariances::COV;
using covariances::V;
using matrices::Matrix;

// The se field is filled only when the error matrix exists and has at least max(a, b) rows, so an
// element beyond a smaller matrix gets an empty field.
void write_line(std::ostream& out, const std::string& name, double value, const Matrix* se, long a, long b) {
  out << name << ',' << platform::edit::put_shortest(value) << ',';
  if (se != nullptr && se->rows() >= std::max(a, b)) out << platform::edit::put_shortest((*se)(a, b));
  out << '\n';
}

// Base matrices count from 1: iv = 3 reads entry 2, and a vector with fewer than iv entries, an
// empty one included, yields null.
const Matrix* errors_of(const std::vector<Matrix>& errors, int iv) {
  return static_cast<int>(errors.size()) >= iv ? &errors[static_cast<std::size_t>(iv - 1)] : nullptr;
}

// The elements of every base matrix (the mask's rows) and its ratios.
void write_matrices(std::ostream& out, const ComponentErrors& errors) {
  covariances::for_each_matrix([&](int iv, int structure) {
    const Matrix* means = errors_of(errors.component_means, iv);
    covariances::for_each_element_of(iv, structure, [&](const std::string& name, long a, long b) {
      // Posterior means replace the registry's nat values only for the iv the samplers supplied.
      write_line(out, name, means != nullptr ? (*means)(a, b) : V(iv).nat(a, b), errors_of(errors.components, iv), a, b);
    });
    const std::string head = covariances::matrix_name(iv);
    const covariances::VRec& v = V(iv);
    // Ratios are written once per structure, at its first matrix COV(structure).start, and only
    // when that structure has a first matrix and an allocated ratio matrix.
    if (!ratios::has_first_matrix(COV(structure)) || iv != COV(structure).start || !v.rat.allocated()) return;
    for (long a = 1; a <= v.rat.rows(); ++a) {
      for (long b = a; b <= v.rat.cols(); ++b) {
        std::string name = "ratio:" + head + ":" + covariances::row_name(structure, static_cast<int>(a));
        // A diagonal ratio carries one row name and an off-diagonal one carries two, as in
        // ratio:animal:y1 and ratio:animal:y1:y2.
        if (b != a) name += ":" + covariances::row_name(structure, static_cast<int>(b));
        write_line(out, name, v.rat(a, b), errors_of(errors.ratios, iv), a, b);
      }
    }
  });
}

void write_phenotypic(std::ostream& out) {
  const Matrix& p = ratios::PCOV;
  for (long a = 1; a <= p.rows(); ++a) {
    for (long b = a; b <= p.cols(); ++b) {
      write_line(out, "phenotypic:" + covariances::trait_name(static_cast<int>(a)) + ":" + covariances::trait_name(static_cast<int>(b)), p(a, b),
                 nullptr, a, b);
    }
  }
}


}  // namespace

std::vector<Matrix> current_errors() {
  std::vector<Matrix> errors;
  // Kept in iv order, so entry iv − 1 belongs to matrix iv as errors_of expects.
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
    // Example: a trait scaled by s = 10 with n − p = 100 adds 2 · 100 · ln 10 ≈ 460.5.
    value += 2.0 * (stat.n - covariances::fixed_rank_of_trait(t)) * std::log(scale);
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
  // BESTLV is converted to the data scale first, and the se field stays empty.
  if (with_likelihood) out << "-2logL," << platform::edit::put_shortest(DATA_SCALE_LOGL(covariances::BESTLV)) << ",\n";
  printing::commit_written(file);
}

}  // namespace result_tables
