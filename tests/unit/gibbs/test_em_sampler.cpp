#include "gibbs/em_sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../reml/dense_reml.hpp"
#include "../solvers/solver_fixture.hpp"
#include "gibbs/gibbs.hpp"
#include "gibbs/selection_differentials.hpp"
#include "input/getkeys.hpp"
#include "platform/stop.hpp"
#include "pedigree/pedigree.hpp"
#include "solvers/coefficient_iteration.hpp"
#include "solvers/iteration_on_data.hpp"

namespace {

using covariances::V;
using dense_reml::Mat;
using dense_reml::Vec;

std::size_t sz(long i) { return static_cast<std::size_t>(i); }

// The expected update is computed densely from the mixed model equations C x = r at the
// current matrices: x̂ = C⁻¹r, the prediction error covariance C⁻¹, and for every record
// E[v v′] = v̂ v̂′ + W C⁻¹ W′.
struct Dense {
  int n = 0;
  Vec solution;
  Mat inverse;  // C⁻¹
};

Dense dense_model() {
  const solver_test::DenseSystem system = solver_test::dense_equations();
  Dense d;
  d.n = system.n;
  d.solution = solver_test::dense_solve(system);
  d.inverse = dense_reml::zeros(sz(d.n), sz(d.n));
  for (int j = 1; j <= d.n; ++j) {
    solver_test::DenseSystem unit = system;
    std::fill(unit.r.begin(), unit.r.end(), 0.0);
    unit.r[sz(j - 1)] = 1.0;
    const Vec column = solver_test::dense_solve(unit);
    for (int i = 1; i <= d.n; ++i) d.inverse[sz(i - 1)][sz(j - 1)] = column[sz(i - 1)];
  }
  return d;
}

// Lower Cholesky factor L of a positive definite matrix: Σ_k L(:,k) L(:,k)′ = a.
Mat cholesky(const Mat& a) {
  const std::size_t n = a.size();
  Mat l = dense_reml::zeros(n, n);
  for (std::size_t j = 0; j < n; ++j) {
    double d = a[j][j];
    for (std::size_t k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
    l[j][j] = std::sqrt(d);
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = a[i][j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
      l[i][j] = s / l[j][j];
    }
  }
  return l;
}

// EM-REML of a random effect with G ⊗ A, levels = pedigree codes:
// G(i, j) = Σ_ab A⁻¹(a, b)·(x̂_ai x̂_bj + C⁻¹(ai, bj)) / q.
Mat expected_genetic(const Dense& d, int effect) {
  const pfile_model::EffRec& eff = pfile_model::EFF(effect);
  const int q = pedigree::MAXPED, rows = eff.length;
  std::vector<int> sire(sz(q) + 1, 0), dam(sz(q) + 1, 0);
  for (int a = 1; a <= q; ++a) {
    sire[sz(a)] = pedigree::SIRE(a);
    dam[sz(a)] = pedigree::DAM(a);
  }
  Mat a_inverse;
  double log_det = 0.0;
  dense_reml::spd_inverse(dense_reml::relationships(sire, dam), a_inverse, log_det);
  auto eq = [&](int level, int row) { return sz(eff.first_eq + (level - 1) * rows + row - 2); };
  Mat g = dense_reml::zeros(sz(rows), sz(rows));
  for (int i = 1; i <= rows; ++i)
    for (int j = 1; j <= rows; ++j)
      for (int a = 1; a <= q; ++a)
        for (int b = 1; b <= q; ++b)
          g[sz(i - 1)][sz(j - 1)] += a_inverse[sz(a - 1)][sz(b - 1)] *
                                     (d.solution[eq(a, i)] * d.solution[eq(b, j)] + d.inverse[eq(a, i)][eq(b, j)]) / q;
  return g;
}

struct ResidualRecord {
  Mat q;  // inverse of the record's residual matrix, full size
  Mat s;  // E[e e′] at its observed positions, full size
};

std::vector<ResidualRecord> residual_records(const Dense& d, int length) {
  std::vector<ResidualRecord> records;
  for (int k = 1; k <= pfile_model::N_ESETS; ++k)
    for (int r = 0; r < equations::KINDS(k).count; ++r) {
      const equations::MmmRecord rec = equations::record_of_kind(k, r);
      ResidualRecord out{dense_reml::zeros(sz(length), sz(length)), dense_reml::zeros(sz(length), sz(length))};
      const auto& inv = V(*rec.C).inv;
      for (int i = 1; i <= length; ++i)
        for (int j = 1; j <= length; ++j) out.q[sz(i - 1)][sz(j - 1)] = inv(i, j);
      for (int a = 1; a <= *rec.ny; ++a)
        for (int b = 1; b <= *rec.ny; ++b) {
          double ea = rec.y[sz(a - 1)], eb = rec.y[sz(b - 1)], pev = 0.0;
          for (int f = 1; f <= rec.m; ++f) {
            if (rec.p(a, f) > 0) ea -= rec.x(a, f) * d.solution[sz(rec.p(a, f) - 1)];
            if (rec.p(b, f) > 0) eb -= rec.x(b, f) * d.solution[sz(rec.p(b, f) - 1)];
            for (int g = 1; g <= rec.m; ++g)
              if (rec.p(a, f) > 0 && rec.p(b, g) > 0)
                pev += rec.x(a, f) * rec.x(b, g) * d.inverse[sz(rec.p(a, f) - 1)][sz(rec.p(b, g) - 1)];
          }
          out.s[sz(rec.t[sz(a - 1)] - 1)][sz(rec.t[sz(b - 1)] - 1)] = ea * eb + pev;
        }
      records.push_back(out);
    }
  return records;
}

Mat product(const Mat& a, const Mat& b) {
  Mat c = dense_reml::zeros(a.size(), b.front().size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < b.size(); ++k)
      for (std::size_t j = 0; j < c.front().size(); ++j) c[i][j] += a[i][k] * b[k][j];
  return c;
}

// R from the REML score equation with the weights at the current matrices,
// Σ_r Q_r (R − S_r) Q_r = 0 at the free elements (k ≤ i) of R, by applying the map
// R ↦ Σ_r Q_r R Q_r to the symmetric unit matrices of the free elements.
Mat expected_residual(const std::vector<ResidualRecord>& records, const covariances::VRec& v, int length) {
  std::vector<std::pair<int, int>> free;
  for (int k = 0; k < length; ++k)
    for (int i = k; i < length; ++i)
      if (v.pattern(k + 1, i + 1)) free.emplace_back(k, i);
  auto apply = [&](const Mat& r) {
    Mat sum = dense_reml::zeros(sz(length), sz(length));
    for (const ResidualRecord& rec : records) {
      const Mat qrq = product(product(rec.q, r), rec.q);
      for (int i = 0; i < length; ++i)
        for (int j = 0; j < length; ++j) sum[sz(i)][sz(j)] += qrq[sz(i)][sz(j)];
    }
    return sum;
  };
  solver_test::DenseSystem system;
  system.n = static_cast<int>(free.size());
  system.c.assign(free.size() * free.size(), 0.0);
  system.r.assign(free.size(), 0.0);
  for (std::size_t b = 0; b < free.size(); ++b) {
    Mat unit = dense_reml::zeros(sz(length), sz(length));
    unit[sz(free[b].first)][sz(free[b].second)] = unit[sz(free[b].second)][sz(free[b].first)] = 1.0;
    const Mat image = apply(unit);
    for (std::size_t a = 0; a < free.size(); ++a)
      system.at(static_cast<int>(a + 1), static_cast<int>(b + 1)) = image[sz(free[a].first)][sz(free[a].second)];
  }
  Mat right = dense_reml::zeros(sz(length), sz(length));
  for (const ResidualRecord& rec : records) {
    const Mat qsq = product(product(rec.q, rec.s), rec.q);
    for (int i = 0; i < length; ++i)
      for (int j = 0; j < length; ++j) right[sz(i)][sz(j)] += qsq[sz(i)][sz(j)];
  }
  for (std::size_t a = 0; a < free.size(); ++a) system.r[a] = right[sz(free[a].first)][sz(free[a].second)];
  const Vec x = solver_test::dense_solve(system);
  Mat r = dense_reml::zeros(sz(length), sz(length));
  for (std::size_t a = 0; a < free.size(); ++a) r[sz(free[a].first)][sz(free[a].second)] = r[sz(free[a].second)][sz(free[a].first)] = x[a];
  return r;
}

void expect_matrix(const matrices::Matrix& got, const Mat& want, const std::string& what) {
  for (long i = 1; i <= got.rows(); ++i)
    for (long j = 1; j <= got.cols(); ++j)
      EXPECT_NEAR(got(i, j), want[sz(i - 1)][sz(j - 1)], 1e-9 * (1.0 + std::abs(want[sz(i - 1)][sz(j - 1)])))
          << what << " (" << i << "," << j << ")";
}

class EmUpdate : public solver_test::SmallModel {
protected:
  void SetUp() override {
    SmallModel::SetUp();
    fresh();
  }

  void model(const std::string& data, const std::string& dependent, const std::string& model_line) {
    write("ped.txt", "animal sire dam\n1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 3 4\n6 3 2\n");
    write("data.txt", data);
    build("datfile = 'data.txt' dep = " + dependent + " indep = herd animal;\n"
          "pedfile = 'ped.txt' indep = animal sire dam link = animal;",
          model_line, "animal;\nresidual;");
  }

  int structure_named(const std::string& name) {
    for (int s = 1; s <= covariances::TOT_COV; ++s)
      if (covariances::COV(s).name == name) return s;
    ADD_FAILURE() << "no structure " << name;
    return 1;
  }

  // The update with the draw replaced by its expectation: C⁻¹ = Σ_k L_k L_k′, so the
  // products of the draws L_k summed are the expected products of one draw. The last
  // column goes in with the solutions, in the one pass of a round.
  void expected_update(const Dense& d) {
    const Mat l = cholesky(d.inverse);
    platform::FVec<double> vector(1, d.n), solution(1, d.n);
    modgibbs::clear_em_sums();
    for (int k = 1; k <= d.n; ++k) {
      for (int i = 1; i <= d.n; ++i) vector(i) = l[sz(i - 1)][sz(k - 1)];
      if (k < d.n) modgibbs::add_draw_products(vector);
    }
    for (int i = 1; i <= d.n; ++i) solution(i) = d.solution[sz(i - 1)];
    modgibbs::add_round_products(vector, solution);
    modgibbs::update_covariances();
  }
};

struct Case {
  const char* name;
  const char* data;
  const char* dependent;
  const char* model;
};

const Case CASES[] = {
    {"one trait", "y herd animal\n10 1 3\n11 2 4\n12 2 5\n13 1 5\n14 1 6\n9 2 6\n", "y", "y = herd animal;"},
    {"two traits complete",
     "y1 y2 herd animal\n10 20 1 3\n11 18 2 4\n12 22 2 5\n13 25 1 5\n14 21 1 6\n9 19 2 6\n", "y1 y2",
     "y1 y2 = herd animal;"},
    {"two traits, a trait missing on two records",
     "y1 y2 herd animal\n10 20 1 3\n11 11111000 2 4\n12 22 2 5\n11111000 25 1 5\n14 21 1 6\n9 19 2 6\n", "y1 y2",
     "y1 y2 = herd animal;"},
    {"two traits never on one record: the residual covariance is fixed at zero",
     "y1 y2 herd animal\n10 11111000 1 3\n11 11111000 2 4\n12 11111000 1 5\n11111000 25 2 5\n11111000 21 1 6\n"
     "11111000 19 2 6\n",
     "y1 y2", "y1 y2 = herd animal;"},
};

TEST_F(EmUpdate, ExpectedUpdateIsTheEmRemlStep) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    fresh();
    model(c.data, c.dependent, c.model);
    const Dense d = dense_model();
    const int animal = covariances::COV(structure_named("animal")).start;
    const int residual = covariances::COV(structure_named("residual")).start;
    const int length = static_cast<int>(V(residual).ori.rows());
    const Mat want_genetic = expected_genetic(d, covariances::COV(structure_named("animal")).effect);
    const std::vector<ResidualRecord> records = residual_records(d, length);
    const Mat want_residual = expected_residual(records, V(residual), length);
    const bool fixed_covariance = std::string(c.name).find("fixed") != std::string::npos;
    if (fixed_covariance) {
      ASSERT_FALSE(V(residual).pattern(1, 2));
    }
    expected_update(d);
    expect_matrix(V(animal).ori, want_genetic, "random effect");
    expect_matrix(V(residual).ori, want_residual, "residual");
    if (fixed_covariance) {
      EXPECT_EQ(V(residual).ori(1, 2), 0.0);
    }
  }
}

