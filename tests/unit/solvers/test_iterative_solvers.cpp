#include "solvers/iteration_on_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "../capture.hpp"
#include "input/getkeys.hpp"
#include "solver_fixture.hpp"
#include "solvers/coefficient_iteration.hpp"

namespace {

using solver_test::dense_equations;
using solver_test::dense_solve;

using Solver = void (*)(platform::FVec<double>&, double&, int);
struct NamedSolver {
  const char* name;
  Solver solve;
  std::string keywords;  // SYSTEM keywords that choose the variant
};
const NamedSolver kSolvers[] = {{"iteration on data", &solvers::SOLVERIOD, ""},
                                {"iteration on data placing ahead", &solvers::SOLVERIOD, "solve = try "},
                                {"iteration on the coefficient matrix", &solvers::SOLVERIOC, ""}};

class IterationOnData : public solver_test::SmallModel {
protected:
  platform::FVec<double> solution;
  double seed = 5511212312.0;
  void run(int mode = solvers::SOLVE_MODE, Solver solve = &solvers::SOLVERIOD) {
    solution.allocate(1, basic::TDIMX, 0.0);
    solve(solution, seed, mode);
  }
  void set_up(bool maternal, const std::string& system) {
    fresh();
    maternal ? maternal_model(system) : pen_model(system);
  }
};

TEST_F(IterationOnData, BothSolversAgreeWithADenseSolveOfTheSameEquations) {
  for (const NamedSolver& solver : kSolvers)
    for (const bool maternal : {true, false}) {
      SCOPED_TRACE(testing::Message() << solver.name << ", "
                                      << (maternal ? "two traits, animal and maternal effects, nested residual"
                                                   : "fixed regression and an unrelated random effect"));
      set_up(maternal, solver.keywords + "iod_stop = 1e-11 iod_max = 5000");
      const std::vector<double> want = dense_solve(dense_equations());
      run(solvers::SOLVE_MODE, solver.solve);
      EXPECT_TRUE(solvers::converged());
      for (int i = 1; i <= basic::TDIMX; ++i)
        EXPECT_NEAR(solution(i), want[static_cast<std::size_t>(i - 1)], 1e-8) << "equation " << i;
      // Herd code 2 of the second model has no records: its equation stays exactly 0.
      if (!maternal) {
        EXPECT_EQ(solution(2), 0.0);
      }
    }
}

// The value of a label-colon-value line of the listing; NaN when the label is missing.
double listed_value(const std::string& listing, const std::string& label) {
  const std::size_t at = listing.find(label);
  if (at == std::string::npos) return std::nan("");
  const std::size_t colon = listing.find(':', at);
  return std::stod(listing.substr(colon + 1, listing.find('\n', colon) - colon - 1));
}

TEST_F(IterationOnData, DefaultStopIsWithinIodStopOfTheLargestSolutionAndListed) {
  // Two traits with a missing record, animal and maternal effects: the solutions at the
  // default settings against the dense solve, the error measured relative to the largest
  // solution as the default iod_stop (0.0001) promises.
  for (const NamedSolver& solver : kSolvers) {
    SCOPED_TRACE(solver.name);
    set_up(true, solver.keywords);
    const std::vector<double> want = dense_solve(dense_equations());
    run(solvers::SOLVE_MODE, solver.solve);
    double largest = 0.0, error = 0.0;
    for (int i = 1; i <= basic::TDIMX; ++i) {
      largest = std::max(largest, std::abs(want[static_cast<std::size_t>(i - 1)]));
      error = std::max(error, std::abs(solution(i) - want[static_cast<std::size_t>(i - 1)]));
    }
    EXPECT_LE(error, 1e-4 * largest);
    const int rounds = solvers::iteration_.iterations_done;
    EXPECT_GT(rounds, 1);
    EXPECT_LT(rounds, getkeys::iod_max);
    const std::string listing = listing_.str();
    EXPECT_EQ(listed_value(listing, "Rounds of iteration done"), rounds);
    // The figure reached: at most the target, and no smaller than the error it estimates.
    const double figure = listed_value(listing, "Estimated relative error");
    EXPECT_LE(figure, 1e-4);
    EXPECT_GE(figure, error / largest);
    EXPECT_EQ(listed_value(listing, "Stopping value (iod_stop)"), 1e-4);
    EXPECT_EQ(listing.find("NOT converged"), std::string::npos);
  }
}

TEST_F(IterationOnData, StopByIodMaxIsReportedAsNotConverged) {
  // Solve mode stopped by iod_max: the rounds, the figure reached and the target, and the
  // warning. A sampler's single sweeps (sampling mode) report nothing.
  struct Case {
    std::string system;
    int mode;
    bool report;
  };
  const Case cases[] = {{"iod_max = 4", solvers::SOLVE_MODE, true},
                        {"iod_max = 1", solvers::SOLVE_MODE, true},
                        {"iod_max = 1", 3, false},
                        {"iod_max = 4", 3, false}};
  for (const NamedSolver& solver : kSolvers)
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << solver.name << ", " << c.system << ", mode " << c.mode);
      set_up(true, solver.keywords + c.system);
      run(c.mode, solver.solve);
      const std::string listing = listing_.str();
      EXPECT_EQ(listing.find("Rounds of iteration done") != std::string::npos, c.report);
      const std::size_t warning = listing.find("WARNING: the solutions are NOT converged (iod_max reached after " +
                                               std::to_string(getkeys::iod_max) + " rounds)");
      EXPECT_EQ(warning != std::string::npos, c.report);
      if (!c.report) continue;
      // The second warning line: the figure reached (no estimate yet after one round) and
      // the target.
      std::istringstream figures(listing.substr(listing.find("estimated relative error", warning)));
      std::string estimated, relative, error, reached, is, above, iod_stop, target;
      figures >> estimated >> relative >> error >> reached >> is >> above >> iod_stop >> target;
      if (getkeys::iod_max == 1) {
        EXPECT_EQ(reached, "Infinity");
      } else {
        EXPECT_GT(std::stod(reached), 1e-4);
        EXPECT_EQ(std::stod(reached), listed_value(listing, "Estimated relative error"));
      }
      EXPECT_EQ(std::stod(target), 1e-4);
    }
}

