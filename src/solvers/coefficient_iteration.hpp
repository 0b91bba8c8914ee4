// Gauss–Seidel iteration on the assembled coefficient matrix ("ioc"): the equations are
// built in the sparse store as for the direct solver, then swept row by row. Rounds,
// criterion and progress lines are those of the iteration on data.
#pragma once

#include "solvers/iteration_on_data.hpp"

namespace solvers {

// Builds the equations (INITLHS on the first build of the run, else SETUPLHS), runs
// SOLVERIOCA, ends the first build and prints the memory map "in SolverIOC" when asked.
void SOLVERIOC(FVec<double>& solution, double& seed, int mode = SOLVE_MODE);

// Gauss–Seidel on the upper triangle held by rows with the diagonal first: row i takes
// x_i := (r_i − Σ_{j>i} a_ij x_j − Σ_{j<i} a_ji x_j) / a_ii, the second sum carried in
// ADJ_RHS, which every new x_i updates for the rows after it. A row with a_ii ≤ 0 gets
// x_i := 0. A mode of 0 or below takes r as 0; in sampling mode with the switch on, x_i
// is drawn from its conditional normal (variance 1/a_ii).
void SOLVERIOCA(FVec<double>& solution, double& seed, int mode = SOLVE_MODE);

// The two sweeps of a round of the EM-type sampler in one pass over the equations (built
// as by SOLVERIOC): draw takes a sweep of C x = 0 with every unknown drawn from its
// conditional normal (the prediction errors), solution a plain Gauss–Seidel sweep of
// C x = r. The two are independent; the results equal those of the two sweeps made one
// after the other, with the same seed. Both vectors are kept side by side for the pass, so
// the scattered reads of the unknowns and writes of the adjusted right-hand sides, which
// bound a sweep, serve both at once. The round's changes are those of solution.
void ioc_paired(FVec<double>& draw, FVec<double>& solution, double& seed);
// The same pass on the equations as stored.
void ioc_paired_sweep(FVec<double>& draw, FVec<double>& solution, double& seed);

}  // namespace solvers
