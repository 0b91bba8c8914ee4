#include "solvers/solvers.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <span>
#include <string>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "core/report_hooks.hpp"
#include "equations/setup_mme.hpp"
#include "equations/sparse.hpp"
#include "input/getkeys.hpp"
#include "linalg/fspak.hpp"
#include "linalg/random_numbers.hpp"
#include "platform/format.hpp"
#include "solvers/iteration_on_data.hpp"
#include "solvers/itpack.hpp"
#include "platform/stop.hpp"
#include "platform/system.hpp"

namespace solvers {

namespace {

// One call of the sparse package on the coefficient matrix in the store. The package keeps
// its own work space, sized from the symbolic factorisation unless the SYSTEM keyword total
// sets a limit, and never changes IA and JA.
struct PackageCall {
  int n = basic::TDIMX;
  int status = 0;
  int rank = 0;
  std::int64_t needed = 0;
  double determinant = 0.0;

  void operator()(int operation, std::span<double> vector = {}) {
    const auto rows = static_cast<std::size_t>(n) + 1;
    const auto elements = static_cast<std::size_t>(sparse::IA(n + 1) - 1);
    const bool mark = state_.first_call && operation == 40;
    fspak::FSPAK(operation, n, sparse::IA.span().first(rows), sparse::JA.span().first(elements),
                 sparse::A.span().first(elements), status, printing::LISTING, nullptr,
                 getkeys::AVAILABLE, needed, {}, operation == 40 ? rank : unused_rank, mark,
                 basic::ZERO_BUF.span(), vector, determinant, ordering());
  }

