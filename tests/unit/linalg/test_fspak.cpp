#include "linalg/fspak.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../capture.hpp"
#include "linalg/fgsfct.hpp"

namespace {

using fspak::Ordering;

// ---- Matrices and the dense reference -----------------------------------------------------

struct Dense {
  int n;
  std::vector<double> a;  // row-major n x n, symmetric
  double& operator()(int i, int j) { return a[static_cast<std::size_t>(i) * n + j]; }
  double operator()(int i, int j) const { return a[static_cast<std::size_t>(i) * n + j]; }
};

// The upper triangle with the diagonal in compressed rows, 1-based, as the store gives it;
// off-diagonal zeros are not stored.
struct Sparse {
  int n;
  std::vector<int> IA, JA;
  std::vector<double> A;
};

Sparse upper_of(const Dense& d) {
  Sparse s{d.n, {1}, {}, {}};
  for (int i = 0; i < d.n; ++i) {
    for (int j = i; j < d.n; ++j) {
      if (j != i && d(i, j) == 0.0) continue;
      s.JA.push_back(j + 1);
      s.A.push_back(d(i, j));
    }
    s.IA.push_back(static_cast<int>(s.JA.size()) + 1);
  }
  return s;
}

// Gauss-Jordan elimination with partial pivoting: the inverse and ln|det| of a regular
// matrix, a method independent of the Cholesky factorisation under test.
struct Reference {
  std::vector<double> inverse;
  double log_det = 0;
};

Reference reference(const Dense& d) {
  const int n = d.n;
  std::vector<double> m = d.a, inv(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) inv[static_cast<std::size_t>(i) * n + i] = 1.0;
  double log_det = 0;
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r) {
      if (std::abs(m[r * n + c]) > std::abs(m[p * n + c])) p = r;
    }
    for (int k = 0; k < n; ++k) {
      std::swap(m[c * n + k], m[p * n + k]);
      std::swap(inv[c * n + k], inv[p * n + k]);
    }
    const double pivot = m[c * n + c];
    log_det += std::log(std::abs(pivot));
    for (int k = 0; k < n; ++k) {
      m[c * n + k] /= pivot;
      inv[c * n + k] /= pivot;
    }
    for (int r = 0; r < n; ++r) {
      const double f = m[r * n + c];
      if (r == c || f == 0.0) continue;
      for (int k = 0; k < n; ++k) {
        m[r * n + k] -= f * m[c * n + k];
        inv[r * n + k] -= f * inv[c * n + k];
      }
    }
  }
  return {inv, log_det};
}

// A random sparse symmetric matrix, positive definite by diagonal dominance.
Dense random_spd(int n, double density, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0), coin(0.0, 1.0);
  Dense d{n, std::vector<double>(static_cast<std::size_t>(n) * n, 0.0)};
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      if (coin(rng) < density) d(i, j) = d(j, i) = u(rng);
    }
  }
  for (int i = 0; i < n; ++i) {
    double sum = 1.0;
    for (int j = 0; j < n; ++j) sum += j == i ? 0.0 : std::abs(d(i, j));
    d(i, i) = sum + coin(rng);
  }
  return d;
}

