#include "equations/setup_mme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/reset_all.hpp"
#include "core/allocation.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "covariance/covariances.hpp"
#include "covariance/parameter_vector.hpp"
#include "equations/amme.hpp"
#include "equations/sparse.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_model.hpp"
#include "platform/stop.hpp"
#include "../covariance/registry_fixture.hpp"
#include "dense_reference.hpp"
#include "records_fixture.hpp"

namespace {

using dense_reference::Dense;
using namespace setup_mme;

constexpr double MISSING = 11111000.0;
constexpr const char* PEDIGREE = "animal sire dam\n1 0 0\n2 0 0\n3 1 2\n4 1 0\n5 3 4\n";
const std::vector<std::pair<int, int>> PARENTS = {{0, 0}, {0, 0}, {1, 2}, {1, 0}, {3, 4}};

// One data line of the animal models: trait values (MISSING for none), herd, animal.
struct Line {
  std::vector<double> y;
  int herd;
  int animal;
};

// The coefficient matrix in the store as a dense symmetric matrix.
Dense dense_from_store() {
  Dense c(basic::TDIMX);
  for (int i = 1; i <= basic::TDIMX; ++i) {
    for (int k = sparse::IA(i); k < sparse::IA(i + 1); ++k) {
      c(i, sparse::JA(k)) = sparse::A(k);
      c(sparse::JA(k), i) = sparse::A(k);
    }
  }
  return c;
}

// U'U of an upper root given row by row (t x t).
Dense from_root(const std::vector<double>& root, int t) {
  Dense u(t);
  std::size_t z = 0;
  for (int i = 1; i <= t; ++i)
    for (int j = i; j <= t; ++j) u(i, j) = root[z++];
  Dense m(t);
  for (int i = 1; i <= t; ++i)
    for (int j = 1; j <= t; ++j)
      for (int k = 1; k <= t; ++k) m(i, j) += u(k, i) * u(k, j);
  return m;
}

// The animal model y = herd + animal + e with covariance roots of G and R (upper, row
// by row), built from the data lines alone: equations herd-major then animal-major,
// traits within a level; X'R_o^-1 X and X'R_o^-1 y per line with R_o the rows of the
// observed traits; A^-1 (x) G^-1 for the animals. Equations in `removed` lose all their
// coefficients and get a unit diagonal.
struct Reference {
  Dense c;
  std::vector<double> rhs;
};
Reference animal_model_reference(const std::vector<Line>& lines, int t, int herds, const std::vector<double>& g_root,
                                 const std::vector<double>& r_root, const std::vector<int>& removed = {}) {
  const int n = (herds + static_cast<int>(PARENTS.size())) * t;
  Reference ref{Dense(n), std::vector<double>(static_cast<std::size_t>(n), 0.0)};
  auto kept = [&](int eq) { return std::find(removed.begin(), removed.end(), eq) == removed.end(); };
  const Dense R = from_root(r_root, t);
  for (const Line& line : lines) {
    std::vector<int> observed;
    for (int i = 1; i <= t; ++i)
      if (line.y[static_cast<std::size_t>(i - 1)] != MISSING) observed.push_back(i);
    const int o = static_cast<int>(observed.size());
    Dense ro(o);
    for (int a = 1; a <= o; ++a)
      for (int b = 1; b <= o; ++b) ro(a, b) = R(observed[a - 1], observed[b - 1]);
    const Dense w = dense_reference::inverse(ro);
    for (int a = 1; a <= o; ++a) {
      const int i = observed[a - 1];
      const int eqs_a[2] = {(line.herd - 1) * t + i, (herds + line.animal - 1) * t + i};
      for (int b = 1; b <= o; ++b) {
        const int k = observed[b - 1];
        const int eqs_b[2] = {(line.herd - 1) * t + k, (herds + line.animal - 1) * t + k};
        for (int p : eqs_a) {
          if (!kept(p)) continue;
          ref.rhs[static_cast<std::size_t>(p - 1)] += w(a, b) * line.y[static_cast<std::size_t>(k - 1)];
          for (int q : eqs_b)
            if (kept(q)) ref.c(p, q) += w(a, b);
        }
      }
    }
  }
  const Dense ainv = dense_reference::tabular_inverse(PARENTS);
  const Dense ginv = dense_reference::inverse(from_root(g_root, t));
  for (int a = 1; a <= ainv.n; ++a)
    for (int b = 1; b <= ainv.n; ++b)
      for (int i = 1; i <= t; ++i)
        for (int k = 1; k <= t; ++k) {
          const int p = (herds + a - 1) * t + i, q = (herds + b - 1) * t + k;
          if (kept(p) && kept(q)) ref.c(p, q) += ainv(a, b) * ginv(i, k);
        }
  for (int eq : removed) ref.c(eq, eq) = 1.0;
  return ref;
}

void expect_store_equals(const Reference& ref, double tolerance) {
  const Dense c = dense_from_store();
  ASSERT_EQ(c.n, ref.c.n);
  for (int i = 1; i <= c.n; ++i) {
    EXPECT_NEAR(setup_mme::MM_RHS(i), ref.rhs[static_cast<std::size_t>(i - 1)], tolerance) << "rhs " << i;
    for (int j = 1; j <= c.n; ++j) EXPECT_NEAR(c(i, j), ref.c(i, j), tolerance) << i << "," << j;
  }
}

struct StoreCopy {
  std::vector<std::int32_t> ia, ja;
  std::vector<double> a, rhs;
};
StoreCopy copy_store() {
  const long n = sparse::IA(basic::TDIMX + 1) - 1;
  StoreCopy s;
  s.ia.assign(sparse::IA.data(), sparse::IA.data() + basic::TDIMX + 1);
  s.ja.assign(sparse::JA.data(), sparse::JA.data() + n);
  s.a.assign(sparse::A.data(), sparse::A.data() + n);
  s.rhs.assign(MM_RHS.data(), MM_RHS.data() + basic::TDIMX);
  return s;
}
void expect_identical(const StoreCopy& x, const StoreCopy& y) {
  EXPECT_EQ(x.ia, y.ia);
  EXPECT_EQ(x.ja, y.ja);
  ASSERT_EQ(x.a.size(), y.a.size());
  for (std::size_t k = 0; k < x.a.size(); ++k) EXPECT_EQ(x.a[k], y.a[k]) << "element " << k + 1;
  EXPECT_EQ(x.rhs, y.rhs);
}

// Sets the roots of the base matrices (V order) and rebuilds every matrix.
void set_roots(const std::vector<std::vector<double>>& roots) {
  for (int iv = 1; iv <= covariances::TOT_V; ++iv) {
    const std::vector<double>& root = roots[static_cast<std::size_t>(iv - 1)];
    for (int p = 1; p <= covariances::V(iv).nxx; ++p) covariances::V(iv).xx(p) = root[static_cast<std::size_t>(p - 1)];
  }
  covariances::REPLACECOV(false);
}

std::string text_of(const std::vector<Line>& lines, int t) {
  std::ostringstream out;
  for (int i = 1; i <= t; ++i) out << "y" << i << ' ';
  out << "herd animal\n";
  for (const Line& line : lines) {
    for (double y : line.y) out << y << ' ';
    out << line.herd << ' ' << line.animal << '\n';
  }
  return out.str();
}

// Two traits with missing values, and one trait whose herd 2 has no records.
const std::vector<Line> TWO_TRAITS = {
    {{1.5, 2.0}, 1, 3}, {{0.5, MISSING}, 2, 4}, {{2.5, 1.0}, 2, 5}, {{MISSING, 3.0}, 1, 5}, {{1.0, 0.5}, 1, 1}};
const std::vector<Line> ONE_TRAIT = {{{1.5}, 1, 3}, {{0.5}, 3, 4}, {{2.5}, 3, 5}, {{3.0}, 1, 5}};

class AnimalModel : public testing_support::Records {
protected:
  int t_ = 0;
  std::vector<Line> lines_;
  std::vector<double> g_, r_;
  void model(const std::vector<Line>& lines, int t, std::vector<double> g, std::vector<double> r) {
    t_ = t;
    lines_ = lines;
    g_ = std::move(g);
    r_ = std::move(r);
    std::string traits;
    for (int i = 1; i <= t; ++i) traits += " y" + std::to_string(i);
    write("ped.txt", PEDIGREE);
    write("data.txt", text_of(lines, t));
    build("datfile = 'data.txt' dep =" + traits + " indep = herd animal;\npedfile = 'ped.txt' link = animal;",
          traits + " = herd animal;\nscale non" + traits + ";", "animal;\nresidual;");
    set_roots({g_, r_});
  }
  int herds() const { return pfile_model::EFF(effect("herd")).nlevels; }
  Reference reference(const std::vector<int>& removed = {}) const {
    return animal_model_reference(lines_, t_, herds(), g_, r_, removed);
  }
};

TEST_F(AnimalModel, AssemblyEqualsDenseMixedModelEquations) {
  struct Case { const char* name; const std::vector<Line>* lines; int t; std::vector<double> g, r; };
  // Uncorrelated traits: the pairs between traits are zeros and create no elements.
  const std::vector<Case> cases = {{"one trait", &ONE_TRAIT, 1, {0.8}, {1.3}},
                                   {"two traits", &TWO_TRAITS, 2, {1.2, 0.3, 0.9}, {1.5, -0.4, 1.1}},
                                   {"uncorrelated", &TWO_TRAITS, 2, {1.2, 0.0, 0.9}, {1.5, 0.0, 1.1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control::reset_all();
    printing::attach_listing(listing_);
    model(*c.lines, c.t, c.g, c.r);
    INITLHS();
    const Reference ref = reference();
    expect_store_equals(ref, 1e-12);
    // The pattern: every diagonal and the non-zeros above it, nothing else.
    long non_zeros = basic::TDIMX;
    for (int i = 1; i <= ref.c.n; ++i)
      for (int j = i + 1; j <= ref.c.n; ++j) non_zeros += ref.c(i, j) != 0.0;
    EXPECT_EQ(sparse::EB.stored, non_zeros);
    EXPECT_EQ(sparse::IA(basic::TDIMX + 1) - 1, non_zeros);
    EXPECT_NE(listing_.str().find("S E T T I N G    U P    M M E"), std::string::npos);
    EXPECT_NE(listing_.str().find("All non zeros are loaded"), std::string::npos);
    // Every row starts with its diagonal.
    for (int i = 1; i <= basic::TDIMX; ++i) EXPECT_EQ(sparse::JA(sparse::IA(i)), i) << i;
  }
  // One trait: herd 2 has no records, so its equation keeps a stored zero diagonal.
  EXPECT_NE(listing_.str().find("Zero diagonal coefficients stored"), std::string::npos);
}

TEST_F(AnimalModel, ReassemblyEqualsFreshAssembly) {
  model(TWO_TRAITS, 2, {1.2, 0.3, 0.9}, {1.5, -0.4, 1.1});
  INITLHS();
  const StoreCopy first = copy_store();
  FIRST_EBMME = false;
  SETUPLHS();  // same matrices: the same values bit for bit
  expect_identical(copy_store(), first);
  g_ = {0.7, -0.2, 1.4};
  r_ = {2.0, 0.5, 0.6};
  set_roots({g_, r_});
  SETUPLHS();
  expect_store_equals(reference(), 1e-12);
  const StoreCopy again = copy_store();
  SETUPLHS();
  expect_identical(copy_store(), again);
  EXPECT_GT(scatter_bytes(), 0U);
  INITLHS();  // a fresh assembly with the new matrices
  expect_identical(copy_store(), again);
}

std::vector<Line> repeated(const std::vector<Line>& lines, int times) {
  std::vector<Line> all;
  for (int k = 0; k < times; ++k) all.insert(all.end(), lines.begin(), lines.end());
  return all;
}

TEST_F(AnimalModel, RefillByPartsEqualsTheDenseEquations) {
  struct Case { std::vector<Line> lines; int t; std::vector<double> g, r; };
  const std::vector<Case> cases = {{ONE_TRAIT, 1, {0.8}, {1.3}},
                                   {TWO_TRAITS, 2, {1.2, 0.3, 0.9}, {1.5, -0.4, 1.1}},
                                   {repeated(TWO_TRAITS, 20), 2, {1.2, 0.3, 0.9}, {1.5, -0.4, 1.1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.size());
    control::reset_all();
    model(c.lines, c.t, c.g, c.r);
    INITLHS();
    FIRST_EBMME = false;
    refill_by_parts(true);
    for (double& x : g_) x *= 1.7;
    r_.back() *= 0.6;
    set_roots({g_, r_});
    SETUPLHS();
    EXPECT_TRUE(state_.parts.usable);
    expect_store_equals(reference(), 1e-11);
    r_.front() *= 1.3;  // the parts serve every later refill
    set_roots({g_, r_});
    SETUPLHS();
    expect_store_equals(reference(), 1e-11);
    refill_by_parts(false);
    EXPECT_TRUE(state_.parts.lhs.part.empty());
    SETUPLHS();
    expect_store_equals(reference(), 1e-11);
  }
}

TEST_F(AnimalModel, ListingRatesTheElementsAgainstTheCapacityOfTheRules) {
  // 63 non-zeros, whatever non_zero says; the filling rate is their share of
  // trunc(1.25 x non_zero) (10 or 1250000 slots), or with non_zero = 0 of
  // max(2 x 2^2 x 10 records, 100000); every element is placed at the first look.
  struct Case { int non_zero; const char* filling; };
  for (const Case c : {Case{8, "    630.0000"}, Case{1000000, "      0.0050"}, Case{0, "      0.0630"}}) {
    SCOPED_TRACE(c.non_zero);
    control::reset_all();
    std::ostringstream listing;
    printing::attach_listing(listing);
    model(TWO_TRAITS, 2, {1.2, 0.3, 0.9}, {1.5, -0.4, 1.1});
    getkeys::MAX_NZE = c.non_zero;
    INITLHS();
    expect_store_equals(reference(), 1e-12);
    const std::string text = listing.str();
    EXPECT_NE(text.find("All non zeros are loaded           :           63"), std::string::npos) << text;
    EXPECT_NE(text.find("Number of equations                :           14"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Filling rate of LHS storage space  : ") + c.filling), std::string::npos) << text;
    EXPECT_NE(text.find("Hit rate by setting up LHS         :       1.0000"), std::string::npos) << text;
  }
}

TEST_F(AnimalModel, RemovedEquationsKeepAUnitDiagonal) {
  model(TWO_TRAITS, 2, {1.2, 0.3, 0.9}, {1.5, -0.4, 1.1});
  INITLHS();
  // Herd 2 trait 1 and animal 4 trait 2 carry no information, say. Their entries share
  // coefficients with entries that stay: the data records one row of ones, each member of
  // a pedigree record one coefficient for both traits.
  ASSERT_EQ(equations::KINDS(1).x_stride, 0U);
  ASSERT_EQ(equations::KINDS(equations::MMM_A).x_rows, 2);
  const std::vector<int> removed = {3, 12};
  allocation::L1_ALLO(basic::ZERO_BUF, basic::TDIMX, "zero_buf");
  for (int eq : removed) basic::ZERO_BUF(eq) = 1;
  REWRITEP();
  expect_store_equals(reference(removed), 1e-12);
  for (int eq : removed) EXPECT_EQ(sparse::IA(eq + 1) - sparse::IA(eq), 1) << eq;  // the diagonal alone
  FIRST_EBMME = false;
  SETUPLHS();
  expect_store_equals(reference(removed), 1e-12);
}

TEST_F(AnimalModel, CoefficientPrintShowsTheLeadingBlock) {
  model(TWO_TRAITS, 2, {1.2, 0.3, 0.9}, {1.5, -0.4, 1.1});
  getkeys::LHS.name = path("run.lhs");
  getkeys::LHS.format = "(41f9.4)";
  INITLHS();
  const Reference ref = reference();
  std::ifstream in(path("run.lhs"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, " Sparse matrix: 14  x  14");
  for (int i = 1; i <= 14; ++i) {
    ASSERT_TRUE(std::getline(in, line)) << i;
    ASSERT_EQ(line.size(), 15U * 9U) << i;
    EXPECT_NEAR(std::stod(line.substr(0, 9)), ref.rhs[static_cast<std::size_t>(i - 1)], 5e-5) << i;
    for (int j = 1; j <= 14; ++j)
      EXPECT_NEAR(std::stod(line.substr(static_cast<std::size_t>(9 * j), 9)), ref.c(i, j), 5e-5) << i << "," << j;
  }
}

// ---- Gradient -------------------------------------------------------------------------------

// -2 log L of the restricted likelihood up to a constant, densely at the point x:
// ln det C, and per record e'We + ln det V, e the residuals of a data record or the
// predicted random values of another record, W the inverse of its matrix V.
struct Evaluation {
  double objective = 0.0;
  double log_det_c = 0.0;
  Dense c;
  std::vector<double> b;
};
Evaluation evaluate(const std::vector<double>& x) {
  covariances::SPLITPOINTXX(x);
  covariances::REPLACECOV(false);
  SETUPLHS();
  Evaluation ev;
  ev.c = dense_from_store();
  ev.b = dense_reference::solve(ev.c, std::vector<double>(MM_RHS.data(), MM_RHS.data() + basic::TDIMX));
  ev.log_det_c = dense_reference::log_determinant(ev.c);
  ev.objective = ev.log_det_c;
  for (int j = 1; j <= equations::TOT_RECORDS(); ++j) {
    const equations::MmmRecord rec = equations::MMM(j);
    if (*rec.C <= 0) continue;
    const covariances::VRec& v = covariances::V(*rec.C);
    std::vector<double> e(static_cast<std::size_t>(v.inv.rows()), 0.0);
    bool used = false;
    for (int a = 1; a <= rec.n; ++a)
      for (int f = 1; f <= rec.m; ++f) {
        if (rec.p(a, f) == 0) continue;
        e[static_cast<std::size_t>(rec.t[a - 1] - 1)] += rec.x(a, f) * ev.b[static_cast<std::size_t>(rec.p(a, f) - 1)];
        used = true;
      }
    if (!used) continue;
    if (equations::kind_of(j) <= pfile_model::N_ESETS) {
      for (int a = 1; a <= *rec.ny; ++a) {
        double& r = e[static_cast<std::size_t>(rec.t[a - 1] - 1)];
        r = rec.y[a - 1] - r;
      }
    }
    for (long i = 1; i <= v.inv.rows(); ++i)
      for (long k = 1; k <= v.inv.rows(); ++k)
        ev.objective += e[static_cast<std::size_t>(i - 1)] * v.inv(i, k) * e[static_cast<std::size_t>(k - 1)];
    ev.objective += std::log(v.det);
  }
  return ev;
}

// The gradient pass at a point near the start against central differences of the dense
// objective; the inverse elements of C come from the dense inverse.
void expect_gradient_matches_differences() {
  INITLHS();
  FIRST_EBMME = false;
  const int n = covariances::DIMXX;
  std::vector<double> x(static_cast<std::size_t>(n));
  covariances::CONCATPOINTXX(x);
  for (int k = 0; k < n; ++k) x[static_cast<std::size_t>(k)] += 0.1 * (k % 3 - 1);
  std::vector<double> differences(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const auto kk = static_cast<std::size_t>(k);
    const double h = 1e-5 * std::max(1.0, std::abs(x[kk]));
    std::vector<double> up = x, down = x;
    up[kk] += h;
    down[kk] -= h;
    differences[kk] = (evaluate(up).objective - evaluate(down).objective) / (2.0 * h);
  }
  const Evaluation at = evaluate(x);
  for (int i = 1; i <= basic::TDIMX; ++i) MM_RHS(i) = at.b[static_cast<std::size_t>(i - 1)];
  basic::LOGDET = -at.log_det_c;
  const Dense cinv = dense_reference::inverse(at.c);
  FVec<double> inverse(1, sparse::IA(basic::TDIMX + 1) - 1, 0.0);
  for (int i = 1; i <= basic::TDIMX; ++i)
    for (int k = sparse::IA(i); k < sparse::IA(i + 1); ++k) inverse(k) = cinv(i, sparse::JA(k));
  double LV = 0.0;
  std::vector<double> g(static_cast<std::size_t>(n), 0.0);
  GRADIENTSTART(LV, g, sparse::IA, sparse::JA, inverse);
  EXPECT_NEAR(LV, at.objective, 1e-10 * std::abs(at.objective));
  for (int k = 0; k < n; ++k) {
    const double want = differences[static_cast<std::size_t>(k)];
    EXPECT_NEAR(g[static_cast<std::size_t>(k)], want, 1e-6 * std::max(1.0, std::abs(want))) << "parameter " << k + 1;
  }
}

const std::vector<Line> ONE_TRAIT_ALL_HERDS = {{{1.5}, 1, 3}, {{0.5}, 2, 4}, {{2.5}, 2, 5}, {{3.0}, 1, 5}, {{2.0}, 1, 1}};

TEST_F(AnimalModel, GradientOfOneTraitMatchesDifferences) {
  model(ONE_TRAIT_ALL_HERDS, 1, {0.8}, {1.3});
  expect_gradient_matches_differences();
}

TEST_F(AnimalModel, GradientOfTwoTraitsWithMissingValuesMatchesDifferences) {
  model(TWO_TRAITS, 2, {1.2, 0.3, 0.9}, {1.5, -0.4, 1.1});
  expect_gradient_matches_differences();
}

using MaternalGradient = testing_support::MaternalModel;

TEST_F(MaternalGradient, GradientOfTheMaternalModelMatchesDifferences) {
  ASSERT_EQ(covariances::DIMXX, 16);  // 10 of the animal group, 3 per herd residual
  expect_gradient_matches_differences();
}

// A crossbred record is weighted by the inverse of its residual plus its sire's and dam's
// additive matrices with their weights: 0.25 x 4 + 0.2 x 8 + 10 = 12.6.
TEST(CrossbredWeight, InverseOfResidualPlusWeightedParentMatrices) {
  using namespace registry_fixture;
  control::reset_all();
  define_traits({{}});
  define_structures({{'A', trait_rows({1}, 1), 2}, {'E', trait_rows({1}, 2)}});
  free_everything();
  covariances::SPLITPOINTXX(std::vector<double>{2.0, std::sqrt(8.0), std::sqrt(10.0)});
  covariances::REPLACECOV(true);
  equations::TOT_MMM = 1;
  equations::STARTMMM.allocate(1, 2);
  equations::STARTMMM(1) = 1;
  equations::STARTMMM(2) = 2;
  equations::KINDS.allocate(1, 1);
  equations::MmmKind& kind = equations::KINDS(1);
  kind = {.first = 1, .count = 1, .n = 1, .m = 1, .structure = 2, .file = 1, .crossbred = true, .ny = {1}, .g = {1},
          .C = {3}, .t = {1}, .y = {0.0}, .P = {1}, .cross_w = {0.25, 0.2}, .cross_c = {1, 2}, .X = {1.0},
          .x_offset = {0}, .x_rows = 1, .member_rows = 1};
  EXPECT_NEAR(CROSSVAR(1, 1)(1, 1), 1.0 / 12.6, 1e-15);
  kind.crossbred = false;  // the residual alone
  EXPECT_NEAR(CROSSVAR(1, 1)(1, 1), 1.0 / 10.0, 1e-15);
  // A crossbred weight is no element of one matrix: no parts, the records are summed.
  kind.crossbred = true;
  basic::TDIMX = 1;
  INITLHS();
  FIRST_EBMME = false;
  refill_by_parts(true);
  SETUPLHS();
  EXPECT_TRUE(state_.parts.built);
  EXPECT_FALSE(state_.parts.usable);
  EXPECT_NEAR(sparse::A(1), 1.0 / 12.6, 1e-15);
}

class StructureCheck : public testing::Test {
protected:
  std::ostringstream listing_;
  void SetUp() override {
    control::reset_all();
    printing::attach_listing(listing_);
    basic::TDIMX = 2;
  }
};

TEST_F(StructureCheck, DefectsStopWithTheirMessages) {
  struct Case { std::vector<int> ia, ja; const char* message; };
  const std::vector<Case> cases = {
      {{1, 1, 3}, {2, 2}, "Problem in IA at((ia(i-1).ge.ia(i))  in record 2"},
      {{1, 2, 4}, {1, 1, 2}, "lower diagonal element at ia , ja2 2"},
      {{1, 3, 4}, {1, 0, 2}, "ja smaller or equal 0 at:2 0"},
      {{1, 3, 4}, {1, 3, 2}, "ja greater than tdimx at :2 3 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FVec<std::int32_t> ia(1, 3), ja(1, static_cast<long>(c.ja.size()));
    FVec<double> a(1, static_cast<long>(c.ja.size()), 1.0);
    for (int k = 1; k <= 3; ++k) ia(k) = c.ia[static_cast<std::size_t>(k - 1)];
    for (std::size_t k = 0; k < c.ja.size(); ++k) ja(static_cast<long>(k) + 1) = c.ja[k];
    bool error = false;
    testing::internal::CaptureStdout();
    try {
      CHECK_IAJA(2, ia, ja, a, error);
      ADD_FAILURE() << "no stop";
    } catch (const platform::Stop& stop) {
      EXPECT_EQ(stop.text, "check_iaja");
    }
    EXPECT_NE(testing::internal::GetCapturedStdout().find(c.message), std::string::npos);
    EXPECT_TRUE(error);
  }
}

TEST_F(StructureCheck, ZeroCoefficientsAreCountedAndUnitDiagonalsSetForConjugateGradients) {
  FVec<std::int32_t> ia(1, 3), ja(1, 3);
  ia(1) = 1, ia(2) = 3, ia(3) = 4;
  ja(1) = 1, ja(2) = 2, ja(3) = 2;
  for (const bool cg : {false, true}) {
    SCOPED_TRACE(cg);
    getkeys::METHOD = cg ? "SO" : "AG";
    getkeys::SOLVE_IOD = cg ? "cg" : "dir";
    FVec<double> a(1, 3, 0.0);
    a(3) = 2.0;
    bool error = false;
    CHECK_IAJA(2, ia, ja, a, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(a(1), cg ? 1.0 : 0.0);
    EXPECT_EQ(a(2), 0.0);
  }
  const std::string text = listing_.str();
  EXPECT_NE(text.find("Zero diagonal coefficients stored  :            1"), std::string::npos) << text;
  EXPECT_NE(text.find("Zero off-diagonal coefficients     :            1"), std::string::npos) << text;
}

}  // namespace