TEST_F(IterationOnData, StopsOnTheEstimatedErrorFromTheSecondRoundOn) {
  struct Case {
    std::string system;
    int iterations;
  };
  // iod_max = 1: one round, never tested; a criterion every round meets stops at round 2.
  const Case cases[] = {{"iod_max = 1", 1}, {"iod_stop = 1e6", 2}, {"iod_max = 5 iod_stop = 0", 5}};
  for (const NamedSolver& solver : kSolvers)
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << solver.name << ", " << c.system);
      set_up(false, solver.keywords + c.system);
      run(solvers::SOLVE_MODE, solver.solve);
      EXPECT_EQ(solvers::iteration_.iterations_done, c.iterations);
    }
}

TEST_F(IterationOnData, ProgressLinesOfASolutionsOnlyRun) {
  pen_model("method = SO iod_max = 3 iod_stop = 0");
  ASSERT_LT(basic::TDIMX, 12);
  testing_support::CaptureStdout screen;
  run();
  // One line per round (fewer than twelve equations: no second line): the round (I4),
  // the root-mean-square and the largest change (F12.7), every solution (F8.4).
  std::istringstream lines(screen.text());
  std::vector<std::string> rounds;
  for (std::string line; std::getline(lines, line) && line.find("Rounds of") == std::string::npos;)
    rounds.push_back(line);
  ASSERT_EQ(rounds.size(), 3u);
  const std::string& last = rounds.back();
  const std::size_t from = last.find("   3");  // the screen copy starts in column 5 at most
  ASSERT_NE(from, std::string::npos);
  const std::string fields = last.substr(from);
  EXPECT_EQ(fields.size(), 4u + 24u + 8u * static_cast<std::size_t>(basic::TDIMX));
  EXPECT_NEAR(std::stod(fields.substr(16, 12)), solvers::MAXDIF, 5e-8);
  for (int i = 1; i <= basic::TDIMX; ++i)
    EXPECT_NEAR(std::stod(fields.substr(28 + 8 * static_cast<std::size_t>(i - 1), 8)), solution(i), 5e-5);
}

TEST_F(IterationOnData, RandomNumbersOnlyInSamplingModeWithTheSwitchOn) {
  // Solve mode, and sampling mode without the switch, move to the conditional means and
  // leave the seed alone; with the switch "normal" every round draws.
  for (const NamedSolver& solver : kSolvers) {
    SCOPED_TRACE(solver.name);
    set_up(true, solver.keywords + "iod_max = 3");
    const double start = seed;
    run(solvers::SOLVE_MODE, solver.solve);
    run(3, solver.solve);
    EXPECT_EQ(seed, start);
    solvers::XORIGIB = "normal";
    run(3, solver.solve);
    EXPECT_NE(seed, start);
  }
}

TEST_F(IterationOnData, PairedSweepEqualsTheDrawSweepThenTheDataSweep) {
  // Three rounds of the EM-type sampler's two sweeps from the same start and seed: one after
  // the other (the draw of C x = 0 with the switch on, then C x = r with it off), and in
  // one paired pass. Every value and the seed left must be the same to the last bit.
  set_up(true, "iod_max = 1");
  const int n = basic::TDIMX;
  platform::FVec<double> draw_a(1, n, 0.0), solution_a(1, n, 0.0), draw_b(1, n, 0.0), solution_b(1, n, 0.0);
  for (int i = 1; i <= n; ++i) {
    draw_a(i) = draw_b(i) = 0.1 * i;
    solution_a(i) = solution_b(i) = 1.0 - 0.05 * i;
  }
  double seed_a = seed, seed_b = seed;
  for (int round = 0; round < 3; ++round) {
    solvers::XORIGIB = "normal";
    solvers::SOLVERIOC(draw_a, seed_a, 0);
    solvers::XORIGIB.clear();
    solvers::SOLVERIOCA(solution_a, seed_a, 2);
    solvers::ioc_paired(draw_b, solution_b, seed_b);
  }
  EXPECT_EQ(seed_b, seed_a);
  EXPECT_NE(seed_a, seed);
  for (int i = 1; i <= n; ++i) {
    EXPECT_EQ(draw_b(i), draw_a(i)) << "equation " << i;
    EXPECT_EQ(solution_b(i), solution_a(i)) << "equation " << i;
  }
}

