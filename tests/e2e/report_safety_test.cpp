// What a failed, interrupted or concurrent run leaves of the report file, and input
// files that are not regular files: a FIFO, a device, the standard input's own file.
// Every child process here is bounded in time and killed when it overstays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/run.h"
#include "files/opening.h"
#include "files/replacement.h"
#include "run/end_run.h"
#include "run_program.h"
#include "unprivileged.h"

namespace vcshrink::testing {
namespace {

namespace fs = std::filesystem;

const fs::path cases_dir = fs::path(VCSHRINK_SOURCE_DIR) / "tests" / "e2e" / "cases";
const std::string old_report = "an old report\r\n";

// How a child process ended: its exit status, the signal that ended it, or neither when
// it overstayed its time and was killed.
struct Ending {
  int status = -1;
  int signal = 0;
  bool timed_out = false;
};

// Waits for pid at most seconds, then kills it.
Ending wait_bounded(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  Ending e;
  int ws = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) break;
    if (r < 0) return e;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      e.timed_out = true;
      return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFEXITED(ws)) e.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) e.signal = WTERMSIG(ws);
  return e;
}

// Starts the program in dir with its standard input read from stdin_path, its output
// streams in dir/.stdout and dir/.stderr, and the command-line arguments args; before
// the program starts, setup runs in the child (a resource limit, for one).
pid_t start_program(const fs::path& dir, const fs::path& stdin_path, const std::function<void()>& setup = {},
                    const std::vector<std::string>& args = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int fi = ::open(stdin_path.c_str(), O_RDONLY);
    const int fo = ::open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int fe = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fi < 0 || fo < 0 || fe < 0) ::_exit(127);
    ::dup2(fi, 0);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    if (setup) setup();
    const char* exe = program_under_test();
    std::vector<const char*> argv{exe};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ::execv(exe, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  return pid;
}

// A scratch directory holding a copy of a golden case's files (without its answers and
// expectations) and the answers in dir/answers.
struct CaseDir {
  TempDir dir;
  explicit CaseDir(const std::string& name, const std::string& answers) {
    for (const auto& e : fs::directory_iterator(cases_dir / name)) {
      const std::string n = e.path().filename().string();
      if (n != "stdin" && n.rfind("expected", 0) != 0) fs::copy(e.path(), dir / n);
    }
    write_file(dir / "answers", answers);
  }
  fs::path operator/(const std::string& n) const { return dir / n; }
  // The names in the directory other than the answers, the case's files and the output
  // streams: what a run left behind besides the report.
  std::string left_behind(const std::string& report) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string n = e.path().filename().string();
      if (n == report || n == "answers" || n == ".stdout" || n == ".stderr" || n.ends_with(".dat")) continue;
      names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out.append(n).push_back(' ');
    return out;
  }
};

const std::string nt25_fixed = "nt25.dat\nreport.txt\n1\n2\n0.3\n";
const std::string nt25_optimized = "nt25.dat\nreport.txt\n1\n1\n1\n";

// The report a whole run writes with these answers.
std::string report_of(const std::string& answers) {
  CaseDir c("nt25-optimized", answers);
  EXPECT_EQ(wait_bounded(start_program(c.dir.path(), c / "answers"), 60).status, 0);
  return read_file(c / "report.txt");
}

TEST(ReportSafety, AFileSizeLimitBelowTheReportGivesADiagnosticAndKeepsTheOldReport) {
  CaseDir c("nt25-optimized", nt25_optimized);
  write_file(c / "report.txt", old_report);
  const pid_t pid = start_program(c.dir.path(), c / "answers", [] {
    const rlimit small{10000, 10000};  // the report is 32,008 bytes
    ::setrlimit(RLIMIT_FSIZE, &small);
  });
  const Ending e = wait_bounded(pid, 60);
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(e.status, 1);
  // The 25-trait prior does not fit its data, and the choice is the grid's edge: those
  // warnings come first.
  const std::string err = read_file(c / ".stderr");
  const std::string end =
      "\nreport.txt: cannot write the report file: File too large\nProgram Completed\nPress Enter to Continue.\n";
  EXPECT_TRUE(err.starts_with("warning: the prior does not fit the data") && err.ends_with(end)) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;
  EXPECT_EQ(read_file(c / "report.txt"), old_report);
  EXPECT_EQ(c.left_behind("report.txt"), "");
}

