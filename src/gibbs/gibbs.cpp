#include "gibbs/gibbs.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <span>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "core/report_hooks.hpp"
#include "covariance/component_trace.hpp"
#include "covariance/covariances.hpp"
#include "covariance/parameter_vector.hpp"
#include "equations/amme.hpp"
#include "equations/setup_mme.hpp"
#include "gibbs/chain_summary.hpp"
#include "gibbs/random_draws.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"
#include "linalg/random_numbers.hpp"
#include "platform/format.hpp"
#include "platform/stop.hpp"
#include "platform/system.hpp"
#include "solvers/coefficient_iteration.hpp"
#include "solvers/iteration_on_data.hpp"
#include "solvers/solvers.hpp"

namespace modgibbs {

namespace {

using covariances::V;
using equations::MmmRecord;

auto& S = state_;

// Mode of the solver calls of this sampler (any mode but solving is sampling mode).
constexpr int GIBBS_MODE = 3;

std::size_t sz(long i) { return static_cast<std::size_t>(i); }

void screen(std::string_view line) { printing::APRINT(line, 0, printing::SCREEN); }

std::span<double> column(FMat<double>& m, long j) {
  return {m.data() + (j - 1) * m.rows(), sz(m.rows())};
}

int structure_length(int base) {
  int structure = 0;
  covariances::WHICHCOV(base, structure);
  return covariances::COV(structure).length;
}

// e(t) := y − Σ X·solution over the entries of every row with a position t (observed
// rows, and the imputed rows, which have no entries); e is cleared to `length` first.
void record_residuals(const MmmRecord& rec, const FVec<double>& solution, int length) {
  S.residual.assign(sz(length) + 1, 0.0);
  const double* x = solution.data() - 1;
  for (int s = 1; s <= rec.n; ++s) {
    const int t = rec.t[sz(s - 1)];
    if (t <= 0) continue;
    double e = rec.y[sz(s - 1)];
    const double* coefficient = rec.x_row(s);
    for (int g = 1; g <= rec.m; ++g) {
      const int p = rec.p(s, g);
      if (p > 0) e -= coefficient[g - 1] * x[p];
    }
    S.residual[sz(t)] = e;
  }
}

// Adds v v′ (v over 1 .. length) to matrix m.
void add_outer_product(Matrix& m, const double* v, int length) {
  for (int j = 1; j <= length; ++j) {
    const double vj = v[sz(j)];
    if (vj == 0.0) continue;
    for (int i = 1; i <= length; ++i) m(i, j) += v[sz(i)] * vj;
  }
}

// What a record contributes to its sum of squares: for a data record the residuals
// e(t) = y − Σ X·solution of its rows, for the others u(t) = Σ X·solution over the entries
// of the rows at position t.
enum class Values { residuals, sums };

// Records ahead of the current one whose solutions are fetched early: the parents of a
// pedigree record and the levels of a data record lie anywhere in the solution vector.
constexpr std::size_t PREFETCH_RECORDS = 32;

// Straight on the kind's flat arrays, since the passes run over every record and every
// animal of the pedigree: the values of every record with a covariance matrix, v v′ added
// to the sum of squares of its base matrix, for every vector of solutions given (the
// record read once for all of them).
void add_sums_of_squares(int kind, std::span<const FVec<double>* const> solutions, Values values) {
  const equations::MmmKind& records = equations::KINDS(kind);
  const std::size_t n = sz(records.n), m = sz(records.m);
  const std::size_t slots = n * m;
  const std::size_t count = sz(records.count);
  // The values by position; every entry is 0 between records (a record clears what it set).
  double* value = S.row_value.data();
  Matrix* ss = nullptr;
  int length = 0;
  for (std::size_t r = 0, matrix = 0; r < count; ++r) {
    if (r + PREFETCH_RECORDS < count) {
      const std::int32_t* ahead = records.P.data() + (r + PREFETCH_RECORDS) * slots;
      for (const FVec<double>* solution : solutions)
        for (std::size_t k = 0; k < slots; ++k) __builtin_prefetch(solution->data() - 1 + ahead[k], 0);
    }
    const int c = records.C[r];
    if (c <= 0) continue;
    if (sz(c) != matrix) {
      matrix = sz(c);
      ss = &SS1(V(c).base);
      length = static_cast<int>(ss->rows());
      if (S.row_value.size() < sz(length) + 1) S.row_value.resize(sz(length) + 1, 0.0);
      value = S.row_value.data();
    }
    const std::int32_t* t = records.t.data() + r * n;
    const std::int32_t* p = records.P.data() + r * slots;
    const double* coefficients = records.X.data() + r * records.x_stride;
    for (const FVec<double>* solution : solutions) {
      const double* x = solution->data() - 1;
      if (values == Values::residuals) {
        for (std::size_t s = 0; s < n; ++s) {
          if (t[s] <= 0) continue;
          double e = records.y[r * n + s];
          const std::int32_t* ps = p + s * m;
          const double* xs = coefficients + records.x_offset[s];
          for (std::size_t f = 0; f < m; ++f)
            if (ps[f] > 0) e -= xs[f] * x[ps[f]];
          value[t[s]] = e;
        }
      } else {
        // Consecutive rows at one position (the animal and its parents in a pedigree
        // record) sum in a register.
        int position = 0;
        double u = 0.0;
        for (std::size_t s = 0; s < n; ++s) {
          if (t[s] <= 0) continue;
          if (t[s] != position) {
            if (position > 0) value[position] = u;
            position = t[s];
            u = value[position];
          }
          const std::int32_t* ps = p + s * m;
          const double* xs = coefficients + records.x_offset[s];
          for (std::size_t f = 0; f < m; ++f)
            if (ps[f] > 0) u += xs[f] * x[ps[f]];
        }
        if (position > 0) value[position] = u;
      }
      add_outer_product(*ss, value, length);
      for (std::size_t s = 0; s < n; ++s)
        if (t[s] > 0) value[t[s]] = 0.0;
    }
  }
}

// visit(record) for every record of kinds first .. last.
template <class Visit>
void for_each_record(int first, int last, Visit visit) {
  for (int k = first; k <= last; ++k) {
    const int count = equations::KINDS(k).count;
    for (int r = 0; r < count; ++r) visit(equations::record_of_kind(k, r));
  }
}

int base_of(const MmmRecord& rec) { return V(*rec.C).base; }

// Whether the record's residual structure has rows (in its base matrix) that the record
// does not observe.
bool has_missing(const MmmRecord& rec) { return *rec.C > 0 && V(*rec.C).rank < V(base_of(rec)).rank; }

// A matrix that the identity check of the kernels found off is shown with its label.
void show_if_problem(std::string_view label, int c, const Matrix& m) {
  if (!matrices::PROBLEM) return;
  std::vector<platform::OutItem> items{label, c, m.rows(), m.cols()};
  for (std::size_t k = 0; k < m.size(); ++k) items.emplace_back(m.data()[k]);
  screen(platform::write_list(items));
  matrices::PROBLEM = false;
}

std::string current_round() {
  if (S.mark_done > 0) return "sampling round " + std::to_string(S.mark_done);
  return "burn-in round " + std::to_string(S.burn_done + 1) + " (chain " + std::to_string(S.chain) + ")";
}

// A sum of squares that cannot be inverted, or a draw that is no covariance matrix, ends
// the chain: a flat prior on too little data lets a matrix wander off to a singular or
// overflowing point, from which no later round returns, and nothing of it may reach the
// averages.
void stop_on_fault(covariances::MatrixFault fault, std::string_view what, int c) {
  if (fault == covariances::MatrixFault::none) return;
  const covariances::VRec& v = V(c);
  const std::string name = covariances::matrix_name(c);
  printing::APRINT("The Gibbs chain has degenerated in " + current_round() + ":");
  printing::APRINT("  " + std::string(what) + " " + name +
                       (fault == covariances::MatrixFault::not_finite ? " holds a value that is not a finite number"
                        : fault == covariances::MatrixFault::too_large
                            ? " holds a variance beyond 1e100 times the data's variance"
                            : " is singular (its rows are linearly dependent)"));
  // dof is the count of the matrix's records less twice its rows.
  const int dof = static_cast<int>(v.dof);
  printing::APRINT("  the data hold too little information on " + name + ": " + std::to_string(v.rank) +
                   " rows, " + std::to_string(dof + 2 * v.rank) + " records or levels, " + std::to_string(dof) +
                   " degrees of freedom");
  platform::STOP("ERROR", 1);
}

void update_location_effects(double& seed) {
  const std::string_view solver = aux_routines::trim_right(getkeys::SOLVE_IOD);
  if (solver == "dir") {
    solvers::SAMPLERDIR(solvers::SOLUTION, seed);
  } else if (solver == "ioc") {
    solvers::SOLVERIOC(solvers::SOLUTION, seed, GIBBS_MODE);
  } else if (solver == "iod" || solver == "try") {
    solvers::SOLVERIOD(solvers::SOLUTION, seed, GIBBS_MODE);
  } else {
    screen("Solver " + getkeys::SOLVE_IOD + " not supported in GIBBS!");
    platform::STOP("ERROR", 1);
  }
}

// Cholesky roots, inverses and ratios of chain c's parameters; its location effects.
void make_chain_current(int c) {
  covariances::SPLITPOINTXX(column(S.point, c));
  covariances::REPLACECOV(false);
  const std::span<double> sol = column(S.point_sol, c);
  std::copy(sol.begin(), sol.end(), solvers::SOLUTION.data());
}

void store_chain(int c) {
  covariances::CONCATPOINTXX(column(S.point, c));
  std::copy(solvers::SOLUTION.data(), solvers::SOLUTION.data() + basic::TDIMX, column(S.point_sol, c).begin());
}

void allocate_state() {
  const int n = covariances::DIMXX;
  // Sampling never passes mark_max rounds (whatever mark_first says).
  const int rounds = getkeys::mark_max;
  allocation::R8_MAT(S.point, n, 2, "point");
  allocation::R8_MAT(S.CHAIN_RATIO, n, std::max(rounds, 1), "chain_ratio");
  allocation::R8_MAT(S.BIG_STAT, n, 8, "big_stat");
  allocation::R8_MAT(S.point_sol, basic::TDIMX, 2, "point_sol");
  if (!solvers::SOLUTION.allocated() || static_cast<int>(solvers::SOLUTION.size()) != basic::TDIMX) {
    allocation::R8_ALLO(solvers::SOLUTION, basic::TDIMX, "solution");
  }
}

void release_state() {
  for (const char* name : {"point", "chain_ratio", "big_stat", "point_sol"}) allocation::DEALLO(name);
  S.point.release();
  S.CHAIN_RATIO.release();
  S.BIG_STAT.release();
  S.point_sol.release();
  S.observations.clear();
}

// Chain 2 starts from chain 1's point with parameter i multiplied by √i.
void start_points() {
  covariances::CONCATPOINTXX(column(S.point, 1));
  for (long i = 1; i <= S.point.rows(); ++i) S.point(i, 2) = S.point(i, 1) * std::sqrt(static_cast<double>(i));
}

void open_log() {
  if (!getkeys::LOG_GIBBS) return;
  const std::string name(aux_routines::trim_right(getkeys::GIB.name));
  printing::IOS_ERR(S.log.open(name), "Problem opening : " + name);
}

void burn_in(const Sampler& sampler) {
  int chain_rounds = 0;  // rounds of each chain so far
  do {
    for (int c = 1; c <= 2; ++c) {
      S.chain = c;
      make_chain_current(c);
      restore_observations();
      const double start = platform::cpu_seconds();
      for (int k = 1; k <= getkeys::burn_next; ++k) {
        const double round_start = platform::cpu_seconds();
        sampler.burn_in_round(SEED[sz(c - 1)]);
        ++S.burn_done;
        component_trace::record(chain_rounds + k, c);
        // The block's last round is shown by its record, after the comparison.
        if (k < getkeys::burn_next) show_round(static_cast<float>(platform::cpu_seconds() - round_start));
      }
      store_chain(c);
      COMPARECHAINS(c);
      SAVERATIOS(static_cast<float>(platform::cpu_seconds() - start), "print");
    }
    chain_rounds += getkeys::burn_next;
  } while (S.burn_criterion > getkeys::burn_stop && S.burn_done < 2 * getkeys::burn_max);
  component_trace::mark_burn_in_end(chain_rounds);
  end_progress_phase();
  screen(platform::write_list({"Burn in at iteration:", S.burn_done, " with average stopping criterion ",
                               S.burn_criterion, getkeys::burn_stop}));
  screen(platform::write_list({"                                 and maximum difference          ",
                               S.burn_max_difference}));
  report_hooks::print_matrix_on_screen("nat");
  report_hooks::print_matrix_on_screen("rat");
  make_chain_current(1);
  S.chain = 1;
  allocation::DEALLO("d_buf");
  S.d_buf.release();
}

// A chain stopped by mark_max is not converged by its own measure: the user reads that in
// the listing as well as on the screen, with the figure reached and the target.
void report_not_converged() {
  printing::APRINT("");
  printing::APRINT("WARNING: the sampling ended at mark_max without reaching mark_stop;");
  if (S.mark_criterion < 0.0) {
    printing::APRINT(platform::write_list({"  the criterion was never evaluated (mark_max", getkeys::mark_max,
                                           "<= mark_first", getkeys::mark_first, ")."}));
  } else {
    printing::APRINT(platform::write_list(
        {"  convergence criterion", S.mark_criterion, "above mark_stop", getkeys::mark_stop}));
  }
  printing::APRINT("  the posterior means are not converged: raise mark_max.");
  printing::APRINT("");
}

void sampling(const Sampler& sampler) {
  S.mark_done = 0;
  S.mark_converged = false;
  open_samples();
  for (;;) {
    ++S.mark_done;
    const double start = platform::cpu_seconds();
    sampler.sampling_round(SEED[0]);
    const auto seconds = static_cast<float>(platform::cpu_seconds() - start);
    covariances::COVTOVECTOR(column(CHAIN_RATIO, S.mark_done), "rat");
    COMPUTEACCU();
    record_sample();
    // Chain 1 goes on from its burn-in.
    component_trace::record(S.burn_done / 2 + S.mark_done);
    MARKCONVERGENCE();
    SAVERATIOS(seconds, "print");
    // After the round's record, so that the flushed log holds the dumped round.
    if (chain_files_due()) write_chain_files();
    if (sampler.after_sampling_round != nullptr) sampler.after_sampling_round(S.mark_done);
    // mark_max bounds the sampling whatever mark_first says: a mark_first beyond it (a
    // slip of the parameter file) must not run the chain for millions of rounds.
    if (S.mark_done < getkeys::mark_first && S.mark_done < getkeys::mark_max) continue;
    // The sentinel of a criterion not evaluated yet is no convergence.
    if (S.mark_criterion >= 0.0 && S.mark_criterion <= getkeys::mark_stop) {
      S.mark_converged = true;
      end_progress_phase();
      screen(platform::write_list({"Converged at iteration ", S.mark_done, " with convergence ", S.mark_criterion}));
      break;
    }
    if (S.mark_done >= getkeys::mark_max) {
      end_progress_phase();
      screen(platform::write_list({"Iteration ", S.mark_done, " is reached with convergence ", S.mark_criterion}));
      report_not_converged();
      break;
    }
  }
}

void print_final_results(std::string_view header) {
  screen(header);
  for (long i = 1; i <= BIG_STAT.rows(); ++i) {
    screen(platform::write_list({static_cast<int>(i), BIG_STAT(i, MEAN_RATIO), BIG_STAT(i, SD_RATIO)}));
  }
}

}  // namespace

void ALLOSS() {
  if (!SS1.allocated() || SS1.ubound() != covariances::TOT_V) {
    SS1.allocate(1, covariances::TOT_V);
    for (int c = 1; c <= covariances::TOT_V; ++c) {
      const int n = structure_length(c);
      SS1(c).allocate(n, n);
    }
  }
  for (int c = 1; c <= covariances::TOT_V; ++c) SS1(c).fill(0.0);
}

void ALLOMMMCOPY() {
  S.observations.resize(sz(pfile_model::N_ESETS));
  S.incomplete.clear();
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) {
    S.observations[sz(k - 1)] = equations::KINDS(k).y;
    for (int r = 0; r < equations::KINDS(k).count; ++r)
      if (has_missing(equations::record_of_kind(k, r))) S.incomplete.emplace_back(k, r);
  }
}

