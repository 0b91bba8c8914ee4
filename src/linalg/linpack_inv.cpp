#include "linalg/linpack_inv.hpp"

#include <cmath>

namespace linpack_inv {

double DASUM(long n, const double* x, long incx) {
  double s = 0.0;
  for (long i = 0; i < n; ++i) s += std::fabs(x[i * incx]);
  return s;
}

void DAXPY(long n, double a, const double* x, long incx, double* y, long incy) {
  if (n <= 0 || a == 0.0) return;
  for (long i = 0; i < n; ++i) y[i * incy] += a * x[i * incx];
}

void DSCAL(long n, double a, double* x, long incx) {
  for (long i = 0; i < n; ++i) x[i * incx] *= a;
}

double DDDOT(long n, const double* x, long incx, const double* y, long incy) {
  double s = 0.0;
  for (long i = 0; i < n; ++i) s += x[i * incx] * y[i * incy];
  return s;
}

namespace {

// Column k (1-based) of a column-major table, 0-based inside.
double* col(platform::FMat<double>& a, long k) { return a.data() + (k - 1) * a.rows(); }

// Scales z so that |z(k)| does not exceed the pivot; returns the factor applied.
double keep_below_pivot(double* z, long n, long k, double pivot) {
  if (std::fabs(z[k - 1]) <= pivot) return 1.0;
  const double s = pivot / std::fabs(z[k - 1]);
  DSCAL(n, s, z, 1);
  return s;
}

// Normalises z to unit 1-norm; returns the factor applied.
double normalise(double* z, long n) {
  const double s = 1.0 / DASUM(n, z, 1);
  DSCAL(n, s, z, 1);
  return s;
}

// Solves R y = z in place (back substitution on the columns of R), keeping the growth
// of z in check; returns the product of the scale factors.
double solve_r(platform::FMat<double>& a, long n, double* z) {
  double scale = 1.0;
  for (long k = n; k >= 1; --k) {
    const double rkk = a(k, k);
    scale *= keep_below_pivot(z, n, k, rkk);
    z[k - 1] /= rkk;
    DAXPY(k - 1, -z[k - 1], col(a, k), 1, z, 1);
  }
  return scale;
}

}  // namespace

void DPOFA(platform::FMat<double>& a, long n, int& info) {
  for (long j = 1; j <= n; ++j) {
    info = static_cast<int>(j);
    double s = 0.0;
    double* aj = col(a, j);
    for (long k = 1; k < j; ++k) {
      const double t = (aj[k - 1] - DDDOT(k - 1, col(a, k), 1, aj, 1)) / a(k, k);
      aj[k - 1] = t;
      s += t * t;
    }
    s = a(j, j) - s;
    if (s <= 0.0) return;
    a(j, j) = std::sqrt(s);
  }
  info = 0;
}

void DPOCO(platform::FMat<double>& a, long n, double& rcond, platform::FVec<double>& zvec, int& info) {
  double* z = zvec.data();
  // 1-norm of the symmetric matrix from its upper triangle.
  for (long j = 1; j <= n; ++j) {
    z[j - 1] = DASUM(j, col(a, j), 1);
    for (long i = 1; i < j; ++i) z[i - 1] += std::fabs(a(i, j));
  }
  double anorm = 0.0;
  for (long j = 0; j < n; ++j) anorm = std::fmax(anorm, z[j]);

  DPOFA(a, n, info);
  if (info != 0) return;

  // Solve R′w = e, choosing the signs of e to make w large.
  double ek = 1.0;
  for (long j = 0; j < n; ++j) z[j] = 0.0;
  for (long k = 1; k <= n; ++k) {
    const double rkk = a(k, k);
    if (z[k - 1] != 0.0) ek = std::copysign(ek, -z[k - 1]);
    if (std::fabs(ek - z[k - 1]) > rkk) {
      const double s = rkk / std::fabs(ek - z[k - 1]);
      DSCAL(n, s, z, 1);
      ek *= s;
    }
    double wk = ek - z[k - 1];
    double wkm = -ek - z[k - 1];
    double s = std::fabs(wk);
    double sm = std::fabs(wkm);
    wk /= rkk;
    wkm /= rkk;
    if (k < n) {
      for (long j = k + 1; j <= n; ++j) {
        sm += std::fabs(z[j - 1] + wkm * a(k, j));
        z[j - 1] += wk * a(k, j);
        s += std::fabs(z[j - 1]);
      }
      if (s < sm) {
        const double t = wkm - wk;
        wk = wkm;
        for (long j = k + 1; j <= n; ++j) z[j - 1] += t * a(k, j);
      }
    }
    z[k - 1] = wk;
  }
  normalise(z, n);

  // Solve R y = w.
  solve_r(a, n, z);
  normalise(z, n);
  double ynorm = 1.0;

  // Solve R′v = y.
  for (long k = 1; k <= n; ++k) {
    z[k - 1] -= DDDOT(k - 1, col(a, k), 1, z, 1);
    ynorm *= keep_below_pivot(z, n, k, a(k, k));
    z[k - 1] /= a(k, k);
  }
  ynorm *= normalise(z, n);

  // Solve R z = v.
  ynorm *= solve_r(a, n, z);
  ynorm *= normalise(z, n);

  rcond = anorm != 0.0 ? ynorm / anorm : 0.0;
}

void DPODI(platform::FMat<double>& a, long n, double det[2], int job) {
  if (job / 10 != 0) {
    constexpr double ten = 10.0;
    det[0] = 1.0;
    det[1] = 0.0;
    for (long i = 1; i <= n; ++i) {
      det[0] *= a(i, i) * a(i, i);
      if (det[0] == 0.0) break;
      while (det[0] < 1.0) {
        det[0] *= ten;
        det[1] -= 1.0;
      }
      while (det[0] >= ten) {
        det[0] /= ten;
        det[1] += 1.0;
      }
    }
  }
  if (job % 10 == 0) return;
  // inverse(R), column by column.
  for (long k = 1; k <= n; ++k) {
    a(k, k) = 1.0 / a(k, k);
    DSCAL(k - 1, -a(k, k), col(a, k), 1);
    for (long j = k + 1; j <= n; ++j) {
      const double t = a(k, j);
      a(k, j) = 0.0;
      DAXPY(k, t, col(a, k), 1, col(a, j), 1);
    }
  }
  // inverse(R)·inverse(R)′ into the upper triangle.
  for (long j = 1; j <= n; ++j) {
    for (long k = 1; k < j; ++k) DAXPY(k, a(k, j), col(a, j), 1, col(a, k), 1);
    DSCAL(j, a(j, j), col(a, j), 1);
  }
}

}  // namespace linpack_inv
