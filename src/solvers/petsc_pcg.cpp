#include "solvers/petsc_pcg.hpp"

#include "core/printing.hpp"
#include "platform/stop.hpp"

#ifdef ZOR_PETSC

#include <petscksp.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/allocation.hpp"
#include "core/basic_data.hpp"
#include "equations/amme.hpp"
#include "equations/setup_mme.hpp"
#include "input/getkeys.hpp"
#include "platform/format.hpp"
#include "solvers/iteration_on_data.hpp"

namespace solvers {

namespace {

using setup_mme::Entry;

// Stops every process of the run when a PETSc call failed (PETSc has printed the trace).
void check(PetscErrorCode code) { PetscCallAbort(PETSC_COMM_WORLD, code); }

// The equations [first, last) (0-based) this process owns.
struct Rows {
  PetscInt first = 0;
  PetscInt last = 0;
  PetscInt count() const { return last - first; }
  // Equation p counted from 1, as the records count them.
  bool owns(int p) const { return p > first && p <= last; }
};

// Blocks of consecutive equations of about equal size, in the order of the processes.
Rows own_rows(PetscInt equations) {
  PetscInt local = PETSC_DECIDE;
  check(PetscSplitOwnership(PETSC_COMM_WORLD, &local, &equations));
  PetscInt through = 0;
  check(MPI_Scan(&local, &through, 1, MPIU_INT, MPI_SUM, PETSC_COMM_WORLD));
  return {through - local, through};
}

// The records that contribute (a covariance matrix) with an entry in the owned rows: all
// this process needs for its rows of C and r.
struct OwnedRecords {
  std::vector<int> record;  // record numbers, ascending
  std::vector<int> kind;    // the kind of each
};

OwnedRecords owned_records(const Rows& rows) {
  OwnedRecords owned;
  for (int k = 1; k <= equations::TOT_MMM; ++k) {
    for (int j = equations::STARTMMM(k); j < equations::STARTMMM(k + 1); ++j) {
      if (*equations::MMM(j).C <= 0) continue;
      const std::span<const Entry> entries = setup_mme::record_entries(j);
      if (std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return rows.owns(e.p); })) {
        owned.record.push_back(j);
        owned.kind.push_back(k);
      }
    }
  }
  return owned;
}

// The owned rows of r: the data records among those kept add X′W y (a record's
// contributions to rows of other processes are left unused).
Vec right_hand_side(const Rows& rows, const OwnedRecords& owned) {
  allocation::R8_ALLO(setup_mme::MM_RHS, std::max(basic::TDIMX, 1), "mm_rhs");
  for (std::size_t k = 0; k < owned.record.size(); ++k) {
    if (equations::KINDS(owned.kind[k]).file <= 0) continue;
    const int j = owned.record[k];
    setup_mme::SETUPRHS(j, setup_mme::CROSSVAR(j, owned.kind[k]));
  }
  Vec r = nullptr;
  check(VecCreateMPI(PETSC_COMM_WORLD, rows.count(), basic::TDIMX, &r));
  PetscScalar* values = nullptr;
  check(VecGetArray(r, &values));
  for (PetscInt i = 0; i < rows.count(); ++i) values[i] = setup_mme::MM_RHS(static_cast<int>(rows.first + i + 1));
  check(VecRestoreArray(r, &values));
  return r;
}

// Calls add(row, column, value) for the elements x_a W(t_a, t_b) x_b that record j adds to
// C in the owned rows (equations counted from 1); every ordered pair of entries, so the
// rows come out whole, both triangles.
template <class Add>
void for_each_owned_element(const Rows& rows, int j, int kind, Add&& add) {
  const matrices::Matrix& W = setup_mme::CROSSVAR(j, kind);
  for (const Entry& a : setup_mme::record_entries(j)) {
    if (!rows.owns(a.p)) continue;
    for (const Entry& b : setup_mme::record_entries(j)) add(a.p, b.p, a.x * W(a.t, b.t) * b.x);
  }
}

// ---- The assembled product ("pcg") -------------------------------------------------------

// The owned rows in compressed form (global 0-based columns, ascending, no repeats); the
// diagonal is always present, and a zero one (an empty row, C being semi-definite) is 1.
struct LocalRows {
  std::vector<PetscInt> start;
  std::vector<PetscInt> column;
  std::vector<PetscScalar> value;
};

