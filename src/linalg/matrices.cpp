#include "linalg/matrices.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <string>
#include <vector>

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/printing.hpp"
#include "linalg/linpack_inv.hpp"
#include "platform/format.hpp"
#include "platform/stop.hpp"

namespace matrices {

namespace {

void screen(std::string_view line) { printing::APRINT(line, 0, printing::SCREEN); }

long order(const Matrix& m) {
  assert(m.rows() == m.cols());
  return m.rows();
}

bool takes(const Pattern* pattern, long i, long j) { return pattern == nullptr || (*pattern)(i, j) != 0; }

// Calls visit(i, j) for every element a form packs, in packing order; i, j are the
// row and column of the element in the walk of the packed matrix (for "lower" the
// walk runs over the transposed matrix).
template <class Visit>
void walk(long n, PackForm form, const Pattern* pattern, Visit visit) {
  switch (form) {
    case PackForm::upper:
    case PackForm::lower:
    case PackForm::full:
      for (long i = 1; i <= n; ++i)
        for (long j = i; j <= n; ++j)
          if (takes(pattern, i, j)) visit(i, j);
      break;
    case PackForm::diag:
      for (long i = 1; i <= n; ++i)
        if (takes(pattern, i, i)) visit(i, i);
      break;
    case PackForm::complete:
      for (long i = 1; i <= n; ++i)
        for (long j = 1; j <= n; ++j)
          if (takes(pattern, i, j)) visit(i, j);
      break;
  }
}

long true_count(const Mask& mask) {
  return static_cast<long>(std::count_if(mask.data(), mask.data() + mask.size(), [](Logical b) { return b != 0; }));
}

// Positions (1-based) of the true mask entries.
std::vector<long> true_rows(const Mask& mask) {
  std::vector<long> rows;
  for (long i = mask.lbound(); i <= mask.ubound(); ++i)
    if (mask(i) != 0) rows.push_back(i - mask.lbound() + 1);
  return rows;
}

void zero_lower_triangle(Matrix& m) {
  for (long j = 1; j <= m.cols(); ++j)
    for (long i = j + 1; i <= m.rows(); ++i) m(i, j) = 0.0;
}

// A work table registered with the memory accounting for the length of one call.
struct WorkMatrix {
  Matrix m;
  std::string_view name;
  WorkMatrix(std::string_view table_name, long rows, long cols) : name(table_name) {
    allocation::R8_MAT(m, rows, cols, name);
  }
  ~WorkMatrix() { allocation::release_table(m, name); }
  WorkMatrix(const WorkMatrix&) = delete;
  WorkMatrix& operator=(const WorkMatrix&) = delete;
};
struct WorkVector {
  Vector v;
  std::string_view name;
  WorkVector(std::string_view table_name, long n) : name(table_name) { allocation::R8_ALLO(v, n, name); }
  ~WorkVector() { allocation::release_table(v, name); }
  WorkVector(const WorkVector&) = delete;
  WorkVector& operator=(const WorkVector&) = delete;
};

// The rows of d written G15.4, up to 500 values a line.
void print_deviations(const Matrix& d) {
  screen("A*inv(A) =? I :");
  std::vector<platform::OutItem> items;
  for (long i = 1; i <= d.rows(); ++i) {
    items.clear();
    for (long j = 1; j <= d.cols(); ++j) items.emplace_back(d(i, j));
    for (const std::string& line : platform::write_records("(500G15.4)", items)) screen(line);
  }
}

bool any_above(const Matrix& d, double bound) {
  const auto s = std::span<const double>(d.data(), d.size());
  return std::any_of(s.begin(), s.end(), [bound](double x) { return std::fabs(x) > bound; });
}

}  // namespace

std::optional<PackForm> find_pack_form(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, PackForm>, 5> forms{{
      {"upper", PackForm::upper},
      {"lower", PackForm::lower},
      {"full", PackForm::full},
      {"diag", PackForm::diag},
      {"complete", PackForm::complete},
  }};
  const std::string_view t = aux_routines::trim_right(text);
  for (const auto& [name, form] : forms)
    if (t == name) return form;
  return std::nullopt;
}

long packed_length(long n, PackForm form, const Pattern* pattern) {
  long count = 0;
  walk(n, form, pattern, [&](long, long) { ++count; });
  return count;
}

void MATRIXTOVECTOR(const Matrix& m, Vector& v, PackForm form, const Pattern* pattern) {
  const long n = order(m);
  assert(static_cast<long>(v.size()) >= packed_length(n, form, pattern));
  v.fill(0.0);
  long k = v.lbound();
  const bool transposed = form == PackForm::lower;
  walk(n, form, pattern, [&](long i, long j) { v(k++) = transposed ? m(j, i) : m(i, j); });
}

void VECTORTOMATRIX(const Vector& v, Matrix& m, PackForm form, const Pattern* pattern) {
  const long n = order(m);
  assert(static_cast<long>(v.size()) >= packed_length(n, form, pattern));
  m.fill(0.0);
  long k = v.lbound();
  walk(n, form, pattern, [&](long i, long j) {
    const double x = v(k++);
    if (form == PackForm::lower) {
      m(j, i) = x;
    } else {
      m(i, j) = x;
      if (form == PackForm::full) m(j, i) = x;
    }
  });
}

void SUBMATRIX(const Matrix& full, Matrix& reduced, const Mask& mask) {
  assert(order(full) == static_cast<long>(mask.size()));
  const std::vector<long> rows = true_rows(mask);
  const long r = static_cast<long>(rows.size());
  reduced.allocate(r, r);
  for (long j = 1; j <= r; ++j)
    for (long i = 1; i <= r; ++i) reduced(i, j) = full(rows[i - 1], rows[j - 1]);
}

void EXPANDMATRIX(const Matrix& reduced, Matrix& full, const Mask& mask) {
  const long n = static_cast<long>(mask.size());
  if (full.rows() != n || full.cols() != n) full.allocate(n, n);
  if (reduced.size() == full.size()) {
    std::copy(reduced.data(), reduced.data() + reduced.size(), full.data());
    return;
  }
  assert(order(reduced) == true_count(mask));
  full.fill(0.0);
  const std::vector<long> rows = true_rows(mask);
  for (std::size_t j = 0; j < rows.size(); ++j)
    for (std::size_t i = 0; i < rows.size(); ++i)
      full(rows[i], rows[j]) = reduced(static_cast<long>(i + 1), static_cast<long>(j + 1));
}

void CHOLESKY_DECOM(Matrix& a, int& rank) {
  const long n = order(a);
  const double tol = TOL;
  rank = static_cast<int>(n);
  for (long k = 1; k <= n; ++k) {
    const double d = a(k, k);
    if (d < -tol) {
      screen(platform::write_list({" Matrix is not semipositive definit!", k, d}));
      continue;
    }
    if (d <= tol) {
      --rank;
      for (long j = k; j <= n; ++j) a(k, j) = 0.0;
      for (long i = k; i <= n; ++i) a(i, k) = 0.0;
      continue;
    }
    // Row-oriented outer-product step on the upper triangle.
    const double p = std::sqrt(d);
    a(k, k) = p;
    for (long j = k + 1; j <= n; ++j) a(k, j) /= p;
    for (long j = k + 1; j <= n; ++j) {
      const double akj = a(k, j);
      for (long i = k + 1; i <= j; ++i) a(i, j) -= a(k, i) * akj;
    }
  }
  zero_lower_triangle(a);
}

void DECOM_CHOL(Vector& packed, int& rank) {
  const long n = std::lround(std::sqrt(2.0 * static_cast<double>(packed.size())));
  Matrix a(n, n);
  VECTORTOMATRIX(packed, a, PackForm::upper);
  CHOLESKY_DECOM(a, rank);
  MATRIXTOVECTOR(a, packed, PackForm::upper);
}

void CHOLESKY(const Matrix& a, Matrix& root, int& rank, PackForm& form) {
  const long n = order(a);
  root.allocate(n, n);
  std::copy(a.data(), a.data() + a.size(), root.data());
  CHOLESKY_DECOM(root, rank);
  if (form == PackForm::lower) {
    for (long j = 1; j <= n; ++j)
      for (long i = j + 1; i <= n; ++i) std::swap(root(i, j), root(j, i));
    return;
  }
  form = PackForm::upper;
}

double CHOL_DETERM(const Matrix& u) {
  const long n = order(u);
  double log_det = 0.0;
  for (long i = 1; i <= n; ++i) {
    if (u(i, i) <= TOL) return 0.0;
    log_det += 2.0 * std::log(u(i, i));
  }
  return std::exp(log_det);
}

void UTINVERSE(const Matrix& u, Matrix& result) {
  const long n = order(u);
  result.allocate(n, n);
  for (long i = n; i >= 1; --i) {
    const double uii = u(i, i);
    if (std::fabs(uii) <= TOL) continue;  // zero row
    result(i, i) = 1.0 / uii;
    for (long j = i + 1; j <= n; ++j) {
      double s = 0.0;
      for (long k = i + 1; k <= j; ++k) s += u(i, k) * result(k, j);
      result(i, j) = -s / uii;
    }
  }
}

void UINVERSE(const Vector& packed_u, Vector& packed_result) {
  const long n = std::lround(std::sqrt(2.0 * static_cast<double>(packed_u.size())));
  Matrix u(n, n), ui;
  VECTORTOMATRIX(packed_u, u, PackForm::upper);
  UTINVERSE(u, ui);
  packed_result.allocate(1, static_cast<long>(packed_u.size()));
  MATRIXTOVECTOR(ui, packed_result, PackForm::upper);
}

void COMPUTELL(Matrix& m) {
  const long n = order(m);
  // Column j of U′U needs U(1..j, j) and U(1..i, i) for i ≤ j only, so filling from the
  // last column backwards reads untouched upper-triangle values.
  for (long j = n; j >= 1; --j) {
    for (long i = j; i >= 1; --i) {
      double s = 0.0;
      for (long k = 1; k <= i; ++k) s += m(k, i) * m(k, j);
      m(i, j) = s;
      m(j, i) = s;
    }
  }
}

void CROUT(const Matrix& a, Matrix& inverse, double* det) {
  const long n = order(a);
  inverse.allocate(n, n);
  std::copy(a.data(), a.data() + a.size(), inverse.data());
  Matrix& w = inverse;
  platform::FVec<std::int32_t> pivot_row;
  allocation::I4_ALLO(pivot_row, n, "indeksi");
  double d = 1.0;
  for (long k = 1; k <= n; ++k) {
    long p = k;
    for (long i = k + 1; i <= n; ++i)
      if (std::fabs(w(i, k)) > std::fabs(w(p, k))) p = i;
    pivot_row(k) = static_cast<std::int32_t>(p);
    if (p != k) {
      for (long j = 1; j <= n; ++j) std::swap(w(k, j), w(p, j));
      d = -d;
    }
    const double pivot = w(k, k);
    d *= pivot;
    // The reciprocal of an exact zero is taken as zero: the row and column vanish.
    const double recip = pivot != 0.0 ? 1.0 / pivot : 0.0;
    w(k, k) = 1.0;
    for (long j = 1; j <= n; ++j) w(k, j) *= recip;
    for (long i = 1; i <= n; ++i) {
      if (i == k) continue;
      const double f = w(i, k);
      w(i, k) = 0.0;
      for (long j = 1; j <= n; ++j) w(i, j) -= f * w(k, j);
    }
  }
  // Row interchanges of the elimination become column interchanges of the inverse.
  for (long k = n; k >= 1; --k) {
    const long p = pivot_row(k);
    if (p != k)
      for (long i = 1; i <= n; ++i) std::swap(w(i, k), w(i, p));
  }
  allocation::release_table(pivot_row, "indeksi");
  if (det != nullptr) *det = d;
}

namespace {

// x ← (U′U)⁻¹ x for one right-hand side held in x[0..n-1].
void solve_root(const Matrix& u, double* x) {
  const long n = order(u);
  const double tol = TOL;
  for (long i = 1; i <= n; ++i) {  // U′y = b
    double s = x[i - 1];
    for (long k = 1; k < i; ++k) s -= u(k, i) * x[k - 1];
    x[i - 1] = u(i, i) > tol ? s / u(i, i) : 0.0;
  }
  for (long i = n; i >= 1; --i) {  // U x = y
    double s = x[i - 1];
    for (long k = i + 1; k <= n; ++k) s -= u(i, k) * x[k - 1];
    x[i - 1] = u(i, i) > tol ? s / u(i, i) : 0.0;
  }
}

}  // namespace

void SOLVECHOM(const Matrix& u, Vector& b) {
  assert(static_cast<long>(b.size()) == order(u));
  solve_root(u, b.data());
}

void SOLVECHOM(const Matrix& u, Matrix& b) {
  assert(b.rows() == order(u));
  for (long c = 0; c < b.cols(); ++c) solve_root(u, b.data() + c * b.rows());
}

void MAKE_RESINVLL(const Matrix& a, Matrix& root, Matrix& inverse, double& det, const Mask& mask) {
  const long r = true_count(mask);
  WorkMatrix s("red_matrix", r, r);
  SUBMATRIX(a, s.m, mask);
  WorkMatrix u("U_matrix", r, r);
  int rank = 0;
  PackForm form = PackForm::upper;
  CHOLESKY(s.m, u.m, rank, form);
  EXPANDMATRIX(u.m, root, mask);
  det = CHOL_DETERM(u.m);

  const long len = r * (r + 1) / 2;
  WorkVector packed("vektor", len);
  WorkVector packed_inverse("Uinversevektor", len);
  MATRIXTOVECTOR(u.m, packed.v, PackForm::upper);
  UINVERSE(packed.v, packed_inverse.v);
  WorkMatrix ui("workUinverse", r, r);
  VECTORTOMATRIX(packed_inverse.v, ui.m, PackForm::upper);

  // S⁻¹ = Ui·Ui′, reusing the root's work table.
  Matrix& s_inverse = u.m;
  for (long j = 1; j <= r; ++j)
    for (long i = 1; i <= r; ++i) {
      double t = 0.0;
      for (long k = std::max(i, j); k <= r; ++k) t += ui.m(i, k) * ui.m(j, k);
      s_inverse(i, j) = t;
    }
  RANKPROBLEM(s.m, s_inverse);
  EXPANDMATRIX(s_inverse, inverse, mask);
}

void MAKE_RESINV(const Matrix& a, Matrix& inverse, double& det, const Mask& mask) {
  const long n = static_cast<long>(mask.size());
  WorkMatrix root("workUinversevektor", n, n);
  MAKE_RESINVLL(a, root.m, inverse, det, mask);
}

void INV_LIN(Matrix& a, double* det) {
  const long n = order(a);
  // Unregistered work copies: callers register their own tables under names such as
  // "work", which a registration here would shadow.
  Matrix w = a;
  Vector z(1, n);
  double rcond = 0.0;
  int info = 0;
  linpack_inv::DPOCO(w, n, rcond, z, info);
  double d[2] = {0.0, 0.0};
  linpack_inv::DPODI(w, n, d, det != nullptr ? 11 : 1);
  const Matrix original = info != 0 ? a : Matrix{};
  for (long j = 1; j <= n; ++j)
    for (long i = 1; i <= j; ++i) a(i, j) = a(j, i) = w(i, j);  // DPODI fills the upper triangle
  if (det != nullptr) *det = (d[0] >= 1.0 && d[0] < 10.0) ? d[0] * std::pow(10.0, d[1]) : 0.0;
  if (info != 0) {
    screen(platform::write_list({"LU Fact done:", info, rcond}));
    RANKPROBLEM(original, a);
  }
}

void RANKPROBLEM(const Matrix& a, const Matrix& b) { TESTIDENTITY(a, b); }

void TESTIDENTITY(const Matrix& a, const Matrix& b) {
  const long n = order(a);
  WorkMatrix d("identity", n, n);
  for (long j = 1; j <= n; ++j)
    for (long i = 1; i <= n; ++i) {
      double s = 0.0;
      for (long k = 1; k <= n; ++k) s += a(i, k) * b(k, j);
      if (i == j) s = (s == 0.0) ? 1.0 : s - 1.0;  // a zero diagonal is a full deviation
      d.m(i, j) = s;
    }
  const double tolerance = TOLERANCE;
  if (!any_above(d.m, tolerance)) return;
  PROBLEM = true;
  print_deviations(d.m);
  if (any_above(d.m, std::max(100.0 * tolerance, 1.0e-05))) print_deviations(d.m);
}

platform::IoError READMATRIXROW(std::istream& unit, Vector& row, long count, std::string_view format) {
  std::vector<platform::InItem> items;
  for (long j = 1; j <= count; ++j) items.emplace_back(row(j));
  bool end_of_file = false;
  const platform::IoError error = aux_routines::trim_right(format) == "(*)"
                                      ? platform::read_list(unit, items, end_of_file)
                                      : platform::read_lines(platform::format_or_stop(format), unit, items, end_of_file);
  if (end_of_file) return {0, "the file ends before this row"};
  return error;
}

MatrixReadError READMATRIX(std::istream& unit, std::string_view form, Matrix& matrix, std::string_view format) {
  const std::optional<PackForm> f = find_pack_form(form);
  if (!f || *f == PackForm::complete) {
    screen("ZOR is totaly lost by reading starting values for variance components!");
    platform::STOP("Tamrek, help");
  }
  const long n = order(matrix);
  matrix.fill(0.0);
  Vector row(1, n);
  for (long i = 1; i <= n; ++i) {
    // The values of row i: upper i..n, lower 1..i, diag i alone, full 1..n.
    const long first = *f == PackForm::upper || *f == PackForm::diag ? i : 1;
    const long last = *f == PackForm::lower || *f == PackForm::diag ? i : n;
    if (platform::IoError error = READMATRIXROW(unit, row, last - first + 1, format)) return {i, error};
    for (long j = first; j <= last; ++j) {
      matrix(i, j) = row(j - first + 1);
      if (*f != PackForm::full) matrix(j, i) = matrix(i, j);  // upper and lower are mirrored
    }
  }
  return {};
}

}  // namespace matrices