// Mixed model equations of a small two-trait animal model: a fixed herd effect and an
// animal effect per trait, A^-1 (x) G^-1 from a pedigree with random parents (Henderson's
// rules without inbreeding) plus Z'R^-1 Z of one record per animal with both traits.
Dense animal_model(int animals, int herds, unsigned seed) {
  const int t = 2;
  const double g_inv[2][2] = {{1.6, -0.8}, {-0.8, 2.4}}, r_inv[2][2] = {{0.7, -0.2}, {-0.2, 0.9}};
  const int n = t * (herds + animals);
  Dense d{n, std::vector<double>(static_cast<std::size_t>(n) * n, 0.0)};
  std::mt19937 rng(seed);
  const auto animal_eq = [&](int a, int k) { return t * (herds + a) + k; };
  for (int a = 0; a < animals; ++a) {
    // Parents among the earlier animals (the first ten are founders).
    int parent[2] = {-1, -1};
    if (a >= 10) {
      parent[0] = static_cast<int>(rng() % static_cast<unsigned>(a));
      parent[1] = static_cast<int>(rng() % static_cast<unsigned>(a));
      if (parent[1] == parent[0]) parent[1] = -1;
    }
    const int known = (parent[0] >= 0) + (parent[1] >= 0);
    const double alpha = known == 2 ? 2.0 : known == 1 ? 4.0 / 3.0 : 1.0;
    const int who[3] = {a, parent[0], parent[1]};
    const double weight[3] = {1.0, -0.5, -0.5};
    for (int x = 0; x < 3; ++x) {
      for (int y = 0; y < 3; ++y) {
        if (who[x] < 0 || who[y] < 0) continue;
        for (int k = 0; k < t; ++k) {
          for (int l = 0; l < t; ++l) {
            d(animal_eq(who[x], k), animal_eq(who[y], l)) += alpha * weight[x] * weight[y] * g_inv[k][l];
          }
        }
      }
    }
    const int herd = static_cast<int>(rng() % static_cast<unsigned>(herds));
    const int eq[2] = {t * herd, animal_eq(a, 0)};
    for (int x = 0; x < 2; ++x) {
      for (int y = 0; y < 2; ++y) {
        for (int k = 0; k < t; ++k) {
          for (int l = 0; l < t; ++l) d(eq[x] + k, eq[y] + l) += r_inv[k][l];
        }
      }
    }
  }
  return d;
}

// Lines as the screen shows them: from column 5.
std::string on_screen(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& line : lines) out += "    " + line + "\n";
  return out;
}

// ---- Calling the package --------------------------------------------------------------------

struct Package {
  Sparse m;
  std::int64_t available = 0, needed = 0;
  int status = 0, rank = 0;
  double determinant = 0;
  std::vector<std::uint8_t> zero_buf;
  Ordering ordering = Ordering::amd;
  std::istream* ordering_unit = nullptr;

  explicit Package(Sparse s) : m(std::move(s)), zero_buf(m.n, 0) {}
  int call(int op, std::vector<double>* vector = nullptr, bool mark = false,
           const fspak::SparseRhs& rhs = {}) {
    std::span<double> v = vector ? std::span<double>(*vector) : std::span<double>();
    fspak::FSPAK(op, m.n, m.IA, m.JA, m.A, status, printing::SCREEN, ordering_unit, available, needed, rhs, rank,
                 mark, zero_buf, v, determinant, ordering);
    return status;
  }
  // Ordering, symbolic and numerical factorisation.
  void factor(bool mark = false) {
    ASSERT_EQ(call(10), 0);
    ASSERT_EQ(call(20), 0);
    ASSERT_EQ(call(40, nullptr, mark), 0);
  }
};

std::vector<double> times(const Dense& d, const std::vector<double>& x) {
  std::vector<double> y(d.n, 0.0);
  for (int i = 0; i < d.n; ++i) {
    for (int j = 0; j < d.n; ++j) y[i] += d(i, j) * x[j];
  }
  return y;
}

