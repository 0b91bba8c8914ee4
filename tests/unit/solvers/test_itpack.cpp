/*
 * Tests the package routine SSORCG on a small symmetric system and the solver SOLVERCG on a
 * model's equations, comparing both with a dense elimination. UpperSystem holds rows of an upper
 * triangle, and compress turns them into 1-based compressed rows (ia, ja, a). package_run fills
 * the parameter vectors with DFAULT and then overrides some of them. PackageRun calls SSORCG while
 * capturing standard output. The expected solution comes from rows alone, so later edits to a
 * never reach it.
 */
#include "solvers/itpack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../capture.hpp"
#include "core/allocation.hpp"
#include "input/getkeys.hpp"
#include "platform/format.hpp"
#include "solver_fixture.hpp"
#include "solvers/iteration_on_data.hpp"
#include "solvers/solvers.hpp"

namespace {

using solver_test::dense_equations;
using solver_test::dense_solve;

// ---- The package on small explicit systems --------------------------------------------

// A symmetric system given by its upper triangle, diagonal first in each row.
struct UpperSystem {
  std::vector<std::vector<std::pair<int, double>>> rows;  // (column, value), 1-based columns
  std::vector<double> rhs;
  std::vector<std::int32_t> ia, ja;
  std::vector<double> a;
  // ia opens at 1 and gets one entry per row, giving where the next row starts. For the chain
  // system the rows hold 3, 3, 1, 1 and 1 entries, so ia = {1, 4, 7, 8, 9, 10}, and a[4] is row
  // 2's 1e-20 coupling.
  void compress() {
    ia = {1};
    for (const auto& row : rows) {
      for (const auto& [column, value] : row) {
        ja.push_back(column);
        a.push_back(value);
      }
      ia.push_back(static_cast<std::int32_t>(ja.size()) + 1);
    }
  }
  int n() const { return static_cast<int>(rows.size()); }
  // The dense matrix and its solution by the fixture's elimination.
  std::vector<double> dense_solution() const {
    // Each upper entry (i, j) is copied to (j, i) so the dense matrix is symmetric; a diagonal
    // entry is simply written twice.
    solver_test::DenseSystem s;
    s.n = n();
    s.c.assign(static_cast<std::size_t>(s.n * s.n), 0.0);
    s.r = rhs;
    for (int i = 1; i <= s.n; ++i)
      for (const auto& [j, value] : rows[static_cast<std::size_t>(i - 1)]) {
        s.at(i, j) = value;
        s.at(j, i) = value;
      }
    return dense_solve(s);
  }
};

// Five equations: a chain of couplings over rows 1, 2, 4, row 3 coupled to row 2 by a
// negligible element (it is removed), row 5 empty.
UpperSystem chain_system() {
  UpperSystem s;
  s.rows = {{{1, 4.0}, {2, -1.0}, {4, 0.5}},
            {{2, 3.0}, {3, 1e-20}, {4, -1.2}},
            {{3, 2.0}},
            {{4, 5.0}},
            {{5, 0.0}}};
  s.rhs = {1.0, -2.0, 3.0, 4.0, 0.0};
  s.compress();
  return s;
}

struct PackageRun {
  platform::FVec<int> IPARM;
  platform::FVec<double> RPARM;
  std::vector<double> u, wksp;
  int ier = -1;
  std::string screen;
  // n: the number of equations passed (the system's when 0).
  void operator()(UpperSystem& s, std::size_t work, int n = 0) {
    u.assign(static_cast<std::size_t>(s.n()), 0.0);
    wksp.assign(work, 0.0);
    testing_support::CaptureStdout capture;
    itpack::SSORCG(n != 0 ? n : s.n(), s.ia, s.ja, s.a, s.rhs, u, wksp, IPARM, RPARM, ier);
    screen = capture.text();
  }
};

// DFAULT must come first, because it sets every parameter and the overrides after it would be lost
// otherwise. IPARM(1) carries the iteration limit in and the iteration count out.
PackageRun package_run(int itmax, double zeta) {
  PackageRun run;
  itpack::DFAULT(run.IPARM, run.RPARM);
  run.IPARM(1) = itmax;
  run.IPARM(2) = 2;
  run.IPARM(6) = 0;
  run.IPARM(10) = 1;
  run.IPARM(12) = 1;
  run.RPARM(1) = zeta;
  return run;
}

TEST(Ssorcg, SolvesWithRemovedAndEmptyRowsAsTheDenseSolve) {
  for (const double omega : {1.0, 1.4}) {
    SCOPED_TRACE(testing::Message() << "omega " << omega);
    UpperSystem s = chain_system();
    const std::vector<double> want = s.dense_solution();
    PackageRun run = package_run(100, 1e-12);
    run.RPARM(5) = omega;
    // 230 words of work space is 6 N + 2 ITMAX for N = 5 and ITMAX = 100, the least the package
    // accepts.
    run(s, 6 * 5 + 200);
    EXPECT_EQ(run.ier, 0);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(run.u[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)], 1e-10) << i;
    // Row 3 loses its only coupling, so its value is 3 / 2 with no iteration.
    EXPECT_EQ(run.u[2], 1.5);  // removed: b/a_ii, exactly
    EXPECT_EQ(run.u[4], 0.0);  // empty
    EXPECT_EQ(s.a[4], 0.0);    // the removed row's coupling left A
    EXPECT_GT(run.IPARM(1), 0);
    // Rows 3 and 5 leave the iteration, so only rows 1, 2 and 4 remain.
    EXPECT_LE(run.IPARM(1), 3);  // three equations are iterated
    // On return IPARM(8) reports the space actually used, 6 N plus two per iteration done.
    EXPECT_EQ(run.IPARM(8), 6 * 5 + 2 * run.IPARM(1));
    EXPECT_GE(run.RPARM(11), 12.0);
    EXPECT_GE(run.RPARM(12), 12.0);
    EXPECT_NE(run.screen.find("BEGINNING OF ITPACK SOLUTION MODULE  SSORCG"), std::string::npos);
    EXPECT_NE(run.screen.find("SSORCG  HAS CONVERGED IN " + std::to_string(run.IPARM(1)) + " ITERATIONS"),
              std::string::npos);
  }
}