void restore_observations() {
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) {
    const std::vector<double>& copy = S.observations[sz(k - 1)];
    std::copy(copy.begin(), copy.end(), equations::KINDS(k).y.begin());
  }
}

void COMPUTEMISSING(double& seed, const FVec<double>& solution) {
  for (const auto& [k, r] : S.incomplete) {
    const MmmRecord rec = equations::record_of_kind(k, r);
    const covariances::VRec& pattern = V(*rec.C);
    const covariances::VRec& base = V(pattern.base);
    const int length = static_cast<int>(base.mask.size());
    const Matrix& q = base.inv;
    int slot = *rec.ny;
    // Only rows of the base matrix can be drawn: a position the residual never has
    // (outside the base's mask) has no variance.
    for (int rho = 1; rho <= length; ++rho) {
      if (!base.mask(rho) || pattern.mask(rho)) continue;
      ++slot;
      rec.y[sz(slot - 1)] = 0.0;
      record_residuals(rec, solution, length);
      double m = 0.0;
      for (int i = 1; i <= length; ++i) m -= q(i, rho) * S.residual[sz(i)];
      const double d = q(rho, rho);
      // Every residual matrix is positive definite: checked at the start and at each draw.
      assert(d > 0.0);
      rec.y[sz(slot - 1)] = std::sqrt(1.0 / d) * solvers::NORMAL(seed) + m / d;
      rec.t[sz(slot - 1)] = rho;
    }
  }
}

