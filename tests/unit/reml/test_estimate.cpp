// The REML estimation end to end: a small parameter file run through the whole program
// (set-up, optimiser, final report), its estimates, objective and standard errors against
// the dense reference of dense_reml.hpp on the same simulated data.
#include "reml/likelihood.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "control/reset_all.hpp"
#include "control/zor.hpp"
#include "covariance/covariances.hpp"
#include "reml/average_information.hpp"
#include "covariance/parameter_vector.hpp"
#include "covariance/scaling.hpp"
#include "covariance/standard_errors.hpp"
#include "equations/setup_mme.hpp"
#include "linalg/fspak.hpp"
#include "platform/stop.hpp"
#include "../scratch.hpp"
#include "dense_reml.hpp"
#include "simulated_population.hpp"

namespace {

using dense_reml::Mat;
using dense_reml::Vec;
using simulated::Population;
using simulated::Record;

// One row of a covariance structure in the dense model: its trait and the level of the
// effect a record carries (1-based; the animal, its dam, or the record itself).
struct Row {
  int trait;
  std::function<int(std::size_t record)> level;
};
// A covariance structure: its rows and whether its levels are related through the
// pedigree (relationship matrix) or independent (identity).
struct Structure {
  std::vector<Row> rows;
  bool pedigree;
};

// One observed trait value.
struct Observation {
  std::size_t record;
  int trait;
};

std::vector<Observation> observations(const Population& pop, int traits) {
  std::vector<Observation> obs;
  for (std::size_t r = 0; r < pop.records.size(); ++r)
    for (int t = 1; t <= traits; ++t)
      if (pop.records[r].y[t - 1] != simulated::MISSING) obs.push_back({r, t});
  return obs;
}

// The dense model: herd within trait fixed; one component per element (i ≤ j, row by
// row) of every structure's matrix, in the order of zor's parameter vector.
dense_reml::Problem dense_problem(const Population& pop, int traits, const std::vector<Structure>& structures) {
  const std::vector<Observation> obs = observations(pop, traits);
  const std::size_t m = obs.size();
  dense_reml::Problem problem;
  problem.x = dense_reml::zeros(m, static_cast<std::size_t>(traits * simulated::HERDS));
  for (std::size_t a = 0; a < m; ++a) {
    const Record& r = pop.records[obs[a].record];
    problem.y.push_back(r.y[obs[a].trait - 1]);
    problem.x[a][static_cast<std::size_t>((obs[a].trait - 1) * simulated::HERDS + r.herd - 1)] = 1.0;
  }
  for (const Structure& s : structures) {
    auto kernel = [&](int i, int j) {
      if (i == 0 || j == 0) return 0.0;
      if (s.pedigree) return pop.a[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
      return i == j ? 1.0 : 0.0;
    };
    // Σ over the ordered row pairs (p, q) of the component: [trait p][trait q] K(level p, level q).
    auto pair = [&](const Row& p, const Row& q, const Observation& a, const Observation& b) {
      if (p.trait != a.trait || q.trait != b.trait) return 0.0;
      return kernel(p.level(a.record), q.level(b.record));
    };
    const std::size_t n = s.rows.size();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i; j < n; ++j) {
        Mat v = dense_reml::zeros(m, m);
        for (std::size_t a = 0; a < m; ++a)
          for (std::size_t b = 0; b < m; ++b) {
            v[a][b] = pair(s.rows[i], s.rows[j], obs[a], obs[b]);
            if (i != j) v[a][b] += pair(s.rows[j], s.rows[i], obs[a], obs[b]);
          }
        problem.v.push_back(std::move(v));
      }
  }
  return problem;
}

// One matrix of every covariance structure (member of VRec), upper triangles packed row
// by row like the dense components.
template <class M>
Vec packed_over_structures(const M covariances::VRec::* member) {
  Vec packed;
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) {
    const M& m = covariances::V(iv).*member;
    for (long i = 1; i <= m.rows(); ++i)
      for (long j = i; j <= m.rows(); ++j) packed.push_back(m(i, j));
  }
  return packed;
}

// zor's natural-scale matrices packed like the dense components.
Vec zor_components() { return packed_over_structures(&covariances::VRec::nat); }

// The standard errors of the natural-scale components from the Hessian factor the
// estimation left, packed the same way.
Vec zor_standard_errors() {
  const int n = covariances::DIMXX;
  covariances::STDERROR("nat", covariances::GRADIENT.span().subspan(static_cast<std::size_t>(n)));
  return packed_over_structures(&covariances::VRec::err);
}

