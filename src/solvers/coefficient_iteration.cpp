#include "solvers/coefficient_iteration.hpp"

#include <cassert>
#include <cmath>
#include <optional>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "equations/setup_mme.hpp"
#include "equations/sparse.hpp"
#include "input/getkeys.hpp"
#include "linalg/random_numbers.hpp"

namespace solvers {

void SOLVERIOC(FVec<double>& solution, double& seed, int mode) {
  aux_routines::COL_CPU("start", "Assembly");
  if (setup_mme::FIRST_EBMME) {
    setup_mme::INITLHS();
  } else {
    setup_mme::SETUPLHS();
  }
  aux_routines::COL_CPU("stop", "Assembly");
  aux_routines::COL_CPU("start", "IOC rounds");
  SOLVERIOCA(solution, seed, mode);
  aux_routines::COL_CPU("stop", "IOC rounds");
  setup_mme::FIRST_EBMME = false;
  if (getkeys::MEM_MAP) allocation::ALLO_PRINT("in SolverIOC");
}

namespace {

// One sweep over the rows; the changes go to the round's statistics.
void sweep(FVec<double>& solution, double& seed, int mode) {
  const int n = basic::TDIMX;
  const std::int32_t* ia = sparse::IA.data() - 1;
  const std::int32_t* ja = sparse::JA.data() - 1;
  const double* a = sparse::A.data() - 1;
  double* x = solution.data() - 1;
  double* adj = ADJ_RHS.data() - 1;
  const bool draw = mode != SOLVE_MODE && XORIGIB == "normal";
  // The seed is touched only when the sweep draws.
  std::optional<NormalStream> normal;
  if (draw) normal.emplace(seed);
  for (int i = 1; i <= n; ++i) {
    const std::int32_t diagonal = ia[i];
    const double d = a[diagonal];
    double s = 0.0;
    for (std::int32_t k = diagonal + 1; k < ia[i + 1]; ++k) s += a[k] * x[ja[k]];
    double xi = 0.0;
    if (d > 0.0) {
      xi = (adj[i] - s) / d;
      if (draw) xi += normal->next() * std::sqrt(1.0 / d);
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
  start_iteration();
  for (int k = 1;; ++k) {
    start_round();
    for (int i = 1; i <= basic::TDIMX; ++i) ADJ_RHS(i) = mode >= 1 ? setup_mme::MM_RHS(i) : 0.0;
    sweep(solution, seed, mode);
    if (end_round(k, solution)) break;
  }
  if (mode == SOLVE_MODE) report_iteration();
}

}  // namespace solvers