// In a child process: replaces report.txt in dir by bytes, written 4 KiB at a time, and
// raises sig at the n-th step of the replacement (temporary file made, each write, flush,
// rename), the signal handlers of a run installed.
int steps_seen = 0, step_to_stop = 0, stop_signal = 0;
ssize_t four_kib_writes(int fd, const void* bytes, std::size_t n) {
  return ::write(fd, bytes, std::min<std::size_t>(n, 4096));
}
void stop_at_step() {
  if (++steps_seen == step_to_stop) ::raise(stop_signal);
}

Ending replace_stopped_at(const fs::path& dir, const std::string& bytes, int n, int sig) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    install_signal_handlers();
    step_to_stop = n;
    stop_signal = sig;
    replacement_seams().write_call = four_kib_writes;
    replacement_seams().step_done = stop_at_step;
    ReportFile f;
    const std::string name = (dir / "report.txt").string();
    f.attach(open_file(name), name);
    if (f.replace_content(bytes) != 0) ::_exit(1);
    ::_exit(f.close());
  }
  return wait_bounded(pid, 30);
}

TEST(ReportSafety, ARunEndedAtAnyStepOfTheReplacementLeavesTheOldOrTheWholeNewReport) {
  const std::string report = report_of(nt25_optimized);
  ASSERT_EQ(report.size(), 32008u);
  // 1 temporary file + 8 writes + flush + rename = 11 steps; the 12th is never reached.
  for (const int sig : {SIGKILL, SIGTERM, SIGINT}) {
    bool saw_new = false;
    for (int n = 1; n <= 12; ++n) {
      TempDir dir;
      write_file(dir / "report.txt", old_report);
      const Ending e = replace_stopped_at(dir.path(), report, n, sig);
      ASSERT_FALSE(e.timed_out);
      EXPECT_EQ(e.signal, n <= 11 ? sig : 0) << "signal " << sig << ", step " << n;
      const std::string now = read_file(dir / "report.txt");
      EXPECT_TRUE(now == old_report || now == report) << "signal " << sig << ", step " << n << ": " << now.size();
      // The new report is in place exactly from the rename on.
      EXPECT_EQ(now == report, n >= 11) << "signal " << sig << ", step " << n;
      saw_new = saw_new || now == report;
      // SIGKILL cannot be caught: the temporary file it leaves is harmless; the others remove it.
      std::size_t files = 0;
      for (const auto& entry : fs::directory_iterator(dir.path())) files += entry.is_regular_file() ? 1 : 0;
      if (sig != SIGKILL) {
        EXPECT_EQ(files, 1u) << "signal " << sig << ", step " << n;
      }
    }
    EXPECT_TRUE(saw_new);
  }
}

TEST(ReportSafety, TheProgramStoppedAfterRandomDelaysLeavesTheOldOrTheWholeNewReport) {
  const std::string report = report_of(nt25_optimized);
  // How long a run takes here: the delays spread over it and a little beyond.
  const auto t0 = std::chrono::steady_clock::now();
  report_of(nt25_optimized);
  const double run_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> delay(0.0, 1.3 * run_us);
  for (int i = 0; i < 40; ++i) {
    const int sig = i % 2 == 0 ? SIGKILL : SIGTERM;
    CaseDir c("nt25-optimized", nt25_optimized);
    write_file(c / "report.txt", old_report);
    const pid_t pid = start_program(c.dir.path(), c / "answers");
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(delay(random))));
    ::kill(pid, sig);
    const Ending e = wait_bounded(pid, 60);
    ASSERT_FALSE(e.timed_out);
    const std::string now = read_file(c / "report.txt");
    EXPECT_TRUE(now == old_report || now == report) << i << ": " << now.size() << " bytes";
    if (sig == SIGTERM) {
      EXPECT_EQ(c.left_behind("report.txt"), "") << i;
    }
  }
}

