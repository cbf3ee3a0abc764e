// The reading forms for console answers and the input file: a fixed-width text field
// (the title), a whole line without trailing blanks (file names), an integer field (menu
// choices) and free-form values. Each read starts on a fresh line of its source
// and returns a small result; none of them prints or ends the run (see diagnostics.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "input/line_source.h"

namespace vcshrink {

enum class ReadError : unsigned char {
  None,
  EndOfSource,        // the source ended before the read was complete
  LineTooLong,        // a line longer than LineSource::MaxLineLength
  ReadFailed,         // the operating system reported a read error (ReadResult::os_error)
  NotANumber,         // text that is not a number where a number was expected
  NotAnInteger,       // a point, an exponent or other text where an integer was expected
  IntegerOutOfRange,  // an integer outside the 32-bit range
  NumberOutOfRange,   // a number whose nearest double is infinite
  BadRepeatCount,     // a repeat form "0*x"
  BadIntegerField,    // an integer field holding more than blanks, digits and one leading sign
};

struct ReadResult {
  ReadError error = ReadError::None;
  long line = 0;      // number of the line on which the read stopped (0: none was read)
  std::string found;  // the text at fault
  int os_error = 0;   // errno of a failed read
  // After a read that filled its last target: the text of the last value ("" when a
  // comma skipped it) and the rest of its line, which the read ignores. Both are empty
  // after a slash ended the read.
  std::string last;
  std::string rest;
  // The last value was a repeat form with more copies than the read had targets left.
  bool repeat_past_end = false;
  // The first number for a double target that looks written with a decimal comma: whole
  // digits, a comma and digits that no further comma follows ("1,30" in "1,30 0,20", but
  // not in "10,5,20"), which reads as two numbers; and the line it stands on (0: none).
  std::string decimal_comma;
  long decimal_comma_line = 0;

  bool ok() const { return error == ReadError::None; }
};

// One target of a free-form read: exactly one of the two pointers is set.
struct Target {
  double* real = nullptr;
  std::int32_t* integer = nullptr;
};
inline Target real_target(double& x) { return {&x, nullptr}; }
inline Target integer_target(std::int32_t& n) { return {nullptr, &n}; }

// The targets of a read: each its own, or a row of doubles (a packed triangle), which
// needs no list of a pointer for each.
class Targets {
 public:
  Targets(std::span<const Target> each) : each_(each), size_(each.size()) {}  // NOLINT: implicit
  Targets(const std::vector<Target>& each) : Targets(std::span<const Target>(each)) {}  // NOLINT: implicit
  Targets(const Target* each, std::size_t n) : Targets(std::span<const Target>(each, n)) {}
  template <std::size_t N>
  Targets(const Target (&each)[N]) : Targets(std::span<const Target>(each)) {}  // NOLINT: implicit
  explicit Targets(std::span<double> reals) : reals_(reals.data()), size_(reals.size()) {}
  std::size_t size() const { return size_; }
  Target operator[](std::size_t k) const { return reals_ != nullptr ? Target{reals_ + k, nullptr} : each_[k]; }

 private:
  std::span<const Target> each_;
  double* reals_ = nullptr;
  std::size_t size_ = 0;
};

// Reads one line: its first w characters, filled with blanks to w, into text.
ReadResult read_text_field(LineSource& source, int w, std::string& text);

// Reads one line as an integer field of width w into value: blanks ignored, an all-blank
// field gives 0, otherwise one optional leading sign and decimal digits.
ReadResult read_integer_field(LineSource& source, int w, std::int32_t& value);

// Reads one whole line without its trailing blanks into text.
ReadResult read_text_line(LineSource& source, std::string& text);

// The later lines of a file read ahead, on a thread of its own, while the lines before
// them are read in order: each line whose text holds only decimals that are read exactly
// (the common case), separated by blanks and tabs, is kept with their values. A free-form
// read takes such a line's values instead of reading them again where the line it reads
// has the very same text and number; any other line it reads as ever. Never prints.
class LinesAhead {
 public:
  // One line read ahead: its text (without its line end), and its values, where it holds
  // only such decimals.
  struct Line {
    std::string_view text;
    bool simple = false;
    std::size_t first = 0;  // its values are value(first .. first + count - 1)
    std::size_t count = 0;
  };

  LinesAhead() = default;
  LinesAhead(const LinesAhead&) = delete;
  LinesAhead& operator=(const LinesAhead&) = delete;
  // Stops reading ahead and waits for the thread.
  ~LinesAhead();

  // The most bytes read ahead: a longer file (many lines after the matrices, say) is
  // read in order alone.
  static constexpr long long MaxBytes = 64LL << 20;

  // Starts reading the later part of the regular file open on fd, from the first line
  // that begins at or after three eighths of the bytes from offset (where line next_line
  // begins) to the end. False, and nothing read ahead, where it cannot start or that part
  // is longer than MaxBytes.
  bool start(int fd, long long offset, long next_line);
  // Line line_no, read ahead, once the thread has come to it; null where it never will
  // (a line before its first, after the file's end, or after a failure).
  const Line* line(long line_no);
  // Waits until the thread has read ahead all it will.
  void wait();
  // How many lines line() has given.
  std::size_t served() const { return served_; }
  double value(std::size_t k) const { return values_[k]; }
  // Where value k's text ends on its line.
  std::size_t end(std::size_t k) const { return ends_[k]; }

 private:
  void read_ahead(long long offset, long next_line, long long size);

  int fd_ = -1;
  long long from_ = 0;  // the byte where the first line read ahead begins
  long first_line_ = 0;
  std::unique_ptr<char[]> bytes_;
  std::unique_ptr<Line[]> lines_;
  std::size_t line_capacity_ = 0, line_count_ = 0;
  std::unique_ptr<double[]> values_;
  std::unique_ptr<std::uint32_t[]> ends_;
  std::size_t capacity_ = 0;  // of values_ and ends_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t ready_ = 0;  // lines_[0 .. ready_ - 1] are read
  bool positioned_ = false;  // first_line_ is known
  std::size_t served_ = 0;
  bool finished_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Fills targets in order by the free-form rules, over as many lines as needed: values
// separated by blanks, tabs, one comma or line ends; r*x repeats, r* and ",," skip, a
// slash ends the read; the rest of the last line is dropped. Skipped and unreached
// targets keep their values; a repeat count beyond the targets left fills the rest.
// Lines read ahead are taken from ahead where they match.
ReadResult read_values(LineSource& source, Targets targets, LinesAhead* ahead = nullptr);

// True when text, after blanks and at most one comma, begins with a value that a
// free-form read would take: a number, or a repeat form r*x of one.
bool begins_with_number(std::string_view text);

}  // namespace vcshrink
