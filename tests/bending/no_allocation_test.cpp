// The grid search and the definiteness checks allocate nothing: every operator new of
// this test program is counted, and the count must not move across them at 30 traits.
// Nor does the canonical search once its workspace is sized.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "bending/bending.h"
#include "bending/canonical.h"
#include "bending/definiteness.h"
#include "bending_fixture.h"
#include "random_covariances.h"

namespace {
// Counts every global operator new in the program; relaxed order is enough because only the total
// is read.
std::atomic<long> allocations{0};
}

// A zero-size request becomes 1 byte so that a distinct non-null pointer comes back; a failed
// malloc throws as operator new must.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The array forms pass through the counted scalar new, and every delete frees with free to match
// malloc.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vcshrink {
namespace {

TEST(OptimizeBending, AllocatesNothing) {
  // The state is allocated before the count is taken, so this allocation does not count against
  // the search.
  auto s = std::make_unique<RunState>();
  s->proc = 1;
  s->nt = MaxTraits;
  s->cr = 1.0;
  for (int j = 1; j <= MaxTraits; ++j)
    for (int i = 1; i <= MaxTraits; ++i) {
      // Off-diagonals shrink with distance |i - j|: i = 3, j = 1 gives 0.3 / 3 = 0.1. R takes half
      // of that beside a diagonal of 5.
      const double off = 0.3 / (1 + (i > j ? i - j : j - i));
      s->G(i, j) = i == j ? 2.0 : off;
      s->R(i, j) = i == j ? 5.0 : 0.5 * off;
      s->PRIOR(i, j) = i == j ? 0.3 : 0.2;
    }
  for (int i = 1; i <= MaxTraits; ++i) s->W(i) = 1.0;

  NoWarnings warnings;
  // Taken after all setup, so only the checks and the search below can move the count.
  const long before = allocations.load();
  check_residual_definiteness(*s, warnings);
  prepare_covariances(*s);
  optimize_bending(*s);
  check_bent_definiteness(*s, warnings);
  EXPECT_EQ(allocations.load(), before);
  EXPECT_TRUE(s->gadj_positive_definite);
  // kbest indexes the 0 to 1000 grid of factors in steps of 0.001.
  EXPECT_GE(s->kbest, 0);
  EXPECT_LE(s->kbest, 1000);

  // The counter does see allocations.
  auto probe = std::make_unique<int>(1);
  // This proves the counter works, so the equality check above cannot pass just because nothing
  // was counted.
  EXPECT_GT(allocations.load(), before);
}

TEST(CanonicalSearch, AllocatesNothingOnceSized) {
  testing::Uniform u(77);
  const testing::RandomInput x = testing::random_input(u, 60);
  std::vector<double> scale(60, 0.5);
  CanonicalInput in;
  in.n = 60;
  in.ld = 60;
  in.G = x.G.data();
  in.R = x.R.data();
  in.GFPRIOR = x.G.data();  // any symmetric matrix serves here
  in.SCALE = scale.data();
  in.cr = 2.0;
  std::vector<double> bidx(60);
  CanonicalWorkspace ws;
  // Sizing allocates, so it is done before the count is taken.
  size_canonical(ws, 60);

  const long before = allocations.load();
  const CanonicalDecomposition d = decompose_canonical(ws, in);
  const CanonicalSearch c = search_canonical(ws, in);
  const CanonicalScore one = canonical_score(ws, 0.123);
  canonical_index_weights(ws, 0.001 * c.kbest, bidx.data());
  int kbest = 0;
  double rho_best = 0.0;
  const bool chosen = select_canonical(ws.rho, 500, kbest, rho_best);
  EXPECT_EQ(allocations.load(), before);
  EXPECT_EQ(d.failure, CanonicalFailure::None);
  EXPECT_TRUE(c.chosen);
  EXPECT_TRUE(std::isfinite(one.score));
  EXPECT_TRUE(chosen);
}

}  // namespace
}  // namespace vcshrink
