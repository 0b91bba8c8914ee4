// Solutions of the mixed model equations C x = r by the preconditioned conjugate gradients
// of PETSc (KSPCG), distributed over the MPI processes of the run (`mpirun -np N zor
// run.par`; one process when started without a launcher).
//
// Distribution. Every process reads the parameter and data files and builds the equation
// records (the set-up is replicated), then owns one contiguous block of equations, the
// blocks of about equal size in the order of the equations (fixed effects first, then the
// levels of each random effect, the animals in pedigree order). A process keeps the
// records with an entry in its rows, and from them alone builds its rows of C and r: a
// record reaching the rows of two processes is read by both, so the assembly needs no
// message. The preconditioner is chosen by measurement (the reasons by the code): SSOR
// sweeps over each process's own rows for the assembled rows, the diagonal for products
// on data.
//
// Two products with C:
//   "pcg"   the process's rows of C assembled once (a PETSc MPIAIJ matrix);
//   "pcgd"  nothing assembled: each product runs over the records the process keeps
//           (iteration on data), after gathering the solutions of the equations they
//           touch; for equations that do not fit in memory as a matrix.
// Both give the same solutions. An equation without any coefficient (an empty row) gets a
// unit diagonal, so its solution stays 0.
//
// Stopping rule and report as the other iterative solvers (iteration_on_data.hpp): the
// estimated relative error of the solutions from the changes of two successive rounds, at
// most iod_stop, or iod_max rounds; the report adds the number of processes, the seconds
// per round and the relative residual ‖r − C x‖ / ‖r‖ of the solutions.
//
// The first process writes the listing and the files; the others write nothing. The
// solutions are gathered on the first process into SOLUTION.
#pragma once

namespace solvers {

enum class Product { assembled, on_data };

// Runs the solver with the product chosen (a zor built without PETSc stops with an error).
void SOLVERPCG(Product product);

}  // namespace solvers
