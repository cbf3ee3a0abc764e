// Where a whole optimized run of many traits spends its time, step by step as the program
// takes them - reading the input file, the decomposition (R's definiteness, the mean
// eigenvalue), the search (the canonical scores, bending, parameters, eigenvalues), the
// prior-fit check, the report formed in memory and its flush to the disk - beside one
// dsyevd (values and vectors) of the same order, the unit the whole run is measured in.
// Two inputs as bench/large-run-ratio builds them: G with the prior that generated it
// ("fits"), and G with sampling noise whose prior overstates the heritabilities ("misfit",
// the prior-fit warning's path); 300, 1000 and 2000 traits. Wall time; the program runs
// its decomposition on one OpenBLAS thread, and so does the dsyevd here when
// OPENBLAS_NUM_THREADS=1 is set, as the yardstick sets it. Counters in seconds per run;
// "per_dsyevd" is the run's time over the dsyevd's, "steps_per_dsyevd" the same without
// the reading and the flush.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lapacke.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <chrono>
#include <cmath>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bending/bending.h"
#include "core/steps.h"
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

// The yardstick's inputs: trait standard deviations 10^U(-0.5, 1.5), heritabilities
// U(0.05, 0.6), genetic correlations of rank n / 3 and residual ones of full rank (both
// from normal loadings); misfit adds noise of sd 0.002 to the genetic correlations and
// overstates the prior heritabilities by 1.6 (at most 0.95). Six significant digits.
std::string yardstick_text(int n, bool fits) {
  std::mt19937_64 rng(20261213);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  const auto correlations = [&](int rank, double noise) {
    Eigen::MatrixXd l(n, rank);
    for (int j = 0; j < rank; ++j)
      for (int i = 0; i < n; ++i) l(i, j) = normal(rng);
    Eigen::MatrixXd c = l * l.transpose();
    c.diagonal().array() += noise;
    const Eigen::VectorXd d = c.diagonal().cwiseSqrt().cwiseInverse();
    return Eigen::MatrixXd(d.asDiagonal() * c * d.asDiagonal());
  };
  Eigen::VectorXd sd(n), h2(n);
  for (int i = 0; i < n; ++i) sd(i) = std::pow(10.0, -0.5 + 2.0 * uniform(rng));
  for (int i = 0; i < n; ++i) h2(i) = 0.05 + 0.55 * uniform(rng);
  const Eigen::MatrixXd rg = correlations(std::max(2, n / 3), 0.3);
  const Eigen::MatrixXd re = correlations(n, 2.0);
  Eigen::MatrixXd noise = Eigen::MatrixXd::Zero(n, n);
  if (!fits)
    for (int j = 0; j < n; ++j)
      for (int i = j + 1; i < n; ++i) noise(i, j) = noise(j, i) = 0.002 * normal(rng);
  const Eigen::ArrayXd a = h2.array().sqrt() * sd.array();
  const Eigen::ArrayXd e = (1.0 - h2.array()).sqrt() * sd.array();
  const Eigen::MatrixXd G = (a.matrix() * a.matrix().transpose()).cwiseProduct(rg + noise);
  const Eigen::MatrixXd R = (e.matrix() * e.matrix().transpose()).cwiseProduct(re);
  Eigen::MatrixXd prior = rg;  // heritabilities on the diagonal, correlations off it
  for (int i = 0; i < n; ++i) prior(i, i) = fits ? h2(i) : std::min(h2(i) * 1.6, 0.95);
  std::string text = std::to_string(n) + " traits, prior " + (fits ? "fits" : "misfit") + "\n" + std::to_string(n) + "\n";
  char buf[32];
  for (const Eigen::MatrixXd* m : {&G, &R, static_cast<const Eigen::MatrixXd*>(&prior)})
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j <= i; ++j) {
        std::snprintf(buf, sizeof buf, j == 0 ? "%.6g" : " %.6g", (*m)(i, j));
        text += buf;
      }
      text += '\n';
    }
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

