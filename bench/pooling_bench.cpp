// Speed of maximum-likelihood pooling of part analyses drawn as Wishart matrices from a
// known matrix: every bivariate analysis of 60 traits (1,770) and of 200 traits
// (19,900), and 40 analyses of 8 of 30 countries. Each entry carries the optimiser's
// iterations and whether it converged; one pooling per timing (it takes seconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "parts/pooling.h"

namespace vcshrink::parts {
namespace {

// Correlations that fall with distance, variances from 0.5 to 2: positive definite.
std::vector<double> true_matrix(int n) {
  // Row-major n x n with (i, j) = sqrt(vi vj) * 0.6^(|i - j| / 3); for n = 60, traits 0 and 3 have
  // vi = 0.5, vj = 0.575 and correlation 0.6.
  std::vector<double> s(static_cast<std::size_t>(n * n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double vi = 0.5 + 1.5 * i / n, vj = 0.5 + 1.5 * j / n;
      s[static_cast<std::size_t>(i * n + j)] = std::sqrt(vi * vj) * std::pow(0.6, std::abs(i - j) / 3.0);
    }
  return s;
}

// One analysis of traits sub: S = X'X / nu from nu draws of N(0, sigma's block).
void add_analysis(PartsTable& t, std::mt19937_64& gen, const std::vector<double>& sigma, int n,
                  const std::vector<int>& sub, int nu, const std::string& name) {
  const int m = static_cast<int>(sub.size());
  std::vector<double> l(static_cast<std::size_t>(m * m), 0.0), s(static_cast<std::size_t>(m * m), 0.0),
      x(static_cast<std::size_t>(m)), e(static_cast<std::size_t>(m));
  // Lower Cholesky factor of sigma's sub block, row-major in l, so that x = L e with e standard
  // normal has that block as its covariance; a block that is not positive definite gives a NaN
  // here.
  for (int j = 0; j < m; ++j)
    for (int i = j; i < m; ++i) {
      double v = sigma[static_cast<std::size_t>(sub[i] * n + sub[j])];
      for (int k = 0; k < j; ++k) v -= l[i * m + k] * l[j * m + k];
      l[i * m + j] = i == j ? std::sqrt(v) : v / l[j * m + j];
    }
  std::normal_distribution<double> z;
  for (int r = 0; r < nu; ++r) {
    for (double& v : e) v = z(gen);
    for (int i = 0; i < m; ++i) {
      x[i] = 0.0;
      for (int k = 0; k <= i; ++k) x[i] += l[i * m + k] * e[k];
    }
    // Adds x x' / nu for each draw, so after nu draws s is the full symmetric X'X / nu.
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) s[i * m + j] += x[i] * x[j] / nu;
  }
  // Only the lower triangle becomes rows; because sub is ascending, trait_1 never has a higher
  // index than trait_2, and the weight is the number of draws.
  for (int i = 0; i < m; ++i)
    for (int j = 0; j <= i; ++j) {
      PartRow row;
      row.analysis = name;
      row.component = Component::Genetic;
      row.trait_1 = std::string(1, 't').append(std::to_string(sub[j]));
      row.trait_2 = std::string(1, 't').append(std::to_string(sub[i]));
      row.estimate = s[i * m + j];
      row.weight = nu;
      t.rows.push_back(row);
    }
}

PartsTable bivariate(int n) {
  std::mt19937_64 gen(42);
  const std::vector<double> sigma = true_matrix(n);
  PartsTable t;
  for (int i = 0; i < n; ++i) t.traits.push_back(std::string(1, 't').append(std::to_string(i)));
  // One analysis for each pair i < j, n(n - 1) / 2 in all: 1,770 at 60 traits, 19,900 at 200.
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      add_analysis(t, gen, sigma, n, {i, j}, 200, std::to_string(i) + "-" + std::to_string(j));
  return t;
}

PartsTable countries(int n, int analyses, int per) {
  std::mt19937_64 gen(43);
  const std::vector<double> sigma = true_matrix(n);
  PartsTable t;
  for (int i = 0; i < n; ++i) t.traits.push_back(std::string(1, 't').append(std::to_string(i)));
  std::vector<int> all(static_cast<std::size_t>(n));
  std::iota(all.begin(), all.end(), 0);
  // Shuffles and draws share gen, so with the fixed seed every analysis, and the whole table, is
  // the same on each start.
  for (int k = 0; k < analyses; ++k) {
    std::shuffle(all.begin(), all.end(), gen);
    std::vector<int> sub(all.begin(), all.begin() + per);
    // Sorted so that each analysis lists its traits in ascending order, which the row layout in
    // add_analysis relies on.
    std::sort(sub.begin(), sub.end());
    add_analysis(t, gen, sigma, n, sub, 500, std::string("run").append(std::to_string(k)));
  }
  return t;
}

void pool_ml(benchmark::State& state, const PartsTable& t) {
  const int n = static_cast<int>(t.traits.size());
  // Parts are built before the timed loop, so the timing covers only maximise_likelihood.
  const std::vector<Part> parts = component_parts(t, Component::Genetic, t.traits);
  PooledComponent out;
  for (auto _ : state) {
    std::vector<double> sigma = maximise_likelihood(parts, n, PoolOptions{}, out);
    benchmark::DoNotOptimize(sigma.data());
  }
  // out is overwritten by each pooling, so the counters show the last one's iterations and
  // convergence.
  state.counters["iterations"] = out.iterations;
  state.counters["converged"] = out.converged ? 1 : 0;
  state.counters["analyses"] = static_cast<double>(parts.size());
}

void BM_PoolBivariate60(benchmark::State& state) {
  // The static table is built on the first call, before the timed loop, and kept for any later
  // run.
  static const PartsTable t = bivariate(60);
  pool_ml(state, t);
}
void BM_PoolBivariate200(benchmark::State& state) {
  static const PartsTable t = bivariate(200);
  pool_ml(state, t);
}
void BM_PoolCountries(benchmark::State& state) {
  static const PartsTable t = countries(30, 40, 8);
  pool_ml(state, t);
}

// One iteration each, since a single pooling takes seconds.
BENCHMARK(BM_PoolBivariate60)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PoolCountries)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PoolBivariate200)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vcshrink::parts
