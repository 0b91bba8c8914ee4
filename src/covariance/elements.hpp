// The elements of the covariance matrices by name, as the result tables show them: the
// elements on and above the diagonal of every base matrix that belongs to a structure,
// named "matrix:row:row" ("animal:y1:y2"; a row of an effect tied to the structure's own
// reads "maternal/y1"), in the order of the registry.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "covariance/covariances.hpp"
#include "linalg/matrices.hpp"

namespace covariances {

// The name of trait t ("row" and the number beyond the traits).
std::string trait_name(int t);
// A row of a structure: its trait, after the tied effect's name when the row belongs to an
// effect tied to the structure's own (a maternal row of the animal structure).
std::string row_name(int structure, int r);

// visit(iv, structure) for every base matrix that belongs to a structure.
template <class Visit>
void for_each_matrix(Visit visit) {
  for (int iv = 1; iv <= TOT_V; ++iv) {
    int structure = 0;
    WHICHCOV(iv, structure);
    if (structure != 0) visit(iv, structure);
  }
}

// visit(name, a, b) for every element on and above the diagonal of base matrix iv of the
// structure.
template <class Visit>
void for_each_element_of(int iv, int structure, Visit visit) {
  const std::string head = matrix_name(iv);
  const long rows = V(iv).nat.rows();
  for (long a = 1; a <= rows; ++a) {
    for (long b = a; b <= rows; ++b) {
      visit(head + ":" + row_name(structure, static_cast<int>(a)) + ":" + row_name(structure, static_cast<int>(b)), a, b);
    }
  }
}

// The names of all elements, their present values (the nat matrices, data scale) in that
// order, and values in that order as symmetric matrices shaped like the nat matrices
// (index iv − 1; zero elsewhere).
std::vector<std::string> element_names();
std::vector<double> element_values();
std::vector<matrices::Matrix> element_matrices(std::span<const double> values);

}  // namespace covariances