// A run of the optimized procedure with equal weights, its input file read.
std::unique_ptr<RunState> read_run(const TempFile& input, NoWarnings& none) {
  auto s = std::make_unique<RunState>();
  s->proc = 1;
  s->coefficient = 1.0;
  s->cr = 1.0;
  s->wchoice = 1;
  std::FILE* f = std::fopen(input.name.c_str(), "r");
  LineSource lines(f, input.name, LineSource::Kind::File);
  read_input_file(*s, lines, none);
  std::fclose(f);
  for (int i = 1; i <= s->nt; ++i) s->W(i) = 1.0;
  return s;
}

// Input 0: bench/large_run.sh's file; 1: the yardstick's prior that fits; 2: its misfit.
void BM_whole_run_steps(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int which = static_cast<int>(state.range(1));
  const TempFile input(which == 0 ? input_text(n) : yardstick_text(n, which == 1));
  const TempFile output("");
  double reading = 0, decomposition = 0, search = 0, prior_fit = 0, report = 0, flush = 0, dsyevd = 0;
  for (auto _ : state) {
    NoWarnings none;
    Clock::time_point t = Clock::now();
    const std::unique_ptr<RunState> s = read_run(input, none);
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
    check_prior_fit(*s, none);
    prior_fit += seconds_since(t);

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
  const double steps = decomposition + search + prior_fit + report;
  const double whole = reading + steps + flush;
  state.counters["reading"] = reading / runs;
  state.counters["decomposition"] = decomposition / runs;
  state.counters["search"] = search / runs;
  state.counters["prior_fit"] = prior_fit / runs;
  state.counters["report"] = report / runs;
  state.counters["flush"] = flush / runs;
  state.counters["run"] = whole / runs;
  state.counters["dsyevd"] = dsyevd / runs;
  state.counters["per_dsyevd"] = whole / dsyevd;
  state.counters["steps_per_dsyevd"] = steps / dsyevd;
}

// The run in process as the program makes it, its steps overlapping where it overlaps
// them: reading (the second half of the file read ahead), the bending (the covariances,
// the prior-fit check's eigenvalue problem and the parameters before bending beside the
// decomposition), the report formed on two threads while it is written, and the flush;
// beside one dsyevd of the same order in the same process.
void BM_run_in_process(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int which = static_cast<int>(state.range(1));
  const TempFile input(which == 0 ? input_text(n) : yardstick_text(n, which == 1));
  const TempFile output("");
  double run = 0, dsyevd = 0;
  for (auto _ : state) {
    NoWarnings none;
    const Clock::time_point t = Clock::now();
    const std::unique_ptr<RunState> s = read_run(input, none);
    s->release_unreported = true;
    bend_state(*s, none, [](RunState&) {});
    prepare_report(*s, true);
    release_unreported_matrices(*s);
    const int fd = ::open(output.name.c_str(), O_WRONLY | O_TRUNC);
    const std::function<int(std::string_view)> put = [fd](std::string_view piece) {
      return ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()) ? 0 : 1;
    };
    if (fd < 0 || write_report_shared(*s, put, std::size_t{1} << 20) != 0 || ::fsync(fd) != 0)
      state.SkipWithError("cannot write the report");
    ::close(fd);
    run += seconds_since(t);

    dsyevd += dsyevd_seconds(n);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["run"] = run / runs;
  state.counters["dsyevd"] = dsyevd / runs;
  state.counters["per_dsyevd"] = run / dsyevd;
}

// The yardstick's two inputs at 300, 1000 and 2000 traits, three runs each.
void yardstick_runs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"traits", "input"});
  for (const int n : {300, 1000, 2000})
    for (const int input : {1, 2}) b->Args({n, input});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

BENCHMARK(BM_run_in_process)->Apply(yardstick_runs);

BENCHMARK(BM_whole_run_steps)->Args({1000, 0})->Apply(yardstick_runs);

}  // namespace
}  // namespace vcshrink
