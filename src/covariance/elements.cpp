#include "covariance/elements.hpp"

#include "core/aux_routines.hpp"
#include "covariance/scaling.hpp"
#include "input/pfile_model.hpp"

namespace covariances {

namespace {

// visit(name, iv, a, b) for every element of every base matrix.
template <class Visit>
void for_each_element(Visit visit) {
  for_each_matrix([&](int iv, int structure) {
    for_each_element_of(iv, structure, [&](const std::string& name, long a, long b) { visit(name, iv, a, b); });
  });
}

}  // namespace

std::string trait_name(int t) {
  return t >= 1 && t <= pfile_model::TOT_YY ? std::string(aux_routines::trim_right(pfile_model::YY(t).name))
                                            : "row" + std::to_string(t);
}

std::string row_name(int structure, int r) {
  std::string name = trait_name(row_trait(structure, r));
  if (structure > ET_INFO.ubound()) return name;
  const auto& rows = ET_INFO(structure);
  if (rows.allocated() && r <= static_cast<int>(rows.size())) {
    const int effect = rows(r).effect;
    if (effect != COV(structure).effect && effect >= 1 && effect <= pfile_model::TOT_EFF) {
      name = std::string(aux_routines::trim_right(pfile_model::EFF(effect).name)) + "/" + name;
    }
  }
  return name;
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

std::vector<matrices::Matrix> element_matrices(std::span<const double> values) {
  std::vector<matrices::Matrix> result(static_cast<std::size_t>(TOT_V));
  for (int iv = 1; iv <= TOT_V; ++iv) {
    const long rows = V(iv).nat.rows();
    result[static_cast<std::size_t>(iv - 1)].allocate(rows, rows);
    result[static_cast<std::size_t>(iv - 1)].fill(0.0);
  }
  std::size_t k = 0;
  for_each_element([&](const std::string&, int iv, long a, long b) {
    matrices::Matrix& m = result[static_cast<std::size_t>(iv - 1)];
    m(a, b) = m(b, a) = values[k++];
  });
  return result;
}

}  // namespace covariances