// Solve, sparse solve, log-determinant and selected inverse against the dense reference.
void expect_matches_reference(const Dense& d, const Reference& ref, Ordering ordering) {
  fspak::reset();
  Package p(upper_of(d));
  p.ordering = ordering;
  p.factor();
  EXPECT_EQ(p.rank, d.n);

  std::vector<double> x_true(d.n);
  for (int i = 0; i < d.n; ++i) x_true[i] = 1.0 + 0.01 * i;
  std::vector<double> x = times(d, x_true);
  ASSERT_EQ(p.call(50, &x), 0);
  for (int i = 0; i < d.n; ++i) EXPECT_NEAR(x[i], x_true[i], 1e-9) << "solution " << i;
  {
    testing_support::CaptureStdout screen;
    ASSERT_EQ(p.call(56, &x), 0);
    EXPECT_EQ(screen.text(), "");
  }

  // Blocks of unit vectors e_c: the solutions are those columns of the inverse (small
  // supernodes are worked by loops, large ones by BLAS-3 calls; a few right-hand sides
  // with their number fixed when compiling, more with it known at run time).
  for (const int count : {3, 9}) {
    std::vector<double> block(static_cast<std::size_t>(count * d.n), 0.0);
    const auto column = [&](int c) { return c * (d.n - 1) / (count - 1); };
    for (int c = 0; c < count; ++c) block[static_cast<std::size_t>(c * d.n + column(c))] = 1.0;
    int block_status = -1;
    fspak::SOLVE_BLOCK(d.n, block, count, block_status, printing::SCREEN);
    ASSERT_EQ(block_status, 0);
    for (int c = 0; c < count; ++c)
      for (int i = 0; i < d.n; ++i)
        EXPECT_NEAR(block[static_cast<std::size_t>(c * d.n + i)],
                    ref.inverse[static_cast<std::size_t>(i) * d.n + column(c)], 1e-10)
            << count << " right-hand sides: column " << c << ", row " << i;
  }

  // Sparse right-hand side e_k: the solution is column k of the inverse.
  const int k = d.n / 2, wanted[2] = {0, d.n - 1}, at[1] = {k + 1};
  const int want1[2] = {wanted[0] + 1, wanted[1] + 1};
  const double one[1] = {1.0};
  std::vector<double> sol(d.n, 0.0);
  ASSERT_EQ(p.call(51), 0);
  ASSERT_EQ(p.call(52, &sol, false, {at, 1, want1, 2, one, 2}), 0);
  for (int w : wanted) EXPECT_NEAR(sol[w], ref.inverse[static_cast<std::size_t>(w) * d.n + k], 1e-10);

  ASSERT_EQ(p.call(55), 0);
  EXPECT_NEAR(p.determinant, ref.log_det, 1e-9 * std::max(1.0, std::abs(ref.log_det)));

  ASSERT_EQ(p.call(61), 0);
  for (int i = 0; i < d.n; ++i) {
    for (int q = p.m.IA[i] - 1; q < p.m.IA[i + 1] - 1; ++q) {
      const int j = p.m.JA[q] - 1;
      EXPECT_NEAR(p.m.A[q], ref.inverse[static_cast<std::size_t>(i) * d.n + j], 1e-10) << i << "," << j;
    }
  }
}

// ---- Cases ------------------------------------------------------------------------------------

TEST(Fspak, RandomSparseMatricesMatchTheDenseReferenceUnderEveryOrdering) {
  const struct {
    int n;
    double density;
  } sizes[] = {{1, 0.0}, {7, 0.4}, {60, 0.08}, {250, 0.02}, {700, 0.3}};  // the last fills in: blocks of
                                                                     // more than one work panel, and a
                                                                     // dense block split in supernodes
  int widest = 0;
  for (const auto& size : sizes) {
    const Dense d = random_spd(size.n, size.density, 17u + static_cast<unsigned>(size.n));
    const Reference ref = reference(d);
    for (Ordering o : {Ordering::amd, Ordering::mmd, Ordering::metis}) {
      SCOPED_TRACE("n = " + std::to_string(size.n) + ", ordering " + std::to_string(static_cast<int>(o)));
      expect_matches_reference(d, ref, o);
      widest = std::max(widest, fspak::state_.symbolic.max_width);
    }
  }
  EXPECT_GT(fspak::state_.symbolic.max_below, 256);  // the panels of the last matrix were used
  EXPECT_EQ(widest, fgsfct::MAX_SUPERNODE_WIDTH);      // a dense block was split
}

TEST(Fspak, AnimalModelEquationsMatchTheDenseReferenceAndAreOrderedCompressed) {
  const Dense d = animal_model(80, 4, 5);
  const Reference ref = reference(d);
  for (Ordering o : {Ordering::amd, Ordering::mmd, Ordering::metis}) {
    expect_matches_reference(d, ref, o);
    // Both traits of an animal share their adjacency: the ordering ran on one node per animal.
    EXPECT_LE(fspak::state_.supervariables, d.n / 2);
  }
}

// Equal but for the rounding of the BLAS, which may differ between one thread and several
// (relative to the largest element: small ones come from cancellation).
void expect_same_to_rounding(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  double scale = 0;
  for (double w : want) scale = std::max(scale, std::abs(w));
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-13 * scale) << k;
}

