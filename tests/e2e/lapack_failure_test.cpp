// A LAPACK library that cannot serve the decomposition of a run of more than 30 traits -
// one lacking its entries, one whose routine returns an error code, one that returns NaN
// from finite data - ends the run with status 1 and one line naming the library, the
// routine and what it did; no report is written and an old one stays. The stand-ins are
// loaded through LD_LIBRARY_PATH in place of the real library. And an ill-conditioned R is
// named as what it is.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "run_program.h"

namespace vcshrink::testing {
namespace {

struct Broken {
  const char* folder;
  std::string says;  // in the diagnostic, after "the LAPACK library liblapacke.so.3 "
};

// 400 traits make a file of over 1 MiB, whose run loads the library while it reads.
TEST(LapackFailure, ABrokenLibraryEndsTheRunNamingIt) {
  TempDir dir;
  for (const int nt : {31, 400}) {
    const std::string count = std::to_string(nt);
    std::string file = count;
    file.append(" traits\n").append(count).append("\n");
    for (const char* diagonal : {"0.3", "0.7", "0.3"}) {
      for (int i = 1; i <= nt; ++i) {
        for (int j = 1; j < i; ++j) file += "0.01 ";
        file += std::string(diagonal) + "\n";
      }
    }
    std::string name = "t";
    write_file(dir.path() / name.append(count).append(".dat"), file);
  }
  const Broken cases[] = {
      {"lacking", "lacks LAPACKE_dpotrf_work"},
      {"error_code", "failed in dpotrf with error code -7"},
      {"nan", "failed in dsytrd: it returned a result that is not a finite number from finite data"},
  };
  const char* const before = std::getenv("LD_LIBRARY_PATH");
  const std::string kept = before ? before : "";
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.folder);
    write_file(dir.path() / "t.out", "old report\n");
    ::setenv("LD_LIBRARY_PATH", (std::string(VCSHRINK_FAKE_LAPACK_DIR) + "/" + c.folder).c_str(), 1);
    for (const char* answers : {"t31.dat\nt.out\n1\n1\n1\n", "t31.dat\nt.out\n1\n2\n0.5\n",
                                "t400.dat\nt.out\n1\n1\n1\n", "t400.dat\nt.out\n1\n2\n0.5\n"}) {
      SCOPED_TRACE(answers);
      const ProgramResult r = run_program(dir.path(), answers);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "the LAPACK library liblapacke.so.3 " + c.says);
      EXPECT_EQ(read_file(dir.path() / "t.out"), "old report\n");
    }
  }
  if (before) {
    ::setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
}

// An ill-conditioned R (eigenvalues 1e-10 to 1, 40 traits) makes the search meet a singular
// adjusted phenotypic matrix at factor 0: R is named as the cause, with its condition
// estimate, and the run ends as one with a matrix that cannot be inverted (status 2).
TEST(LapackFailure, AnIllConditionedResidualIsNamed) {
  TempDir dir;
  const int nt = 40;
  std::string file = "ill-conditioned R\n40\n";
  const auto block = [&](auto element) {
    for (int i = 0; i < nt; ++i) {
      for (int j = 0; j <= i; ++j) file += element(i, j) + (j == i ? "\n" : " ");
    }
  };
  block([](int i, int j) { return std::string(i == j ? "0.3" : "0.01"); });
  block([](int i, int j) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", i == j ? std::pow(10.0, -10.0 + 10.0 * i / (nt - 1)) : 0.0);
    return std::string(buf);
  });
  block([](int i, int j) { return std::string(i == j ? "0.3" : "0.2"); });
  write_file(dir.path() / "ill.dat", file);
  const ProgramResult r = run_program(dir.path(), "ill.dat\nill.out\n1\n1\n1\n");
  EXPECT_EQ(r.status, 2) << r.err;
  // The prior-fit warning, found before the search, comes first; the diagnostic is a line
  // of its own after it.
  EXPECT_NE(r.err.find("\nthe residual matrix R is ill-conditioned: its condition number is about 1.0e+10 (an estimate)"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vcshrink::testing
