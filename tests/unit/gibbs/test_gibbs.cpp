#include "gibbs/gibbs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../capture.hpp"
#include "../solvers/solver_fixture.hpp"
#include "covariance/parameter_vector.hpp"
#include "gibbs/chain_summary.hpp"
#include "input/getkeys.hpp"
#include "linalg/random_numbers.hpp"
#include "pedigree/pedigree.hpp"
#include "solvers/iteration_on_data.hpp"

namespace {

using covariances::V;

std::size_t sz(long i) { return static_cast<std::size_t>(i); }

// ---- Effective sample size --------------------------------------------------------------

TEST(EffectiveSampleSize, HandComputedShortChain) {
  // x = 1,2,3,4: γ0 = 1.25, γ1 = 0.3125, γ2 = −0.375, γ3 = −0.5625; Γ0 = 1.5625 > 0,
  // Γ1 = −0.9375 ends the sum; τ = (2·1.5625 − 1.25)/1.25 = 1.5, ess = 4/1.5.
  const std::vector<double> x{1.0, 2.0, 3.0, 4.0};
  EXPECT_NEAR(modgibbs::EFS(x), 4.0 / 1.5, 1e-6);
}

TEST(EffectiveSampleSize, ConstantChainHasNone) {
  const std::vector<double> x(50, 0.25);
  EXPECT_EQ(modgibbs::EFS(x), 0.0F);
}

TEST(EffectiveSampleSize, AutoregressiveChainAgainstItsIntegratedAutocorrelationTime) {
  // x_t = ρ x_{t−1} + z_t has τ = (1 + ρ)/(1 − ρ): ρ = 0.5 gives ess = n/3, ρ = 0 gives n.
  for (const double rho : {0.0, 0.5}) {
    SCOPED_TRACE(rho);
    constexpr int n = 40000;
    double seed = 5511212312.0;
    std::vector<double> x(n);
    double previous = 0.0;
    for (double& value : x) previous = value = rho * previous + solvers::NORMAL(seed);
    const double want = n * (1.0 - rho) / (1.0 + rho);
    EXPECT_NEAR(modgibbs::EFS(x), want, 0.1 * want);
  }
}

// ---- Parts of a round on small models -----------------------------------------------------

class GibbsRound : public solver_test::SmallModel {
protected:
  void SetUp() override {
    SmallModel::SetUp();
    fresh();
  }

  // One trait, animal model: six animals, four with records.
  void animal_model() {
    write("ped.txt", "animal sire dam\n1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 3 4\n6 3 2\n");
    write("data.txt", "y animal\n1.0 3\n2.5 4\n0.5 5\n3.0 6\n");
    build("datfile = 'data.txt' dep = y indep = animal;\npedfile = 'ped.txt' indep = animal sire dam link = animal;",
          "y = animal;", "animal;\nresidual;");
  }

  void solutions(const std::vector<double>& values) {
    solvers::SOLUTION.allocate(1, basic::TDIMX, 0.0);
    for (int i = 1; i <= basic::TDIMX; ++i) solvers::SOLUTION(i) = values[sz(i - 1) % values.size()];
  }

  int structure_named(const std::string& name) {
    for (int s = 1; s <= covariances::TOT_COV; ++s)
      if (covariances::COV(s).name == name) return s;
    ADD_FAILURE() << "no structure " << name;
    return 1;
  }
};

// Numerator relationship matrix by the tabular method, on the codes of the pedigree.
std::vector<double> relationship_matrix(int n) {
  std::vector<double> a(sz(n) * sz(n), 0.0);
  auto at = [&](int i, int j) -> double& { return a[sz(i - 1) * sz(n) + sz(j - 1)]; };
  for (int i = 1; i <= n; ++i) {
    const int s = pedigree::SIRE(i), d = pedigree::DAM(i);
    for (int j = 1; j < i; ++j) {
      const double v = 0.5 * ((s > 0 ? at(j, s) : 0.0) + (d > 0 ? at(j, d) : 0.0));
      at(i, j) = at(j, i) = v;
    }
    at(i, i) = 1.0 + (s > 0 && d > 0 ? 0.5 * at(s, d) : 0.0);
  }
  return a;
}

// u′A⁻¹u by solving A w = u (Gaussian elimination, A is positive definite).
double quadratic_form_of_inverse(std::vector<double> a, std::vector<double> u) {
  const std::size_t n = u.size();
  std::vector<double> w = u;
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = a[i * n + k] / a[k * n + k];
      for (std::size_t j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
      w[i] -= f * w[k];
    }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = i + 1; j < n; ++j) w[i] -= a[i * n + j] * w[j];
    w[i] /= a[i * n + i];
  }
  double q = 0.0;
  for (std::size_t i = 0; i < n; ++i) q += u[i] * w[i];
  return q;
}