LocalRows assemble_rows(const Rows& rows, const OwnedRecords& owned) {
  const auto m = static_cast<std::size_t>(rows.count());
  LocalRows local;
  local.start.assign(m + 1, 1);  // the diagonal of every row
  auto row_of = [&](int p) { return static_cast<std::size_t>(p - 1 - rows.first); };
  for (std::size_t k = 0; k < owned.record.size(); ++k)
    for_each_owned_element(rows, owned.record[k], owned.kind[k], [&](int p, int, double) { ++local.start[row_of(p) + 1]; });
  local.start[0] = 0;
  for (std::size_t i = 1; i <= m; ++i) local.start[i] += local.start[i - 1];
  local.column.resize(static_cast<std::size_t>(local.start[m]));
  local.value.resize(local.column.size());
  std::vector<PetscInt> next(local.start.begin(), local.start.end() - 1);
  auto put = [&](int p, int q, double value) {
    const auto at = static_cast<std::size_t>(next[row_of(p)]++);
    local.column[at] = q - 1;
    local.value[at] = value;
  };
  for (std::size_t i = 0; i < m; ++i) put(static_cast<int>(rows.first + i + 1), static_cast<int>(rows.first + i + 1), 0.0);
  for (std::size_t k = 0; k < owned.record.size(); ++k) for_each_owned_element(rows, owned.record[k], owned.kind[k], put);
  // Each row sorted by column and its repeats summed, compacted in place.
  std::vector<std::pair<PetscInt, PetscScalar>> row;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < m; ++i) {
    row.clear();
    for (auto at = static_cast<std::size_t>(local.start[i]); at < static_cast<std::size_t>(local.start[i + 1]); ++at)
      row.emplace_back(local.column[at], local.value[at]);
    std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    local.start[i] = static_cast<PetscInt>(kept);
    for (const auto& [column, value] : row) {
      if (kept > static_cast<std::size_t>(local.start[i]) && local.column[kept - 1] == column) {
        local.value[kept - 1] += value;
        continue;
      }
      local.column[kept] = column;
      local.value[kept] = value;
      ++kept;
    }
    const auto diagonal = std::find(local.column.begin() + local.start[i], local.column.begin() + static_cast<std::ptrdiff_t>(kept),
                                    rows.first + static_cast<PetscInt>(i));
    if (local.value[static_cast<std::size_t>(diagonal - local.column.begin())] == 0.0)
      local.value[static_cast<std::size_t>(diagonal - local.column.begin())] = 1.0;
  }
  local.start[m] = static_cast<PetscInt>(kept);
  local.column.resize(kept);
  local.value.resize(kept);
  return local;
}

Mat assembled_matrix(const Rows& rows, const OwnedRecords& owned) {
  LocalRows local = assemble_rows(rows, owned);
  Mat C = nullptr;
  check(MatCreateMPIAIJWithArrays(PETSC_COMM_WORLD, rows.count(), rows.count(), basic::TDIMX, basic::TDIMX,
                                  local.start.data(), local.column.data(), local.value.data(), &C));
  check(MatSetOption(C, MAT_SYMMETRIC, PETSC_TRUE));
  return C;
}

// ---- The product from the records ("pcgd") -----------------------------------------------

// What a product needs: the kept records with their entries, the equation of each entry
// as a position in the gathered solutions, and the diagonal of the owned rows.
struct OnData {
  Rows rows;
  OwnedRecords owned;
  std::vector<std::size_t> start;  // entries of kept record k: start[k] .. start[k + 1] - 1
  std::vector<Entry> entries;      // p: position in `reached` (0-based)
  std::vector<PetscInt> reached;   // the equations the kept records touch (0-based, ascending)
  std::vector<PetscInt> empty;     // owned rows (0-based, local) without any coefficient
  std::vector<double> sums;        // work: Σ x_b v_b by row of the weight matrix
  Vec gathered = nullptr;          // the solutions of `reached`
  VecScatter gather = nullptr;
  Vec diagonal = nullptr;
};

void index_entries(OnData& data) {
  data.start.assign(1, 0);
  for (int j : data.owned.record) {
    for (const Entry& e : setup_mme::record_entries(j)) {
      data.entries.push_back(e);
      data.reached.push_back(e.p - 1);
    }
    data.start.push_back(data.entries.size());
  }
  std::sort(data.reached.begin(), data.reached.end());
  data.reached.erase(std::unique(data.reached.begin(), data.reached.end()), data.reached.end());
  for (Entry& e : data.entries)
    e.p = static_cast<int>(std::lower_bound(data.reached.begin(), data.reached.end(), e.p - 1) - data.reached.begin());
}

