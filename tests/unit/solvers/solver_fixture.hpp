// Small models set up from a parameter file as a run does, and their mixed model equations
// built densely from the equation records, independently of the solvers: every record adds
// X′WX to C (W the inverse of the covariance matrix it names) and data records X′Wy to r.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "control/zor.hpp"
#include "control/reset_all.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "equations/amme.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "../scratch.hpp"

namespace solver_test {

// Dense symmetric system, row-major, equations 1..n stored at 0..n-1.
struct DenseSystem {
  int n = 0;
  std::vector<double> c, r;
  double& at(int i, int j) { return c[static_cast<std::size_t>((i - 1) * n + j - 1)]; }
};

inline DenseSystem dense_equations() {
  DenseSystem s;
  s.n = basic::TDIMX;
  s.c.assign(static_cast<std::size_t>(s.n * s.n), 0.0);
  s.r.assign(static_cast<std::size_t>(s.n), 0.0);
  for (int j = 1; j <= equations::TOT_RECORDS(); ++j) {
    const equations::MmmRecord rec = equations::MMM(j);
    const bool data = equations::KINDS(equations::kind_of(j)).file > 0;
    const int rows = data ? *rec.ny : rec.n;
    const auto& w = covariances::V(*rec.C).inv;
    for (int a = 1; a <= rows; ++a)
      for (int f = 1; f <= rec.m; ++f) {
        const int p = rec.p(a, f);
        if (p <= 0) continue;
        for (int b = 1; b <= rows; ++b) {
          const int tb = rec.t[static_cast<std::size_t>(b - 1)];
          if (tb <= 0) continue;
          const double wab = w(rec.t[static_cast<std::size_t>(a - 1)], tb);
          if (data) s.r[static_cast<std::size_t>(p - 1)] += rec.x(a, f) * wab * rec.y[static_cast<std::size_t>(b - 1)];
          for (int g = 1; g <= rec.m; ++g) {
            const int q = rec.p(b, g);
            if (q > 0) s.at(p, q) += rec.x(a, f) * wab * rec.x(b, g);
          }
        }
      }
  }
  return s;
}

// Solution of the dense system by Gaussian elimination with partial pivoting; an equation
// without any contribution (zero row) gets the solution 0.
inline std::vector<double> dense_solve(DenseSystem s) {
  const int n = s.n;
  for (int i = 1; i <= n; ++i)
    if (s.at(i, i) == 0.0) s.at(i, i) = 1.0;
  for (int k = 1; k <= n; ++k) {
    int pivot = k;
    for (int i = k + 1; i <= n; ++i)
      if (std::abs(s.at(i, k)) > std::abs(s.at(pivot, k))) pivot = i;
    for (int j = 1; j <= n; ++j) std::swap(s.at(k, j), s.at(pivot, j));
    std::swap(s.r[static_cast<std::size_t>(k - 1)], s.r[static_cast<std::size_t>(pivot - 1)]);
    for (int i = k + 1; i <= n; ++i) {
      const double f = s.at(i, k) / s.at(k, k);
      for (int j = k; j <= n; ++j) s.at(i, j) -= f * s.at(k, j);
      s.r[static_cast<std::size_t>(i - 1)] -= f * s.r[static_cast<std::size_t>(k - 1)];
    }
  }
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = n; i >= 1; --i) {
    double v = s.r[static_cast<std::size_t>(i - 1)];
    for (int j = i + 1; j <= n; ++j) v -= s.at(i, j) * x[static_cast<std::size_t>(j - 1)];
    x[static_cast<std::size_t>(i - 1)] = v / s.at(i, i);
  }
  return x;
}

// Diagonal of C⁻¹: the variances of the solutions' distribution that a sampler draws from.
inline std::vector<double> dense_inverse_diagonal(const DenseSystem& s) {
  std::vector<double> d(static_cast<std::size_t>(s.n));
  for (int i = 1; i <= s.n; ++i) {
    DenseSystem unit = s;
    std::fill(unit.r.begin(), unit.r.end(), 0.0);
    unit.r[static_cast<std::size_t>(i - 1)] = 1.0;
    d[static_cast<std::size_t>(i - 1)] = dense_solve(unit)[static_cast<std::size_t>(i - 1)];
  }
  return d;
}

// A parameter file and its files in a scratch folder, set up up to the equation records.
class SmallModel : public testing_support::ScratchFolderTest {
protected:
  // The run's initial state again, for the next case of a table.
  void fresh() {
    control::reset_all();
    listing_.str("");
    printing::attach_listing(listing_);
  }

  void build(const std::string& data, const std::string& model, const std::string& covariance,
             const std::string& system = "") {
    write("run.par", "DATA\n" + data + "\nMODEL\n" + model + "\nCOVARIANCE\n" + covariance +
                         "\nSYSTEM\n" + system + "\nEND\n");
    std::filesystem::current_path(dir_);
    control::set_up_equations((dir_ / "run.par").string());
  }

  // Two traits with a missing value, herd fixed, an animal effect with a maternal effect
  // of the dam tied to it (4 rows per animal), the residual nested within herd.
  void maternal_model(const std::string& system = "") {
    write("ped.txt", "animal sire dam\n1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 3 4\n6 3 2\n");
    write("data.txt",
          "y1 y2 herd animal mat\n"
          "10 20 1 3 2\n"
          "11 11111000 2 4 2\n"
          "12 22 2 5 4\n"
          "11111000 25 1 5 4\n"
          "14 21 1 6 2\n"
          "9 19 2 6 2\n");
    build("datfile = 'data.txt' dep = y1 y2 indep = herd animal mat;\n"
          "pedfile = 'ped.txt' indep = animal sire dam link = animal mat;",
          "y1 y2 = herd animal mat;", "animal;\nresidual(herd);", system);
  }

  // Two traits with a missing value, herd and sex crossed fixed classes (one dependency
  // for each trait: the levels of either sum to the same column), a regression on weight,
  // an animal effect.
  void crossed_model(const std::string& system = "") {
    write("ped.txt", "animal sire dam\n1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 3 4\n6 3 2\n");
    write("data.txt",
          "y1 y2 herd sex animal weight\n"
          "10 20 1 1 3 3.0\n"
          "11 11111000 2 1 4 4.5\n"
          "12 22 2 2 5 2.0\n"
          "13 25 1 2 6 5.0\n"
          "14 21 3 1 1 1.0\n"
          "9 19 3 2 2 3.5\n"
          "11 18 1 2 4 2.5\n");
    build("datfile = 'data.txt' dep = y1 y2 indep = herd sex animal weight;\n"
          "pedfile = 'ped.txt' indep = animal sire dam link = animal;",
          "y1 y2 = herd sex p1(weight) animal;", "animal;\nresidual;", system);
  }

  // One trait, herd fixed (codes 1 and 3: level 2 has no equation contributions), pen an
  // unrelated random effect, a fixed regression on weight.
  void pen_model(const std::string& system = "") {
    write("data.txt",
          "y herd pen weight\n1 1 2 3.0\n2 1 3 4.5\n4 3 3 2.0\n3 3 4 5.0\n6 1 4 1.0\n5 3 2 3.5\n");
    build("datfile = 'data.txt' dep = y indep = herd pen weight;", "y = herd p1(weight) pen;",
          "pen;\nresidual;", system);
  }
};

}  // namespace solver_test
