#include "linalg/matrices.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/allocation.hpp"
#include "platform/stop.hpp"
#include "test_linalg_common.hpp"

namespace {

using linalg_test::expect_matrix_near;
using linalg_test::rows;
using linalg_test::values;
using matrices::Matrix;
using matrices::PackForm;
using matrices::Vector;

// A = U′U with U = [2 1 1; 0 2 1; 0 0 2]; det 64; inverse adj(A)/64 by cofactors;
// U⁻¹ by back substitution.
const Matrix A = rows({{4, 2, 2}, {2, 5, 3}, {2, 3, 6}});
const Matrix U = rows({{2, 1, 1}, {0, 2, 1}, {0, 0, 2}});
const Matrix A_INV = rows({{21.0 / 64, -6.0 / 64, -4.0 / 64},
                           {-6.0 / 64, 20.0 / 64, -8.0 / 64},
                           {-4.0 / 64, -8.0 / 64, 16.0 / 64}});
const Matrix U_INV = rows({{0.5, -0.25, -0.125}, {0, 0.5, -0.25}, {0, 0, 0.5}});
// Rank 2 (row 2 = row 1 + row 3): root [1 1 0; 0 1 1; 0 0 0]; the generalised inverse
// Ui·Ui′ with Ui = [1 −1 0; 0 1 0; 0 0 0] satisfies B·G·B = B.
const Matrix B = rows({{1, 1, 0}, {1, 2, 1}, {0, 1, 1}});
const Matrix B_ROOT = rows({{1, 1, 0}, {0, 1, 1}, {0, 0, 0}});
const Matrix B_GINV = rows({{2, -1, 0}, {-1, 1, 0}, {0, 0, 0}});

matrices::Mask mask_of(std::initializer_list<int> flags) {
  matrices::Mask m(1, static_cast<long>(flags.size()));
  long i = 1;
  for (int f : flags) m(i++) = static_cast<matrices::Logical>(f);
  return m;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(Matrices, PackingFormsAndPattern) {
  const Matrix m = rows({{11, 12, 13}, {21, 22, 23}, {31, 32, 33}});
  matrices::Pattern no12(3, 3, 1);
  no12(1, 2) = no12(2, 1) = 0;
  struct Case {
    PackForm form;
    const matrices::Pattern* pattern;
    std::vector<double> packed;
    Matrix unpacked;
  };
  const Case cases[] = {
      {PackForm::upper, nullptr, {11, 12, 13, 22, 23, 33}, rows({{11, 12, 13}, {0, 22, 23}, {0, 0, 33}})},
      {PackForm::lower, nullptr, {11, 21, 31, 22, 32, 33}, rows({{11, 0, 0}, {21, 22, 0}, {31, 32, 33}})},
      {PackForm::full, nullptr, {11, 12, 13, 22, 23, 33}, rows({{11, 12, 13}, {12, 22, 23}, {13, 23, 33}})},
      {PackForm::diag, nullptr, {11, 22, 33}, rows({{11, 0, 0}, {0, 22, 0}, {0, 0, 33}})},
      {PackForm::complete, nullptr, {11, 12, 13, 21, 22, 23, 31, 32, 33}, m},
      {PackForm::upper, &no12, {11, 13, 22, 23, 33}, rows({{11, 0, 13}, {0, 22, 23}, {0, 0, 33}})},
      {PackForm::complete, &no12, {11, 13, 22, 23, 31, 32, 33}, rows({{11, 0, 13}, {0, 22, 23}, {31, 32, 33}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    const long len = matrices::packed_length(3, c.form, c.pattern);
    ASSERT_EQ(len, static_cast<long>(c.packed.size()));
    Vector v(1, len, -1.0);
    matrices::MATRIXTOVECTOR(m, v, c.form, c.pattern);
    EXPECT_EQ(values(v), c.packed);
    Matrix back(3, 3, -1.0);
    matrices::VECTORTOMATRIX(v, back, c.form, c.pattern);
    expect_matrix_near(back, c.unpacked, 0.0);
  }
  EXPECT_EQ(matrices::find_pack_form("lower  "), PackForm::lower);
  EXPECT_FALSE(matrices::find_pack_form("uppr").has_value());
}

TEST(Matrices, SubmatrixAndExpand) {
  const Matrix full = rows({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  Matrix reduced;
  matrices::SUBMATRIX(full, reduced, mask_of({1, 0, 1}));
  expect_matrix_near(reduced, rows({{1, 3}, {7, 9}}), 0.0);
  Matrix back(3, 3, -1.0);
  matrices::EXPANDMATRIX(reduced, back, mask_of({1, 0, 1}));
  expect_matrix_near(back, rows({{1, 0, 3}, {0, 0, 0}, {7, 0, 9}}), 0.0);
  matrices::EXPANDMATRIX(full, back, mask_of({1, 1, 1}));
  expect_matrix_near(back, full, 0.0);
}

TEST(Matrices, CholeskyRootsDeterminantsAndTriangularInverse) {
  struct Case {
    const char* what;
    Matrix a, root;
    int rank;
    double det;
  };
  const Case cases[] = {
      {"positive definite", A, U, 3, 64.0},
      {"rank 2 of 3", B, B_ROOT, 2, 0.0},
      {"zero variance", rows({{4, 0}, {0, 0}}), rows({{2, 0}, {0, 0}}), 1, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Matrix a = c.a;
    int rank = -1;
    matrices::CHOLESKY_DECOM(a, rank);
    EXPECT_EQ(rank, c.rank);
    expect_matrix_near(a, c.root);
    EXPECT_NEAR(matrices::CHOL_DETERM(a), c.det, 1e-12);
  }
  Matrix ui;
  matrices::UTINVERSE(U, ui);
  expect_matrix_near(ui, U_INV);
  matrices::UTINVERSE(B_ROOT, ui);
  expect_matrix_near(ui, rows({{1, -1, 0}, {0, 1, 0}, {0, 0, 0}}));

  Vector packed(1, 6);
  matrices::MATRIXTOVECTOR(A, packed, PackForm::upper);
  int rank = 0;
  matrices::DECOM_CHOL(packed, rank);
  EXPECT_EQ(rank, 3);
  EXPECT_EQ(values(packed), (std::vector<double>{2, 1, 1, 2, 1, 2}));
  Vector packed_inverse;
  matrices::UINVERSE(packed, packed_inverse);
  EXPECT_EQ(values(packed_inverse), (std::vector<double>{0.5, -0.25, -0.125, 0.5, -0.25, 0.5}));
}

TEST(Matrices, CholeskyFormSelectsTheRoot) {
  Matrix root;
  int rank = 0;
  PackForm form = PackForm::lower;
  matrices::CHOLESKY(A, root, rank, form);
  EXPECT_EQ(form, PackForm::lower);
  expect_matrix_near(root, rows({{2, 0, 0}, {1, 2, 0}, {1, 1, 2}}));
  form = PackForm::full;
  matrices::CHOLESKY(A, root, rank, form);
  EXPECT_EQ(form, PackForm::upper);
  expect_matrix_near(root, U);
}

TEST(Matrices, NegativePivotIsReportedAndLaterRowsStillProcessed) {
  Matrix a = rows({{1, 2, 0}, {2, 1, 0}, {0, 0, 4}});
  int rank = 0;
  testing::internal::CaptureStdout();
  matrices::CHOLESKY_DECOM(a, rank);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Matrix is not semipositive definit! 2 -3.0"), std::string::npos) << out;
  EXPECT_EQ(rank, 3);
  // Row 2 keeps its updated value −3 = 1 − 2·2; row 3 gets its root 2.
  expect_matrix_near(a, rows({{1, 2, 0}, {0, -3, 0}, {0, 0, 2}}));
}

TEST(Matrices, ComputellRebuildsFromTheUpperTriangle) {
  Matrix m = U;
  m(2, 1) = m(3, 1) = m(3, 2) = 99;  // whatever lies below the diagonal is ignored
  matrices::COMPUTELL(m);
  expect_matrix_near(m, A);
}

TEST(Matrices, GeneralInverseWithPivoting) {
  // Needs row interchanges (zero leading element); det −8, inverse adj/det by cofactors.
  const Matrix p = rows({{0, 2, 1}, {1, 1, 0}, {2, 0, 3}});
  Matrix inv;
  double det = 0;
  matrices::CROUT(p, inv, &det);
  EXPECT_NEAR(det, -8.0, 1e-12);
  expect_matrix_near(inv, rows({{-3.0 / 8, 6.0 / 8, 1.0 / 8}, {3.0 / 8, 2.0 / 8, -1.0 / 8}, {2.0 / 8, -4.0 / 8, 2.0 / 8}}));
  matrices::CROUT(A, inv, &det);
  EXPECT_NEAR(det, 64.0, 1e-12);
  expect_matrix_near(inv, A_INV);
  EXPECT_FALSE(allocation::REGISTRY.empty());
  EXPECT_EQ(allocation::CURRENT_TOTAL, 0.0f);  // the index work table is released
}

TEST(Matrices, SolveWithTheRoot) {
  // A x = b with x = (1, −1, 2): b = (6, 3, 11).
  Vector b(1, 3);
  b(1) = 6;
  b(2) = 3;
  b(3) = 11;
  matrices::SOLVECHOM(U, b);
  EXPECT_NEAR(b(1), 1, 1e-12);
  EXPECT_NEAR(b(2), -1, 1e-12);
  EXPECT_NEAR(b(3), 2, 1e-12);
  // Zero pivot: that component is zero; B x = (1, 2, 1) is solved by x = (0, 1, 0).
  Matrix rhs = rows({{1}, {2}, {1}});
  matrices::SOLVECHOM(B_ROOT, rhs);
  expect_matrix_near(rhs, rows({{0}, {1}, {0}}));
}

TEST(Matrices, MaskedRootInverseAndDeterminant) {
  // A placed at rows 1, 3, 4 of a 4 × 4 matrix; row 2 is not present.
  Matrix a(4, 4);
  const long at[] = {1, 3, 4};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a(at[i], at[j]) = A(i + 1, j + 1);
  a(2, 2) = 99;
  a(1, 2) = a(2, 1) = 7;
  Matrix root, inv;
  double det = 0;
  matrices::MAKE_RESINVLL(a, root, inv, det, mask_of({1, 0, 1, 1}));
  EXPECT_NEAR(det, 64.0, 1e-12);
  Matrix want_root(4, 4), want_inv(4, 4);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      want_root(at[i], at[j]) = U(i + 1, j + 1);
      want_inv(at[i], at[j]) = A_INV(i + 1, j + 1);
    }
  expect_matrix_near(root, want_root);
  expect_matrix_near(inv, want_inv);
  EXPECT_FALSE(matrices::PROBLEM);
  EXPECT_EQ(allocation::CURRENT_TOTAL, 0.0f);  // every work table released

  matrices::MAKE_RESINV(A, inv, det, mask_of({1, 1, 1}));
  expect_matrix_near(inv, A_INV);
}

TEST(Matrices, RankDeficientInverseIsGeneralisedAndFlagged) {
  Matrix root, inv;
  double det = -1;
  testing::internal::CaptureStdout();
  matrices::MAKE_RESINVLL(B, root, inv, det, mask_of({1, 1, 1}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(det, 0.0);
  expect_matrix_near(root, B_ROOT);
  expect_matrix_near(inv, B_GINV);
  // B·G = [1 0 0; 0 1 0; −1 1 0]: off by more than both bounds, so printed twice.
  EXPECT_TRUE(matrices::PROBLEM);
  EXPECT_EQ(count_of(out, "A*inv(A) =? I :"), 2u) << out;

  // A 2 × 2 matrix with a zero variance: zero second row and column.
  matrices::PROBLEM = false;
  testing::internal::CaptureStdout();
  matrices::MAKE_RESINVLL(rows({{4, 0}, {0, 0}}), root, inv, det, mask_of({1, 1}));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(det, 0.0);
  expect_matrix_near(inv, rows({{0.25, 0}, {0, 0}}));
}

TEST(Matrices, IdentityCheckBounds) {
  struct Case {
    double deviation;
    std::size_t headings;
  };
  // tolerance 1e-7: between it and 1e-5 one listing, above 1e-5 two.
  const Case cases[] = {{1e-9, 0}, {1e-6, 1}, {1e-3, 2}};
  for (const auto& c : cases) {
    matrices::PROBLEM = false;
    const Matrix id = rows({{1, 0}, {0, 1}});
    const Matrix off = rows({{1 + c.deviation, 0}, {0, 1}});
    testing::internal::CaptureStdout();
    matrices::TESTIDENTITY(id, off);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "A*inv(A) =? I :"), c.headings) << c.deviation;
    EXPECT_EQ(matrices::PROBLEM, c.headings > 0);
  }
}

TEST(Matrices, LinpackInverseAndDeterminant) {
  Matrix a = A;
  double det = 0;
  matrices::INV_LIN(a, &det);
  EXPECT_NEAR(det, 64.0, 1e-12);
  expect_matrix_near(a, A_INV);
  Matrix b = rows({{4, 2}, {2, 2}});
  matrices::INV_LIN(b);
  expect_matrix_near(b, rows({{0.5, -0.5}, {-0.5, 1}}));

  Matrix indefinite = rows({{1, 2}, {2, 1}});
  testing::internal::CaptureStdout();
  matrices::INV_LIN(indefinite, &det);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("LU Fact done: 2"), std::string::npos) << out;
}

TEST(Matrices, ReadMatrixForms) {
  struct Case {
    const char* form;
    const char* text;
    const char* format;
    Matrix want;
  };
  const Case cases[] = {
      {"lower", "5\n2 7\n", "(*)", rows({{5, 2}, {2, 7}})},
      {"upper", "  1.0  2.0\n  3.0\n", "(2F5.1)", rows({{1, 2}, {2, 3}})},
      {"diag", "4\n9\n", "(*)", rows({{4, 0}, {0, 9}})},
      {"full", "1 2\n3 4\n", "(*)", rows({{1, 2}, {3, 4}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    std::istringstream in(c.text);
    Matrix m(2, 2, -1.0);
    EXPECT_FALSE(matrices::READMATRIX(in, c.form, m, c.format));
    expect_matrix_near(m, c.want, 0.0);
  }
}

// A value that cannot be read comes back with its row, column and reason, for the caller
// to name its file and matrix.
TEST(Matrices, ReadMatrixErrorsNameRowAndColumn) {
  struct Case {
    const char* name;
    const char* text;
    long row;
    int column;
  };
  const Case cases[] = {
      {"not a number", "1\n NaN 3\n", 2, 2},
      {"garbage", "1\n2 3x\n", 2, 4},
      {"too large", "1e999\n", 1, 1},
      {"end of file", "1\n", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    Matrix m(2, 2);
    const matrices::MatrixReadError e = matrices::READMATRIX(in, "lower", m, "(*)");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.row, c.row);
    EXPECT_EQ(e.error.column, c.column) << e.error.reason;
    EXPECT_FALSE(e.error.reason.empty());
  }
}

TEST(Matrices, ReadMatrixUnknownFormStops) {
  std::istringstream in("1\n2 3\n");
  Matrix m(2, 2);
  testing::internal::CaptureStdout();
  try {
    (void)matrices::READMATRIX(in, "packed", m, "(*)");
    ADD_FAILURE() << "no stop";
  } catch (const platform::Stop& s) {
    EXPECT_EQ(s.text, "Tamrek, help");
    EXPECT_NE(s.exit_status, 0);
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