TEST(ReportSafety, TwoRunsWritingOneReportAtOnceLeaveOneWholeReportOfEither) {
  const std::string fixed = report_of(nt25_fixed), optimized = report_of(nt25_optimized);
  ASSERT_NE(fixed, optimized);
  for (int i = 0; i < 6; ++i) {
    CaseDir c("nt25-optimized", nt25_fixed);
    write_file(c / "optimized", nt25_optimized);
    write_file(c / "report.txt", old_report);
    fs::create_directory(c / "second");  // the second run's output streams
    const pid_t a = start_program(c.dir.path(), c / "answers");
    const pid_t b = start_program(c.dir.path(), c / "optimized", [] {
      ::dup2(::open("second/.stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open("second/.stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    });
    EXPECT_EQ(wait_bounded(a, 60).status, 0);
    EXPECT_EQ(wait_bounded(b, 60).status, 0);
    const std::string now = read_file(c / "report.txt");
    EXPECT_TRUE(now == fixed || now == optimized) << now.size() << " bytes";
    EXPECT_EQ(c.left_behind("report.txt"), "optimized second ");
  }
}

// Where the directory takes no new file the report is written into the file itself: a
// shared directory with the sticky bit holding another user's writable report, written by
// an ordinary user (the superuser may replace any file), or else a directory the user may
// not write. Runs writing there at once follow one another: every pair leaves the whole
// report of one of them, never a mix, a cut or a tail of NUL bytes.
TEST(ReportSafety, RunsWritingOneReportInPlaceAtOnceLeaveOneWholeReportOfEither) {
  const bool root = ::geteuid() == 0;
  TempDir top;
  fs::permissions(top.path(), fs::perms(0755), fs::perm_options::replace);
  fs::copy(cases_dir / "nt25-fixed" / "nt25.dat", top / "nt25.dat");
  fs::copy(cases_dir / "two-traits-fixed" / "two-traits.dat", top / "two-traits.dat");
  write_file(top / "large", "nt25.dat\nshared/r.rep\n1\n2\n0.3\n");
  write_file(top / "small", "two-traits.dat\nshared/r.rep\n1\n2\n0.3\n");
  fs::create_directory(top / "shared");
  const fs::path report = top / "shared" / "r.rep";
  write_file(report, old_report);
  fs::permissions(report, fs::perms(0666), fs::perm_options::replace);
  fs::permissions(top / "shared", fs::perms(root ? 01777 : 0555), fs::perm_options::replace);
  // The user nobody may not reach the program where it was built (a tree under /root,
  // say): it runs a copy of it here.
  const fs::path program = top / "vcshrink";
  if (root) {
    fs::copy_file(program_under_test(), program);
    fs::permissions(program, fs::perms(0755), fs::perm_options::replace);
  }
  const auto as_user = [root, &program] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (root && (::setenv("VCSHRINK_UNDER_TEST", program.c_str(), 1) != 0 || ::setgid(nobody) != 0 ||
                 ::setuid(nobody) != 0)) {
      ::_exit(126);
    }
  };
  const auto run_alone = [&](const char* answers) {
    EXPECT_EQ(wait_bounded(start_program(top.path(), top / answers, as_user), 60).status, 0) << answers;
    return read_file(report);
  };
  const std::string large = run_alone("large"), small = run_alone("small");
  ASSERT_GT(large.size(), 20000u);
  ASSERT_LT(small.size(), 2000u);

  int failed = 0, mixed = 0;
  for (int i = 0; i < 200; ++i) {
    write_file(report, old_report);
    const pid_t a = start_program(top.path(), top / "large", as_user);
    const pid_t b = start_program(top.path(), top / "small", as_user);
    failed += wait_bounded(a, 60).status != 0;
    failed += wait_bounded(b, 60).status != 0;
    const std::string now = read_file(report);
    if (now != large && now != small) {
      if (++mixed == 1) ADD_FAILURE() << "pair " << i << " left " << now.size() << " bytes";
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mixed, 0);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(top / "shared")) ++files;
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";
}

// A summary or picture named as the file, FIFO or pipe the answers come from is refused
// before the first question: written there it would be read as answers, or, larger than
// a pipe holds, wait for ever for a reader that is the run itself.
TEST(ReportSafety, TheFileTheAnswersComeFromIsRefusedAsTheSummaryOrPictureBeforeTheDialogue) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);  // the answers' writer outlives no reader
  const struct {
    std::vector<std::string> args;
    std::string refused;
  } cases[] = {
      {{"--summary", "/dev/stdin"}, "/dev/stdin: cannot write the summary file"},
      {{"--plot=/proc/self/fd/0"}, "/proc/self/fd/0: cannot write the plot file"},
  };
  enum class Kind { File, Fifo, Pipe };
  const char* const kind_names[] = {"file", "FIFO", "pipe"};
  for (const auto& c : cases)
  for (const Kind kind : {Kind::File, Kind::Fifo, Kind::Pipe}) {
    const std::string what = c.args[0] + " from a " + kind_names[static_cast<int>(kind)];
    CaseDir d("nt25-optimized", nt25_optimized);
    fs::path source = d / "answers";
    if (kind == Kind::Fifo) {
      source = d / "answers.fifo";
      ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
    }
    // An unnamed pipe: a child of the program's process writes the answers into it.
    const auto pipe_answers = [&] {
      if (kind != Kind::Pipe) return;
      int p[2];
      if (::pipe(p) != 0) ::_exit(125);
      if (::fork() == 0) {
        ::close(p[0]);
        if (::write(p[1], nt25_optimized.data(), nt25_optimized.size()) < 0) ::_exit(1);
        ::_exit(0);
      }
      ::close(p[1]);
      ::dup2(p[0], 0);
      ::close(p[0]);
    };
    const pid_t pid = start_program(d.dir.path(), source, pipe_answers, c.args);
    if (kind == Kind::Fifo) {
      const int fd = ::open(source.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      if (::write(fd, nt25_optimized.data(), nt25_optimized.size()) < 0) {
        // The run ended before the answers were written: what the test expects.
      }
      ::close(fd);
    }
    const Ending e = wait_bounded(pid, 10);
    EXPECT_FALSE(e.timed_out) << what << ": the run waited for ever";
    EXPECT_EQ(e.status, 1) << what;
    EXPECT_EQ(read_file(d / ".stdout"), "") << what << ": the dialogue ran";
    EXPECT_EQ(read_file(d / ".stderr"),
              c.refused + ": it is the file the standard input reads\nProgram Completed\nPress Enter to Continue.\n")
        << what;
    EXPECT_FALSE(fs::exists(d / "report.txt")) << what;
    EXPECT_EQ(read_file(d / "answers"), nt25_optimized) << what;
  }
  std::signal(SIGPIPE, previous);
}