// The scale of component k for relative comparisons: a variance itself, a covariance
// the geometric mean of its two variances.
std::vector<double> component_scales(const std::vector<Structure>& structures, const Vec& theta) {
  std::vector<double> scale;
  std::size_t k = 0;
  for (const Structure& s : structures) {
    const std::size_t n = s.rows.size();
    std::vector<std::size_t> diagonal(n);
    for (std::size_t i = 0, at = k; i < n; at += n - i, ++i) diagonal[i] = at;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i; j < n; ++j)
        scale.push_back(std::sqrt(std::fabs(theta[diagonal[i]] * theta[diagonal[j]])));
    k += n * (n + 1) / 2;
  }
  return scale;
}

// zor's objective at the natural-scale components theta (one matrix per structure, in
// the order of the structures), taken to the analysis scale.
// What the report reads at the end of a run (objective, solutions, components) must be
// that of an evaluation at the result, whether the run kept it or evaluated it again (runs
// without a solutions file, which would put the solutions back on the data's scale).
void expect_final_state_of_an_evaluation_at_the_result() {
  const int n = covariances::DIMXX;
  std::vector<double> x(static_cast<std::size_t>(n)), g(static_cast<std::size_t>(n + n * n));
  covariances::CONCATPOINTXX(x);
  const double value = covariances::LV;
  const std::vector<double> solutions(setup_mme::MM_RHS.span().begin(), setup_mme::MM_RHS.span().end());
  const Vec components = zor_components();
  EXPECT_EQ(likelihood::FUNKRZ_VALUE(n, x, g), value);
  // The point is the canonical root of the matrices evaluated, which reproduces them only to
  // rounding (L·L' of a root of V is V within an ulp or two): the matrices agree to that.
  const Vec again_components = zor_components();
  ASSERT_EQ(again_components.size(), components.size());
  for (std::size_t k = 0; k < components.size(); ++k) {
    EXPECT_NEAR(again_components[k], components[k], 1e-15 * std::fabs(components[k])) << "component " << k + 1;
  }
  const auto again = setup_mme::MM_RHS.span();
  ASSERT_EQ(again.size(), solutions.size());
  for (std::size_t k = 0; k < solutions.size(); ++k) EXPECT_EQ(again[k], solutions[k]) << "solution " << k + 1;
}

double zor_objective(const Vec& theta) {
  std::size_t k = 0;
  for (int s = 1; s <= covariances::TOT_COV; ++s) {
    if (covariances::COV(s).start <= 0) continue;  // an entry without matrices of its own
    covariances::VRec& v = covariances::V(covariances::COV(s).start);
    for (long i = 1; i <= v.nat.rows(); ++i)
      for (long j = i; j <= v.nat.rows(); ++j) v.nat(i, j) = v.nat(j, i) = theta[k++];
    covariances::SCALEMATRIX(s, v.nat, v.ori);
  }
  const int n = covariances::DIMXX;
  std::vector<double> x(static_cast<std::size_t>(n)), g(static_cast<std::size_t>(n + n * n));
  EXPECT_EQ(k, theta.size());
  covariances::COVTOVECTOR(x, "dec");
  return likelihood::FUNKRZ(n, x, g);
}

struct Case {
  std::string name;
  int traits;
  std::string data_keys;    // DATA section
  std::string model;        // MODEL section
  std::string covariance;   // COVARIANCE section
  std::vector<Structure> structures;
  Vec start;                // dense start
};

const auto animal_level = [](const Population* pop) {
  return [pop](std::size_t r) { return pop->records[r].animal; };
};
const auto dam_level = [](const Population* pop) {
  return [pop](std::size_t r) { return pop->records[r].dam; };
};
const auto record_level = [](std::size_t r) { return static_cast<int>(r) + 1; };

