#include "driver/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cfenv>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bending/ahead.h"
#include "bending/canonical_basis.h"
#include "core/pooling.h"
#include "core/steps.h"
#include "export/export.h"
#include "dialogue/dialogue.h"
#include "files/opening.h"
#include "files/output_lock.h"
#include "files/replacement.h"
#include "input/diagnostics.h"
#include "input/input_file.h"
#include "plot/plot.h"
#include "report/report_values.h"
#include "report/report_writer.h"
#include "run/memory_limits.h"
#include "summary/summary.h"
#include "vcshrink/vcshrink.h"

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

// The report is written in pieces of this many bytes; from this size on (at the most
// it may take), formed on two threads of its own.
constexpr std::size_t ReportPieceSize = std::size_t{1} << 20;
constexpr std::size_t SharedReportSize = std::size_t{8} << 20;
// A large report's echo of the input is formed while the run bends where it takes at
// most this much memory until the report is written (1000 traits: 17 MB).
constexpr std::size_t EchoAheadSize = std::size_t{32} << 20;

// Writes bytes as the whole content of path, the way the report replaces its file;
// `what` names the file in the diagnostic ("summary file"). Ends the run with a
// diagnostic and status 1 when path is one of the kept files or cannot be written.
void write_output_file(const std::string& path, std::string_view bytes, std::string_view what,
                       const std::vector<KeptFile>& kept) {
  const std::string place = display_name(path) + ": cannot write the " + std::string(what) + ": ";
  if (const KeptFile* k = kept_file_named(path, kept)) end_run(ExitStatus::InputOutput, place + "it is " + k->role);
  const int error = replace_file_content(path, bytes);
  if (error == ETIMEDOUT) end_run(ExitStatus::InputOutput, place + "it is locked by another process");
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
  } outputs[] = {{run.options.summary, "summary file"},
                 {run.options.plot, "plot file"},
                 {run.options.export_file, "export file"}};
  for (const auto& o : outputs) {
    if (struct stat st {}; !o.path.empty() && ::stat(o.path.c_str(), &st) == 0 && same_file(st, answers)) {
      end_run(ExitStatus::InputOutput,
              display_name(o.path) + ": cannot write the " + o.what + ": it is the file the standard input reads");
    }
  }
}

// Whether two names are one file: the same file where both exist, else the same path
// once the directories are resolved.
bool same_place(const std::string& a, const std::string& b) {
  struct stat x {}, y {};
  const bool xa = ::stat(a.c_str(), &x) == 0, yb = ::stat(b.c_str(), &y) == 0;
  if (xa && yb) return same_file(x, y);
  if (xa != yb) return false;
  const auto resolved = [](const std::string& name, std::error_code& e) {
    return std::filesystem::weakly_canonical(std::filesystem::absolute(name, e), e).lexically_normal();
  };
  std::error_code e1, e2;
  const std::filesystem::path pa = resolved(a, e1), pb = resolved(b, e2);
  return !e1 && !e2 ? pa == pb : a == b;
}

// The summary, the picture and the export may replace neither the input file (or parts
// table), the report nor each other: refused as soon as the names are known, before the question that follows, not
// after the whole run. input and report are empty while not yet known.
void refuse_clashing_outputs(const Run& run, const std::string& input, const std::string& report) {
  const Options& o = run.options;
  const struct {
    const std::string& path;
    const char* what;
  } outputs[] = {{o.summary, "summary file"}, {o.plot, "plot file"}, {o.export_file, "export file"}};
  const struct {
    const std::string& path;
    const char* role;
  } kept[] = {{input, o.parts.empty() ? "the input file" : "the parts table"},
              {report, "the report file"},
              {o.summary, "the summary file"},
              {o.plot, "the plot file"}};
  for (const auto& out : outputs) {
    if (out.path.empty()) continue;
    for (const auto& k : kept) {
      if (&k.path == &out.path) break;  // each output is checked against those before it, not the reverse
      if (!k.path.empty() && same_place(out.path, k.path)) {
        end_run(ExitStatus::InputOutput,
                display_name(out.path) + ": cannot write the " + out.what + ": it is " + k.role);
      }
    }
  }
}

// The summary and the picture, each asked for on the command line, after the report.
// Neither may replace the input file, the report, the file the answers came from or
// (the picture) the summary.
void write_extra_files(Run& run) {
  const RunState& s = run.state;
  std::vector<KeptFile> kept{{s.infile, run.options.parts.empty() ? "the input file" : "the parts table"},
                             {s.outfile, "the report file"},
                             {"", "the file the standard input reads", STDIN_FILENO}};
  if (!run.options.summary.empty()) {
    write_output_file(run.options.summary, summary_json(s, ProgramVersion, run.warnings.kept), "summary file", kept);
    run.summary_written = true;
    kept.push_back({run.options.summary, "the summary file"});
  }
  if (!run.options.plot.empty()) {
    write_output_file(run.options.plot, plot_svg(s), "plot file", kept);
    run.plot_written = true;
    kept.push_back({run.options.plot, "the plot file"});
  }
  if (!run.options.export_file.empty()) {
    const int nt = s.nt;
    std::vector<double> genetic(static_cast<std::size_t>(nt) * static_cast<std::size_t>(nt)), residual(genetic.size());
    for (int i = 1; i <= nt; ++i)
      for (int j = 1; j <= nt; ++j) {
        genetic[static_cast<std::size_t>((i - 1) * nt + (j - 1))] = s.GADJ(i, j);
        residual[static_cast<std::size_t>((i - 1) * nt + (j - 1))] = s.R(i, j);
      }
    const ExportFormat format = export_format(run.options.export_format).value_or(ExportFormat::Csv);
    write_output_file(run.options.export_file, export_text(format, nt, s.trait_names, genetic, residual), "export file",
                      kept);
  }
}