TEST_F(EmUpdate, CompleteRecordsGiveTheMeanExpectedResidualProducts) {
  // With every record complete Q R Q = Q S Q for one Q: R = Σ_r E[e_r e_r′] / N.
  model(CASES[1].data, CASES[1].dependent, CASES[1].model);
  const Dense d = dense_model();
  const int residual = covariances::COV(structure_named("residual")).start;
  const std::vector<ResidualRecord> records = residual_records(d, 2);
  Mat mean = dense_reml::zeros(2, 2);
  for (const ResidualRecord& rec : records)
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 2; ++j) mean[i][j] += rec.s[i][j] / static_cast<double>(records.size());
  expected_update(d);
  expect_matrix(V(residual).ori, mean, "residual");
}

// ---- Sweeps of the prediction errors ---------------------------------------------------

TEST_F(EmUpdate, DrawSweepsOfBothIterativeSolversTakeTheDataAsZero) {
  // One trait: every level is a block of one equation and iteration on data visits them in
  // equation order, so one sweep of either solver from the same start is the same
  // Gauss-Seidel step; with a zero right-hand side for both.
  model(CASES[0].data, CASES[0].dependent, CASES[0].model);
  platform::FVec<double> on_data(1, basic::TDIMX), on_matrix(1, basic::TDIMX);
  for (int i = 1; i <= basic::TDIMX; ++i) on_data(i) = on_matrix(i) = 0.1 * i;
  getkeys::iod_max = 1;
  double seed = 1.0;
  solvers::SOLVERIOD(on_data, seed, 0);
  solvers::SOLVERIOC(on_matrix, seed, 0);
  for (int i = 1; i <= basic::TDIMX; ++i) EXPECT_NEAR(on_data(i), on_matrix(i), 1e-12) << "equation " << i;
}

