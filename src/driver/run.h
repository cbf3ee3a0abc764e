// One run of the program: its state, its console and its files, the steps in their
// fixed order, and finish_run, the one place where every run ends.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/options.h"
#include "run/end_run.h"
#include "run/run_state.h"
#include "input/files.h"
#include "input/line_source.h"
#include "records/console.h"
#include "records/record_writer.h"
#include "run/warnings.h"

namespace vcshrink {

// Warnings go to the standard error stream, after the open console line is ended, and
// are kept for the summary. A strict run ends on a warning of the Input class instead,
// with the warning as its diagnostic.
class ConsoleWarnings final : public Warnings {
 public:
  explicit ConsoleWarnings(Console& console) : console_(console) {}
  void line(const std::string& text) override { console_.error_line(text); }
  void found(const WarningRecord& w) override {
    if (strict && warning_class(w.kind) == WarningClass::Input) {
      const std::string p = w.place();
      end_run(ExitStatus::Strict, (p.empty() ? std::string() : p + ": ") + "error: " + w.text);
    }
    kept.push_back(w);
    line(w.line_text());
  }

  bool strict = false;              // --strict
  std::vector<WarningRecord> kept;  // every warning of the run, in order

 private:
  Console& console_;
};

// The program's version, as the build gives it.
inline constexpr const char* ProgramVersion = VCSHRINK_VERSION;

struct Run {
  Run(std::FILE* in, std::FILE* out, std::FILE* err)
      : keyboard(in, "standard input", LineSource::Kind::Console), console(out, err) {}

  Options options;  // from the command line, before the dialogue
  RunState state;
  LineSource keyboard;  // the lines of the standard input
  Console console;
  RecordWriter screen{console};
  ConsoleWarnings warnings{console};
  InputFile input;    // open from open_files on
  ReportFile report;  // open from open_files on; written only by the report
  // The files asked for on the command line that have been written, after the report.
  bool summary_written = false;
  bool plot_written = false;
  // A report file that this run created (empty until the report replaces its content),
  // by device and inode; removed again where the run ends on a refused answer or a
  // strict warning, so that such a run leaves no file behind.
  bool report_created = false;
  dev_t report_dev = 0;
  ino_t report_ino = 0;
  bool discard_new_report = false;
};

// Sets aside a little memory at start-up and has every later allocation that fails give
// it back before the failure is thrown, so that the run can still end in order. False
// when memory is too short for even that.
[[nodiscard]] bool hold_memory_reserve();

// Sets how signals act on a run: a file-size limit makes a write fail (EFBIG) instead of
// killing the process; SIGINT, SIGTERM and SIGHUP remove an unfinished temporary report
// file and then end the process as they would have; a signal ignored at start stays so.
void install_signal_handlers();

// Runs every step of a run in order; returns only by throwing RunEnd.
[[noreturn]] void run_steps(Run& run);

// Runs the steps and ends the run through finish_run, however it ends: a failed
// allocation anywhere ends it with status 1 and one diagnostic naming the files that
// were written and those that were not. Returns the exit status.
int run_to_end(Run& run);

// Ends a run: shows its console notice, ends the open console line, closes the
// files, writes the diagnostic and the two end-of-run lines on the error stream,
// waits for Enter on an interactive console, and returns the exit status.
int finish_run(Run& run, const RunEnd& end);

}  // namespace vcshrink
