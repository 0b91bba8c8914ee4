#include "solvers/coefficient_iteration.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "core/allocation.hpp"
#include "core/basic_data.hpp"
#include "equations/setup_mme.hpp"
#include "equations/sparse.hpp"
#include "input/getkeys.hpp"
#include "linalg/random_numbers.hpp"

namespace solvers {

void SOLVERIOC(FVec<double>& solution, double& seed, int mode) {
  if (setup_mme::FIRST_EBMME) {
    setup_mme::INITLHS();
  } else {
    setup_mme::SETUPLHS();
  }
  SOLVERIOCA(solution, seed, mode);
  setup_mme::FIRST_EBMME = false;
  if (getkeys::MEM_MAP) allocation::ALLO_PRINT("in SolverIOC");
}

namespace {

// Entries of the matrix ahead of the current one whose solution and adjusted right-hand
// side are fetched early: the columns of a row are scattered over the whole vector.
constexpr std::int32_t PREFETCH_AHEAD = 24;

// The deviations of a sampling sweep, drawn before it in row order: z·√(1/a_ii) for every
// row with a_ii > 0 (the others draw nothing). Apart from the diagonal the draws do not
// depend on the sweep; drawn as one batch they cost far less.
void draw_deviations(double& seed) {
  const int n = basic::TDIMX;
  const std::int32_t* ia = sparse::IA.data() - 1;
  const double* a = sparse::A.data() - 1;
  std::vector<double>& deviation = iteration_.deviation;
  deviation.resize(static_cast<std::size_t>(n) + 1);
  std::size_t draws = 0;
  for (int i = 1; i <= n; ++i) draws += a[ia[i]] > 0.0 ? 1 : 0;
  std::vector<double>& z = iteration_.normal;
  z.resize(draws);
  NORMALS(seed, z);
  std::size_t next = 0;
  for (int i = 1; i <= n; ++i) {
    const double d = a[ia[i]];
    deviation[static_cast<std::size_t>(i)] = d > 0.0 ? z[next++] * std::sqrt(1.0 / d) : 0.0;
  }
}

// One sweep over the rows; the changes go to the round's statistics.
void sweep(FVec<double>& solution, double& seed, int mode) {
  const int n = basic::TDIMX;
  const std::int32_t* ia = sparse::IA.data() - 1;
  const std::int32_t* ja = sparse::JA.data() - 1;
  const double* a = sparse::A.data() - 1;
  double* x = solution.data() - 1;
  double* adj = ADJ_RHS.data() - 1;
  const bool draw = mode != SOLVE_MODE && XORIGIB == "normal";
  if (draw) draw_deviations(seed);
  const double* deviation = iteration_.deviation.data();
  const std::int32_t last = ia[n + 1] - 1;
  for (int i = 1; i <= n; ++i) {
    const std::int32_t diagonal = ia[i];
    const double d = a[diagonal];
    double s = 0.0;
    for (std::int32_t k = diagonal + 1; k < ia[i + 1]; ++k) {
      const std::int32_t ahead = ja[std::min(k + PREFETCH_AHEAD, last)];
      __builtin_prefetch(x + ahead, 0);
      __builtin_prefetch(adj + ahead, 1);
      s += a[k] * x[ja[k]];
    }
    double xi = 0.0;
    if (d > 0.0) {
      xi = (adj[i] - s) / d;
      if (draw) xi += deviation[i];
    }
    note_change(x[i], xi);
    x[i] = xi;
    for (std::int32_t k = diagonal; k < ia[i + 1]; ++k) adj[ja[k]] -= xi * a[k];
  }
}

}  // namespace

void SOLVERIOCA(FVec<double>& solution, double& seed, int mode) {
  assert(static_cast<int>(solution.size()) == basic::TDIMX);
  if (!ADJ_RHS.allocated()) allocation::R8_ALLO(ADJ_RHS, basic::TDIMX, "adj_rhs");
  for (int k = 1;; ++k) {
    start_round();
    for (int i = 1; i <= basic::TDIMX; ++i) ADJ_RHS(i) = mode >= 1 ? setup_mme::MM_RHS(i) : 0.0;
    sweep(solution, seed, mode);
    if (end_round(k, solution)) break;
  }
}

}  // namespace solvers
