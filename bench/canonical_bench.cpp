// Speed of the canonical search: the whole search (decomposition and 1001 scores) at 30,
// 100, 300 and 1000 traits, and its scoring alone; the decomposition through LAPACK
// beside the same three steps with Eigen's solvers (Cholesky factor, reduction,
// symmetric eigensolver with vectors), which chose the library; one dsyevd of order
// 1000 as the unit a whole 1000-trait run is measured in. Wall time: OpenBLAS may use
// more than one thread.
#include <benchmark/benchmark.h>

#include <lapacke.h>
#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "bending/canonical.h"
#include "random_covariances.h"

namespace vcshrink {
namespace {

// A run's input of n traits with its prior matrix and weights, generated once per size.
struct Prepared {
  testing::RandomInput x;
  std::vector<double> gfprior, scale;
  CanonicalInput in;
};

const Prepared& prepared(int n) {
  static std::map<int, std::unique_ptr<Prepared>> cache;
  auto& p = cache[n];
  if (!p) {
    p = std::make_unique<Prepared>();
    testing::Uniform u(static_cast<std::uint64_t>(1000 + n));
    p->x = testing::random_input(u, n);
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    p->gfprior.assign(nn, 0.0);
    p->scale.assign(static_cast<std::size_t>(n), 0.0);
    auto at = [n](int i, int j) { return static_cast<std::size_t>(i + n * j); };
    for (int i = 0; i < n; ++i) {
      p->gfprior[at(i, i)] = (p->x.G[at(i, i)] + p->x.R[at(i, i)]) * p->x.PRIOR[at(i, i)];
      p->scale[static_cast<std::size_t>(i)] =
          p->x.W[static_cast<std::size_t>(i)] / std::sqrt(std::fabs(p->x.G[at(i, i)]) + 1e-6);
    }
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        if (i != j)
          p->gfprior[at(i, j)] = std::sqrt(p->gfprior[at(i, i)] * p->gfprior[at(j, j)]) * p->x.PRIOR[at(i, j)];
    p->in.n = n;
    p->in.ld = n;
    p->in.G = p->x.G.data();
    p->in.R = p->x.R.data();
    p->in.GFPRIOR = p->gfprior.data();
    p->in.SCALE = p->scale.data();
    p->in.cr = 1.0 / p->x.coefficient;
  }
  return *p;
}

// The whole canonical search as a run does it once the workspace is sized.
void BM_canonical_search(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Prepared& p = prepared(n);
  CanonicalWorkspace ws;
  size_canonical(ws, n);
  for (auto _ : state) {
    const CanonicalDecomposition d = decompose_canonical(ws, p.in);
    const CanonicalSearch c = search_canonical(ws, p.in);
    benchmark::DoNotOptimize(d.eigmean);
    benchmark::DoNotOptimize(c.rho_opt);
  }
}

// The search after the decomposition: y, z, 1001 scores, the choice, the optimum.
void BM_canonical_scores(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Prepared& p = prepared(n);
  CanonicalWorkspace ws;
  size_canonical(ws, n);
  decompose_canonical(ws, p.in);
  for (auto _ : state) {
    const CanonicalSearch c = search_canonical(ws, p.in);
    benchmark::DoNotOptimize(c.rho_opt);
  }
}

// The decomposition alone, as the search makes it: through LAPACK beyond 30 traits,
// through Eigen's fixed-capacity solvers up to 30 (a library caller's canonical search).
void BM_decompose(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Prepared& p = prepared(n);
  CanonicalWorkspace ws;
  size_canonical(ws, n);
  for (auto _ : state) {
    const CanonicalDecomposition d = decompose_canonical(ws, p.in);
    benchmark::DoNotOptimize(d.eigmean);
  }
}

// The same three steps with Eigen: R = L L', L^-1 G L^-T by two triangular solves, and
// the symmetric eigensolver with vectors; storage sized before the loop.
void BM_decompose_eigen(benchmark::State& state) {
  using Matrix = Eigen::MatrixXd;
  const int n = static_cast<int>(state.range(0));
  const Prepared& p = prepared(n);
  const Matrix G = Eigen::Map<const Matrix>(p.x.G.data(), n, n);
  const Matrix R = Eigen::Map<const Matrix>(p.x.R.data(), n, n);
  Eigen::LLT<Matrix> llt(n);
  Eigen::SelfAdjointEigenSolver<Matrix> eigen(n);
  Matrix c(n, n);
  for (auto _ : state) {
    llt.compute(R);
    c = G;
    llt.matrixL().solveInPlace(c);
    llt.matrixL().solveInPlace(c.transpose());
    eigen.compute(c, Eigen::ComputeEigenvectors);
    benchmark::DoNotOptimize(eigen.eigenvalues().data());
  }
}

// One dsyevd (values and vectors) of the reduced matrix of order n.
void BM_dsyevd(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Prepared& p = prepared(n);
  const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  std::vector<double> a(nn), w(static_cast<std::size_t>(n));
  double lwork = 0.0;
  lapack_int liwork = 0;
  LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'L', n, a.data(), n, w.data(), &lwork, -1, &liwork, -1);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  std::vector<lapack_int> iwork(static_cast<std::size_t>(liwork));
  for (auto _ : state) {
    a.assign(p.x.G.begin(), p.x.G.end());
    LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'L', n, a.data(), n, w.data(), work.data(),
                        static_cast<lapack_int>(lwork), iwork.data(), liwork);
    benchmark::DoNotOptimize(w.data());
  }
}

BENCHMARK(BM_canonical_search)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_canonical_scores)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_canonical_search)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_canonical_scores)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decompose)->Arg(10)->Arg(30)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decompose_eigen)->Arg(30)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_dsyevd)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vcshrink