// The diagonal of the owned rows, its zeros (empty rows) set to 1 and remembered.
void owned_diagonal(OnData& data, Vec like) {
  check(VecDuplicate(like, &data.diagonal));
  check(VecSet(data.diagonal, 0.0));
  PetscScalar* d = nullptr;
  check(VecGetArray(data.diagonal, &d));
  for (std::size_t k = 0; k < data.owned.record.size(); ++k) {
    const int j = data.owned.record[k];
    for_each_owned_element(data.rows, j, data.owned.kind[k], [&](int p, int q, double value) {
      if (p == q) d[p - 1 - data.rows.first] += value;
    });
  }
  for (PetscInt i = 0; i < data.rows.count(); ++i) {
    if (d[i] != 0.0) continue;
    d[i] = 1.0;
    data.empty.push_back(i);
  }
  check(VecRestoreArray(data.diagonal, &d));
}

void prepare_gather(OnData& data, Vec like) {
  IS reached = nullptr;
  check(ISCreateGeneral(PETSC_COMM_SELF, static_cast<PetscInt>(data.reached.size()), data.reached.data(),
                        PETSC_USE_POINTER, &reached));
  check(VecCreateSeq(PETSC_COMM_SELF, static_cast<PetscInt>(data.reached.size()), &data.gathered));
  check(VecScatterCreate(like, reached, data.gathered, nullptr, &data.gather));
  check(ISDestroy(&reached));
}

// y = C x over the kept records: per record the sums u_t = Σ_{b: t_b = t} x_b v_b, then
// y_p += x_a Σ_t W(t_a, t) u_t for the entries a in owned rows; an empty row copies x.
PetscErrorCode product_on_data(Mat C, Vec x, Vec y) {
  PetscFunctionBeginUser;
  OnData* data = nullptr;
  PetscCall(MatShellGetContext(C, &data));
  PetscCall(VecScatterBegin(data->gather, x, data->gathered, INSERT_VALUES, SCATTER_FORWARD));
  PetscCall(VecScatterEnd(data->gather, x, data->gathered, INSERT_VALUES, SCATTER_FORWARD));
  const PetscScalar* v = nullptr;
  const PetscScalar* own = nullptr;
  PetscScalar* out = nullptr;
  PetscCall(VecGetArrayRead(data->gathered, &v));
  PetscCall(VecGetArrayRead(x, &own));
  PetscCall(VecGetArray(y, &out));
  std::fill(out, out + data->rows.count(), 0.0);
  const PetscInt* reached = data->reached.data();
  for (std::size_t k = 0; k < data->owned.record.size(); ++k) {
    const matrices::Matrix& W = setup_mme::CROSSVAR(data->owned.record[k], data->owned.kind[k]);
    const long nw = W.rows();
    data->sums.assign(static_cast<std::size_t>(nw), 0.0);
    const std::span<const Entry> entries(data->entries.data() + data->start[k], data->start[k + 1] - data->start[k]);
    for (const Entry& b : entries) data->sums[static_cast<std::size_t>(b.t - 1)] += b.x * v[b.p];
    for (const Entry& a : entries) {
      const PetscInt row = reached[a.p] - data->rows.first;
      if (row < 0 || row >= data->rows.count()) continue;
      double s = 0.0;
      for (long t = 1; t <= nw; ++t) s += W(a.t, t) * data->sums[static_cast<std::size_t>(t - 1)];
      out[row] += a.x * s;
    }
  }
  for (PetscInt i : data->empty) out[i] = own[i];
  PetscCall(VecRestoreArray(y, &out));
  PetscCall(VecRestoreArrayRead(x, &own));
  PetscCall(VecRestoreArrayRead(data->gathered, &v));
  PetscFunctionReturn(0);
}

PetscErrorCode diagonal_on_data(Mat C, Vec d) {
  PetscFunctionBeginUser;
  OnData* data = nullptr;
  PetscCall(MatShellGetContext(C, &data));
  PetscCall(VecCopy(data->diagonal, d));
  PetscFunctionReturn(0);
}

Mat matrix_on_data(OnData& data, Vec like) {
  index_entries(data);
  owned_diagonal(data, like);
  prepare_gather(data, like);
  Mat C = nullptr;
  check(MatCreateShell(PETSC_COMM_WORLD, data.rows.count(), data.rows.count(), basic::TDIMX, basic::TDIMX, &data, &C));
  check(MatShellSetOperation(C, MATOP_MULT, reinterpret_cast<void (*)(void)>(product_on_data)));
  check(MatShellSetOperation(C, MATOP_GET_DIAGONAL, reinterpret_cast<void (*)(void)>(diagonal_on_data)));
  check(MatSetOption(C, MAT_SYMMETRIC, PETSC_TRUE));
  return C;
}