TEST_F(GibbsRound, AdditiveSumOfSquaresIsTheQuadraticFormOfTheInverseRelationshipMatrix) {
  animal_model();
  solutions({0.7, -1.2, 0.4, 2.0, -0.3, 0.9, 1.1});
  modgibbs::ALLOSS();
  for (int k = pfile_model::N_ESETS + 1; k <= equations::TOT_MMM; ++k) modgibbs::RANDOMSS(k, solvers::SOLUTION);
  const int animal = structure_named("animal");
  const int first = pfile_model::EFF(covariances::COV(animal).effect).first_eq;
  std::vector<double> u(sz(pedigree::MAXPED));
  for (int a = 1; a <= pedigree::MAXPED; ++a) u[sz(a - 1)] = solvers::SOLUTION(first + a - 1);
  const double want = quadratic_form_of_inverse(relationship_matrix(pedigree::MAXPED), u);
  EXPECT_NEAR(modgibbs::SS1(covariances::COV(animal).start)(1, 1), want, 1e-10);
}

TEST_F(GibbsRound, DegreesOfFreedomAreRecordsLessTwiceTheRank) {
  animal_model();
  modgibbs::SETDOFF();
  EXPECT_EQ(V(covariances::COV(structure_named("animal")).start).dof, 6.0 - 2.0);
  EXPECT_EQ(V(covariances::COV(structure_named("residual")).start).dof, 4.0 - 2.0);
}

TEST_F(GibbsRound, MissingResidualsAreDrawnFromTheirConditionalNormal) {
  // Records observing one of two traits: the other residual given the observed one e is
  // normal with mean R21/R11·e and variance R22 − R21²/R11 (R the residual base matrix).
  maternal_model();
  solutions({0.3, -0.2, 0.5});
  struct Moments {
    int record = 0, slot = 0;
    double mean = 0.0, variance = 0.0, sum = 0.0, sum_sq = 0.0;
  };
  std::vector<Moments> checks;
  for (int j = 1; j <= equations::KINDS(1).count; ++j) {
    const equations::MmmRecord rec = equations::MMM(j);
    if (*rec.ny != 1) continue;
    const covariances::VRec& base = V(V(*rec.C).base);
    const int seen = rec.t[0];
    const int missing = 3 - seen;
    double e = rec.y[0];
    for (int g = 1; g <= rec.m; ++g)
      if (rec.p(1, g) > 0) e -= rec.x(1, g) * solvers::SOLUTION(rec.p(1, g));
    const auto& r = base.ori;
    checks.push_back({j, 2, r(missing, seen) / r(seen, seen) * e,
                      r(missing, missing) - r(missing, seen) * r(missing, seen) / r(seen, seen)});
  }
  ASSERT_EQ(checks.size(), 2U);
  modgibbs::ALLOMMMCOPY();
  double seed = 5511212312.0;
  constexpr int kDraws = 40000;
  for (int draw = 0; draw < kDraws; ++draw) {
    modgibbs::COMPUTEMISSING(seed, solvers::SOLUTION);
    for (Moments& c : checks) {
      const double y = equations::MMM(c.record).y[sz(c.slot - 1)];
      c.sum += y;
      c.sum_sq += y * y;
    }
  }
  for (const Moments& c : checks) {
    SCOPED_TRACE(c.record);
    const double mean = c.sum / kDraws;
    EXPECT_NEAR(mean, c.mean, 4.0 * std::sqrt(c.variance / kDraws));
    EXPECT_NEAR(c.sum_sq / kDraws - mean * mean, c.variance, 0.03 * c.variance);
    EXPECT_GT(equations::MMM(c.record).t[1], 0);
  }
}

TEST_F(GibbsRound, CovarianceDrawsAreInvertedWishartWithTheSumOfSquaresAsScale) {
  // With S and ν fixed, the drawn matrices average S/(ν − q − 1).
  maternal_model();
  const int residual = covariances::COV(structure_named("residual")).start;
  const covariances::VRec& v = V(residual);
  ASSERT_EQ(v.rank, 2);
  constexpr double nu = 30.0;
  const double s[2][2] = {{40.0, 12.0}, {12.0, 25.0}};
  double seed = 5511212312.0;
  double sum[2][2] = {{0, 0}, {0, 0}};
  constexpr int kDraws = 20000;
  for (int c = 1; c <= covariances::TOT_V; ++c) V(c).dof = nu;
  for (int draw = 0; draw < kDraws; ++draw) {
    modgibbs::ALLOSS();
    for (int c = 1; c <= covariances::TOT_V; ++c) {
      auto& ss = modgibbs::SS1(c);
      for (long i = 1; i <= ss.rows(); ++i) ss(i, i) = 1.0;
    }
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) modgibbs::SS1(residual)(i + 1, j + 1) = s[i][j];
    modgibbs::draw_covariances(seed);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) sum[i][j] += V(residual).ori(i + 1, j + 1);
  }
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(sum[i][j] / kDraws, s[i][j] / (nu - 3.0), 0.02 * s[i][i] / (nu - 3.0));
}

