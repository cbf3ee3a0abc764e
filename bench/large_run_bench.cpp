// Where a whole optimized run of many traits spends its time, step by step as the program
// takes them - reading the input file, the decomposition (R's definiteness, the mean
// eigenvalue), the search (the canonical scores, bending, parameters, eigenvalues), the
// report formed in memory and its flush to the disk - beside one dsyevd (values and
// vectors) of the same order, the unit the whole run is measured in. Wall time: OpenBLAS
// may use more than one thread. Counters in seconds per run; "per_dsyevd" is the run's
// time over the dsyevd's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lapacke.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bending/bending.h"
#include "bending/definiteness.h"
#include "input/input_file.h"
#include "input/line_source.h"
#include "records/record_writer.h"
#include "report/report_values.h"
#include "report/report_writer.h"
#include "run/warnings.h"

namespace vcshrink {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The input file of bench/large_run.sh: covariances that fall off with the distance of
// two traits (both matrices positive definite), prior heritability 0.3, correlation 0.2.
std::string input_text(int n) {
  std::string text = std::to_string(n) + " traits, whole-run benchmark\n" + std::to_string(n) + "\n";
  char buf[32];
  const auto block = [&](auto element) {
    for (int i = 1; i <= n; ++i) {
      for (int j = 1; j <= i; ++j) {
        std::snprintf(buf, sizeof buf, j == 1 ? "%.4f" : " %.4f", element(i, j));
        text += buf;
      }
      text += '\n';
    }
  };
  block([](int i, int j) { return i == j ? 1 + 0.002 * i : 0.2 * std::cos(i * 7.0 + j * 3.0) / (1 + i - j); });
  block([](int i, int j) { return i == j ? 3 + 0.004 * i : 0.3 * std::sin(i * 5.0 + j * 11.0) / (1 + i - j); });
  block([](int i, int j) { return i == j ? 0.3 : 0.2; });
  return text;
}

// A temporary file of the given content; removed with the object.
struct TempFile {
  std::string name;
  explicit TempFile(const std::string& content) {
    char path[] = "/tmp/vcshrink-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) std::abort();
    name = path;
    if (!content.empty() && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      std::abort();
    ::close(fd);
  }
  ~TempFile() { std::remove(name.c_str()); }
};

// One dsyevd of order n on a symmetric matrix with its storage sized beforehand.
double dsyevd_seconds(int n) {
  const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  std::vector<double> a(nn), w(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      a[static_cast<std::size_t>(i + n * j)] = i == j ? 2.0 + 0.001 * i : 0.1 * std::cos(i * 7.0 + j * 3.0 + i * j);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) a[static_cast<std::size_t>(i + n * j)] = a[static_cast<std::size_t>(j + n * i)];
  double lwork = 0;
  lapack_int liwork = 0;
  LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'L', n, a.data(), n, w.data(), &lwork, -1, &liwork, -1);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  std::vector<lapack_int> iwork(static_cast<std::size_t>(liwork));
  const Clock::time_point t = Clock::now();
  LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'L', n, a.data(), n, w.data(), work.data(),
                      static_cast<lapack_int>(work.size()), iwork.data(), liwork);
  return seconds_since(t);
}

void BM_whole_run_steps(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const TempFile input(input_text(n));
  const TempFile output("");
  double reading = 0, decomposition = 0, search = 0, report = 0, flush = 0, dsyevd = 0;
  for (auto _ : state) {
    NoWarnings none;
    auto s = std::make_unique<RunState>();
    s->proc = 1;
    s->coefficient = 1.0;
    s->cr = 1.0;
    s->wchoice = 1;

    Clock::time_point t = Clock::now();
    std::FILE* f = std::fopen(input.name.c_str(), "r");
    LineSource lines(f, input.name, LineSource::Kind::File);
    read_input_file(*s, lines, none);
    std::fclose(f);
    for (int i = 1; i <= s->nt; ++i) s->W(i) = 1.0;
    reading += seconds_since(t);

    t = Clock::now();
    check_residual_definiteness(*s, none);
    prepare_covariances(*s);
    decomposition += seconds_since(t);

    t = Clock::now();
    optimize_bending(*s);
    check_bent_definiteness(*s, none);
    search += seconds_since(t);

    t = Clock::now();
    prepare_report(*s);
    std::string text;
    text.reserve(report_capacity(*s, 2));
    StringSink sink(text, "\r\n");
    RecordWriter writer(sink);
    write_report(*s, writer);
    report += seconds_since(t);

    t = Clock::now();
    const int fd = ::open(output.name.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
      state.SkipWithError("cannot write the report");
    ::close(fd);
    flush += seconds_since(t);

    dsyevd += dsyevd_seconds(n);
  }
  const double runs = static_cast<double>(state.iterations());
  const double whole = reading + decomposition + search + report + flush;
  state.counters["reading"] = reading / runs;
  state.counters["decomposition"] = decomposition / runs;
  state.counters["search"] = search / runs;
  state.counters["report"] = report / runs;
  state.counters["flush"] = flush / runs;
  state.counters["run"] = whole / runs;
  state.counters["dsyevd"] = dsyevd / runs;
  state.counters["per_dsyevd"] = whole / dsyevd;
}

BENCHMARK(BM_whole_run_steps)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace vcshrink