void release(OnData& data) {
  check(VecScatterDestroy(&data.gather));
  check(VecDestroy(&data.gathered));
  check(VecDestroy(&data.diagonal));
}

// ---- The iteration -------------------------------------------------------------------------

// The solutions of the round before, for the changes of the stopping rule.
struct Rounds {
  Vec previous = nullptr;
  Vec change = nullptr;
};

void screen(std::string_view line) { printing::APRINT(line, 0, printing::SCREEN); }

// The stopping rule of the iterative solvers on the changes x_k − x_{k−1} (CG has moved x
// when it asks). Round 0 is the start, x = 0.
PetscErrorCode end_of_round(KSP ksp, PetscInt k, PetscReal, KSPConvergedReason* reason, void* context) {
  PetscFunctionBeginUser;
  auto* rounds = static_cast<Rounds*>(context);
  Vec x = nullptr;
  PetscCall(KSPBuildSolution(ksp, nullptr, &x));
  *reason = KSP_CONVERGED_ITERATING;
  if (k > 0) {
    PetscCall(VecWAXPY(rounds->change, -1.0, rounds->previous, x));
    PetscReal largest_change = 0.0, change_norm = 0.0, largest_solution = 0.0;
    // Three norms in one reduction over the processes (split phases).
    PetscCall(VecNormBegin(rounds->change, NORM_INFINITY, &largest_change));
    PetscCall(VecNormBegin(rounds->change, NORM_2, &change_norm));
    PetscCall(VecNormBegin(x, NORM_INFINITY, &largest_solution));
    PetscCall(VecNormEnd(rounds->change, NORM_INFINITY, &largest_change));
    PetscCall(VecNormEnd(rounds->change, NORM_2, &change_norm));
    PetscCall(VecNormEnd(x, NORM_INFINITY, &largest_solution));
    start_round();
    MAXDIF = largest_change;
    iteration_.sum_sq_changes = change_norm * change_norm;
    iteration_.largest_solution = largest_solution;
    const bool stop = close_round(static_cast<int>(k), basic::TDIMX);
    if (getkeys::METHOD == "SO") {
      screen(platform::write_records("(I6,2E14.5)", {static_cast<int>(k), iteration_.rms_change, MAXDIF}).front());
    }
    if (stop) *reason = converged() ? KSP_CONVERGED_RTOL : KSP_DIVERGED_ITS;
  }
  PetscCall(VecCopy(x, rounds->previous));
  PetscFunctionReturn(0);
}

// Preconditioners, measured (bench/README.md): on the assembled rows, a symmetric SOR
// sweep over each process's own rows (block Jacobi over the processes with SSOR inside,
// PETSc's SOR on a distributed matrix) halves the rounds of the diagonal preconditioner
// (30 against 61 at 30,000 animals, 37 against 91 for two traits) and needs no set-up.
// Block Jacobi with an incomplete Cholesky factor of each block needs as few rounds, but
// PETSc's incomplete Cholesky of a compressed-row block took 519 s to factorise at 408,000
// equations (4 traits), longer than all the rounds. The product on data has no matrix to
// sweep, only its diagonal: Jacobi. PETSC_OPTIONS="-pc_type ..." overrides either choice.
void choose_preconditioner(KSP ksp, Product product) {
  PC pc = nullptr;
  check(KSPGetPC(ksp, &pc));
  check(PCSetType(pc, product == Product::on_data ? PCJACOBI : PCSOR));
}

std::string preconditioner_name(KSP ksp) {
  PC pc = nullptr;
  check(KSPGetPC(ksp, &pc));
  PCType type = nullptr;
  check(PCGetType(pc, &type));
  return type;
}

// ‖r − C x‖ / ‖r‖ (0 when r = 0).
double relative_residual(Mat C, Vec x, Vec r) {
  Vec residual = nullptr;
  check(VecDuplicate(r, &residual));
  check(MatMult(C, x, residual));
  check(VecAYPX(residual, -1.0, r));
  PetscReal residual_norm = 0.0, rhs_norm = 0.0;
  check(VecNorm(residual, NORM_2, &residual_norm));
  check(VecNorm(r, NORM_2, &rhs_norm));
  check(VecDestroy(&residual));
  return rhs_norm > 0.0 ? residual_norm / rhs_norm : 0.0;
}