TEST_F(GibbsRound, RecordsOfTheSamplingLog) {
  // The four forms of a record: burn-in after chain 1, burn-in after a comparison,
  // sampling before the first evaluation, sampling after mark_first. A criterion not
  // evaluated yet is never printed (its sentinel would fill the field with asterisks):
  // burn-in rounds before the first block ends, sampling rounds from mark_first to the
  // first check.
  pen_model("mark_first = 20 mark_next = 10 burn_next = 5");
  getkeys::METHOD = "GI";
  for (int c = 1; c <= covariances::TOT_V; ++c) {
    V(c).rat.fill(0.0);
    V(c).rat(1, 1) = c == 1 ? 0.25 : 0.7504;
  }
  auto& g = modgibbs::state_;
  struct Case {
    int burn_done, mark_done;
    double burn_criterion, mark_criterion;
    const char* want;
  };
  const Case cases[] = {
      {10, 0, modgibbs::BURN_CHAIN1, 0.0, "GI   0.5    10 - burnin --     250    750"},
      {20, 0, 0.0123, 0.0, "GI   0.5    20 - 0.0123 --     250    750"},
      {200, 10, 0.0001, modgibbs::MARK_WAITING, "GI   0.5    10 - waiting for first check --    250    750"},
      {200, 30, 0.0001, 0.25, "GI   0.5    30 - 0.2500 --     250    750"},
      {3, 0, modgibbs::BURN_UNSET, 0.0, "GI   0.5     3 - burnin --     250    750"},
      {200, 25, 0.0001, modgibbs::MARK_WAITING, "GI   0.5    25 - waiting for first check --    250    750"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    g.burn_done = c.burn_done;
    g.mark_done = c.mark_done;
    g.burn_criterion = c.burn_criterion;
    g.mark_criterion = c.mark_criterion;
    g.progress.finish();  // a line that opens a phase on the screen is shown at once
    testing_support::CaptureStdout screen;
    modgibbs::SAVERATIOS(0.5F, "print");
    EXPECT_NE(screen.text().find(c.want), std::string::npos) << screen.text();
  }
}

TEST_F(GibbsRound, RoundLinesReachTheScreenAtThePaceOfProgressLines) {
  // Every round offers its line; within a phase the pace holds back what comes before its
  // interval has passed (here never), and the end of the phase shows the last line held.
  // A change of phase shows the held line of the old phase and the new phase's first.
  pen_model("mark_first = 20 mark_next = 10 burn_next = 5");
  getkeys::METHOD = "GI";
  auto& g = modgibbs::state_;
  g.progress.interval = 1.0e9;
  g.burn_criterion = modgibbs::BURN_CHAIN1;
  auto screen_of = [](auto action) {
    testing_support::CaptureStdout screen;
    action();
    return screen.text();
  };
  const auto burn_in_round = [&](int done) {
    g.burn_done = done;
    return screen_of([] { modgibbs::show_round(0.5F); });
  };
  EXPECT_NE(burn_in_round(1).find("     1 - burnin --"), std::string::npos);
  EXPECT_EQ(burn_in_round(2), "");
  EXPECT_EQ(burn_in_round(3), "");
  const std::string end = screen_of([] { modgibbs::end_progress_phase(); });
  EXPECT_NE(end.find("     3 - burnin --"), std::string::npos) << end;
  EXPECT_EQ(end.find("     2 - burnin --"), std::string::npos) << end;
  // Sampling: the first round opens the phase; the first round past mark_first opens the next
  // and brings the held line of the waiting phase with it.
  g.mark_criterion = modgibbs::MARK_WAITING;
  for (int done : {1, 2}) {
    g.mark_done = done;
    const std::string text = screen_of([] { modgibbs::SAVERATIOS(0.5F, "print"); });
    EXPECT_EQ(text.find("waiting for first check") != std::string::npos, done == 1) << text;
  }
  g.mark_done = 21;
  g.mark_criterion = 0.25;
  const std::string change = screen_of([] { modgibbs::SAVERATIOS(0.5F, "print"); });
  const auto held = change.find("     2 - waiting for first check"), opened = change.find("    21 - 0.2500 --");
  EXPECT_NE(held, std::string::npos) << change;
  EXPECT_NE(opened, std::string::npos) << change;
  EXPECT_LT(held, opened) << change;
  // "noprint" writes the log only.
  g.progress.finish();
  EXPECT_EQ(screen_of([] { modgibbs::SAVERATIOS(0.5F, "noprint"); }), "");
}

}  // namespace
