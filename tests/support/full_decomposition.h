// Test helper: the canonical search's scores the way the program formed them before its
// decomposition skipped the eigenvectors - R = L L' (dpotrf), C = L^-1 G L^-T (dsygst),
// C = Q diag(lambda) Q' with every eigenvector (dsyevd), y = Q' L' SCALE and
// z = Q' L^-1 GFPRIOR SCALE formed from Q - and each grid factor's score as a plain sum.
// Linked with the system's LAPACK C interface directly; column-major, leading dimension n.
#pragma once

#include <lapacke.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace vcshrink::testing {

struct FullDecomposition {
  bool ok = false;
  std::vector<double> lambda, y, z;
  double eigmean = 0.0;
  double var_h = 0.0;
};

inline FullDecomposition full_decomposition(int n, const double* G, const double* R, const double* GFPRIOR,
                                            const double* SCALE) {
  FullDecomposition out;
  const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  const auto at = [n](int i, int j) { return static_cast<std::size_t>(i) + static_cast<std::size_t>(n) * j; };
  std::vector<double> l(R, R + nn), c(G, G + nn);
  out.lambda.assign(static_cast<std::size_t>(n), 0.0);
  if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', n, l.data(), n) != 0) return out;
  if (LAPACKE_dsygst(LAPACK_COL_MAJOR, 1, 'L', n, c.data(), n, l.data(), n) != 0) return out;
  double trace = 0.0;
  for (int k = 0; k < n; ++k) trace += c[at(k, k)];
  out.eigmean = trace / n;
  if (LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', n, c.data(), n, out.lambda.data()) != 0) return out;
  std::vector<double> u(static_cast<std::size_t>(n), 0.0), v(static_cast<std::size_t>(n), 0.0);
  for (int j = 0; j < n; ++j) {
    double t = 0.0;
    for (int i = 0; i < n; ++i) t += SCALE[i] * GFPRIOR[at(i, j)];
    out.var_h += t * SCALE[j];
    u[static_cast<std::size_t>(j)] = t;
  }
  for (int j = 0; j < n; ++j) {  // u := L^-1 u
    u[static_cast<std::size_t>(j)] /= l[at(j, j)];
    for (int i = j + 1; i < n; ++i) u[static_cast<std::size_t>(i)] -= l[at(i, j)] * u[static_cast<std::size_t>(j)];
  }
  for (int i = 0; i < n; ++i) {  // v = L' SCALE
    for (int k = i; k < n; ++k) v[static_cast<std::size_t>(i)] += l[at(k, i)] * SCALE[k];
  }
  out.y.assign(static_cast<std::size_t>(n), 0.0);
  out.z.assign(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) {
      out.y[static_cast<std::size_t>(i)] += c[at(k, i)] * v[static_cast<std::size_t>(k)];
      out.z[static_cast<std::size_t>(i)] += c[at(k, i)] * u[static_cast<std::size_t>(k)];
    }
  out.ok = true;
  return out;
}

// The score of factor f from a full decomposition: cov / sqrt(max(var_h, 0.001) var).
inline double full_score(const FullDecomposition& d, double cr, double f) {
  double cov = 0.0, var = 0.0;
  for (std::size_t i = 0; i < d.lambda.size(); ++i) {
    const double b = (1.0 - f) * d.lambda[i] + f * d.eigmean;
    const double w = b / (1.0 + b);
    cov += w * d.y[i] * d.z[i];
    var += w * w * d.y[i] * d.y[i] * (d.lambda[i] + 1.0);
  }
  return cr * cov / std::sqrt(std::max(d.var_h, 0.001) * cr * cr * var);
}

}  // namespace vcshrink::testing