TEST(Ssorcg, FatalErrorsAndWarnings) {
  struct Case {
    const char* what;
    int n;             // 0: the chain system's
    double diagonal;   // of row 4
    std::size_t work;
    int itmax;
    double zeta;
    int ier;
    std::vector<std::string> lines;
  };
  // A stopping value a tenth of this limit is raised to the limit with a warning, and the run
  // still ends with IER 0.
  const double limit = itpack::smallest_zeta();
  const Case cases[] = {
      {"no equations", -1, 5.0, 300, 100, 1e-8, itpack::IER_INVALID_DIMENSION,
       {"*** F A T A L     E R R O R ************", "    CALLED FROM ITPACK ROUTINE SSORCG",
        "    INVALID MATRIX DIMENSION, N =      -1"}},
      {"work space short of 6 N + 2 ITMAX", 0, 5.0, 6 * 5 + 2 * 100 - 1, 100, 1e-8, itpack::IER_WORKSPACE,
       {"*** F A T A L     E R R O R ************", "    NOT ENOUGH WORKSPACE AT START OF SSORCG",
        "    SET IPARM(8) =       230 (NW)"}},
      {"negative diagonal", 0, -5.0, 300, 100, 1e-8, itpack::IER_SCALING,
       {"    ERROR DETECTED IN THE SCALING OF ROW         4", "    IER = 44"}},
      {"iteration limit", 0, 5.0, 300, 1, 1e-8, itpack::IER_NO_CONVERGENCE,
       {"*** W A R N I N G ************", "    FAILURE TO CONVERGE IN     1 ITERATIONS"}},
      {"stopping value below the limit", 0, 5.0, 300, 100, limit / 10, 0,
       {"*** W A R N I N G ************", "    A VALUE THIS SMALL MAY HINDER CONVERGENCE",
        "    ZETA RESET TO " + platform::write_value("(d15.6)", limit), "SSORCG  HAS CONVERGED IN"}},
  };
  // Each case rebuilds the chain system, so one case's edit of a[7] cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpperSystem s = chain_system();
    // Rows 1 to 3 fill a[0] to a[6], so a[7] is row 4's diagonal. A negative value there makes
    // scaling fail at row 4.
    s.a[7] = c.diagonal;  // row 4
    const std::vector<double> want = s.dense_solution();
    PackageRun run = package_run(c.itmax, c.zeta);
    run(s, c.work, c.n);
    EXPECT_EQ(run.ier, c.ier);
    for (const std::string& line : c.lines) EXPECT_NE(run.screen.find(line), std::string::npos) << line;
    if (c.ier == 0) {
      // The run goes on with the stopping value reset, and solves.
      EXPECT_EQ(run.RPARM(1), limit);
      for (int i = 0; i < 5; ++i) EXPECT_NEAR(run.u[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)], 1e-11);
    }
    if (c.ier == itpack::IER_NO_CONVERGENCE) {
      EXPECT_EQ(run.IPARM(1), 1);
      // A single iteration leaves rows 1 and 2 visibly away from the dense solution, which shows
      // that the limit, not convergence, ended the run.
      EXPECT_GT(std::abs(run.u[0] - want[0]) + std::abs(run.u[1] - want[1]), 1e-6);
    }
  }
}