// The lanes work disjoint subtrees on their own threads, then all of them the top:
// factor, rank, flags and inverse must be those of the one-lane work. The second matrix has
// an empty equation (flagged, counted out of the rank inside a lane or the top); the third
// a dense block of herd equations at the top wider than a supernode, split into pieces
// whose inverse the lanes read in place.
TEST(Fspak, FactorAndInverseDoNotDependOnTheLanes) {
  Dense with_empty = animal_model(400, 6, 11);
  for (int j = 0; j < with_empty.n; ++j) with_empty(0, j) = with_empty(j, 0) = 0.0;
  for (const Dense& d : {animal_model(300, 5, 7), with_empty, animal_model(1500, 450, 3)}) {
    fspak::reset();
    Package p(upper_of(d));
    ASSERT_EQ(p.call(10), 0);
    const fgsfct::UpperMatrix upper{d.n, p.m.IA, p.m.JA};
    struct Run {
      fgsfct::Symbolic s;
      fgsfct::Numeric f;
      std::vector<double> inverse;
    };
    const auto run = [&](int lanes) {
      Run r;
      fgsfct::analyse(upper, fspak::state_.order, r.s);
      fgsfct::plan_lanes(r.s, lanes);
      fgsfct::prepare(r.s, r.f);
      fgsfct::factorize(r.s, p.m.A, r.f);
      return r;
    };
    Run one = run(1), three = run(3);
    ASSERT_TRUE(one.s.lanes.ranges.empty());
    ASSERT_EQ(three.s.lanes.ranges.size(), 3u);
    // Every supernode is worked once: in the top or in one range of one lane.
    std::vector<int> worked(three.s.nsuper, 0);
    for (int t : three.s.lanes.top) ++worked[t];
    int busy_lanes = 0;
    for (const auto& lane : three.s.lanes.ranges) {
      busy_lanes += !lane.empty();
      for (const auto& range : lane)
        for (int t = range.first; t <= range.last; ++t) ++worked[t];
    }
    EXPECT_EQ(worked, std::vector<int>(three.s.nsuper, 1));
    EXPECT_EQ(busy_lanes, 3);

    expect_same_to_rounding(three.f.values, one.f.values);
    EXPECT_EQ(three.f.rank, one.f.rank);
    EXPECT_EQ(three.f.dependent, one.f.dependent);
    for (Run* r : {&one, &three}) {
      r->inverse.assign(p.m.A.size(), 0.0);
      fgsfct::selected_inverse(r->s, r->f, r->inverse);
    }
    expect_same_to_rounding(three.inverse, one.inverse);
  }
}

TEST(Fspak, DiagonalMatrixDividesAndInvertsElementwise) {
  Dense d{4, std::vector<double>(16, 0.0)};
  const double diag[4] = {2.0, 0.5, 4.0, 10.0};
  for (int i = 0; i < 4; ++i) d(i, i) = diag[i];
  Package p(upper_of(d));
  p.factor();
  std::vector<double> x = {1.0, 1.0, 1.0, 1.0};
  ASSERT_EQ(p.call(50, &x), 0);
  ASSERT_EQ(p.call(54), 0);
  EXPECT_NEAR(p.determinant, 40.0, 1e-12);
  ASSERT_EQ(p.call(55), 0);
  EXPECT_NEAR(p.determinant, std::log(40.0), 1e-14);
  ASSERT_EQ(p.call(61), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(x[i], 1.0 / diag[i]);
    EXPECT_DOUBLE_EQ(p.m.A[i], 1.0 / diag[i]);
  }
  EXPECT_EQ(fspak::state_.symbolic.nnz_factor, 4);
}

// The matrix with the flagged equations emptied and given a unit diagonal: what the factor
// of a matrix with dependent equations must be the factor of.
Dense emptied(const Dense& d, const std::vector<std::uint8_t>& flags) {
  Dense r = d;
  for (int j = 0; j < d.n; ++j) {
    if (!flags[j]) continue;
    for (int i = 0; i < d.n; ++i) r(i, j) = r(j, i) = 0.0;
    r(j, j) = 1.0;
  }
  return r;
}

