#include "input/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "files/opening.h"
#include "input/diagnostics.h"
#include "input/reading.h"
#include "run/end_run.h"

namespace vcshrink {
namespace {

// From this size an input file is read through a larger buffer, of this size.
constexpr off_t LargeInputBytes = off_t{1} << 20;
constexpr std::size_t LargeInputBuffer = std::size_t{256} << 10;

[[noreturn]] void cannot_open(const std::string& name, std::string_view which, int error) {
  end_run(ExitStatus::InputOutput,
          display_name(name) + ": cannot open the " + std::string(which) + ": " + std::strerror(error));
}

}  // namespace

void InputFile::attach(const OpenedFile& f, const std::string& name) {
  close();
  file_ = ::fdopen(f.fd, "r");
  if (file_ == nullptr) {
    const int error = errno;
    ::close(f.fd);
    cannot_open(name, "input file", error);
  }
  // A large regular file is taken from the system a quarter of a megabyte at a time,
  // not in the stream's usual 4 KiB (some 3,700 calls for a 1000-trait file).
  struct stat st {};
  // (The C library sizes a buffer it allocates itself by the file system's block.)
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= LargeInputBytes) {
    try {
      buffer_.reset(new char[LargeInputBuffer]);
      if (std::setvbuf(file_, buffer_.get(), _IOFBF, LargeInputBuffer) != 0) buffer_.reset();
    } catch (const std::bad_alloc&) {
      // The usual buffer then.
    }
  }
  lines_ = LineSource(file_, display_name(name), LineSource::Kind::File);
}

void InputFile::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  buffer_.reset();
  lines_ = LineSource();
}

std::string ask_missing_name(RecordWriter& screen, LineSource& keyboard, std::string_view what) {
  const Template prompt{skip(5), lit("Please type the name of the " + std::string(what) + " file:  -->  ")};
  const std::string unfinished = "the name of the " + std::string(what) + " file was answered";
  std::string name;
  while (name.empty()) {
    screen.write(prompt);
    check_read(keyboard, read_text_line(keyboard, name), unfinished);
  }
  return name;
}

void open_files(RunState& s, RecordWriter& screen, LineSource& keyboard, InputFile& input, ReportFile& report) {
  // A NUL byte would end the name early for the operating system, which would then
  // open a file other than the one typed.
  const auto check_name = [](const std::string& name, std::string_view which) {
    if (name.find('\0') != std::string::npos) {
      end_run(ExitStatus::InputOutput,
              display_name(name) + ": cannot open the " + std::string(which) + ": the name holds a NUL character");
    }
  };

  if (s.infile.empty()) s.infile = ask_missing_name(screen, keyboard, "input");
  check_name(s.infile, "input file");

  // The file the answers come from, when it can be known.
  struct stat answers {};
  const bool answers_known = keyboard.file() != nullptr && ::fstat(::fileno(keyboard.file()), &answers) == 0;

  // The answers are read from the standard input with a buffer: an input file read from
  // the same pipe or file would lose to it whatever came with the answers, or read the
  // answers as data, and a FIFO whose writer is gone would be waited for forever. Only a
  // terminal gives each reader its own lines. Found before the file is opened.
  if (struct stat i {}; answers_known && !S_ISCHR(answers.st_mode) && ::stat(s.infile.c_str(), &i) == 0 &&
                        same_file(i, answers)) {
    end_run(ExitStatus::InputOutput,
            display_name(s.infile) + ": cannot use the file the standard input reads as the input file");
  }
  // Only read, never created: a mistyped name ends the run here, before the report
  // file is opened (so none is created) and before the first question of the analysis.
  const OpenedFile in = open_input_file(s.infile);
  if (in.fd < 0) cannot_open(s.infile, "input file", in.rw_error);
  input.attach(in, s.infile);

  if (s.outfile.empty()) s.outfile = ask_missing_name(screen, keyboard, "output");
  check_name(s.outfile, "report file");
  const OpenedFile out = open_file(s.outfile);
  if (out.fd < 0) cannot_open(s.outfile, "report file", out.rw_error);
  report.attach(out, s.outfile);

  // The report replaces its file's content: written over the input file, or over the
  // file the answers come from, it would destroy what it reports on.
  struct stat r {};
  if (::fstat(out.fd, &r) != 0) return;
  struct stat x {};
  if (::fstat(::fileno(input.lines().file()), &x) == 0 && same_file(x, r)) {
    end_run(ExitStatus::InputOutput, display_name(s.outfile) + ": cannot use the input file as the report file");
  }
  if (answers_known && same_file(answers, r)) {
    end_run(ExitStatus::InputOutput,
            display_name(s.outfile) + ": cannot use the file the standard input reads as the report file");
  }
}

}  // namespace vcshrink