// Runs the program on the nt25 case with its input file a FIFO whose writer writes
// content and closes it; the writer gives up after 20 s if the program never opens it.
ProgramResult run_with_fifo_input(const std::string& content, std::string& report) {
  CaseDir c("nt25-optimized", nt25_optimized);
  fs::remove(c / "nt25.dat");
  EXPECT_EQ(::mkfifo((c / "nt25.dat").c_str(), 0600), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::alarm(20);
    const int fd = ::open((c / "nt25.dat").c_str(), O_WRONLY);
    if (fd < 0) ::_exit(1);
    for (std::size_t done = 0; done < content.size();) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(::close(fd) == 0 ? 0 : 1);
  }
  const Ending e = wait_bounded(start_program(c.dir.path(), c / "answers"), 30);
  EXPECT_FALSE(e.timed_out) << "the program waited for ever on its input";
  EXPECT_EQ(wait_bounded(writer, 30).status, 0);
  report = read_file(c / "report.txt");
  return {read_file(c / ".stdout"), read_file(c / ".stderr"), e.status};
}

TEST(ReportSafety, AFifoAsTheInputFileIsReadToItsEnd) {
  const std::string input = read_file(cases_dir / "nt25-optimized" / "nt25.dat");
  std::string report;
  const ProgramResult whole = run_with_fifo_input(input, report);
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(report, read_file(cases_dir / "nt25-optimized" / "expected.files" / "report.txt"));

  // A writer that stops early: the diagnostic of a file that ends there.
  const std::string part = input.substr(0, input.size() / 2);
  const ProgramResult early = run_with_fifo_input(part, report);
  CaseDir c("nt25-optimized", nt25_optimized);
  write_file(c / "nt25.dat", part);
  EXPECT_EQ(wait_bounded(start_program(c.dir.path(), c / "answers"), 30).status, 1);
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.err, read_file(c / ".stderr"));
  EXPECT_NE(early.err.find("nt25.dat, line"), std::string::npos) << early.err;
  EXPECT_EQ(report, "");
}

