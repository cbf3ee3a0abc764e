// The built program under an address-space limit (ulimit -v), from too little to start
// up to enough for the whole run: every run ends with a status, 0 or 1, never with the
// C++ runtime's abort (status 134), and a run that ran out of memory says in one line
// which of its files were written, as the files show. Without a limit, a run of the most
// traits holds no more than its target of resident memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "memory_claims.h"
#include "run_program.h"

#if defined(__SANITIZE_ADDRESS__)
#define VCSHRINK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VCSHRINK_UNDER_ASAN 1
#endif
#endif

namespace vcshrink::testing {
namespace {

namespace fs = std::filesystem;

struct LimitedRun {
  std::string out, err;
  int status = -1;  // exit status; -1 when a signal ended the process
  int signal = 0;
};

// Runs the program in dir on answers with --summary s.json --plot p.svg, its address space
// limited to limit bytes (0: no limit), OPENBLAS_NUM_THREADS as given (null: as it is). A run
// still going after five minutes is ended by SIGALRM, which the caller sees as a signal.
LimitedRun run_limited(const fs::path& dir, const std::string& answers, rlim_t limit, const char* threads = nullptr) {
  write_file(dir / ".stdin", answers);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int in = ::open(".stdin", O_RDONLY), out = ::open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644),
              err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (limit > 0) {
      const rlimit lim{limit, limit};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
    }
    if (threads != nullptr) ::setenv("OPENBLAS_NUM_THREADS", threads, 1);
    ::alarm(300);
    const char* exe = program_under_test();
    ::execl(exe, exe, "--summary", "s.json", "--plot", "p.svg", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  LimitedRun r;
  int wstatus = 0;
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid) {
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  }
  r.out = read_file(dir / ".stdout");
  r.err = read_file(dir / ".stderr");
  return r;
}

// How the runs of a sweep ended.
struct Sweep {
  int before_report = 0;       // out of memory during the run, no report written
  int report_not_summary = 0;  // the report written, the summary not
  bool succeeded = false;
};

// Runs the program on answers under limits from 1 MiB up, 64 KiB apart, until one run
// succeeds; checks every run against the files of a run without a limit.
Sweep sweep(const fs::path& dir, const std::string& answers, const std::string& report_name) {
  const auto remove_outputs = [&] {
    for (const std::string& name : {report_name, std::string("s.json"), std::string("p.svg")}) fs::remove(dir / name);
  };
  remove_outputs();
  const LimitedRun whole = run_limited(dir, answers, 0);
  EXPECT_EQ(whole.status, 0) << whole.err;
  const std::string report = read_file(dir / report_name), summary = read_file(dir / "s.json"),
                    picture = read_file(dir / "p.svg");
  Sweep s;
  for (rlim_t limit = rlim_t{1} << 20; limit <= rlim_t{256} << 20 && !s.succeeded; limit += rlim_t{64} << 10) {
    remove_outputs();
    const LimitedRun r = run_limited(dir, answers, limit);
    SCOPED_TRACE("address space limit " + std::to_string(limit));
    // Too little to start: the system's loader fails, or the libraries' own start-up
    // before the program's first line. Nothing is shown or created then.
    if (r.out.empty() && r.status != 0 && r.status != 1) {
      EXPECT_FALSE(fs::exists(dir / report_name));
      continue;
    }
    EXPECT_EQ(r.signal, 0) << r.err;
    if (r.status == 0) {
      s.succeeded = true;
      EXPECT_EQ(read_file(dir / report_name), report);
      EXPECT_EQ(read_file(dir / "s.json"), summary);
      EXPECT_EQ(read_file(dir / "p.svg"), picture);
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    const std::size_t line_end = r.err.find('\n');
    const std::string diagnostic = r.err.substr(0, line_end);
    const WrittenFiles claimed = claimed_written(diagnostic);
    // One diagnostic; the end-of-run lines follow once the dialogue has started.
    if (line_end != std::string::npos && !r.out.empty()) {
      EXPECT_EQ(r.err.substr(line_end + 1), "Program Completed\nPress Enter to Continue.\n");
    }
    if (claimed.report) {
      EXPECT_EQ(read_file(dir / report_name), report);
      if (!claimed.summary) ++s.report_not_summary;
    } else {
      EXPECT_TRUE(!fs::exists(dir / report_name) || fs::file_size(dir / report_name) == 0);
      if (!r.out.empty()) ++s.before_report;
    }
    EXPECT_EQ(fs::exists(dir / "s.json"), claimed.summary);
    EXPECT_EQ(fs::exists(dir / "p.svg"), claimed.picture);
  }
  return s;
}

TEST(MemoryLimit, EveryRunEndsWithAStatusAndSaysWhatWasWritten) {
#ifdef VCSHRINK_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here leaves";
#endif
  TempDir dir;
  // 30 traits: the summary (180 KB) is what memory runs out for after the report.
  std::string file = "thirty traits\n30\n";
  for (const double diagonal : {0.3, 0.7, 0.3}) {
    for (int i = 1; i <= 30; ++i) {
      for (int j = 1; j <= i; ++j) file += (i == j ? std::to_string(diagonal) : std::string("0.01")) + " ";
      file += "\n";
    }
  }
  write_file(dir / "t30.dat", file);
  const Sweep after = sweep(dir.path(), "t30.dat\nt30.out\n1\n1\n1\n", "t30.out");
  EXPECT_TRUE(after.succeeded);
  EXPECT_GT(after.report_not_summary, 0);

  // A title line of a million characters: memory runs out while the file is read.
  write_file(dir / "long.dat", std::string(1000000, 'T') + file.substr(file.find('\n')));
  const Sweep before = sweep(dir.path(), "long.dat\nlong.out\n1\n1\n1\n", "long.out");
  EXPECT_TRUE(before.succeeded);
  EXPECT_GT(before.before_report, 0);
}

// An input file of nt traits: G, R and the prior with 0.3, 0.7 and 0.3 on the diagonal
// and 0.01 off it, or the prior given.
std::string many_traits_file(int nt, const char* prior_diagonal = "0.3", const char* prior_off = "0.01 ",
                             const char* residual_off = "0.01 ") {
  std::string file = std::to_string(nt) + " traits\n" + std::to_string(nt) + "\n";
  file.reserve(file.size() + std::size_t{3} * static_cast<std::size_t>(nt) * static_cast<std::size_t>(nt) * 3);
  const struct {
    const char *diagonal, *off;
  } blocks[] = {{"0.3", "0.01 "}, {"0.7", residual_off}, {prior_diagonal, prior_off}};
  for (const auto& b : blocks) {
    for (int i = 1; i <= nt; ++i) {
      for (int j = 1; j < i; ++j) file += b.off;
      file += b.diagonal;
      file += '\n';
    }
  }
  return file;
}

// Beyond 30 traits the decomposition runs in the LAPACK library, which under an address-space
// limit could wait for memory for ever, or end the process with SIGINT when it cannot start
// a thread. At 31, 300 and 1000 traits, with the library asked for two threads, under limits
// from 60 MB up: every run ends within seconds, with status 0 or with the out-of-memory line
// and status 1, and the old report stays as it was unless the run succeeded.
TEST(MemoryLimit, RunsOfManyTraitsEndUnderEveryLimit) {
#ifdef VCSHRINK_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here leaves";
#endif
  TempDir dir;
  for (const int nt : {31, 300, 1000}) {
    write_file(dir / "many.dat", many_traits_file(nt));
    bool succeeded = false;
    for (const rlim_t mb : {60, 100, 150, 200, 300, 400, 600, 1000}) {
      SCOPED_TRACE(std::to_string(nt) + " traits, address space limit " + std::to_string(mb) + " MB");
      write_file(dir / "many.out", "old report\n");
      for (const char* name : {"s.json", "p.svg"}) fs::remove(dir / name);
      const auto start = std::chrono::steady_clock::now();
      const LimitedRun r = run_limited(dir.path(), "many.dat\nmany.out\n1\n1\n1\n", mb << 20, "2");
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_LT(seconds, 60.0);
      if (r.status == 0) {
        succeeded = true;
        EXPECT_NE(read_file(dir / "many.out"), "old report\n");
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.rfind("vcshrink: out of memory: ", 0), 0u) << r.err;
      if (r.err.find("the report was not written") != std::string::npos) {
        EXPECT_EQ(read_file(dir / "many.out"), "old report\n");
      }
    }
    EXPECT_TRUE(succeeded) << nt << " traits: no limit tried was enough";
  }
}

// Beyond 100 traits the prior-fit check starts beside the decomposition where no limit
// is set; under one it runs in its turn. Both give the same warnings, report, summary
// and picture, with a prior that fits and with two that do not, and the same end where
// the decomposition ends the run while the check runs beside it. At 500 traits (a report
// of 12 MB) the echo and the parameters before bending are formed ahead as well, and the
// bent matrices' pages taken beside the decomposition.
TEST(PriorFitCheck, BesideTheDecompositionOrInItsTurnTheSameRun) {
#ifdef VCSHRINK_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here leaves";
#endif
  TempDir dir;
  const struct {
    const char *what, *diagonal, *off, *residual_off, *warning;
  } cases[] = {{"the prior fits", "0.3", "0.01 ", "0.01 ", nullptr},
               {"heritabilities and correlations overstated", "0.95", "0.5 ", "0.01 ", "the prior does not fit the data"},
               {"correlations overstated", "0.3", "0.99 ", "0.01 ", "the prior does not fit the data"},
               {"R not positive definite", "0.95", "0.5 ", "0.9 ", "not positive definite"}};
  for (const auto& c : cases) {
    for (const int nt : {120, 500}) {
      SCOPED_TRACE(std::to_string(nt) + " traits");
      write_file(dir / "many.dat", many_traits_file(nt, c.diagonal, c.off, c.residual_off));
      std::string files[2][4];
      int status[2] = {-1, -1};
      for (const int limited : {0, 1}) {
        for (const char* name : {"many.out", "s.json", "p.svg"}) fs::remove(dir / name);
        const LimitedRun r = run_limited(dir.path(), "many.dat\nmany.out\n1\n1\n1\n", limited ? rlim_t{4} << 30 : 0);
        status[limited] = r.status;
        files[limited][0] = r.err;
        int k = 1;
        for (const char* name : {"many.out", "s.json", "p.svg"})
          files[limited][k++] = fs::exists(dir / name) ? read_file(dir / name) : "<none>";
      }
      EXPECT_EQ(status[0], status[1]) << c.what;
      for (int k = 0; k < 4; ++k) EXPECT_EQ(files[0][k], files[1][k]) << c.what << ", output " << k;
      if (c.warning == nullptr) {
        EXPECT_EQ(status[0], 0) << c.what;
      } else {
        EXPECT_NE(files[0][0].find(c.warning), std::string::npos) << c.what << ": " << files[0][0];
      }
    }
  }
}

// Beyond 255 traits the decomposition of G and R begins while the prior is still read: a
// run that ends before it needs the decomposition - on a prior it cannot read or one cut
// short, also where R has no Cholesky factor - ends as where nothing is done ahead (under
// a limit on memory), with the reading's diagnostic.
TEST(CanonicalBasisAhead, ARunEndingBeforeItNeedsTheBasisEndsAsWithoutIt) {
#ifdef VCSHRINK_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here leaves";
#endif
  TempDir dir;
  const auto bad_last_number = [](std::string file) {
    file.replace(file.size() - 4, 3, "0.x");
    return file;
  };
  const auto cut_short = [](std::string file) {
    file.resize(file.rfind('\n', file.size() - 2) + 1);
    return file;
  };
  const struct {
    const char* what;
    std::string file;
    const char* diagnostic;
  } cases[] = {{"a prior it cannot read", bad_last_number(many_traits_file(300)), "0.x"},
               {"a prior cut short", cut_short(many_traits_file(300)), "prior"},
               {"R not positive definite, then a prior it cannot read",
                bad_last_number(many_traits_file(300, "0.3", "0.01 ", "0.9 ")), "0.x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "many.dat", c.file);
    LimitedRun r[2];
    for (const int limited : {0, 1}) {
      write_file(dir / "many.out", "old report\n");
      r[limited] = run_limited(dir.path(), "many.dat\nmany.out\n1\n1\n1\n", limited ? rlim_t{4} << 30 : 0);
      EXPECT_EQ(read_file(dir / "many.out"), "old report\n");
    }
    EXPECT_EQ(r[0].status, 1);
    EXPECT_EQ(r[0].status, r[1].status);
    EXPECT_EQ(r[0].err, r[1].err);
    EXPECT_NE(r[0].err.find(c.diagnostic), std::string::npos) << r[0].err;
    EXPECT_EQ(r[0].err.find("not positive definite"), std::string::npos) << r[0].err;
  }
}

// A run of the most traits a run takes, optimized with a prior and without a summary,
// holds the run's matrices at most ten at a time and never its whole report (190 MB): at
// most 350 MB resident, as measured by the system.
TEST(ResidentMemory, ARunOfTwoThousandTraitsHoldsAtMost350MB) {
#ifdef VCSHRINK_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's shadow memory counts as resident";
#endif
  TempDir dir;
  write_file(dir / "many.dat", many_traits_file(2000));
  write_file(dir / ".stdin", "many.dat\nmany.out\n1\n1\n1\n");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    const int in = ::open(".stdin", O_RDONLY), out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::alarm(300);
    const char* exe = program_under_test();
    ::execl(exe, exe, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  int wstatus = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(pid, &wstatus, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  EXPECT_GT(fs::file_size(dir / "many.out"), 150'000'000u);
  EXPECT_LE(static_cast<double>(usage.ru_maxrss) * 1024.0, 350e6) << usage.ru_maxrss << " KiB";
}

}  // namespace
}  // namespace vcshrink::testing
