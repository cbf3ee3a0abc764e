// Opening the two files and asking for a blank name: created files, untouched old
// reports, and the diagnostics of every failure to open.
#include "input/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "run/end_run.h"
#include "memory_input.h"
#include "run_end.h"
#include "run_program.h"
#include "unprivileged.h"

namespace vcshrink {
namespace {

namespace fs = std::filesystem;
using testing::CapturedConsole;
using testing::MemoryInput;
using testing::read_file;
using testing::run_end_of;
using testing::TempDir;
using testing::unprivileged;
using testing::write_file;

// open_files with the names given (relative to dir) and keyboard answers for blank names.
struct Opening {
  std::unique_ptr<RunState> s = std::make_unique<RunState>();
  CapturedConsole screen;
  InputFile input;
  ReportFile report;
  std::optional<RunEnd> end;  // how open_files ended the run, if it did

  // The names are set on the run state first and the keyboard built before open_files runs, so
  // every Opening starts from a fresh state; open_files only prompts for a name that is still
  // empty.
  Opening(const TempDir& dir, const std::string& infile, const std::string& outfile, const std::string& keys = "") {
    // An empty name stays empty so that open_files asks for it, and a name holding a NUL is kept
    // as given so that the diagnostic shows it without the directory; any other name is joined to
    // dir, and an absolute one such as /dev/zero comes out unchanged, as the cases below expect.
    s->infile = infile.empty() || infile.find('\0') != std::string::npos ? infile : (dir / infile).string();
    s->outfile = outfile.empty() || outfile.find('\0') != std::string::npos ? outfile : (dir / outfile).string();
    // Each line of keys answers one prompt; with no keys the keyboard has no answers at all.
    MemoryInput keyboard(keys);
    // run_end_of gives the RunEnd when open_files ends the run and nothing when it returns, which
    // leaves input and report open for the test.
    end = run_end_of([&] { open_files(*s, screen.screen, keyboard.lines, input, report); });
  }
};

TEST(OpenFiles, OpensTheInputForReadingOnlyAndCreatesAMissingReportEmpty) {
  TempDir dir;
  write_file(dir / "in.dat", "title\n");
  write_file(dir / "old.out", "an older and longer report\r\n");
  Opening a(dir, "in.dat", "new.out");
  // The streamed diagnostic is evaluated only when the assertion fails, that is only when end
  // holds a value.
  ASSERT_FALSE(a.end) << a.end->diagnostic;
  // The access mode of the descriptor under the input stream, masked with O_ACCMODE, must be
  // read-only and not read-write.
  EXPECT_EQ(::fcntl(::fileno(a.input.lines().file()), F_GETFL) & O_ACCMODE, O_RDONLY);
  // A missing report is created at once and nothing is written to it while opening.
  EXPECT_EQ(fs::file_size(dir / "new.out"), 0u);
  // Both names were given, so nothing is prompted or printed.
  EXPECT_EQ(a.screen.out(), "");

  // The second opening takes an existing, longer report: opening must not truncate it.
  Opening b(dir, "in.dat", "old.out");
  ASSERT_FALSE(b.end) << b.end->diagnostic;
  // The report is closed before the file is read back, so what is checked is the content on disk,
  // CR LF included.
  b.report.close();
  EXPECT_EQ(read_file(dir / "old.out"), "an older and longer report\r\n");
}

TEST(OpenFiles, AMissingInputFileEndsTheRunAtOnceAndNothingIsCreated) {
  TempDir dir;
  Opening o(dir, "nosuch.dat", "report.txt");
  ASSERT_TRUE(o.end);
  EXPECT_EQ(o.end->diagnostic, (dir / "nosuch.dat").string() + ": cannot open the input file: No such file or directory");
  // The input is opened before the report, so a missing input leaves the directory with nothing in
  // it.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(OpenFiles, AsksForABlankNameUntilAnUnblankLineComes) {
  TempDir dir;
  write_file(dir / "in.dat", "t\n");
  const std::string in = (dir / "in.dat").string(), out = (dir / "out.txt").string();
  // The keys trace: "  " and an empty line are blank, so the input prompt comes three times; the
  // third answer loses its two trailing blanks and its CR; the output name is taken at the first
  // prompt.
  Opening a(dir, "", "", "  \n\n" + in + "  \r\n" + out + "\n");
  ASSERT_FALSE(a.end) << a.end->diagnostic;
  EXPECT_EQ(a.s->infile, in);
  EXPECT_EQ(a.s->outfile, out);
  // Prompts are separated by a newline, and the last ends without one, its answer being typed on
  // the same line.
  EXPECT_EQ(a.screen.out(),
            "    Please type the name of the input file:  -->  \n"
            "    Please type the name of the input file:  -->  \n"
            "    Please type the name of the input file:  -->  \n"
            "    Please type the name of the output file:  -->  ");
  EXPECT_TRUE(fs::exists(dir / "out.txt"));
}

TEST(OpenFiles, DiagnosticsComeBeforeAnythingElseIsAsked) {
  TempDir dir;
  fs::create_directory(dir / "adir");
  write_file(dir / "in.dat", "t\n");
  fs::create_symlink("in.dat", dir / "link.dat");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Names joined to dir appear in the diagnostics with this prefix.
  const std::string d = dir.path().string() + "/";
  const struct {
    std::string infile, outfile, keys, diagnostic;
  } cases[] = {
      {"adir", "out.txt", "", d + "adir: cannot open the input file: Is a directory"},
      {"in.dat", "adir", "", d + "adir: cannot open the report file: Is a directory"},
      {"no/such.dat", "out.txt", "", d + "no/such.dat: cannot open the input file: No such file or directory"},
      {"in.dat", "in.dat", "", d + "in.dat: cannot use the input file as the report file"},
      {"link.dat", "in.dat", "", d + "in.dat: cannot use the input file as the report file"},
      // Not only regular files: a device read as the input is not written as the report.
      {"/dev/zero", "/dev/zero", "", "/dev/zero: cannot use the input file as the report file"},
      // The keyboard of these cases reads /dev/null when it has no answers.
      {"in.dat", "/dev/null", "", "/dev/null: cannot use the file the standard input reads as the report file"},
      // A report into a FIFO that no one reads would be lost: refused at once, not waited for.
      {"in.dat", "fifo", "", d + "fifo: cannot open the report file: No such device or address"},
      {"", "out.txt", "\n  \n", "standard input ends before the name of the input file was answered"},
      {"in.dat", "", "", "standard input ends before the name of the output file was answered"},
      {std::string("in.dat\0x", 8), "out.txt", "",
       "in.dat\\x00x: cannot open the input file: the name holds a NUL character"},
      {"in.dat", std::string(5000, 'n'), "",
       d + std::string(5000, 'n') + ": cannot open the report file: File name too long"},
  };
  for (const auto& c : cases) {
    // Each case builds a fresh Opening, so no file opened by one case is carried into the next.
    Opening o(dir, c.infile, c.outfile, c.keys);
    ASSERT_TRUE(o.end) << c.diagnostic;
    // Every failure to open or to use a name ends the run with the same status.
    EXPECT_EQ(o.end->status, ExitStatus::InputOutput);
    EXPECT_EQ(o.end->diagnostic, c.diagnostic);
  }
  // The input file is opened first: a failure there creates no report file.
  EXPECT_FALSE(fs::exists(dir / "out.txt"));
}

TEST(OpenFiles, AnInputFileThatCannotBeReadIsRefused) {
  TempDir dir;
  write_file(dir / "secret.dat", "t\n");
  // Replacing the permissions with owner-write only leaves the owner unable to read the file.
  fs::permissions(dir / "secret.dat", fs::perms::owner_write, fs::perm_options::replace);
  // The open runs inside unprivileged and its outcome comes back as one string: the diagnostic, or
  // a note that the run went on.
  const std::string diag = unprivileged(dir, [&] {
    Opening o(dir, "secret.dat", "out.txt");
    // A run that goes on yields a string no diagnostic matches, so the expectation below fails
    // instead of passing silently.
    return o.end ? o.end->diagnostic : "the run went on";
  });
  EXPECT_EQ(diag, (dir / "secret.dat").string() + ": cannot open the input file: Permission denied");
}

TEST(OpenFiles, AReportFileThatMayOnlyBeReadFailsAtTheReportAndKeepsItsContent) {
  TempDir dir;
  write_file(dir / "in.dat", "t\n");
  write_file(dir / "old.out", "old report");
  // The old report may only be read by its owner.
  fs::permissions(dir / "old.out", fs::perms::owner_read, fs::perm_options::replace);
  const std::string diag = unprivileged(dir, [&] {
    Opening o(dir, "in.dat", "old.out");
    // A run ended here would return the whole diagnostic, which cannot equal the bare error text
    // expected below.
    if (o.end) return o.end->diagnostic;
    // open_files accepts the report, and the refusal comes only when replace_content writes, as an
    // errno value that strerror turns into text.
    const int error = o.report.replace_content("new report");
    return error != 0 ? std::string(std::strerror(error)) : std::string("written");
  });
  EXPECT_EQ(diag, "Permission denied");
  // The failed write leaves the old content as it was.
  EXPECT_EQ(read_file(dir / "old.out"), "old report");
}

}  // namespace
}  // namespace vcshrink
