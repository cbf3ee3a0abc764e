// The work beside the decomposition: the pages of the parameters after bending taken
// before the bending writes them, and the news that the parameters before bending are
// formed, for the report's echo to form their table after it.
#include "bending/ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "bending/parameters.h"
#include "run/memory_limits.h"
#include "run/run_state.h"
#include "bending_fixture.h"

namespace vcshrink {
namespace {

using testing::bits;

// An optimized run of nt traits whose prior fits: G and R with falling covariances.
RunState run_of(int nt) {
  RunState s;
  s.proc = 1;
  s.nt = nt;
  s.cr = 1.0;
  size_storage(s, nt);
  for (int j = 1; j <= nt; ++j) {
    s.W(j) = 1.0;
    for (int i = 1; i <= nt; ++i) {
      const double c = i == j ? 1.0 : 0.5 / (1.0 + (i > j ? i - j : j - i));
      s.G(i, j) = 0.3 * c;
      s.R(i, j) = 0.7 * c;
      s.PRIOR(i, j) = i == j ? 0.3 : 0.01;
    }
  }
  return s;
}

// How many of the whole pages of m's storage are resident, of pages.
std::size_t resident_pages(const TraitMatrix& m, std::size_t& pages) {
  pages = 0;
#if defined(__linux__)
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(m.a.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + m.a.size() * sizeof(double)) / page * page;
  if (last <= first) return 0;
  pages = (last - first) / page;
  std::vector<unsigned char> in(pages);
  if (::mincore(reinterpret_cast<void*>(first), last - first, in.data()) != 0) return 0;
  std::size_t n = 0;
  for (const unsigned char c : in) n += c & 1;
  return n;
#else
  (void)m;
  return 0;
#endif
}

// Beside the decomposition (from 100 traits) PARADJ's pages are taken before
// room_for_bending() returns, its zeros kept, and the news that PAR and nzero are formed
// comes once, when they are; PAR is what it is formed in turn. In turn (fewer traits)
// the news never comes.
TEST(BendingAhead, TakesTheParametersRoomAndSaysWhenThoseBeforeBendingAreFormed) {
  if (std::thread::hardware_concurrency() < 2 || !memory_unlimited())
    GTEST_SKIP() << "no work beside the decomposition";
  for (const int nt : {60, 300}) {
    SCOPED_TRACE(nt);
    RunState s = run_of(nt);
    std::atomic<int> said{0};
    int parameters_seen = -1;
    const std::function<void()> formed = [&] {
      parameters_seen = bits(s.PAR(2, 1)) == bits(0.0) ? 0 : 1;
      ++said;
    };
    {
      BendingAhead ahead(s, &formed);
      ahead.covariances();
      ahead.room_for_bending();
#if defined(__linux__)
      std::size_t pages = 0;
      const std::size_t resident = resident_pages(s.PARADJ, pages);
      if (nt >= 100) {
        EXPECT_EQ(resident, pages) << "the parameters' pages are taken";
      }
#endif
      for (int j = 1; j <= nt; ++j)
        for (int i = 1; i <= nt; ++i) ASSERT_EQ(bits(s.PARADJ(i, j)), bits(0.0));
      ahead.parameters_before(s);
    }
    EXPECT_EQ(said.load(), nt >= 100 ? 1 : 0);
    if (nt >= 100) {
      EXPECT_EQ(parameters_seen, 1) << "said only once PAR is formed";
    }
    TraitMatrix par;
    par.resize(nt);
    EXPECT_EQ(derive_parameters(s.GF, s.P, nt, par), s.nzero);
    for (int j = 1; j <= nt; ++j)
      for (int i = 1; i <= nt; ++i) ASSERT_EQ(bits(s.PAR(i, j)), bits(par(i, j)));
  }
}

}  // namespace
}  // namespace vcshrink
