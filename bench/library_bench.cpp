// The library's own call as the Python module and the R package make it: vcshrink::bend
// on 100 replicates of a 10-trait simulation study, the optimized procedure with the
// canonical search (and, beside it, the exact one and a fixed factor). Each replicate
// estimates G from 40 and R from 200 draws of a population whose true parameters are the
// prior (heritability 0.25, genetic correlations 0.3, phenotypic correlations 0.2), as
// bench/r_bench.R and bench/python_bench.py draw theirs. Processor time per call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vcshrink/vcshrink.h"

namespace {

constexpr int Traits = 10;

// Standard normal draws (Box-Muller on a fixed linear congruential sequence).
class Normal {
 public:
  double next() {
    const double u1 = (static_cast<double>(step() >> 11) + 0.5) * 0x1p-53;
    const double u2 = static_cast<double>(step() >> 11) * 0x1p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  std::uint64_t step() { return state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL; }
  std::uint64_t state_ = 20261213;
};

// The covariance matrix of `draws` draws from N(0, C), C = U'U (U upper triangular).
vcshrink::Matrix estimate(Normal& rng, const std::vector<double>& u, int draws) {
  std::vector<double> x(static_cast<std::size_t>(draws) * Traits);
  for (int d = 0; d < draws; ++d) {
    double z[Traits];
    for (double& e : z) e = rng.next();
    for (int j = 0; j < Traits; ++j) {
      double s = 0.0;
      for (int k = 0; k <= j; ++k) s += z[k] * u[static_cast<std::size_t>(k) * Traits + static_cast<std::size_t>(j)];
      x[static_cast<std::size_t>(d) * Traits + static_cast<std::size_t>(j)] = s;
    }
  }
  vcshrink::Matrix m(Traits, Traits);
  for (int i = 0; i < Traits; ++i)
    for (int j = 0; j < Traits; ++j) {
      double s = 0.0;
      for (int d = 0; d < draws; ++d) {
        s += x[static_cast<std::size_t>(d) * Traits + static_cast<std::size_t>(i)] *
             x[static_cast<std::size_t>(d) * Traits + static_cast<std::size_t>(j)];
      }
      m(i, j) = s / draws;
    }
  return m;
}

// The upper Cholesky factor of a matrix with `diagonal` on the diagonal and `off` off it.
std::vector<double> chol(double diagonal, double off) {
  std::vector<double> a(Traits * Traits), u(Traits * Traits, 0.0);
  for (int i = 0; i < Traits; ++i)
    for (int j = 0; j < Traits; ++j)
      a[static_cast<std::size_t>(i) * Traits + static_cast<std::size_t>(j)] = i == j ? diagonal : off;
  for (int j = 0; j < Traits; ++j) {
    double s = a[static_cast<std::size_t>(j) * Traits + static_cast<std::size_t>(j)];
    for (int k = 0; k < j; ++k)
      s -= u[static_cast<std::size_t>(k) * Traits + static_cast<std::size_t>(j)] *
           u[static_cast<std::size_t>(k) * Traits + static_cast<std::size_t>(j)];
    const double d = std::sqrt(s);
    u[static_cast<std::size_t>(j) * Traits + static_cast<std::size_t>(j)] = d;
    for (int i = j + 1; i < Traits; ++i) {
      double t = a[static_cast<std::size_t>(j) * Traits + static_cast<std::size_t>(i)];
      for (int k = 0; k < j; ++k)
        t -= u[static_cast<std::size_t>(k) * Traits + static_cast<std::size_t>(j)] *
             u[static_cast<std::size_t>(k) * Traits + static_cast<std::size_t>(i)];
      u[static_cast<std::size_t>(j) * Traits + static_cast<std::size_t>(i)] = t / d;
    }
  }
  return u;
}

std::vector<vcshrink::BendInput> replicates(vcshrink::Method method, bool fixed) {
  Normal rng;
  const std::vector<double> g_root = chol(0.25, 0.25 * 0.3);
  const std::vector<double> r_root = chol(1.0 - 0.25, 0.2 - 0.25 * 0.3);
  vcshrink::Matrix prior(Traits, Traits);
  for (int i = 0; i < Traits; ++i)
    for (int j = 0; j < Traits; ++j) prior(i, j) = i == j ? 0.25 : 0.3;
  std::vector<vcshrink::BendInput> sets(100);
  for (vcshrink::BendInput& in : sets) {
    in.genetic = estimate(rng, g_root, 40);
    in.residual = estimate(rng, r_root, 200);
    if (fixed) {
      in.factor = 0.3;
    } else {
      in.prior = prior;
      in.method = method;
    }
  }
  return sets;
}

void run(benchmark::State& state, const std::vector<vcshrink::BendInput>& sets) {
  std::size_t k = 0;
  for (auto _ : state) {
    vcshrink::BendResult r = vcshrink::bend(sets[k]);
    benchmark::DoNotOptimize(r.bending_factor);
    k = (k + 1) % sets.size();
  }
}

void BM_library_call_canonical(benchmark::State& state) {
  static const auto sets = replicates(vcshrink::Method::Canonical, false);
  run(state, sets);
}
void BM_library_call_exact(benchmark::State& state) {
  static const auto sets = replicates(vcshrink::Method::Exact, false);
  run(state, sets);
}
void BM_library_call_fixed(benchmark::State& state) {
  static const auto sets = replicates(vcshrink::Method::Default, true);
  run(state, sets);
}

}  // namespace

BENCHMARK(BM_library_call_canonical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_library_call_exact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_library_call_fixed)->Unit(benchmark::kMicrosecond);
