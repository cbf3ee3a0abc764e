// The decomposition of a run of many traits runs in the LAPACK library, whose results may
// depend on how many threads share its work: the program runs it on one thread, so the
// same input gives the same report and summary bytes whatever OPENBLAS_NUM_THREADS asks for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "run_program.h"

namespace vcshrink::testing {
namespace {

// 400 traits of covariances that fall off with the distance of two traits, both matrices
// positive definite, every eigenvalue distinct.
std::string input_of(int n) {
  std::string text = std::to_string(n) + " traits\n" + std::to_string(n) + "\n";
  char buf[32];
  const auto block = [&](auto element) {
    for (int i = 1; i <= n; ++i) {
      for (int j = 1; j <= i; ++j) {
        std::snprintf(buf, sizeof buf, j == 1 ? "%.6f" : " %.6f", element(i, j));
        text += buf;
      }
      text += '\n';
    }
  };
  block([](int i, int j) { return i == j ? 1 + 0.002 * i : 0.2 * std::cos(i * 7.0 + j * 3.0) / (1 + i - j); });
  block([](int i, int j) { return i == j ? 3 + 0.004 * i : 0.3 * std::sin(i * 5.0 + j * 11.0) / (1 + i - j); });
  block([](int i, int j) { return i == j ? 0.3 : 0.2 * std::cos(i + 2.0 * j); });
  return text;
}

TEST(ThreadCount, SameBytesAtEveryOpenBlasThreadCount) {
  TempDir dir;
  write_file(dir.path() / "t.dat", input_of(400));
  const char* const before = std::getenv("OPENBLAS_NUM_THREADS");
  const std::string kept = before ? before : "";
  std::string report, summary;
  for (const char* threads : {"1", "2", "4"}) {
    SCOPED_TRACE(std::string("OPENBLAS_NUM_THREADS=") + threads);
    ::setenv("OPENBLAS_NUM_THREADS", threads, 1);
    const ProgramResult r = run_with_args(dir.path(), "t.dat\nt.out\n1\n1\n1\n", {"--summary", "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (report.empty()) {
      report = read_file(dir.path() / "t.out");
      summary = read_file(dir.path() / "t.json");
      continue;
    }
    EXPECT_TRUE(read_file(dir.path() / "t.out") == report);
    EXPECT_TRUE(read_file(dir.path() / "t.json") == summary);
  }
  if (before) {
    ::setenv("OPENBLAS_NUM_THREADS", kept.c_str(), 1);
  } else {
    ::unsetenv("OPENBLAS_NUM_THREADS");
  }
}

}  // namespace
}  // namespace vcshrink::testing
