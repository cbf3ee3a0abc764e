// The canonical basis's three dense steps for at most 30 traits, with Eigen's solvers on
// storage held inside their objects: nothing is allocated, no library is loaded and no
// thread is woken, which at a few traits costs more than the steps themselves. The same
// contracts as LAPACK's dpotrf, dsygst (itype 1) and dsyevd on the lower triangle of
// column-major n x n arrays of leading dimension n.
#pragma once

namespace vcshrink {

// a := L with a = L L' (lower triangle; the upper is left as it was). False when a is not
// positive definite, a then unchanged. 1 <= n <= MaxTraits.
bool small_cholesky(double* a, int n);

// a := L^-1 A L^-T (lower triangle), A the symmetric matrix whose lower triangle a holds,
// l a factor from small_cholesky.
void small_reduce(double* a, const double* l, int n);

// The eigenvalues of the symmetric matrix whose lower triangle a holds, ascending, into w;
// with vectors, a := the orthonormal eigenvectors by columns in the same order. False
// when the solver does not converge.
bool small_eigen(bool vectors, double* a, int n, double* w);

}  // namespace vcshrink
