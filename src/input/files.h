// The two files of a run as the dialogue meets them: their names asked for when blank,
// both opened (the input file only for reading, the report file created when missing),
// the diagnostics of a failed opening, and the input file as a line source.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "files/opening.h"
#include "files/replacement.h"
#include "input/line_source.h"
#include "records/record_writer.h"
#include "run/run_state.h"

namespace vcshrink {

// The input file, read line by line.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { close(); }

  // Takes over f (opened readable) as the input file called name; ends the run when
  // no stream can be made for it.
  void attach(const OpenedFile& f, const std::string& name);
  LineSource& lines() { return lines_; }
  // Closes the file; a failed close of a file only read loses nothing.
  void close();

 private:
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;  // the stream's, for a large file; freed after its close
  LineSource lines_;
};

// Opens the input file, then the report file, by the names in s; a blank name is asked
// for on the console until a non-blank line comes. Ends the run with a diagnostic when a
// file cannot be opened (the input file must exist and be readable), when the input file
// is the pipe or file the standard input reads (a terminal may be both), or when the
// report file is the input file or the file the standard input reads.
void open_files(RunState& s, RecordWriter& screen, LineSource& keyboard, InputFile& input, ReportFile& report);

// Asks on the console for a file name until a non-blank line comes; what is "input" or
// "output". Ends the run when the standard input ends first.
std::string ask_missing_name(RecordWriter& screen, LineSource& keyboard, std::string_view what);

}  // namespace vcshrink