// Reads the parts table named by --parts (opened already as the run's input file),
// pools it and takes the pooled matrices, their trait names and what pooling did as
// if read from an input file. A table that cannot be read or pooled ends the run with
// one line and status 1; nothing is written.
void read_parts_table(Run& run) {
  RunState& s = run.state;
  const Options& o = run.options;
  const auto refuse = [&run](const std::string& why) {
    run.discard_new_report = true;
    end_run(ExitStatus::InputOutput, why);
  };
  std::string text;
  {
    std::FILE* f = std::fopen(s.infile.c_str(), "rb");
    if (f == nullptr) refuse(display_name(s.infile) + ": cannot read the parts table: " + std::strerror(errno));
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) refuse(display_name(s.infile) + ": cannot read the parts table");
  }
  BendInput in;
  try {
    const PartsTable table = read_parts(text, display_name(s.infile));
    const PoolResult pooled = pool(table, o.pool_mean ? PoolMethod::Mean : PoolMethod::MaximumLikelihood, o.bend_parts);
    in = pooled_input(pooled);
  } catch (const BendError& e) {
    std::string why = e.what();
    if (why.rfind(display_name(s.infile), 0) != 0) why = display_name(s.infile) + ": " + why;
    refuse(why);
  }
  const int nt = in.genetic.rows;
  if (nt > MaxRunTraits) {
    refuse(display_name(s.infile) + ": the number of traits must be from 1 to " + std::to_string(MaxRunTraits) +
           ", found " + std::to_string(nt));
  }
  if (s.proc == 1 && !in.prior) {
    refuse(display_name(s.infile) + ": the optimized procedure needs prior rows (component prior), and the table has none");
  }
  size_storage(s, nt);
  s.nt = nt;
  std::string title = "Pooled from " + display_name(s.infile);
  title.resize(79, ' ');
  s.title = title + " ";
  for (int i = 1; i <= nt; ++i)
    for (int j = 1; j <= nt; ++j) {
      s.G(i, j) = in.genetic(i - 1, j - 1);
      s.R(i, j) = in.residual(i - 1, j - 1);
      if (s.proc == 1) s.PRIOR(i, j) = (*in.prior)(i - 1, j - 1);
    }
  s.trait_names = in.trait_names;
  s.pooling = pooling_record(*in.pooling);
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