// The solutions, gathered on the first process into SOLUTION.
void gather_solutions(Vec x) {
  VecScatter to_first = nullptr;
  Vec all = nullptr;
  check(VecScatterCreateToZero(x, &to_first, &all));
  check(VecScatterBegin(to_first, x, all, INSERT_VALUES, SCATTER_FORWARD));
  check(VecScatterEnd(to_first, x, all, INSERT_VALUES, SCATTER_FORWARD));
  PetscInt size = 0;
  check(VecGetLocalSize(all, &size));
  const PetscScalar* values = nullptr;
  check(VecGetArrayRead(all, &values));
  for (PetscInt i = 0; i < size; ++i) SOLUTION(static_cast<int>(i + 1)) = values[i];
  check(VecRestoreArrayRead(all, &values));
  check(VecScatterDestroy(&to_first));
  check(VecDestroy(&all));
}

struct Outcome {
  int processes = 1;
  std::string preconditioner;
  std::string breakdown;  // why PETSc stopped before the stopping rule or iod_max did
  double seconds = 0.0;
  double residual = 0.0;
};

void report(const Outcome& outcome) {
  printing::CPLINE("Solving done by ", "PETSc CG, preconditioner " + outcome.preconditioner);
  printing::IPLINE("Number of MPI processes", outcome.processes);
  report_iteration();
  printing::DPLINE("Relative residual", outcome.residual, "(e12.4)");
  printing::DPLINE("Seconds per round", outcome.seconds / std::max(iteration_.iterations_done, 1), "(f12.6)");
  if (!outcome.breakdown.empty()) printing::APRINT("WARNING: PETSc CG stopped: " + outcome.breakdown);
}

void solve(Mat C, Vec r, Product product) {
  KSP ksp = nullptr;
  check(KSPCreate(PETSC_COMM_WORLD, &ksp));
  check(KSPSetOperators(ksp, C, C));
  check(KSPSetType(ksp, KSPCG));
  // The stopping rule needs no residual norm: CG computes none, saving a reduction a round.
  check(KSPSetNormType(ksp, KSP_NORM_NONE));
  check(KSPSetTolerances(ksp, PETSC_DEFAULT, PETSC_DEFAULT, PETSC_DEFAULT, getkeys::iod_max));
  choose_preconditioner(ksp, product);
  check(KSPSetFromOptions(ksp));
  Rounds rounds;
  check(VecDuplicate(r, &rounds.previous));
  check(VecDuplicate(r, &rounds.change));
  check(KSPSetConvergenceTest(ksp, end_of_round, &rounds, nullptr));
  Vec x = nullptr;
  check(VecDuplicate(r, &x));
  check(VecSet(x, 0.0));
  start_iteration();
  Outcome outcome;
  check(MPI_Comm_size(PETSC_COMM_WORLD, &outcome.processes));
  const double started = MPI_Wtime();
  check(KSPSolve(ksp, r, x));
  outcome.seconds = MPI_Wtime() - started;
  outcome.preconditioner = preconditioner_name(ksp);
  // A breakdown (an indefinite matrix or preconditioner) ends CG whatever the rule says.
  KSPConvergedReason reason = KSP_CONVERGED_ITERATING;
  check(KSPGetConvergedReason(ksp, &reason));
  if (reason < 0 && reason != KSP_DIVERGED_ITS) outcome.breakdown = KSPConvergedReasons[reason];
  outcome.residual = relative_residual(C, x, r);
  gather_solutions(x);
  report(outcome);
  for (Vec* v : {&x, &rounds.previous, &rounds.change}) check(VecDestroy(v));
  check(KSPDestroy(&ksp));
}

}  // namespace

void SOLVERPCG(Product product) {
  check(PetscInitializeNoArguments());
  const Rows rows = own_rows(basic::TDIMX);
  OnData data;
  data.rows = rows;
  data.owned = owned_records(rows);
  Vec r = right_hand_side(rows, data.owned);
  Mat C = product == Product::assembled ? assembled_matrix(rows, data.owned) : matrix_on_data(data, r);
  solve(C, r, product);
  check(MatDestroy(&C));
  check(VecDestroy(&r));
  if (product == Product::on_data) release(data);
  check(PetscFinalize());
}

}  // namespace solvers

#else

namespace solvers {

void SOLVERPCG(Product) {
  printing::APRINT("solve = pcg and pcgd need a zor built with PETSc and MPI (cmake -DZOR_PETSC=ON)", 1,
                   printing::SCREEN);
  platform::STOP("ERROR", 1);
}

}  // namespace solvers

#endif