std::vector<Case> cases(const Population* pop) {
  const std::string data1 = "datfile = 'data.txt' dep = y1 indep = herd animal litter mat;\n";
  const std::string ped = "pedfile = 'ped.txt' indep = animal sire dam link = animal";
  const Row additive1{1, animal_level(pop)}, additive2{2, animal_level(pop)}, maternal1{1, dam_level(pop)};
  const Row residual1{1, record_level}, residual2{2, record_level};
  return {
      {"univariate", 1, data1 + ped + ";", "y1 = herd animal;\nscale non y1;", "animal;\nresidual;",
       {{{additive1}, true}, {{residual1}, false}}, {1.0, 1.0}},
      // The same on data scaled for the analysis: estimates and errors back on the natural scale.
      {"univariate, scaled data", 1, data1 + ped + ";", "y1 = herd animal;", "animal;\nresidual;",
       {{{additive1}, true}, {{residual1}, false}}, {1.0, 1.0}},
      {"two traits with missing values", 2,
       "datfile = 'data.txt' dep = y1 y2 indep = herd animal litter mat;\n" + ped + ";",
       "y1 y2 = herd animal;\nscale non y1 y2;", "animal;\nresidual;",
       {{{additive1, additive2}, true}, {{residual1, residual2}, false}}, {1.0, 0.0, 1.0, 1.0, 0.0, 1.0}},
      {"extra random effect", 1, data1 + ped + ";", "y1 = herd animal litter;\nscale non y1;",
       "animal;\nlitter;\nresidual;",
       {{{additive1}, true}, {{Row{1, dam_level(pop)}}, false}, {{residual1}, false}}, {1.0, 0.5, 1.0}},
      {"maternal", 1, data1 + ped + " mat;", "y1 = herd animal mat;\nscale non y1;", "animal;\nresidual;",
       {{{additive1, maternal1}, true}, {{residual1}, false}}, {1.0, 0.0, 0.5, 1.0}},
  };
}

class Estimate : public testing_support::ScratchFolderTest {
protected:
  Population pop_ = simulated::simulate(20261215);

  // Runs the whole program on the case's parameter file with the REML method given (ag:
  // quasi-Newton, ai: average information); the run must end normally.
  void run(const Case& c, const std::string& method) {
    write("ped.txt", simulated::pedigree_text(pop_));
    write("data.txt", simulated::data_text(pop_, c.traits));
    write("run.par", "DATA\n" + c.data_keys + "\nMODEL\n" + c.model + "\nCOVARIANCE\n" + c.covariance +
                         "\nSYSTEM\n  method = " + method + ";\n  missing_value = -99;\nEND\n");
    run_parameter_file();
  }

  // Runs the whole program on run.par of the scratch folder; the run must end normally.
  void run_parameter_file() {
    std::filesystem::current_path(dir_);
    control::reset_all();
    char program[] = "zor";
    char pfile[] = "run.par";
    char* argv[] = {program, pfile, nullptr};
    try {
      control::run(2, argv);
    } catch (const platform::Stop& stop) {
      ASSERT_EQ(stop.exit_status, 0) << stop.text;
    }
  }
};

// Estimates to 1e-5 of each component's scale; the objective at the estimates and at a
// second point, as a difference (the constants of the two objectives differ), to 1e-6;
// the standard errors within 2 % of those from the exact Hessian of the dense objective.
//
// The optimiser alone stops too early for 1e-5: its relative gradient test divides by
// |−2 log L|, which carries an arbitrary constant (here about 300), and so accepts
// gradients that leave the components about 3e-5 off. The Newton step with the Hessian
// by differences after convergence brings them to about 1e-7. Average-information REML
// reaches the same estimates, and its standard errors from the inverse of the
// average-information matrix agree with those of the dense average information.
TEST_F(Estimate, EstimatesObjectiveAndStandardErrorsAgreeWithTheDenseRestrictedLikelihood) {
  for (const std::string method : {"ag", "ai"})
  for (const Case& c : cases(&pop_)) {
    SCOPED_TRACE(c.name + ", method " + method);
    const dense_reml::Problem problem = dense_problem(pop_, c.traits, c.structures);
    const Vec expected = dense_reml::maximise(problem, c.start);
    run(c, method);
    ASSERT_EQ(covariances::OPT_STAT, 1);
    // The last step of average information, predicted to leave less than its polishing
    // limit, is evaluated for its objective alone: one selected inverse fewer than evaluations.
    if (method == "ai") {
      EXPECT_LT(fspak::state_.calls[61], covariances::N_ITER);
    }
    const Vec estimates = zor_components();
    ASSERT_EQ(estimates.size(), expected.size());
    const std::vector<double> scale = component_scales(c.structures, expected);
    for (std::size_t k = 0; k < expected.size(); ++k)
      EXPECT_NEAR(estimates[k], expected[k], 1e-5 * scale[k]) << "component " << k + 1;
    const Vec errors = zor_standard_errors();
    expect_final_state_of_an_evaluation_at_the_result();
    const Mat covariance = dense_reml::sampling_covariance(
        problem, expected,
        method == "ai" ? dense_reml::Curvature::average_information : dense_reml::Curvature::exact);
    for (std::size_t k = 0; k < expected.size(); ++k) {
      const double want = std::sqrt(covariance[k][k]);
      EXPECT_NEAR(errors[k], want, 0.02 * want) << "standard error " << k + 1;
    }
    Vec other = expected;
    for (double& value : other) value *= 1.3;
    const double zor_difference = zor_objective(other) - zor_objective(estimates);
    const double dense_difference =
        dense_reml::evaluate(problem, other).objective - dense_reml::evaluate(problem, estimates).objective;
    EXPECT_NEAR(zor_difference, dense_difference, 1e-6 * std::fabs(dense_difference));
    EXPECT_GT(dense_difference, 0.0);
  }
}