namespace {

// The size of the regular file the input lines come from, or 0.
long long input_size(const LineSource& lines) {
  if (lines.file() == nullptr) return 0;
  const int fd = ::fileno(lines.file());
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<long long>(st.st_size);
}

// "2 seconds", "0.5 seconds", "1 second".
std::string seconds(double s) {
  char text[48];
  std::snprintf(text, sizeof text, "%g second%s", s, s == 1.0 ? "" : "s");
  return text;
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
  refuse_the_answers_file(run);
  const Options& o = run.options;
  run.warnings.strict = o.strict;
  set_lock_wait({o.lock_timeout, [&run](const std::string& name) {
                   run.console.error_line("waiting for " + display_name(name) + ", locked by another process");
                 }});
  s.infile = o.parts.empty() ? o.input : o.parts;
  s.outfile = o.report;
  refuse_clashing_outputs(run, o.parts.empty() ? o.input : o.parts, o.report);
  ask_file_names(s, run.screen, run.keyboard);
  refuse_clashing_outputs(run, s.infile, s.outfile);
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
  if (o.parts.empty()) {
    // A large file is of many traits, whose decomposition needs the LAPACK library: it is
    // loaded meanwhile.
    LibraryAhead library;
    library.start(input_size(run.input.lines()));
    // The decomposition of G and R begins as soon as both are read.
    const std::function<void()> residual_read = [&s] { begin_canonical_basis(s); };
    read_input_file(s, run.input.lines(), run.warnings, &residual_read);
    library.finish();
  } else {
    read_parts_table(run);
  }
  // The coefficient is asked before G is read: whether G over it keeps G's scale is
  // known only now. One given on the command line is not asked again.
  if (o.has_coefficient) {
    if (const char* refusal = coefficient_refusal(s, true)) {
      run.discard_new_report = true;
      // The dialogue's words, as a usage error reads: "--coefficient: coefficient of ... matrix".
      std::string why(refusal);
      if (!why.empty() && why.back() == '!') why.pop_back();
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      end_run(ExitStatus::InputOutput, "--coefficient: " + why);
    }
  } else {
    insist_on_coefficient_for_genetic_matrix(s, run.screen, run.keyboard, run.warnings);
  }
  if (const std::string refusal = magnitude_refusal(s); !refusal.empty()) {
    run.discard_new_report = true;
    end_run(ExitStatus::InputOutput, display_name(s.infile) + ": " + refusal);
  }
  if (s.proc == 1 && o.has_weights) take_weights(run);
  // What the matrices as read probably got wrong, said before the next question.
  check_matrices_as_read(s, run.warnings);
  if (s.proc == 1 && !o.has_weights) ask_weights(s, run.screen, run.keyboard, run.warnings);

  // The numbers, as the library forms them; a typed factor that leaves G indefinite,
  // with positive definite results only, is asked again.
  s.pd_only = run.options.positive_definite;
  // Only the summary shows the prior genetic matrix, and the summary and the export the
  // bent one on the input scale.
  s.release_unreported = run.options.summary.empty() && run.options.export_file.empty();
  // Only the summary shows what bending changed.
  s.changes_unreported = run.options.summary.empty();
  // The echo of the input needs nothing of the bending: on a machine of more than one
  // processor it is formed meanwhile, where it is worth a thread and fits its memory.
  // Under a limit on memory the echo is not held beside the bending's matrices.
  // The parameters before bending follow it where they are formed beside the
  // decomposition and both fit the same room.
  EchoAhead echo;
  if (report_capacity(s, 2) >= SharedReportSize && std::thread::hardware_concurrency() >= 2 &&
      echo_capacity(s, 2) <= EchoAheadSize && memory_unlimited()) {
    set_coefficient_echo(s);
    echo.start(s, ReportPieceSize, echo_capacity(s, 2) + parameters_capacity(s, 2) <= EchoAheadSize);
  }
  const std::function<void()> parameters_formed = [&echo] { echo.parameters_formed(); };
  // The old report is freed from the system's cache beside the bending, not when the
  // replaced file is closed at the end of the run.
  if (std::thread::hardware_concurrency() >= 2) run.report.release_cached_content(SharedReportSize);
  bend_state(s, run.warnings, [&run](RunState& st) {
    if (run.options.procedure == 2 && !bent_positive_definite(st, st.bf)) {
      // A factor given on the command line is not asked again: the next answer would be
      // taken for it.
      char from[16];
      std::snprintf(from, sizeof from, "%d.%03d", st.kpd / 1000, st.kpd % 1000);
      run.discard_new_report = true;
      end_run(ExitStatus::InputOutput, "--fixed: the bending factor must be at least " + std::string(from) +
                                           " for a positive definite genetic matrix");
    }
    insist_on_positive_definite_factor(st, run.screen, run.keyboard, run.warnings);
  }, &parameters_formed);
  const std::vector<std::string>* const echo_pieces = echo.finish(s);
  const ReportPart rest = echo.rest();
  // bend_state has derived the parameters before bending: not derived again.
  prepare_report(s, true);
  // The summary shows every matrix, and the export the bent one: only without them may the
  // matrices the report does not show be given back before it is formed.
  if (run.options.summary.empty() && run.options.export_file.empty()) release_unreported_matrices(s);

  // The report replaces the file's content in one go, so that a run that fails on the
  // way leaves an older report as it was; it is formed while it is written, a piece at a
  // time, so that a report of thousands of traits (hundreds of megabytes) is never held
  // whole.
  // A large one is formed on two threads while this one writes its pieces in order.
  const ContentMaker report = [&s, echo_pieces, rest](const PutPiece& put) {
    // The rest is formed while what was formed ahead is written.
    if (echo_pieces != nullptr) return write_report_shared(s, put, ReportPieceSize, echo_pieces, rest);
    const std::size_t capacity = report_capacity(s, 2);
    if (capacity < SharedReportSize || std::thread::hardware_concurrency() < 2) {
      PieceSink sink(put, ReportPieceSize, capacity, "\r\n");
      RecordWriter writer(sink);
      write_report(s, writer);
      return sink.finish();
    }
    return write_report_shared(s, put, ReportPieceSize);
  };
  // The report, the summary, the picture and the export are written together, holding all:
  // runs naming the same files at once leave every one of them from one run.
  OutputLock outputs;
  if (outputs.acquire({s.outfile, run.options.summary, run.options.plot, run.options.export_file}) != 0) {
    end_run(ExitStatus::InputOutput, display_name(outputs.blocked()) + ": still locked by another process after " +
                                         seconds(run.options.lock_timeout) + "; nothing was written");
  }
  if (const int error = run.report.replace_content(report); error == ETIMEDOUT) {
    end_run(ExitStatus::InputOutput, display_name(run.report.name()) + ": still locked by another process after " +
                                         seconds(run.options.lock_timeout) + "; nothing was written");
  } else if (error != 0) {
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
  wait_for_enter(run);
  return static_cast<int>(status);
}

}  // namespace vcshrink
