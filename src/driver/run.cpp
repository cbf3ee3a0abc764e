#include "driver/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfenv>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/steps.h"
#include "dialogue/dialogue.h"
#include "files/opening.h"
#include "files/replacement.h"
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

// Writes bytes as the whole content of path, the way the report replaces its file;
// `what` names the file in the diagnostic ("summary file"). Ends the run with a
// diagnostic and status 1 when path is one of the kept files or cannot be written.
void write_output_file(const std::string& path, std::string_view bytes, std::string_view what,
                       const std::vector<KeptFile>& kept) {
  const std::string place = display_name(path) + ": cannot write the " + std::string(what) + ": ";
  if (const KeptFile* k = kept_file_named(path, kept)) end_run(ExitStatus::InputOutput, place + "it is " + k->role);
  const int error = replace_file_content(path, bytes);
  if (error != 0) end_run(ExitStatus::InputOutput, place + std::strerror(error));
}

// A summary or picture that is the file the answers come from - a regular file, a pipe,
// a FIFO or a socket, by whatever name - is refused before the first question: written
// there it would be read as answers, or wait for ever for room in a pipe whose only
// reader is the run itself. A terminal gives each reader its own lines and is let be.
void refuse_the_answers_file(const Run& run) {
  struct stat answers {};
  if (run.keyboard.file() == nullptr || ::fstat(::fileno(run.keyboard.file()), &answers) != 0 ||
      S_ISCHR(answers.st_mode)) {
    return;
  }
  const struct {
    const std::string& path;
    const char* what;
  } outputs[] = {{run.options.summary, "summary file"}, {run.options.plot, "plot file"}};
  for (const auto& o : outputs) {
    if (struct stat st {}; !o.path.empty() && ::stat(o.path.c_str(), &st) == 0 && same_file(st, answers)) {
      end_run(ExitStatus::InputOutput,
              display_name(o.path) + ": cannot write the " + o.what + ": it is the file the standard input reads");
    }
  }
}

// The summary and the picture, each asked for on the command line, after the report.
// Neither may replace the input file, the report, the file the answers came from or
// (the picture) the summary.
void write_extra_files(Run& run) {
  const RunState& s = run.state;
  std::vector<KeptFile> kept{{s.infile, "the input file"},
                             {s.outfile, "the report file"},
                             {"", "the file the standard input reads", STDIN_FILENO}};
  if (!run.options.summary.empty()) {
    write_output_file(run.options.summary, summary_json(s, ProgramVersion), "summary file", kept);
    run.summary_written = true;
    kept.push_back({run.options.summary, "the summary file"});
  }
  if (!run.options.plot.empty()) {
    write_output_file(run.options.plot, plot_svg(s), "plot file", kept);
    run.plot_written = true;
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

  RunState& s = run.state;
  refuse_the_answers_file(run);
  ask_file_names(s, run.screen, run.keyboard);
  open_files(s, run.screen, run.keyboard, run.input, run.report);
  ask_relationship(s, run.screen, run.keyboard, run.warnings);
  ask_procedure(s, run.screen, run.keyboard, run.warnings);
  read_input_file(s, run.input.lines(), run.warnings);
  // The coefficient is asked before G is read: whether G over it keeps G's scale is
  // known only now.
  insist_on_coefficient_for_genetic_matrix(s, run.screen, run.keyboard, run.warnings);
  // What the matrices as read probably got wrong, said before the next question.
  check_matrices_as_read(s, run.warnings);
  if (s.proc == 1) ask_weights(s, run.screen, run.keyboard, run.warnings);

  // The numbers, as the library forms them; a typed factor that leaves G indefinite,
  // with positive definite results only, is asked again.
  s.pd_only = run.options.positive_definite;
  bend_state(s, run.warnings,
             [&run](RunState& st) { insist_on_positive_definite_factor(st, run.screen, run.keyboard, run.warnings); });
  prepare_report(s);

  // The whole report is formed first and then replaces the file's content in one go,
  // so that a run that fails on the way leaves an older report as it was.
  // Its buffer is reserved once: a 30-trait report is about 45 KB.
  std::string report;
  report.reserve(std::size_t{1} << 16);
  StringSink sink(report, "\r\n");
  RecordWriter writer(sink);
  write_report(s, writer);
  if (const int error = run.report.replace_content(report); error != 0) {
    end_run(ExitStatus::InputOutput,
            display_name(run.report.name()) + ": cannot write the report file: " + std::strerror(error));
  }
  write_extra_files(run);

  end_run(ExitStatus::ReportWritten);
}

namespace {

// The memory given back when an allocation first fails: room for the failure's exception
// and for what ending the run still needs, where memory has otherwise run out.
constexpr std::size_t MemoryReserveSize = std::size_t{64} << 10;
void* memory_reserve = nullptr;

void give_back_memory_reserve() {
  std::free(memory_reserve);
  memory_reserve = nullptr;
  throw std::bad_alloc();
}

// Appends text to the diagnostic being formed in buffer, never past its end; no
// allocation, since memory has run out.
template <std::size_t N>
void append(char (&buffer)[N], std::size_t& used, std::string_view text) {
  const std::size_t n = std::min(text.size(), N - 1 - used);
  std::memcpy(buffer + used, text.data(), n);
  used += n;
  buffer[used] = '\0';
}

// Appends the files named, "the report", "the report and the summary" or "the report,
// the summary and the picture", then " was" or " were" and what follows.
template <std::size_t N>
void append_files(char (&buffer)[N], std::size_t& used, const std::string_view (&files)[3], std::size_t count,
                  std::string_view predicate) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) append(buffer, used, i + 1 == count ? " and " : ", ");
    append(buffer, used, files[i]);
  }
  append(buffer, used, count == 1 ? " was" : " were");
  append(buffer, used, predicate);
}