TEST_F(IterationOnData, SamplingModeDrawsFromTheConditionalNormal) {
  // Single rounds in sampling mode form a Gibbs chain on the location effects whose
  // stationary distribution is N(C⁻¹r, C⁻¹): the chain's means and variances against the
  // dense solution and the diagonal of the dense inverse. The chain is autocorrelated, so
  // the bounds allow a tenth of a standard deviation for the mean and 15 % for the variance.
  constexpr int kRounds = 20000;
  for (const NamedSolver& solver : kSolvers) {
    SCOPED_TRACE(solver.name);
    set_up(false, solver.keywords + "iod_max = 1");
    const solver_test::DenseSystem equations = dense_equations();
    const std::vector<double> mean = dense_solve(equations);
    const std::vector<double> variance = solver_test::dense_inverse_diagonal(equations);
    solvers::XORIGIB = "normal";
    solution.allocate(1, basic::TDIMX, 0.0);
    std::vector<double> sum(static_cast<std::size_t>(basic::TDIMX)), sum_sq(sum);
    // The equations do not change between rounds: after the first build the coefficient
    // iteration sweeps the stored matrix again.
    const Solver round_solver = solver.solve == &solvers::SOLVERIOC ? &solvers::SOLVERIOCA : solver.solve;
    solver.solve(solution, seed, 3);
    for (int round = 0; round < kRounds; ++round) {
      round_solver(solution, seed, 3);
      for (int i = 1; i <= basic::TDIMX; ++i) {
        sum[static_cast<std::size_t>(i - 1)] += solution(i);
        sum_sq[static_cast<std::size_t>(i - 1)] += solution(i) * solution(i);
      }
    }
    for (int i = 1; i <= basic::TDIMX; ++i) {
      if (i == 2) continue;  // the herd level without records stays at 0
      const auto k = static_cast<std::size_t>(i - 1);
      const double m = sum[k] / kRounds, v = sum_sq[k] / kRounds - m * m;
      EXPECT_NEAR(m, mean[k], 0.1 * std::sqrt(variance[k])) << "equation " << i;
      EXPECT_NEAR(v, variance[k], 0.15 * variance[k]) << "equation " << i;
    }
  }
}

}  // namespace

TEST_F(IterationOnData, TryPlacesTheContributionsToGroupsAheadAndSolvesTheSameEquations) {
  // Genetic groups 9 and 10 follow the animals: the animals' pedigree records reach the
  // group blocks ahead of them, with the solutions of that moment, so the rounds differ from
  // the plain iteration while the solutions are the same.
  int rounds[2] = {0, 0};
  for (const bool placing_ahead : {false, true}) {
    SCOPED_TRACE(placing_ahead ? "try" : "iod");
    fresh();
    write("ped.txt", "animal sire dam\n1 9 10\n2 9 10\n3 9 10\n4 1 10\n5 3 2\n6 1 2\n7 4 5\n8 3 6\n");
    write("data.txt", "y animal sex\n4.5 4 1\n2.9 5 2\n3.9 6 2\n3.5 7 1\n5.0 8 1\n");
    build("datfile = 'data.txt' dep = y indep = animal sex;\n"
          "pedfile = 'ped.txt' indep = animal sire dam link = animal;",
          "y = sex animal;", "animal;\nresidual;",
          std::string(placing_ahead ? "solve = try " : "") + "iod_stop = 1e-11 iod_max = 100000");
    solver_test::DenseSystem equations = dense_equations();
    testing_support::CaptureStdout screen;
    run();
    rounds[placing_ahead] = solvers::iteration_.iterations_done;
    EXPECT_TRUE(solvers::converged());
    for (int i = 1; i <= basic::TDIMX; ++i) {
      double lhs = 0.0;
      for (int j = 1; j <= basic::TDIMX; ++j) lhs += equations.at(i, j) * solution(j);
      EXPECT_NEAR(lhs, equations.r[static_cast<std::size_t>(i - 1)], 1e-7) << "equation " << i;
    }
    // "use AddIodA" once a round, only with try.
    std::size_t shown = 0;
    for (std::size_t at = screen.text().find("use AddIodA"); at != std::string::npos;
         at = screen.text().find("use AddIodA", at + 1))
      ++shown;
    EXPECT_EQ(shown, placing_ahead ? static_cast<std::size_t>(rounds[1]) : 0U);
  }
  EXPECT_NE(rounds[0], rounds[1]);
}