// ---- Selection differentials ------------------------------------------------------------

class SelectionDifferentials : public EmUpdate {
protected:
  // Two traits on the six animals of the pedigree; true values per animal and trait.
  void set_up(float proportion, const std::vector<std::vector<double>>& truth, bool name_line = true) {
    model(CASES[1].data, CASES[1].dependent, CASES[1].model);
    std::ostringstream file;
    file << "leading line\n";
    for (const auto& animal : truth) {
      std::string label = name_line ? "animal" : "bull";
      label.resize(26, ' ');
      file << label;
      for (const double v : animal) file << platform::write_value("(F12.5)", v);
      file << "\n";
    }
    write("true.blups", file.str());
    getkeys::PROPORTION = proportion;
  }

  // The solutions of the animal effect := predictions (animal × trait).
  platform::FVec<double> solutions(const std::vector<std::vector<double>>& predictions) {
    const pfile_model::EffRec& animal = pfile_model::EFF(covariances::COV(structure_named("animal")).effect);
    platform::FVec<double> x(1, basic::TDIMX, 0.0);
    for (std::size_t a = 0; a < predictions.size(); ++a)
      for (std::size_t t = 0; t < predictions[a].size(); ++t)
        x(animal.first_eq + static_cast<int>(a) * animal.length + static_cast<int>(t)) = predictions[a][t];
    return x;
  }

