#include "driver/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfenv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bending/bending.h"
#include "bending/definiteness.h"
#include "bending/plausibility.h"
#include "driver/output_files.h"
#include "dialogue/dialogue.h"
#include "input/diagnostics.h"
#include "input/input_file.h"
#include "plot/plot.h"
#include "report/report_values.h"
#include "report/report_writer.h"
#include "summary/summary.h"

namespace vcshrink {
namespace {

extern "C" void end_on_signal(int sig) {
  remove_unfinished_replacement();
  // The signal is held while its handler runs: with its usual action back it ends the
  // process on return, with the status a shell shows for it.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void install_signal_handlers() {
  std::signal(SIGXFSZ, SIG_IGN);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = end_on_signal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    ::sigaction(sig, &act, nullptr);
  }
}

namespace {

// The summary and the picture, each asked for on the command line, after the report.
// Neither may replace the input file, the report, the file the answers came from or
// (the picture) the summary.
void write_extra_files(const Run& run) {
  const RunState& s = run.state;
  std::vector<KeptFile> kept{{s.infile, "the input file"},
                             {s.outfile, "the report file"},
                             {"", "the file the standard input reads", STDIN_FILENO}};
  if (!run.options.summary.empty()) {
    write_output_file(run.options.summary, summary_json(s, ProgramVersion, run.warnings.kept), "summary file", kept);
    kept.push_back({run.options.summary, "the summary file"});
  }
  if (!run.options.plot.empty()) write_output_file(run.options.plot, plot_svg(s), "plot file", kept);
}

// With positive definite results only: the eigenvalues of R^-1 G, and either a factor
// in 0..1 that makes every one positive or the end of the run before any report; the
// fixed procedure's typed factor must be such a factor.
void require_positive_definite_factor(Run& run) {
  RunState& s = run.state;
  if (!find_eigenvalues(s)) {
    end_run(ExitStatus::NoFactor,
            "the eigenvalues of R^-1 G cannot be formed: whether a bending factor makes the "
            "genetic matrix positive definite is not known");
  }
  if (s.kpd < 0) {
    char mean[32];
    std::snprintf(mean, sizeof mean, "%.3g", s.eigmean);
    end_run(ExitStatus::NoFactor, std::string("no bending factor can make the genetic matrix positive definite: the "
                                              "mean eigenvalue of R^-1 G, ") +
                                      mean + ", is not positive");
  }
  if (s.proc == 2 && run.options.procedure == 2 && !bent_positive_definite(s, s.bf)) {
    // A factor given on the command line is not asked again: the next answer would be
    // taken for it.
    char from[16];
    std::snprintf(from, sizeof from, "%d.%03d", s.kpd / 1000, s.kpd % 1000);
    run.discard_new_report = true;
    end_run(ExitStatus::InputOutput, "--fixed: the bending factor must be at least " + std::string(from) +
                                         " for a positive definite genetic matrix");
  }
  if (s.proc == 2) insist_on_positive_definite_factor(s, run.screen, run.keyboard, run.warnings);
}

// The trait weights given on the command line, once the input file has told the number
// of traits: equal ones, or one per trait, as the dialogue's two answers would set them.
void take_weights(Run& run) {
  RunState& s = run.state;
  const Options& o = run.options;
  if (o.equal_weights) {
    s.wchoice = 1;
    for (int i = 1; i <= s.nt; ++i) s.W(i) = 1.0;
    return;
  }
  if (o.weights.size() != static_cast<std::size_t>(s.nt)) {
    run.discard_new_report = true;
    end_run(ExitStatus::InputOutput, "--weights: " + std::to_string(o.weights.size()) + " weights given for " +
                                         display_name(s.infile) + ", which has " + std::to_string(s.nt) +
                                         (s.nt == 1 ? " trait" : " traits"));
  }
  s.wchoice = 2;
  for (int i = 1; i <= s.nt; ++i) s.W(i) = o.weights[static_cast<std::size_t>(i - 1)];
}

// Whether nothing is at the report file's path before open_files creates it there.
void note_new_report(Run& run) {
  struct stat st {};
  run.report_created = !run.state.outfile.empty() && ::lstat(run.state.outfile.c_str(), &st) != 0 && errno == ENOENT;
}

// The file that open_files created, by device and inode, so that a later removal takes
// that file only.
void identify_new_report(Run& run) {
  struct stat st {};
  if (!run.report_created || ::lstat(run.state.outfile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    run.report_created = false;
    return;
  }
  run.report_dev = st.st_dev;
  run.report_ino = st.st_ino;
}

// Removes the report file that this run created and left empty.
void remove_new_report(const Run& run) {
  struct stat st {};
  if (run.report_created && ::lstat(run.state.outfile.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_dev == run.report_dev && st.st_ino == run.report_ino && st.st_size == 0) {
    ::unlink(run.state.outfile.c_str());
  }
}

}  // namespace

void run_steps(Run& run) {
  // Start-up: IEEE double arithmetic, round to nearest, every exception masked.
  std::fesetenv(FE_DFL_ENV);
  std::fesetround(FE_TONEAREST);

  // A person at a terminal, who sees the error stream too, can answer again after a typo.
  run.keyboard.set_interactive(run.keyboard.file() != nullptr && ::isatty(::fileno(run.keyboard.file())) &&
                               ::isatty(STDERR_FILENO));

  // A question answered on the command line is not asked.
  RunState& s = run.state;
  const Options& o = run.options;
  run.warnings.strict = o.strict;
  s.infile = o.input;
  s.outfile = o.report;
  ask_file_names(s, run.screen, run.keyboard);
  note_new_report(run);
  open_files(s, run.screen, run.keyboard, run.input, run.report);
  identify_new_report(run);
  if (o.has_coefficient) {
    s.coefficient = o.coefficient;
    s.cr = 1.0 / s.coefficient;
  } else {
    ask_relationship(s, run.screen, run.keyboard, run.warnings);
  }
  if (o.procedure != 0) {
    s.proc = o.procedure;
    if (s.proc == 2) s.bf = o.factor;
  } else {
    ask_procedure(s, run.screen, run.keyboard, run.warnings);
  }
  if (o.has_weights && s.proc != 1) {
    run.discard_new_report = true;
    end_run(ExitStatus::InputOutput, "--weights: the fixed procedure takes no trait weights");
  }
  read_input_file(s, run.input.lines(), run.warnings);
  if (s.proc == 1 && o.has_weights) take_weights(run);
  // What the matrices as read probably got wrong, said before the next question.
  if (s.proc == 1) warn_prior_ranges(s, run.warnings);
  warn_units(s, run.warnings);
  if (s.proc == 1 && !o.has_weights) ask_weights(s, run.screen, run.keyboard, run.warnings);

  s.pd_only = run.options.positive_definite;
  check_residual_definiteness(s, run.warnings);
  if (s.pd_only && !s.r_positive_definite) {
    end_run(ExitStatus::NoFactor,
            "the residual matrix R is not positive definite: no bending factor can make the genetic matrix so");
  }
  prepare_covariances(s);
  if (s.pd_only) require_positive_definite_factor(run);
  if (s.proc == 2) {
    run_fixed_procedure(s);
  } else {
    optimize_bending(s);
    check_prior_fit(s, run.warnings);
  }
  check_bent_definiteness(s, run.warnings);
  prepare_report(s);

  // The whole report is formed first and then replaces the file's content in one go,
  // so that a run that fails on the way leaves an older report as it was.
  // Its buffer is reserved once: a 30-trait report is about 45 KB.
  std::string report;
  report.reserve(std::size_t{1} << 16);
  StringSink sink(report, "\r\n");
  RecordWriter writer(sink);
  write_report(s, writer);
  run.report.replace_content(report);
  write_extra_files(run);

  end_run(ExitStatus::ReportWritten);
}

int finish_run(Run& run, const RunEnd& end) {
  if (!end.console_notice.empty()) run.screen.write({skip(1), lit(end.console_notice)});
  run.console.end_line();
  ExitStatus status = end.status;
  run.input.close();
  // A report that was written may still be lost when closing fails (on a network
  // file system, for one): the run has then not written its report.
  const bool written = run.report.written();
  const int close_error = run.report.close();
  // A run that ends on a refused answer or a strict warning leaves no new empty file.
  if (!written && (status == ExitStatus::Strict || run.discard_new_report)) remove_new_report(run);
  std::string close_diagnostic;
  if (written && close_error != 0 && status == ExitStatus::ReportWritten) {
    status = ExitStatus::InputOutput;
    close_diagnostic =
        display_name(run.report.name()) + ": cannot close the report file: " + std::strerror(close_error);
  }
  if (!end.diagnostic.empty()) run.console.error_line(end.diagnostic);
  if (!close_diagnostic.empty()) run.console.error_line(close_diagnostic);
  run.console.error_line("Program Completed");
  run.console.error_line("Press Enter to Continue.");
  if (run.keyboard.file() != nullptr && ::isatty(::fileno(run.keyboard.file())) && ::isatty(STDERR_FILENO)) {
    run.keyboard.next_line();  // whatever is typed before Enter is ignored
  }
  return static_cast<int>(status);
}

}  // namespace vcshrink