// A singular matrix factorised with flags: the flagged equations are left out exactly.
// Solves of a right-hand side in the range give a solution with the flagged equations at
// 0; the log-determinant and the selected inverse are those of the emptied matrix (Gauss-
// Jordan on it). Emptying them in the store then keeps the factor: after operation 21
// solves and the inverse follow the new pattern, and a new factorisation of it flags nothing.
void expect_dependent_left_out(const Dense& d, Ordering ordering, int expected_rank) {
  fspak::reset();
  Package p(upper_of(d));
  p.ordering = ordering;
  p.factor(true);
  EXPECT_EQ(p.rank, expected_rank);
  EXPECT_EQ(std::count(p.zero_buf.begin(), p.zero_buf.end(), 1), d.n - expected_rank);
  const Dense r = emptied(d, p.zero_buf);
  const Reference ref = reference(r);

  std::vector<double> x_true(d.n);
  for (int i = 0; i < d.n; ++i) x_true[i] = 1.0 - 0.03 * i;
  const std::vector<double> b = times(d, x_true);
  const auto expect_solution = [&](const std::vector<double>& x, const std::string& what) {
    const std::vector<double> back = times(d, x);
    for (int i = 0; i < d.n; ++i) {
      EXPECT_NEAR(back[i], b[i], 1e-9) << what << ": row " << i;
      if (p.zero_buf[i]) {
        EXPECT_EQ(x[i], 0.0) << what << ": dependent equation " << i;
      }
    }
  };
  std::vector<double> x = b;
  ASSERT_EQ(p.call(50, &x), 0);
  expect_solution(x, "solve");
  std::vector<double> block = b;
  block.insert(block.end(), b.begin(), b.end());
  int block_status = -1;
  fspak::SOLVE_BLOCK(d.n, block, 2, block_status, printing::SCREEN);
  ASSERT_EQ(block_status, 0);
  expect_solution(std::vector<double>(block.begin() + d.n, block.end()), "block solve");
  EXPECT_EQ(p.call(55), 55);  // the status of a matrix without full rank
  EXPECT_NEAR(p.determinant, ref.log_det, 1e-9 * std::max(1.0, std::abs(ref.log_det)));

  const auto expect_inverse = [&](const Package& q, const std::string& what) {
    for (int i = 0; i < d.n; ++i)
      for (int k = q.m.IA[i] - 1; k < q.m.IA[i + 1] - 1; ++k) {
        const int j = q.m.JA[k] - 1;
        EXPECT_NEAR(q.m.A[k], ref.inverse[static_cast<std::size_t>(i) * d.n + j], 1e-10) << what << ' ' << i << ',' << j;
      }
  };
  Package kept = p;
  ASSERT_EQ(p.call(61), 0);
  expect_inverse(p, "inverse");

  // The store without the dependent equations, with the factor of before.
  fspak::reset();
  kept.factor(true);
  kept.m = upper_of(r);
  ASSERT_EQ(kept.call(21), 0);
  x = times(r, x_true);
  ASSERT_EQ(kept.call(50, &x), 0);
  for (int i = 0; i < d.n; ++i) EXPECT_NEAR(x[i], kept.zero_buf[i] ? 0.0 : x_true[i], 1e-9) << "new pattern " << i;
  ASSERT_EQ(kept.call(61), 0);
  expect_inverse(kept, "inverse on the new pattern");
  std::vector<std::uint8_t> none(d.n, 0);
  kept.zero_buf = none;
  kept.m = upper_of(r);  // the values again, in place of the inverse
  ASSERT_EQ(kept.call(40, nullptr, true), 0);
  EXPECT_EQ(kept.rank, d.n);
  EXPECT_EQ(kept.zero_buf, none);
}