void RESIDUALSS(const FVec<double>& solution) {
  const FVec<double>* const solutions[] = {&solution};
  for (int k = 1; k <= pfile_model::N_ESETS; ++k) add_sums_of_squares(k, solutions, Values::residuals);
}

void RANDOMSS(int kind, const FVec<double>& solution) {
  const FVec<double>* const solutions[] = {&solution};
  add_sums_of_squares(kind, solutions, Values::sums);
}

void RANDOMSS(int kind, const FVec<double>& first, const FVec<double>& second) {
  const FVec<double>* const solutions[] = {&first, &second};
  add_sums_of_squares(kind, solutions, Values::sums);
}

void SETDOFF() {
  for_each_record(1, equations::TOT_MMM, [](const MmmRecord& rec) {
    if (*rec.C > 0) V(base_of(rec)).dof += 1.0;
  });
  for (int c = 1; c <= covariances::TOT_V; ++c) V(c).dof -= 2.0 * V(c).rank;
}

void draw_covariances(double& seed) {
  for (int c = 1; c <= covariances::TOT_V; ++c) {
    covariances::VRec& v = V(c);
    S.work = SS1(c);
    show_if_problem("Before sum of square ", c, S.work);
    stop_on_fault(covariances::covariance_fault(S.work, v.mask), "the sum of squares of", c);
    // The draw lives on the rows present in the matrix; the others stay zero.
    matrices::SUBMATRIX(S.work, S.temp, v.mask);
    matrices::INV_LIN(S.temp);
    show_if_problem("Sum of square ", c, S.work);
    WISH(v.rank, v.dof, S.temp, S.itemp, seed);
    matrices::INV_LIN(S.itemp);
    show_if_problem("inv_lin", c, S.itemp);
    matrices::EXPANDMATRIX(S.itemp, S.work, v.mask);
    stop_on_fault(covariances::covariance_fault(S.work, v.mask, covariances::LARGEST_DRAWN_VARIANCE), "the draw of", c);
    int rank = 0;
    matrices::CHOLESKY_DECOM(S.work, rank);
    matrices::MATRIXTOVECTOR(S.work, v.xx, matrices::PackForm::upper, &v.pattern);
  }
  covariances::REPLACECOV(false);
}