  std::vector<std::string> ratio_lines() {
    std::ifstream in(dir_ / "ratios.blups");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

const std::vector<std::vector<double>> TRUTH = {{5, -1}, {3, 2}, {1, 0}, {6, 4}, {2, 3}, {4, 1}};

TEST_F(SelectionDifferentials, RatioOfTheTrueMeansOfTheSelectedAndTheBest) {
  // Half of six animals. Trait 1: the best are 4, 1, 6 (mean 5); predictions that rank
  // 1, 2, 3 highest select true values 5, 3, 1 (mean 3): ratio 0.6. Trait 2: predictions
  // ranked as the truth give 1. The second call appends a line without reading again.
  set_up(0.5F, TRUTH);
  modgibbs::prepare_selection_differentials();
  const std::vector<std::vector<double>> predicted = {{9, -1}, {8, 2}, {7, 0}, {1, 4}, {2, 3}, {3, 1}};
  modgibbs::COMP_SELDIF(solutions(predicted), 10);
  std::filesystem::remove(dir_ / "true.blups");
  modgibbs::COMP_SELDIF(solutions(TRUTH), 20);
  const std::vector<std::string> lines = ratio_lines();
  ASSERT_EQ(lines.size(), 2U);
  int round = 0;
  double first = 0.0, second = 0.0;
  std::istringstream(lines[0]) >> round >> first >> second;
  EXPECT_EQ(round, 10);
  EXPECT_NEAR(first, 0.6, 1e-6);
  EXPECT_NEAR(second, 1.0, 1e-6);
  std::istringstream(lines[1]) >> round >> first >> second;
  EXPECT_EQ(round, 20);
  EXPECT_NEAR(first, 1.0, 1e-6);
  EXPECT_NEAR(second, 1.0, 1e-6);
}

TEST_F(SelectionDifferentials, RequestsThatCannotWorkStopTheRun) {
  struct Refused {
    const char* name;
    float proportion;
    std::vector<std::vector<double>> truth;
    bool name_line;
  };
  const Refused cases[] = {
      {"proportion 0 selects nobody", 0.0F, TRUTH, true},
      {"proportion below one animal", 0.1F, TRUTH, true},
      {"no line names the animal effect", 0.5F, TRUTH, false},
      {"fewer records than animals", 0.5F, {{5, -1}, {3, 2}}, true},
      {"the truly best have a mean true value of 0 (trait 2)", 0.5F,
       {{5, 1}, {3, -1}, {1, 0}, {6, -1}, {2, -2}, {4, -3}}, true},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    set_up(c.proportion, c.truth, c.name_line);
    EXPECT_THROW(modgibbs::prepare_selection_differentials(), platform::Stop);
  }
}

}  // namespace