// Equations 2 and 3 are identical: whichever comes later in the elimination order depends
// on the earlier one. Equation 6 has a zero diagonal (and nothing else). The others are the
// regular part [4 1 0; 1 3 1; 0 1 5] and the 2 of equation 5.
TEST(Fspak, DependentAndEmptyEquationsAreFlaggedAndLeftOutExactly) {
  Dense d{6, std::vector<double>(36, 0.0)};
  const double rows[5][5] = {{4, 1, 1, 0, 0}, {1, 3, 3, 1, 0}, {1, 3, 3, 1, 0}, {0, 1, 1, 5, 0}, {0, 0, 0, 0, 2}};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) d(i, j) = rows[i][j];
  }
  for (Ordering o : {Ordering::amd, Ordering::mmd, Ordering::metis}) {
    SCOPED_TRACE("ordering " + std::to_string(static_cast<int>(o)));
    expect_dependent_left_out(d, o, 4);
    fspak::reset();
    Package p(upper_of(d));
    p.ordering = o;
    p.factor(true);
    const auto& invp = fspak::state_.symbolic.invp;
    const int later = invp[1] > invp[2] ? 1 : 2;
    const std::vector<std::uint8_t> flags = {0, later == 1, later == 2, 0, 0, 1};
    EXPECT_EQ(p.zero_buf, flags);
    EXPECT_EQ(p.call(55), 55);
    EXPECT_NEAR(p.determinant, std::log(51.0 * 2.0), 1e-9);
  }
}

// An animal model with an overall mean beside the herds of each trait (per trait the mean's
// column is the sum of the herds' columns): one dependent equation per trait, inside
// supernodes of several columns with rows below, and with its row in earlier supernodes.
TEST(Fspak, MeanBesideHerdsOfAnAnimalModelIsLeftOutExactly) {
  const Dense base = animal_model(120, 5, 3);
  const int herds = 5, t = 2, n = base.n + t;
  Dense d{n, std::vector<double>(static_cast<std::size_t>(n) * n, 0.0)};
  for (int i = 0; i < base.n; ++i)
    for (int j = 0; j < base.n; ++j) d(i, j) = base(i, j);
  // Mean of trait k: equation base.n + k = the sum of the rows (and columns) of the herds of trait k.
  for (int k = 0; k < t; ++k) {
    const int mean = base.n + k;
    for (int j = 0; j < base.n; ++j)
      for (int h = 0; h < herds; ++h) d(mean, j) += base(t * h + k, j);
    for (int j = 0; j < base.n; ++j) d(j, mean) = d(mean, j);
  }
  for (int k = 0; k < t; ++k)
    for (int l = 0; l < t; ++l)
      for (int h = 0; h < herds; ++h) d(base.n + k, base.n + l) += d(base.n + k, t * h + l);
  for (Ordering o : {Ordering::amd, Ordering::mmd, Ordering::metis}) {
    SCOPED_TRACE("ordering " + std::to_string(static_cast<int>(o)));
    expect_dependent_left_out(d, o, n - t);
  }
}

TEST(Fspak, WithoutMarkingNoEquationIsFlagged) {
  Dense d{2, {1, 1, 1, 1}};
  Package p(upper_of(d));
  p.factor(false);
  EXPECT_EQ(p.rank, 1);
  EXPECT_EQ(p.zero_buf, std::vector<std::uint8_t>(2, 0));
}

TEST(Fspak, RepeatedFactorisationFollowsNewValues) {
  const Dense d = random_spd(30, 0.1, 3);
  Package p(upper_of(d));
  p.factor();
  ASSERT_EQ(p.call(55), 0);
  const double first = p.determinant;
  for (double& v : p.m.A) v *= 2.0;
  ASSERT_EQ(p.call(40), 0);
  ASSERT_EQ(p.call(55), 0);
  EXPECT_NEAR(p.determinant, first + 30 * std::log(2.0), 1e-10);
}

TEST(Fspak, TooSmallStorageStopsTheOperationAndReportsTheNeed) {
  const Dense d = random_spd(20, 0.2, 9);
  Package p(upper_of(d));
  p.available = 10;
  testing_support::CaptureStdout screen;
  EXPECT_EQ(p.call(10), 1001);
  EXPECT_GT(p.needed, 10);
  EXPECT_EQ(screen.text(), on_screen({" insufficient storage in option 10 avaliable 10; needed " + std::to_string(p.needed)}));
  // With enough storage every operation fits, and the statistics report the largest need.
  p.available = 1000000;
  p.factor();
  ASSERT_EQ(p.call(80), 0);
  EXPECT_GT(fspak::TOTAL_REQUIRED, p.needed);
  p.available = p.needed - 1;
  EXPECT_EQ(p.call(61), 6101);
}

