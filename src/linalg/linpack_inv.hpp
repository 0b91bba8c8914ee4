// Factor, condition estimate, determinant and inverse of a symmetric positive-definite
// matrix after the published LINPACK algorithms (Dongarra, Bunch, Moler and Stewart,
// LINPACK Users' Guide, SIAM 1979, chapter 3), with the level-1 vector routines they
// use. Only the upper triangle of the matrix is read and written. Matrices are the
// program's column-major tables; n is the order of the leading block that is used.
#pragma once

#include "platform/farray.hpp"

namespace linpack_inv {

// Sum of |x(i)|, i = 1..n, stepping incx through x.
double DASUM(long n, const double* x, long incx);
// y ← y + a·x.
void DAXPY(long n, double a, const double* x, long incx, double* y, long incy);
// x ← a·x.
void DSCAL(long n, double a, double* x, long incx);
// Dot product (named apart from the optimiser's own DDOT).
double DDDOT(long n, const double* x, long incx, const double* y, long incy);

// A = R′R with R upper triangular, overwriting the upper triangle. info = 0 on success,
// otherwise the order of the first leading minor that is not positive.
void DPOFA(platform::FMat<double>& a, long n, int& info);
// DPOFA plus an estimate of the reciprocal 1-norm condition number (rcond = 0 for an
// exactly singular matrix). z (length ≥ n) receives the approximate null vector.
void DPOCO(platform::FMat<double>& a, long n, double& rcond, platform::FVec<double>& z, int& info);
// From the factor of DPOFA/DPOCO: job 11 determinant and inverse, 01 inverse only,
// 10 determinant only. The determinant is det[0]·10^det[1] with 1 ≤ det[0] < 10 (or
// det[0] = 0); the inverse replaces the upper triangle.
void DPODI(platform::FMat<double>& a, long n, double det[2], int job);

}  // namespace linpack_inv
