// Compiled as the definiteness check is (see CMakeLists.txt): Eigen's vectorization off,
// the same scalar operations in every build, and the same instantiations for the one
// matrix type both files use.
#include "bending/small_decomposition.h"

// g++ 12 takes the solver's fixed-capacity storage beyond the n x n it uses for storage
// it reads (-Wmaybe-uninitialized, inside the solver's scaling); only n x n is read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "matrix/trait_matrix.h"

namespace vcshrink {
namespace {

// At most 30 x 30, held inside the object: nothing is allocated.
using Block = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, MaxTraits, MaxTraits>;
using Map = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>>;
using ConstMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>>;

// The symmetric matrix whose lower triangle a holds, whole.
Block symmetric(const double* a, int n) {
  Block b(n, n);
  const ConstMap m(a, n, n);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) b(i, j) = b(j, i) = m(i, j);
  return b;
}

void store_lower(const Block& b, double* a, int n) {
  Map m(a, n, n);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) m(i, j) = b(i, j);
}

}  // namespace

bool small_cholesky(double* a, int n) {
  const Eigen::LLT<Block> llt(symmetric(a, n));
  if (llt.info() != Eigen::Success) return false;
  store_lower(llt.matrixLLT(), a, n);
  return true;
}

void small_reduce(double* a, const double* l, int n) {
  Block factor(n, n);
  const ConstMap given(l, n, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) factor(i, j) = i >= j ? given(i, j) : 0.0;
  const auto lower = factor.triangularView<Eigen::Lower>();
  Block x = symmetric(a, n);
  lower.solveInPlace(x);  // L^-1 A
  Block c = x.transpose();
  lower.solveInPlace(c);  // L^-1 (L^-1 A)' = L^-1 A L^-T
  store_lower(c, a, n);
}

bool small_eigen(bool vectors, double* a, int n, double* w) {
  // The vectors are formed either way: at most 30 traits they cost little, and one mode
  // of the solver keeps the compiler's view of its storage simple.
  const Eigen::SelfAdjointEigenSolver<Block> solver(symmetric(a, n), Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) return false;
  for (int i = 0; i < n; ++i) w[i] = solver.eigenvalues()(i);
  if (vectors) {
    Map m(a, n, n);
    m = solver.eigenvectors();
  }
  return true;
}

}  // namespace vcshrink