TEST(Fspak, OrderingFromAFile) {
  const Dense d = random_spd(5, 0.5, 4);
  const struct {
    const char* text;
    int status;
    std::vector<std::string> screen;
  } cases[] = {
      {"5\n5 4 3 2 1\n", 0, {}},
      {"4\n1 2 3 4\n", -1, {"incorrect size of permutation vector", "size 4 found; size 5 required"}},
      {"5\n1 2 x\n", -2, {"error in unit IOOR"}},
      {"5\n1 1 2 3 4\n", -2, {"error in unit IOOR"}},
  };
  for (const auto& c : cases) {
    fspak::reset();
    Package p(upper_of(d));
    std::istringstream file(c.text);
    p.ordering_unit = &file;
    testing_support::CaptureStdout screen;
    EXPECT_EQ(p.call(70), c.status) << c.text;
    std::string want;
    for (const std::string& line : c.screen) want += on_screen({line});
    EXPECT_EQ(screen.text(), want) << c.text;
    if (c.status != 0) continue;
    ASSERT_EQ(p.call(20), 0);
    ASSERT_EQ(p.call(40), 0);
    std::vector<double> x(5, 1.0), b = times(d, x);
    ASSERT_EQ(p.call(50, &b), 0);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(b[i], 1.0, 1e-12);
  }
}

TEST(Fspak, MessagesOfWrongUse) {
  const Dense d = random_spd(6, 0.5, 8);
  Package p(upper_of(d));
  {
    testing_support::CaptureStdout screen;
    EXPECT_EQ(p.call(33), -99);
    EXPECT_EQ(screen.text(), on_screen({"option no. 33 not implemented"}));
  }
  {
    testing_support::CaptureStdout screen;
    EXPECT_EQ(p.call(40), 4002);
    EXPECT_EQ(screen.text(), on_screen({" option 40 needs option 20 first"}));
  }
  p.factor();
  std::vector<double> b(6, 1.0);
  ASSERT_EQ(p.call(50, &b), 0);
  b[0] += 1.0;
  {
    testing_support::CaptureStdout screen;
    EXPECT_EQ(p.call(56, &b), 0);
    EXPECT_TRUE(screen.text().starts_with(on_screen({"ERROR in CHECKB: not accurate solution"}) + "    observed deviation = "))
        << screen.text();
  }
  ASSERT_EQ(p.call(61), 0);
  {
    testing_support::CaptureStdout screen;
    EXPECT_EQ(p.call(50, &b), 5002);  // the inverse has replaced the factor
    int status = 0;
    fspak::BACKWARD_SOLVE(6, b, status, printing::SCREEN);
    EXPECT_EQ(status, 5702);
    fspak::SOLVE_BLOCK(6, b, 1, status, printing::SCREEN);
    EXPECT_EQ(status, 5802);
  }
  // A new pattern must lie inside the analysed structure: a diagonal matrix's structure
  // has no room for an element off the diagonal.
  fspak::reset();
  Package diagonal(upper_of(Dense{2, {2, 0, 0, 3}}));
  diagonal.factor();
  diagonal.m = upper_of(Dense{2, {2, 1, 1, 3}});
  {
    testing_support::CaptureStdout screen;
    EXPECT_EQ(diagonal.call(21), 2103);
    EXPECT_EQ(screen.text(), on_screen({" option 21: the pattern is not inside the analysed structure"}));
  }
}

TEST(Fspak, EmptyRowsAreReported) {
  Sparse s{3, {1, 2, 2, 3}, {1, 3}, {2.0, 5.0}};
  Package p(s);
  testing_support::CaptureStdout screen;
  p.call(10);
  EXPECT_EQ(screen.text(), on_screen({"WARNING! 1 empty rows"}));
}

TEST(Fspak, OrderingNamesSelectTheOrdering) {
  EXPECT_EQ(fspak::find_ordering("amd"), Ordering::amd);
  EXPECT_EQ(fspak::find_ordering("mmd  "), Ordering::mmd);
  EXPECT_EQ(fspak::find_ordering("metis"), Ordering::metis);
  EXPECT_FALSE(fspak::find_ordering("nd").has_value());
}

}  // namespace