 private:
  int unused_rank = 0;
  static fspak::Ordering ordering() {
    return fspak::find_ordering(getkeys::ORDERING).value_or(fspak::Ordering::amd);
  }
};

// Runs a step of the package between the CPU-accounting marks of its name.
template <typename Step>
void timed(std::string_view name, Step step) {
  aux_routines::COL_CPU("start", name);
  step();
  aux_routines::COL_CPU("stop", name);
}

constexpr double BYTES_PER_MB = 1048576.0;

// A memory size for a message: bytes, kB, MB or GB, whichever reads best.
std::string memory_text(std::int64_t bytes) {
  const double value = static_cast<double>(bytes);
  char text[32];
  if (value >= 1024.0 * BYTES_PER_MB) {
    std::snprintf(text, sizeof text, "%.1f GB", value / (1024.0 * BYTES_PER_MB));
  } else if (value >= BYTES_PER_MB) {
    std::snprintf(text, sizeof text, "%.1f MB", value / BYTES_PER_MB);
  } else if (value >= 1024.0) {
    std::snprintf(text, sizeof text, "%.1f kB", value / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  }
  return text;
}

// Right after the symbolic factorisation the size of the factor is known: the listing
// shows it against the memory the machine has, and a factor that cannot fit stops the run
// here, instead of the numerical factorisation failing to allocate it much later.
void check_factor_fits() {
  const std::int64_t needed = fspak::factor_bytes();
  const std::int64_t available = platform::available_memory_bytes();
  printing::DPLINE("Memory for the factor (MB)", static_cast<double>(needed) / BYTES_PER_MB, "(f12.1)");
  if (available <= 0) return;
  printing::DPLINE("Memory available (MB)", static_cast<double>(available) / BYTES_PER_MB, "(f12.1)");
  if (needed <= available) return;
  printing::APRINT("The factor of the equations needs " + memory_text(needed) + ", but only " + memory_text(available) +
                   " of memory are available.");
  printing::APRINT("Solutions without a factor come from an iterative solver: method = so with solve = ioc, iod or cg.");
  platform::STOP("ERROR: the factor of the equations does not fit the memory", 1);
}

void order_and_analyse(PackageCall& call) {
  if (getkeys::AVAILABLE > 0 && state_.first_call) printing::IPLINE("IS - allocated for ordering with", getkeys::AVAILABLE);
  call(10);
  FSPAK_ERR("Ordering:", call.status);
  call(80);
  call(20);
  FSPAK_ERR("Symbolic factorization:", call.status);
  call(80);
  check_factor_fits();
}

void factorise_and_solve(PackageCall& call) {
  timed("FSPAKNumfac", [&] { call(40); });
  if (call.status != 0) call(80);
  FSPAK_ERR("Num.fact.:", call.status);
  MME_RANK = call.rank;
  basic::MFLOPS = fspak::MFLOPS;
  timed("fspakSolve", [&] { call(50, setup_mme::MM_RHS.span()); });
  FSPAK_ERR("solve:", call.status);
  // A rank-deficient matrix gives status 55 with its log-determinant: dependent
  // equations are expected in animal models and reported through the rank.
  call(55);
  basic::LOGDET = -call.determinant;
}

void invert(PackageCall& call) {
  printing::CPUBEGIN();
  timed("fspakInv61", [&] { call(61); });
  printing::CPUSTEP(INVERT_CPU);
  if (state_.first_inversion) printing::CPLINE("Time for inversion (h:min:sec)", INVERT_CPU);
  if (call.status != 0) call(80);
  FSPAK_ERR("Sparse Inverse:", call.status);
  if (state_.first_inversion) call(80);
  state_.first_inversion = false;
  if (call.rank < call.n && getkeys::DEBUG) {
    printing::IPLINE("Be careful! Rank change for", call.n - call.rank);
    printing::PRINTLINE('*', 80);
  }
}

}  // namespace

void SOLVE_FSPAK(Inverse inverse) {
  printing::CPUBEGIN();
  PackageCall call;
  if (!state_.analysed) timed("fspakOrdering", [&] { order_and_analyse(call); });
  state_.analysed = true;
  factorise_and_solve(call);
  if (state_.first_call) {
    printing::IPLINE("Dimension of equation system", call.n);
    printing::IPLINE("Rank of equation system", MME_RANK);
  }
  printing::CPUSTEP(SOLVE_CPU);
  if (state_.first_call) printing::CPLINE("Time for solving MME (h:min:sec)", SOLVE_CPU);
  if (getkeys::reml_method() && inverse == Inverse::with_factor) invert(call);
  state_.first_call = false;
}

void SOLVE_WITH_FACTOR(std::span<double> vectors, int columns) {
  int status = 0;
  fspak::SOLVE_BLOCK(basic::TDIMX, vectors, columns, status, printing::LISTING);
  FSPAK_ERR("solve:", status);
}

void INVERT_FSPAK() {
  PackageCall call;
  call.rank = MME_RANK;
  invert(call);
}

void SOLVERDIR(Inverse inverse) {
  const bool first_build = setup_mme::FIRST_EBMME;
  timed("Assembly", [&] { first_build ? setup_mme::INITLHS() : setup_mme::SETUPLHS(); });
  setup_mme::FIRST_EBMME = false;
  SOLVE_FSPAK(inverse);
  if (first_build) report_hooks::call(report_hooks::hooks.SYSTEMINFO);
  if (getkeys::MEM_MAP) allocation::ALLO_PRINT("in SolverDIR");
}

void PREDICTION_ERROR_VARIANCES(FVec<double>& pev, bool refactor) {
  if (refactor) SOLVERDIR(Inverse::later);
  INVERT_FSPAK();
  const int n = basic::TDIMX;
  pev.allocate(1, n, 0.0);
  // The store keeps the diagonal first in each row, and the inverse in place of C.
  for (int i = 1; i <= n; ++i) {
    pev(i) = basic::ZERO_BUF.allocated() && basic::ZERO_BUF(i) != 0 ? std::numeric_limits<double>::quiet_NaN() : sparse::A(sparse::IA(i));
  }
}

namespace {

constexpr int CG_MAX_ITERATIONS = 10000;
constexpr int CG_REMOVE_ROWS = 4711;  // any value but 0 switches the removal on
constexpr int CG_WORKSPACE_RESERVE = 20000;

// The package's parameters: its defaults, then the settings of this program.
void cg_parameters(FVec<int>& IPARM, FVec<double>& RPARM) {
  itpack::DFAULT(IPARM, RPARM);
  IPARM(1) = CG_MAX_ITERATIONS;
  IPARM(2) = 2;  // convergence messages and parameter tables on the screen
  IPARM(5) = 0;  // symmetric storage
  IPARM(6) = 0;  // fixed relaxation factor
  IPARM(10) = CG_REMOVE_ROWS;
  IPARM(12) = 1;  // digits of accuracy
  RPARM(1) = getkeys::iod_stop;
}

void report_cg(const FVec<int>& IPARM, const FVec<double>& RPARM, int ier) {
  printing::IPLINE("Storage used", IPARM(8));
  printing::IPLINE("Max. number of terations", CG_MAX_ITERATIONS);
  printing::IPLINE("Ending CG", ier);
  printing::CPLINE("Solving done by ", "SSORCG");
  printing::IPLINE("Number of iterations & ", IPARM(1));
  printing::DPLINE("Stopping criterion", RPARM(1), "(f12.6)");
  printing::DPLINE("DIGIT1", RPARM(11), "(f12.6)");
  printing::DPLINE("DIGIT2", RPARM(12), "(f12.6)");
  printing::DPLINE("Time used in iteration", RPARM(9), "(f12.6)");
  if (ier == itpack::IER_NO_CONVERGENCE) {
    printing::APRINT("WARNING: the solutions are NOT converged (" + std::to_string(IPARM(1)) +
                     " iterations, estimated relative error above" + platform::write_value("(e11.4)", RPARM(1)) +
                     ")");
  }
}

}  // namespace

void SOLVERCG() {
  timed("Assembly", setup_mme::INITLHS);
  setup_mme::FIRST_EBMME = false;
  FVec<int> IPARM;
  FVec<double> RPARM;
  cg_parameters(IPARM, RPARM);
  printing::APRINT("Starting CG", 0, printing::SCREEN);
  const int n = basic::TDIMX;
  FVec<double> wksp;
  allocation::R8_ALLO(wksp, 6L * n + CG_WORKSPACE_RESERVE, "wksp");
  allocation::R8_ALLO(SOLUTION, n, "solution");
  const auto rows = static_cast<std::size_t>(n) + 1;
  const auto elements = static_cast<std::size_t>(sparse::IA(n + 1) - 1);
  int ier = 0;
  timed("SSORCG", [&] {
    itpack::SSORCG(n, sparse::IA.span().first(rows), sparse::JA.span().first(elements),
                   sparse::A.span().first(elements), setup_mme::MM_RHS.span(), SOLUTION.span(), wksp.span(), IPARM,
                   RPARM, ier);
  });
  allocation::release_table(wksp, "wksp");
  report_cg(IPARM, RPARM, ier);
  if (getkeys::MEM_MAP) allocation::ALLO_PRINT("in SolverCG");
}

// The factor already leaves the dependent equations out, exactly as a factor of the
// equations without them would: only the store changes (their entries leave the records,
// a unit diagonal keeps their place), whose pattern lies inside the factor's structure, and
// the solutions follow the new right-hand side. No second ordering, analysis or
// factorisation.
void remove_dependent_equations() {
  const auto flags = basic::ZERO_BUF.span();
  const auto removed = std::count_if(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; });
  if (!getkeys::REPARAMETERIZE || removed == 0) return;
  setup_mme::FIRST_EBMME = true;
  setup_mme::REWRITEP();
  setup_mme::FIRST_EBMME = false;
  PackageCall call;
  call(21);
  FSPAK_ERR("Pattern:", call.status);
  timed("fspakSolve", [&] { call(50, setup_mme::MM_RHS.span()); });
  FSPAK_ERR("solve:", call.status);
  // Their unit diagonals count for the rank, as in every later factorisation.
  MME_RANK += static_cast<int>(removed);
}

// x = C⁻r + L′⁻¹z over the equations that are not dependent, z standard normal: the
// deviation has covariance (LL′)⁻¹ = C⁻, the generalised inverse that holds the dependent
// equations at zero. A dependent equation must carry no noise and pass none to the others:
// after the first factorisation its entries leave the records (a unit diagonal keeps its
// place), so it is coupled to no other equation; left in, its unit diagonal would turn C
// into C + I on those equations and the draws would wander along the dependency, moving the
// residuals with them.
void SAMPLERDIR(FVec<double>& solution, double& seed) {
  const bool first_build = setup_mme::FIRST_EBMME;
  SOLVERDIR();
  if (first_build) remove_dependent_equations();
  const int n = basic::TDIMX;
  double* x = solution.data();
  for (int i = 0; i < n; ++i) x[i] = NORMAL(seed);
  int status = 0;
  fspak::BACKWARD_SOLVE(n, solution.span(), status, printing::LISTING);
  FSPAK_ERR("Backward solve:", status);
  const double* mean = setup_mme::MM_RHS.data();
  const std::uint8_t* dependent = basic::ZERO_BUF.data();
  for (int i = 0; i < n; ++i) x[i] = dependent[i] != 0 ? 0.0 : x[i] + mean[i];
}

void FSPAK_ERR(std::string_view step, int status) {
  if (status == 0) return;
  printing::APRINT(std::string(step), 1, printing::SCREEN);
  printing::APRINT("Increase TOTAL in the SYSTEM section and rerun", 1, printing::SCREEN);
  platform::STOP("ERROR: fspak", 1);
}

int POSDIAG(std::int64_t i, int n) { return static_cast<int>(i % n) + 1; }

}  // namespace solvers