// ---- SOLVERCG on the equations of a model ---------------------------------------------

// The value of a label-colon-value line of the listing; NaN when the label is missing.
double listed_value(const std::string& listing, const std::string& label) {
  // The value runs from the first colon after the label to the end of that line. For "Ending CG :
  // 0" it gives 0; std::stod throws if the text there is not a number.
  const std::size_t at = listing.find(label);
  if (at == std::string::npos) return std::nan("");
  const std::size_t colon = listing.find(':', at);
  return std::stod(listing.substr(colon + 1, listing.find('\n', colon) - colon - 1));
}

class SolverCg : public solver_test::SmallModel {};

TEST_F(SolverCg, AgreesWithADenseSolveOnTwoTraitsWithMissingRecords) {
  // Default stopping value (iod_stop 0.0001): within 1e-4 of the largest solution; a tight
  // one: all but equal.
  struct Case {
    const char* system;
    double tolerance;  // relative to the largest solution
  };
  // The default stop of 1e-4 is checked loosely, and a stop of 1e-12 is checked almost exactly.
  for (const Case& c : {Case{"", 1e-4}, Case{"iod_stop = 1e-12", 1e-9}}) {
    SCOPED_TRACE(c.system);
    fresh();
    maternal_model(c.system);
    const std::vector<double> want = dense_solve(dense_equations());
    testing_support::CaptureStdout capture;
    solvers::SOLVERCG();
    double largest = 0.0, error = 0.0;
    // SOLUTION is indexed from 1 and want from 0.
    for (int i = 1; i <= basic::TDIMX; ++i) {
      largest = std::max(largest, std::abs(want[static_cast<std::size_t>(i - 1)]));
      error = std::max(error, std::abs(solvers::SOLUTION(i) - want[static_cast<std::size_t>(i - 1)]));
    }
    EXPECT_LE(error, c.tolerance * largest);
    const std::string listing = listing_.str();
    const double iterations = listed_value(listing, "Number of iterations & ");
    EXPECT_GT(iterations, 0);
    EXPECT_LT(iterations, 10000);
    EXPECT_EQ(listed_value(listing, "Max. number of terations"), 10000);
    EXPECT_EQ(listed_value(listing, "Ending CG"), 0);
    // Storage follows the same rule as IPARM(8): 6 per equation plus 2 per iteration.
    EXPECT_EQ(listed_value(listing, "Storage used"), 6 * basic::TDIMX + 2 * iterations);
    // DIGIT1 must reach the digits the stop asks for, 4 for 0.0001 and 12 for 1e-12.
    EXPECT_GE(listed_value(listing, "DIGIT1"), -std::log10(getkeys::iod_stop));
    EXPECT_NE(listing.find("Solving done by                    : SSORCG"), std::string::npos);
    EXPECT_EQ(listing.find("NOT converged"), std::string::npos);
    EXPECT_NE(capture.text().find("Starting CG"), std::string::npos);
  }
}

TEST_F(SolverCg, WorkSpaceIsSixPerEquationAndTwentyThousand) {
  maternal_model();
  // MEM_MAP makes each deallocation print its size, which is how the work space size becomes
  // visible.
  getkeys::MEM_MAP = true;
  testing_support::CaptureStdout capture;
  solvers::SOLVERCG();
  // The size is counted in 8-byte words. With 10 equations it would be 20060 × 8 / 1024 =
  // 156.71875 kb, printed as 156.719.
  const double kilobytes = (6.0 * basic::TDIMX + 20000.0) * 8.0 / 1024.0;
  EXPECT_NE(capture.text().find(platform::write_value("(f12.3)", kilobytes) + "kb  xx deallocated (wksp)"),
            std::string::npos)
      << capture.text();
}

}  // namespace
