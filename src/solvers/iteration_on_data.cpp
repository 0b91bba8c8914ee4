/*
 * Iteration on data solves the mixed model equations level by level straight from the equation
 * records. index_records numbers every level of a solved effect as a block of consecutive
 * equations and lists, per block, the records touching it in a compressed layout. SOLVERIOD runs
 * rounds over the effects and hands each one to ADDIODGS or ADDIODA. For each level these collect
 * the block's equations from its records through ADJUSTIODA into S.block and S.block_rhs, then
 * SOLVEBLOCK writes the result straight into solution, so later levels already see it. The round
 * bookkeeping below the divider is shared with the coefficient-matrix solver through iteration_.
 */
#include "solvers/iteration_on_data.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "equations/amme.hpp"
#include "equations/setup_mme.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"
#include "linalg/random_numbers.hpp"
#include "platform/format.hpp"

namespace solvers {

namespace {

using equations::MmmRecord;

// S is the shared iteration_ state; every function here reads or writes it.
auto& S = iteration_;

void screen(std::string_view line) { printing::APRINT(line, 0, printing::SCREEN); }

// A record counts as data when its kind is read from a file; other records, such as relationship
// records, carry no observations.
bool is_data_record(int j) { return equations::KINDS(equations::kind_of(j)).file > 0; }

// Effects whose equations this solver updates; tied effects ('M') and effects equated
// to another ('=') have their equations inside another effect's block.
bool solved_effect(char type) { return type == 'F' || type == 'A' || type == 'D' || type == 'R'; }

// Calls visit(b) for every block b that record j touches, once per block.
template <class Visit>
void for_each_block(int j, std::vector<int>& last_record_of_block, Visit visit) {
  // last_record_of_block holds the most recent record number per block, so a record with several
  // entries in one block visits it once. Block 0 marks equations outside the solved effects, and
  // positions ≤ 0 are absent entries; both are skipped.
  const MmmRecord rec = equations::MMM(j);
  for (std::int32_t p : rec.P) {
    if (p <= 0) continue;
    const int b = S.equation_block[static_cast<std::size_t>(p)];
    if (b == 0 || last_record_of_block[static_cast<std::size_t>(b)] == j) continue;
    last_record_of_block[static_cast<std::size_t>(b)] = j;
    visit(b);
  }
}

// The block of the first entry of relationship record j: the level it belongs to.
int home_block(int j) {
  // Returns 0 when the record has no positive position.
  for (std::int32_t p : equations::MMM(j).P)
    if (p > 0) return S.equation_block[static_cast<std::size_t>(p)];
  return 0;
}

// Blocks b + 1 .. last that record j touches, ascending.
std::vector<int> later_blocks(int j, int b, int last) {
  // Example: entries in blocks 3, 5, 3 and 9 with b = 3 and last = 8 give {5}; sorting and unique
  // remove repeats.
  std::vector<int> blocks;
  for (std::int32_t p : equations::MMM(j).P) {
    if (p <= 0) continue;
    const int block = S.equation_block[static_cast<std::size_t>(p)];
    if (block > b && block <= last) blocks.push_back(block);
  }
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  return blocks;
}

// Records touching block b, in record order.
std::span<const int> records_of_block(int b) {
  // Valid only after index_records has filled block_start.
  const auto from = static_cast<std::size_t>(S.block_start[static_cast<std::size_t>(b) - 1]);
  const auto to = static_cast<std::size_t>(S.block_start[static_cast<std::size_t>(b)]);
  return std::span<const int>(S.block_records).subspan(from, to - from);
}

}  // namespace

void index_records() {
  using pfile_model::EFF;
  // Sized TDIMX + 1 for 1-based equation numbers; equations of unsolved effects keep block 0.
  S.equation_block.assign(static_cast<std::size_t>(basic::TDIMX) + 1, 0);
  int blocks = 0;
  for (int e = 1; e <= pfile_model::TOT_EFF; ++e) {
    if (!solved_effect(EFF(e).type)) continue;
    for (int level = 1; level <= EFF(e).nlevels; ++level) {
      ++blocks;
      // Blocks are numbered effect by effect and level by level, so the levels of one effect get
      // consecutive numbers; ADDIODA's first_block + nlevels − 1 depends on this.
      const int first = EFF(e).first_eq + (level - 1) * EFF(e).length;
      for (int r = 0; r < EFF(e).length; ++r) S.equation_block[static_cast<std::size_t>(first + r)] = blocks;
    }
  }
  // Counting pass, then the filling pass into the compressed rows.
  const int records = equations::TOT_RECORDS();
  std::vector<int> last(static_cast<std::size_t>(blocks) + 1, 0);
  S.block_start.assign(static_cast<std::size_t>(blocks) + 1, 0);
  // The counting pass stores block b's count at index b; the prefix sum then makes block_start[b]
  // the end of b's slice, e.g. counts 2 and 3 give {0, 2, 5}.
  for (int j = 1; j <= records; ++j)
    for_each_block(j, last, [](int b) { ++S.block_start[static_cast<std::size_t>(b)]; });
  for (int b = 1; b <= blocks; ++b) S.block_start[static_cast<std::size_t>(b)] += S.block_start[static_cast<std::size_t>(b) - 1];
  S.block_records.assign(static_cast<std::size_t>(S.block_start.back()), 0);
  // next[b] becomes block_start[b − 1], the first free slot of block b.
  std::vector<int> next(S.block_start.begin(), S.block_start.end() - 1);
  next.insert(next.begin(), 0);
  // Reset so the filling pass removes duplicates exactly as the counting pass did.
  std::fill(last.begin(), last.end(), 0);
  // Records in ascending j fill each slice in record order.
  for (int j = 1; j <= records; ++j)
    for_each_block(j, last, [&](int b) { S.block_records[static_cast<std::size_t>(next[static_cast<std::size_t>(b)]++)] = j; });
}

void ADJUSTIODA(int j, int first, int q, const FVec<double>& solution, int mode) {
  const MmmRecord rec = equations::MMM(j);
  const matrices::Matrix& w = setup_mme::CROSSVAR(j, equations::kind_of(j));
  // Rows that carry entries: the observations of a data record, else every row (those
  // without a position in the weighting matrix are skipped below).
  const bool data = is_data_record(j);
  // A data record has *rec.ny observation rows; any other record uses all rec.n rows.
  const int rows = data ? *rec.ny : rec.n;
  const int last = first + q - 1;
  auto inside = [&](int p) { return p >= first && p <= last; };

  // Residuals of the rows with every entry outside the block at its current solution.
  S.residual.assign(static_cast<std::size_t>(rows) + 1, 0.0);
  for (int b = 1; b <= rows; ++b) {
    // In mode 0 or below the observations are taken as 0.
    double e = data && mode >= 1 ? rec.y[static_cast<std::size_t>(b - 1)] : 0.0;
    const double* x = rec.x_row(b);
    for (int g = 1; g <= rec.m; ++g) {
      const int p = rec.p(b, g);
      // Entries inside the block stay on the left-hand side, so only the outside ones are
      // subtracted at their current solutions.
      if (p > 0 && !inside(p)) e -= x[g - 1] * solution(p);
    }
    S.residual[static_cast<std::size_t>(b)] = e;
  }

  for (int a = 1; a <= rows; ++a) {
    const int ta = rec.t[static_cast<std::size_t>(a - 1)];
    // Rows without a position in the weighting matrix (t ≤ 0) neither contribute nor weight.
    if (ta <= 0) continue;
    double weighted_residual = 0.0;
    for (int b = 1; b <= rows; ++b) {
      const int tb = rec.t[static_cast<std::size_t>(b - 1)];
      if (tb > 0) weighted_residual += w(ta, tb) * S.residual[static_cast<std::size_t>(b)];
    }
    const double* x_a = rec.x_row(a);
    for (int f = 1; f <= rec.m; ++f) {
      const int p = rec.p(a, f);
      if (!inside(p)) continue;
      const double xa = x_a[f - 1];
      // Adds x_a times (W e)_a to the right-hand side, and below, X′WX restricted to the block;
      // both are added to what the caller prepared.
      S.block_rhs(p - first + 1) += xa * weighted_residual;
      for (int b = 1; b <= rows; ++b) {
        const int tb = rec.t[static_cast<std::size_t>(b - 1)];
        if (tb <= 0) continue;
        const double xw = xa * w(ta, tb);
        for (int g = 1; g <= rec.m; ++g) {
          const int pb = rec.p(b, g);
          if (inside(pb)) S.block(p - first + 1, pb - first + 1) += xw * rec.x(b, g);
        }
      }
    }
  }
}

void SOLVEBLOCK(int first, int q, FVec<double>& solution, double& seed, int mode) {
  // CHOLESKY_DECOM works in place, so it factors a copy and leaves S.block intact.
  S.root = S.block;
  int rank = 0;
  matrices::CHOLESKY_DECOM(S.root, rank);
  // block_rhs is overwritten with the block's solution.
  matrices::SOLVECHOM(S.root, S.block_rhs);
  if (mode != SOLVE_MODE && XORIGIB == "normal") {
    // x + U⁻¹z with M = U′U has covariance U⁻¹U⁻ᵀ = M⁻¹.
    S.draw.allocate(1, q);
    // One standard normal deviate per equation of the block.
    for (int i = 1; i <= q; ++i) S.draw(i) = NORMAL(seed);
    matrices::UTINVERSE(S.root, S.root_inverse);
    for (int i = 1; i <= q; ++i)
      for (int k = i; k <= q; ++k) S.block_rhs(i) += S.root_inverse(i, k) * S.draw(k);
  }
  for (int i = 1; i <= q; ++i) {
    // The change is noted before the old value is overwritten.
    note_change(solution(first + i - 1), S.block_rhs(i));
    solution(first + i - 1) = S.block_rhs(i);
  }
}

void ADDIODGS(int e, FVec<double>& solution, double& seed, int mode) {
  const pfile_model::EffRec& eff = pfile_model::EFF(e);
  const int q = eff.length;
  for (int level = 1; level <= eff.nlevels; ++level) {
    const int first = eff.first_eq + (level - 1) * q;
    // The level's block number is looked up from its first equation.
    const auto b = static_cast<std::size_t>(S.equation_block[static_cast<std::size_t>(first)]);
    // Each level starts a fresh q × q block and right-hand side before its records add to them.
    S.block.allocate(q, q);
    S.block_rhs.allocate(1, q);
    for (int k = S.block_start[b - 1]; k < S.block_start[b]; ++k)
      ADJUSTIODA(S.block_records[static_cast<std::size_t>(k)], first, q, solution, mode);
    SOLVEBLOCK(first, q, solution, seed, mode);
  }
}

void ADDIODA(int e, FVec<double>& solution, double& seed, int mode) {
  const pfile_model::EffRec& eff = pfile_model::EFF(e);
  const int q = eff.length;
  const auto square = static_cast<std::size_t>(q) * static_cast<std::size_t>(q);
  // Consecutive block numbers per effect let the placed-ahead buffers be indexed by b −
  // first_block.
  const int first_block = S.equation_block[static_cast<std::size_t>(eff.first_eq)];
  const int last_block = first_block + eff.nlevels - 1;
  // Cleared per call, so contributions placed ahead never carry over into the next round.
  S.ahead_block.assign(static_cast<std::size_t>(eff.nlevels) * square, 0.0);
  S.ahead_rhs.assign(static_cast<std::size_t>(eff.nlevels) * static_cast<std::size_t>(q), 0.0);
  auto first_equation = [&](int b) { return eff.first_eq + (b - first_block) * q; };
  auto placed_block = [&](int b) { return S.ahead_block.data() + static_cast<std::size_t>(b - first_block) * square; };
  auto placed_rhs = [&](int b) { return S.ahead_rhs.data() + static_cast<std::size_t>((b - first_block) * q); };
  // The work block starts from what was placed ahead for b.
  auto take_placed = [&](int b) {
    for (int i = 1; i <= q; ++i) {
      S.block_rhs(i) = placed_rhs(b)[i - 1];
      for (int k = 1; k <= q; ++k) S.block(i, k) = placed_block(b)[(i - 1) * q + k - 1];
    }
  };
  // The work block is placed ahead for b.
  auto place = [&](int b) {
    for (int i = 1; i <= q; ++i) {
      placed_rhs(b)[i - 1] += S.block_rhs(i);
      for (int k = 1; k <= q; ++k) placed_block(b)[(i - 1) * q + k - 1] += S.block(i, k);
    }
  };
  for (int b = first_block; b <= last_block; ++b) {
    S.block.allocate(q, q);
    S.block_rhs.allocate(1, q);
    // The level starts from what earlier levels placed for it, not from zero.
    take_placed(b);
    for (int j : records_of_block(b))
      if (is_data_record(j) || home_block(j) >= b) ADJUSTIODA(j, first_equation(b), q, solution);
    SOLVEBLOCK(first_equation(b), q, solution, seed, mode);
    // After b is solved, each relationship record homed at b adds its share to every later level
    // it touches, using b's new solution.
    for (int j : records_of_block(b)) {
      if (is_data_record(j) || home_block(j) != b) continue;
      for (int later : later_blocks(j, b, last_block)) {
        // A fresh work block per later level, because place adds the whole work block to that
        // level's buffer.
        S.block.allocate(q, q);
        S.block_rhs.allocate(1, q);
        ADJUSTIODA(j, first_equation(later), q, solution);
        place(later);
      }
    }
  }
}

void SOLVERIOD(FVec<double>& solution, double& seed, int mode) {
  assert(static_cast<int>(solution.size()) == basic::TDIMX);
  aux_routines::COL_CPU("start", "IOD rounds");
  // The records do not change between the calls of a sampler: indexed once per run.
  if (S.equation_block.size() != static_cast<std::size_t>(basic::TDIMX) + 1) index_records();
  // SOLVE_IOD, trimmed on the right, equal to "try" switches the animal and dominance effects to
  // ADDIODA.
  const bool placing_ahead = aux_routines::trim_right(getkeys::SOLVE_IOD) == "try";
  start_iteration();
  for (int k = 1;; ++k) {
    start_round();
    for (int e = 1; e <= pfile_model::TOT_EFF; ++e) {
      const char type = pfile_model::EFF(e).type;
      if (placing_ahead && (type == 'A' || type == 'D')) {
        // Printed for every 'A' effect in every round.
        if (type == 'A') screen("use AddIodA");
        ADDIODA(e, solution, seed, mode);
      } else if (solved_effect(type)) {
        ADDIODGS(e, solution, seed, mode);
      } else if (type != 'M' && type != '=') {
        screen(platform::write_list({"Do not know what to do if effects is of type: ", std::string(1, type)}));
      }
    }
    if (end_round(k, solution)) break;
  }
  aux_routines::COL_CPU("stop", "IOD rounds");
  if (mode == SOLVE_MODE) report_iteration();
}

// ---- Shared by the iterative solvers ---------------------------------------------------

void start_iteration() { S.previous_change_norm = 0.0; }

void start_round() {
  // The negative start lets the first note_change set MAXDIF; a round that notes nothing leaves it
  // negative, which estimated_relative_error turns into 0.
  MAXDIF = -100000.0;
  S.sum_sq_changes = 0.0;
  S.largest_solution = 0.0;
}

double estimated_relative_error(double largest_change, double change_norm, double previous_change_norm,
                                double largest_solution) {
  if (largest_change <= 0.0) return 0.0;
  // ρ ≥ 1 tested without dividing: the first round (previous norm 0) has no estimate.
  if (change_norm >= previous_change_norm) return std::numeric_limits<double>::infinity();
  const double rate = change_norm / previous_change_norm;
  return largest_change / ((1.0 - rate) * largest_solution);
}

namespace {

// Solutions first .. last as F8.4 fields after the leading items.
std::string progress_line(std::string_view format, std::vector<platform::OutItem> items,
                          const FVec<double>& solution, long first, long last) {
  // Appended to the caller's items, which are taken by value.
  for (long i = first; i <= last; ++i) items.emplace_back(solution(i));
  return platform::write_records(format, items).front();
}

}  // namespace

bool close_round(int k, long n) {
  const double change_norm = std::sqrt(S.sum_sq_changes);
  // With no solutions the root-mean-square change is 0.
  S.rms_change = n > 0 ? change_norm / std::sqrt(static_cast<double>(n)) : 0.0;
  S.relative_error = estimated_relative_error(MAXDIF, change_norm, S.previous_change_norm, S.largest_solution);
  // Kept for the next round's ratio ρ.
  S.previous_change_norm = change_norm;
  S.iterations_done = k;
  // Stops at iod_max even without convergence; converged() tells the two apart.
  return k >= getkeys::iod_max || converged();
}

bool end_round(int k, const FVec<double>& solution) {
  const long n = static_cast<long>(solution.size());
  const bool stop = close_round(k, n);
  // Only a solutions-only run prints progress: k, the rms and largest change, and the first 12
  // solutions, with the last 12 on a second line when there are more than 12.
  if (getkeys::METHOD == "SO") {
    screen(progress_line("(I4,2F12.7,12F8.4)", {k, S.rms_change, MAXDIF}, solution, 1, std::min(n, 12L)));
    if (n > 12) screen(progress_line("(28X,12F8.4)", {}, solution, n - 11, n));
  }
  return stop;
}

// The iterations_done ≥ 2 guard stops a first round that changed nothing, whose error is 0, from
// counting as converged.
bool converged() { return S.iterations_done >= 2 && S.relative_error <= getkeys::iod_stop; }

void report_iteration() {
  printing::IPLINE("Rounds of iteration done", S.iterations_done);
  printing::DPLINE("Largest change in last round", MAXDIF, "(e12.4)");
  printing::DPLINE("Estimated relative error", S.relative_error, "(e12.4)");
  printing::DPLINE("Stopping value (iod_stop)", getkeys::iod_stop, "(e12.4)");
  // The warnings appear only when iod_max ended the iteration.
  if (converged()) return;
  printing::APRINT("WARNING: the solutions are NOT converged (iod_max reached after " +
                   std::to_string(S.iterations_done) + " rounds)");
  printing::APRINT("WARNING: estimated relative error" + platform::write_value("(e11.4)", S.relative_error) +
                   " is above iod_stop" + platform::write_value("(e11.4)", getkeys::iod_stop));
}

}  // namespace solvers
