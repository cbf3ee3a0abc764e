// Test helper: reproducible random genetic, residual and prior matrices of any order, for
// comparing the canonical search with the grid search and with a direct computation.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vcshrink::testing {

// Pseudo-random numbers in [-1, 1) fixed by this code alone: a 64-bit linear congruential
// generator whose top 53 bits k give k / 2^52 - 1 exactly.
class Uniform {
 public:
  explicit Uniform(std::uint64_t seed) : x_(seed) {}
  double operator()() {
    x_ = x_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(x_ >> 11) * 0x1p-52 - 1.0;
  }
  // An integer in lo..hi.
  int between(int lo, int hi) {
    return lo + static_cast<int>((operator()() + 1.0) * 0.5 * (hi - lo + 1)) % (hi - lo + 1);
  }

 private:
  std::uint64_t x_;
};

// One input of n traits, column-major with leading dimension n, symmetric.
struct RandomInput {
  int n = 0;
  std::vector<double> G, R, PRIOR, W;
  double coefficient = 1.0;

  double& g(int i, int j) { return G[static_cast<std::size_t>(i + n * j)]; }
  double& r(int i, int j) { return R[static_cast<std::size_t>(i + n * j)]; }
  double& prior(int i, int j) { return PRIOR[static_cast<std::size_t>(i + n * j)]; }
};

// R = Y Y' / n + d I, well away from singular; G = X X' / k of rank k (k random, 1..n)
// less c R with c up to 0.6, so that R^-1 G has negative eigenvalues in about half the
// sets but G + R stays positive definite; prior heritabilities 0.05..0.55, correlations
// within +-0.6; weights 0.2..1.8; coefficient 1, 0.5 or 0.25. Variances of order 1..10.
inline RandomInput random_input(Uniform& u, int n) {
  RandomInput in;
  in.n = n;
  const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  in.G.assign(nn, 0.0);
  in.R.assign(nn, 0.0);
  in.PRIOR.assign(nn, 0.0);
  in.W.assign(static_cast<std::size_t>(n), 0.0);
  const int k = u.between(1, n);
  std::vector<double> x(static_cast<std::size_t>(n * k)), y(nn);
  for (double& e : x) e = u();
  for (double& e : y) e = u();
  const double d = 0.2 + std::fabs(u());
  const double c = u() > 0.0 ? 0.6 * std::fabs(u()) : 0.0;
  const double gscale = 1.0 + 4.0 * std::fabs(u());
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double r = 0.0;
      for (int l = 0; l < n; ++l) r += y[static_cast<std::size_t>(i + n * l)] * y[static_cast<std::size_t>(j + n * l)];
      in.r(i, j) = r / n + (i == j ? d : 0.0);
    }
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double g = 0.0;
      for (int l = 0; l < k; ++l) g += x[static_cast<std::size_t>(i + n * l)] * x[static_cast<std::size_t>(j + n * l)];
      in.g(i, j) = gscale * g / k - c * in.r(i, j);
    }
  for (int j = 0; j < n; ++j) {
    in.prior(j, j) = 0.05 + 0.5 * std::fabs(u());
    for (int i = j + 1; i < n; ++i) in.prior(i, j) = in.prior(j, i) = 0.6 * u();
  }
  for (double& w : in.W) w = 1.0 + 0.8 * u();
  const double coefficients[] = {1.0, 0.5, 0.25};
  in.coefficient = coefficients[u.between(0, 2)];
  return in;
}

}  // namespace vcshrink::testing