TEST(ReportSafety, TheFileTheAnswersComeFromIsRefusedAsTheReportAndAsTheInput) {
  const struct {
    std::string answers, refused;
  } cases[] = {
      {"two-traits.dat\n/dev/stdin\n1\n2\n0.3\n", "report file"},
      // Read as the input it would lose to the answers' buffer what came with them, or
      // read the answers as the matrices.
      {"/dev/stdin\nr.out\n1\n2\n0.3\n", "input file"},
  };
  // From a file and from a pipe.
  for (const auto& [answers, refused] : cases)
  for (const bool pipe : {false, true}) {
    CaseDir c("two-traits-fixed", answers);
    fs::path source = c / "answers";
    if (pipe) {
      source = c / "answers.fifo";
      ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
    }
    const pid_t pid = start_program(c.dir.path(), source);
    if (pipe) {
      const int fd = ::open(source.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
      ::close(fd);
    }
    const Ending e = wait_bounded(pid, 30);
    EXPECT_EQ(e.status, 1) << pipe;
    EXPECT_EQ(read_file(c / ".stderr"),
              "/dev/stdin: cannot use the file the standard input reads as the " + refused +
                  "\nProgram Completed\nPress Enter to Continue.\n")
        << pipe;
    EXPECT_EQ(read_file(c / "answers"), answers);
    EXPECT_FALSE(fs::exists(c / "r.out")) << pipe;
  }
}

// A loop device over a small image, detached again on destruction; path() is empty when
// none can be had (not the superuser, no loop devices).
class LoopDevice {
 public:
  explicit LoopDevice(const fs::path& image) {
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control")) return;
    const std::string cmd = "losetup -f --show '" + image.string() + "' 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return;
    char buf[256] = {};
    if (std::fgets(buf, sizeof buf, p) != nullptr) path_ = std::string(buf);
    ::pclose(p);
    while (!path_.empty() && (path_.back() == '\n' || path_.back() == ' ')) path_.pop_back();
  }
  ~LoopDevice() {
    if (!path_.empty()) {
      const std::string cmd = "losetup -d '" + path_ + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not detach %s\n", path_.c_str());
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ReportSafety, ABlockDeviceReadAsTheInputIsRefusedAsTheReport) {
  TempDir dir;
  std::string image = read_file(cases_dir / "two-traits-fixed" / "two-traits.dat");
  image.resize(1 << 20, '\n');
  write_file(dir / "image", image);
  const LoopDevice loop(dir / "image");
  if (loop.path().empty()) {
    GTEST_SKIP() << "no loop device to be had (needs the superuser and /dev/loop-control); "
                    "the same refusal for a character device is tested with open_files";
  }
  const ProgramResult r = run_program(dir.path(), loop.path() + "\n" + loop.path() + "\n1\n2\n0.3\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, loop.path() + ": cannot use the input file as the report file\nProgram Completed\n"
                                 "Press Enter to Continue.\n");
  EXPECT_EQ(read_file(dir / "image"), image);
}

// Six runs at once naming the same report, summary and picture, each with its own bending
// factor, round after round: every round leaves all three files of one run, whether the
// files are replaced by a rename or written in place (a shared directory with the sticky
// bit holding another user's files, or a directory the user may not write).
TEST(ReportSafety, RunsNamingTheSameFilesAtOnceLeaveAllThreeFromOneRun) {
  const bool root = ::geteuid() == 0;
  for (const bool in_place : {false, true}) {
    TempDir top;
    fs::permissions(top.path(), fs::perms(0755), fs::perm_options::replace);
    fs::copy(cases_dir / "two-traits-fixed" / "two-traits.dat", top / "two-traits.dat");
    fs::create_directory(top / "shared");
    const std::vector<std::string> names{"r.out", "s.json", "p.svg"};
    for (const auto& n : names) {
      write_file(top / "shared" / n, "old\n");
      fs::permissions(top / "shared" / n, fs::perms(0666), fs::perm_options::replace);
    }
    if (in_place) fs::permissions(top / "shared", fs::perms(root ? 01777 : 0555), fs::perm_options::replace);
    const fs::path program = top / "vcshrink";
    fs::copy_file(program_under_test(), program);
    fs::permissions(program, fs::perms(0755), fs::perm_options::replace);
    const auto setup = [root, in_place, &program] {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::setenv("VCSHRINK_UNDER_TEST", program.c_str(), 1) != 0) ::_exit(126);
      if (in_place && root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(126);
    };
    const std::vector<std::string> args{"--summary", "shared/s.json", "--plot", "shared/p.svg"};
    constexpr int Runs = 6;
    std::vector<fs::path> answers;
    for (int k = 0; k < Runs; ++k) {
      char typed[64];
      std::snprintf(typed, sizeof typed, "two-traits.dat\nshared/r.out\n1\n2\n0.%d\n", k + 1);
      answers.push_back(top / std::string{'a', static_cast<char>('0' + k)});
      write_file(answers.back(), typed);
    }
    const auto files = [&] {
      std::string all;
      for (const auto& n : names) all += read_file(top / "shared" / n) + '\0';
      return all;
    };
    std::vector<std::string> alone;
    for (int k = 0; k < Runs; ++k) {
      ASSERT_EQ(wait_bounded(start_program(top.path(), answers[static_cast<std::size_t>(k)], setup, args), 60).status, 0);
      alone.push_back(files());
    }
    int failed = 0, mixed = 0;
    for (int round = 0; round < 30; ++round) {
      std::vector<pid_t> pids;
      for (const fs::path& a : answers) pids.push_back(start_program(top.path(), a, setup, args));
      for (const pid_t pid : pids) failed += wait_bounded(pid, 60).status != 0;
      if (std::find(alone.begin(), alone.end(), files()) == alone.end()) ++mixed;
    }
    EXPECT_EQ(failed, 0) << (in_place ? "in place" : "renamed");
    EXPECT_EQ(mixed, 0) << (in_place ? "in place" : "renamed");
  }
}

// A report that another program holds (flock) is waited for, said once after about a
// second; --lock-timeout ends the wait with status 1 and no file written.
TEST(ReportSafety, ALockedReportIsWaitedForSaidOnceAndGivenUpAfterTheTimeout) {
  struct Case {
    std::vector<std::string> args;
    double hold;  // seconds the lock is held
    int status;
  };
  const Case cases[] = {
      {{"--summary", "s.json", "--lock-timeout", "2"}, 10.0, 1},
      {{"--summary", "s.json"}, 1.6, 0},
  };
  for (const Case& c : cases) {
    CaseDir d("two-traits-fixed", "two-traits.dat\nr.out\n1\n2\n0.3\n");
    write_file(d / "r.out", old_report);
    const int fd = ::open((d / "r.out").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = start_program(d.dir.path(), d / "answers", {}, c.args);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::duration<double>(c.hold));
      ::flock(fd, LOCK_UN);
    });
    const Ending e = wait_bounded(pid, 30);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::flock(fd, LOCK_UN);
    release.detach();
    const std::string err = read_file(d / ".stderr");
    EXPECT_EQ(e.status, c.status) << err;
    const std::string waiting = "waiting for r.out, locked by another process\n";
    EXPECT_NE(err.find(waiting), std::string::npos) << err;
    EXPECT_EQ(err.find(waiting), err.rfind(waiting)) << err;
    if (c.status == 1) {
      EXPECT_NE(err.find("r.out: still locked by another process after 2 seconds; nothing was written\n"),
                std::string::npos)
          << err;
      EXPECT_LT(took, 4.0);
      EXPECT_EQ(read_file(d / "r.out"), old_report);
      EXPECT_FALSE(fs::exists(d / "s.json"));
    } else {
      EXPECT_GE(took, 1.5);
      EXPECT_NE(read_file(d / "r.out"), old_report);
      EXPECT_TRUE(fs::exists(d / "s.json"));
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace vcshrink::testing