void GIBBS(double& seed) {
  aux_routines::COL_CPU("start", "SOLVE");
  COMPUTEMISSING(seed, solvers::SOLUTION);
  update_location_effects(seed);
  ALLOSS();
  if (covariances::TOT_V >= 1 && V(1).dof == 0.0) SETDOFF();
  RESIDUALSS(solvers::SOLUTION);
  for (int k = pfile_model::N_ESETS + 1; k <= equations::TOT_MMM; ++k) RANDOMSS(k, solvers::SOLUTION);
  draw_covariances(seed);
  aux_routines::COL_CPU("stop", "SOLVE");
}

void run_chains(const Sampler& sampler) {
  allocate_state();
  // One sweep of the iterative solvers per round, each location effect drawn from its
  // full conditional: without the draw the sums of squares would lack the prediction
  // error variance of the effects and the chain would not sample the posterior.
  getkeys::iod_max = 1;
  solvers::XORIGIB = "normal";
  SEED = {getkeys::mc_seed, getkeys::mc_seed};
  start_points();
  ALLOMMMCOPY();
  // Only the covariance matrices change between rounds, unless missing observations are
  // drawn: the equations are then refilled from their linear parts.
  setup_mme::refill_by_parts(!sampler.imputes_missing || S.incomplete.empty());
  open_log();
  component_trace::start(component_trace::Axis::round);
  if (!aux_routines::is_blank(getkeys::RESTART.name)) {
    screen("Restarted after burnin (i.e. burnin skipped)");
  } else {
    burn_in(sampler);
  }
  sampling(sampler);
  // The last round's state, whenever the files were last written.
  write_chain_files();
  print_final_results(sampler.final_header);
  set_posterior_means();
  solvers::XORIGIB.clear();
  if (S.log.is_open()) printing::close_written(S.log);
  printing::close_written(S.samples);
  setup_mme::refill_by_parts(false);
  release_state();
}

void RUVOGIBBS() {
  run_chains({GIBBS, GIBBS, nullptr, "***final results (averages, standard dev.)***", true});
  if (basic::DEBUG_STOP) platform::STOP("", 0);
}

}  // namespace modgibbs