// The Newton step after convergence does not lower the objective of this case (a mean
// beside the sex classes, removed as dependent), so the run ends with the state it kept at
// the result instead of evaluating there again: the report must read the same.
TEST_F(Estimate, StateKeptAtTheResultIsThatOfAnEvaluationThere) {
  const std::filesystem::path source = std::filesystem::path(ZOR_SOURCE_DIR) / "tests/cases/reml_dependent_equations";
  for (const char* name : {"data.txt", "pedigree.txt"}) std::filesystem::copy_file(source / name, dir_ / name);
  write("run.par",
        "DATA\n  datfile = 'data.txt' dep = y indep = animal sex mu;\n"
        "  pedfile = 'pedigree.txt' indep = animal sire dam link = animal;\n"
        "MODEL\n  y = mu sex animal;\nCOVARIANCE\n  animal;\n  residual;\nSYSTEM\n  method = ag;\nEND\n");
  run_parameter_file();
  ASSERT_EQ(covariances::OPT_STAT, 1);
  expect_final_state_of_an_evaluation_at_the_result();
}

}  // namespace

namespace {

// The average-information matrix in the Cholesky roots, from the equation records and one
// solve per parameter, against the dense w'Pw of the same model: with V_a = x1², V_e = x2²
// (no scaling) it is J' AI J, J = diag(2 x1, 2 x2). Checked away from the optimum (where
// the average information differs from the Hessian), so a wrong sign of a cross term or
// a missing solve shows.
TEST_F(Estimate, AverageInformationInTheRootsIsTheDenseOneByTheChainRule) {
  const Case c = cases(&pop_).front();
  const dense_reml::Problem problem = dense_problem(pop_, c.traits, c.structures);
  run(c, "ai");
  const Vec theta{0.7, 1.9};
  const std::vector<double> roots{std::sqrt(theta[0]), std::sqrt(theta[1])};
  const dense_reml::Evaluation dense = dense_reml::evaluate(problem, theta);
  std::vector<double> x = roots, g(6);
  matrices::Matrix information;
  likelihood::FUNKRZ_AT_FACTOR(2, x, g, [&] { information = average_information::INFORMATION(2); });
  ASSERT_EQ(information.rows(), 2);
  for (int k = 1; k <= 2; ++k)
    for (int l = 1; l <= 2; ++l) {
      const double want = 4.0 * roots[static_cast<std::size_t>(k - 1)] * roots[static_cast<std::size_t>(l - 1)] *
                          dense.information[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(l - 1)];
      EXPECT_NEAR(information(k, l), want, 1e-6 * std::fabs(want)) << "AI(" << k << "," << l << ")";
    }
}

// The step where the average information is singular (a root at zero, no curvature in
// it): the small ridge leaves the step of the other parameters the Newton step.
TEST(AverageInformationStep, RidgeMakesASingularMatrixInvertible) {
  matrices::Matrix singular(2, 2, 0.0);
  singular(1, 1) = 4.0;
  const std::vector<double> gradient{2.0, 0.0};
  const std::vector<double> step = average_information::newton_step(singular, gradient);
  EXPECT_NEAR(step[0], -0.5, 1e-8);
  EXPECT_EQ(step[1], 0.0);
  matrices::Matrix regular(2, 2, 1.0);
  regular(1, 1) = regular(2, 2) = 2.0;
  const std::vector<double> newton = average_information::newton_step(regular, std::vector<double>{3.0, 0.0});
  EXPECT_NEAR(newton[0], -2.0, 1e-12);
  EXPECT_NEAR(newton[1], 1.0, 1e-12);
}

}  // namespace