// At an interactive console, waits until Enter is pressed; whatever is typed before it
// is ignored. A line that memory cannot hold ends the wait as well.
void wait_for_enter(Run& run) {
  if (run.keyboard.file() == nullptr || !::isatty(::fileno(run.keyboard.file())) || !::isatty(STDERR_FILENO)) return;
  try {
    run.keyboard.next_line();
  } catch (const std::bad_alloc&) {
  }
}

// Ends a run in which an allocation failed: the files are closed and one diagnostic says
// which of the run's outputs were written and which were not; status 1. Allocates
// nothing, and can follow a finish_run that ran out of memory part way.
int finish_out_of_memory(Run& run) {
  remove_unfinished_replacement();
  run.console.end_line();
  run.input.close();
  const int close_error = run.report.close();
  const bool report_written = run.report.written() && close_error == 0;
  std::string_view written[3], not_written[3];
  std::size_t n_written = 0, n_not_written = 0;
  (report_written ? written[n_written++] : not_written[n_not_written++]) = "the report";
  if (!run.options.summary.empty()) {
    (report_written && run.summary_written ? written[n_written++] : not_written[n_not_written++]) = "the summary";
  }
  if (!run.options.plot.empty()) {
    (report_written && run.plot_written ? written[n_written++] : not_written[n_not_written++]) = "the picture";
  }
  char diagnostic[160] = "";
  std::size_t used = 0;
  append(diagnostic, used, "vcshrink: out of memory: ");
  if (n_written > 0) append_files(diagnostic, used, written, n_written, " written");
  if (n_written > 0 && n_not_written > 0) append(diagnostic, used, ", ");
  // "the report and the summary were written, the picture was not", "the report was not written".
  if (n_not_written > 0) {
    append_files(diagnostic, used, not_written, n_not_written, n_written > 0 ? " not" : " not written");
  }
  run.console.error_line(diagnostic);
  run.console.error_line("Program Completed");
  run.console.error_line("Press Enter to Continue.");
  wait_for_enter(run);
  return static_cast<int>(ExitStatus::InputOutput);
}

}  // namespace

bool hold_memory_reserve() {
  // From the C library: where even this fails, a C++ exception could not be thrown either.
  if (memory_reserve == nullptr) memory_reserve = std::malloc(MemoryReserveSize);
  if (memory_reserve == nullptr) return false;
  std::set_new_handler(give_back_memory_reserve);
  return true;
}

int run_to_end(Run& run) {
  try {
    try {
      run_steps(run);
    } catch (const RunEnd& end) {
      return finish_run(run, end);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // The library failing: the run still ends in order, its files closed and no
      // report claimed.
      return finish_run(run, {ExitStatus::InputOutput, {}, std::string("vcshrink: ") + e.what()});
    }
  } catch (const std::bad_alloc&) {
    // From the steps or from finishing the run: what was formed so far is freed now.
    return finish_out_of_memory(run);
  }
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
  wait_for_enter(run);
  return static_cast<int>(status);
}

}  // namespace vcshrink
