/*
 * Gauss–Seidel sweeps on the coefficient matrix held in the sparse store (IA, JA, A):
 * build_equations assembles it, and on_built_equations runs the sweeps between the "IOC rounds"
 * timers, then clears FIRST_EBMME so later builds take SETUPLHS. SOLVERIOCA repeats rounds of
 * sweep until end_round stops it. ioc_paired_sweep runs one round on two systems at once. Both
 * record their changes through note_change in the shared iteration_ state, so start_iteration and
 * start_round must come before the sweeps.
 */
#include "solvers/coefficient_iteration.hpp"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "equations/setup_mme.hpp"
#include "equations/sparse.hpp"
#include "input/getkeys.hpp"
#include "linalg/random_numbers.hpp"

namespace solvers {

namespace {

void build_equations() {
  aux_routines::COL_CPU("start", "Assembly");
  if (setup_mme::FIRST_EBMME) {
    setup_mme::INITLHS();
  } else {
    setup_mme::SETUPLHS();
  }
  aux_routines::COL_CPU("stop", "Assembly");
}

// Runs after the sweeps, so FIRST_EBMME is still true for the whole first call and selects INITLHS
// only then.
void end_first_build() {
  setup_mme::FIRST_EBMME = false;
  if (getkeys::MEM_MAP) allocation::ALLO_PRINT("in SolverIOC");
}

// One sweep of both systems on the side-by-side vectors z (unknowns) and adj (adjusted
// right-hand sides): even slots the draw, odd slots the solutions; row i's pair at 2i.
void sweep_pairs(double* z, double* adj, double& seed) {
  // Pointers are shifted back by one so the 1-based positions in IA and JA index them directly;
  // row i runs from ia[i], its diagonal, to ia[i + 1] − 1.
  const int n = basic::TDIMX;
  const std::int32_t* ia = sparse::IA.data() - 1;
  const std::int32_t* ja = sparse::JA.data() - 1;
  const double* a = sparse::A.data() - 1;
  NormalStream normal(seed);
  for (int i = 1; i <= n; ++i) {
    const std::int32_t diagonal = ia[i];
    const double d = a[diagonal];
    double s_draw = 0.0, s_solution = 0.0;
    // Only the entries right of the diagonal are read; the lower-triangle part Σ_{j<i} a_ji x_j is
    // already subtracted in adj by the rows before i.
    for (std::int32_t k = diagonal + 1; k < ia[i + 1]; ++k) {
      const double* zj = z + 2 * static_cast<std::ptrdiff_t>(ja[k]);
      s_draw += a[k] * zj[0];
      s_solution += a[k] * zj[1];
    }
    double x_draw = 0.0, x_solution = 0.0;
    // A row with a non-positive diagonal gets 0 in both systems and takes no draw.
    if (d > 0.0) {
      x_draw = (adj[2 * i] - s_draw) / d;
      // The draw system starts from a zero right-hand side, so x_draw is its conditional mean plus
      // a normal deviate with variance 1/d.
      x_draw += normal.next() * std::sqrt(1.0 / d);
      x_solution = (adj[2 * i + 1] - s_solution) / d;
    }
    // Only the solution's change counts toward MAXDIF and the stopping rule.
    note_change(z[2 * i + 1], x_solution);
    z[2 * i] = x_draw;
    z[2 * i + 1] = x_solution;
    // Each stored a_ij is also a_ji, so subtracting x_i·a_ij from adj_j hands the lower sum to row
    // j; e.g. a_12 = 1 and x_1 = 1 take 1 off adj_2. The diagonal term alters row i's own entry
    // only after it has been used.
    for (std::int32_t k = diagonal; k < ia[i + 1]; ++k) {
      double* adj_j = adj + 2 * static_cast<std::ptrdiff_t>(ja[k]);
      adj_j[0] -= x_draw * a[k];
      adj_j[1] -= x_solution * a[k];
    }
  }
}

}  // namespace

namespace {

// Assembles the equations, runs the sweeps of a round on them (timed as "IOC rounds") and
// closes the first build.
template <class Sweeps>
void on_built_equations(Sweeps&& sweeps) {
  build_equations();
  aux_routines::COL_CPU("start", "IOC rounds");
  sweeps();
  aux_routines::COL_CPU("stop", "IOC rounds");
  end_first_build();
}

}  // namespace

void SOLVERIOC(FVec<double>& solution, double& seed, int mode) {
  on_built_equations([&] { SOLVERIOCA(solution, seed, mode); });
}

void ioc_paired(FVec<double>& draw, FVec<double>& solution, double& seed) {
  on_built_equations([&] { ioc_paired_sweep(draw, solution, seed); });
}

void ioc_paired_sweep(FVec<double>& draw, FVec<double>& solution, double& seed) {
  const auto n = static_cast<std::size_t>(basic::TDIMX);
  assert(draw.size() == n && solution.size() == n);
  std::vector<double>& z = iteration_.pairs;
  std::vector<double>& adj = iteration_.adj_pairs;
  z.resize(2 * n);
  adj.resize(2 * n);
  // Draw system right-hand side 0, solution system MM_RHS.
  for (std::size_t i = 0; i < n; ++i) {
    z[2 * i] = draw.data()[i];
    z[2 * i + 1] = solution.data()[i];
    adj[2 * i] = 0.0;
    adj[2 * i + 1] = setup_mme::MM_RHS.data()[i];
  }
  start_iteration();
  start_round();
  // Pair 1 at z[2], as the rows count from 1.
  sweep_pairs(z.data() - 2, adj.data() - 2, seed);
  for (std::size_t i = 0; i < n; ++i) {
    draw.data()[i] = z[2 * i];
    solution.data()[i] = z[2 * i + 1];
  }
  // A single round per call: the value end_round returns is not used.
  end_round(1, solution);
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
  // Draws happen only outside solve mode and when XORIGIB is "normal".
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
  // Allocated on the first call and reused afterwards.
  if (!ADJ_RHS.allocated()) allocation::R8_ALLO(ADJ_RHS, basic::TDIMX, "adj_rhs");
  start_iteration();
  for (int k = 1;; ++k) {
    start_round();
    // The sweep consumes ADJ_RHS, so every round rebuilds it from MM_RHS, or from zeros when mode
    // is 0 or below.
    for (int i = 1; i <= basic::TDIMX; ++i) ADJ_RHS(i) = mode >= 1 ? setup_mme::MM_RHS(i) : 0.0;
    sweep(solution, seed, mode);
    if (end_round(k, solution)) break;
  }
  // Sampling calls stay silent; only solve mode prints the outcome.
  if (mode == SOLVE_MODE) report_iteration();
}

}  // namespace solvers
