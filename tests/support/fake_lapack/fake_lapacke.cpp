// Test helper: a stand-in for the LAPACK C interface library that fails as a broken or
// mismatched installation may, to check what a run says then. Built three ways:
// FAKE_LACKING exports none of the entries the program needs; FAKE_ERROR_CODE makes the
// Cholesky factorisation return -7 (an argument it calls wrong); FAKE_NAN returns every
// step as successful with NaN in the tridiagonal form. Loaded in place of the real one
// through LD_LIBRARY_PATH.
#include <cmath>

extern "C" {

#ifdef FAKE_LACKING
int fake_lapacke_nothing_here() { return 0; }
#else
using lapack_int = int;

lapack_int LAPACKE_dpotrf_work(int, char, lapack_int, double*, lapack_int) {
#ifdef FAKE_ERROR_CODE
  return -7;
#else
  return 0;
#endif
}
lapack_int LAPACKE_dsygst_work(int, lapack_int, char, lapack_int, double*, lapack_int, const double*, lapack_int) {
  return 0;
}
lapack_int LAPACKE_dsytrd_work(int, char, lapack_int n, double*, lapack_int, double* d, double* e, double*,
                               double* work, lapack_int lwork) {
  if (lwork == -1) {
    work[0] = n;
    return 0;
  }
  for (lapack_int i = 0; i < n; ++i) d[i] = e[i] = NAN;
  return 0;
}
lapack_int LAPACKE_dormtr_work(int, char, char, char, lapack_int m, lapack_int, const double*, lapack_int,
                               const double*, double*, lapack_int, double* work, lapack_int lwork) {
  if (lwork == -1) work[0] = m;
  return 0;
}
lapack_int LAPACKE_dgtsv_work(int, lapack_int, lapack_int, double*, double*, double*, double*, lapack_int) {
  return 0;
}
lapack_int LAPACKE_dstein_work(int, lapack_int, const double*, const double*, lapack_int, const double*,
                               const lapack_int*, const lapack_int*, double*, lapack_int, double*, lapack_int*,
                               lapack_int*) {
  return 0;
}
lapack_int LAPACKE_dpocon_work(int, char, lapack_int, const double*, lapack_int, double, double* rcond, double*,
                               lapack_int*) {
  *rcond = 1.0;
  return 0;
}
#endif
}
