#include "input/input_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "run/end_run.h"
#include "run/memory_limits.h"
#include "input/diagnostics.h"
#include "input/reading.h"

namespace vcshrink {
namespace {

constexpr int TitleWidth = 79;

// What the warnings about ignored numbers tell the user of the layout.
std::string triangle_layout(int nt) {
  return "each matrix is a lower triangle, row i holding i numbers: " + std::to_string(nt * (nt + 1) / 2) +
         (nt == 1 ? " number for 1 trait" : " numbers for " + std::to_string(nt) + " traits");
}

// A block's last line goes on with numbers, which the next block does not get: most
// often a full square matrix where its lower triangle belongs.
// what is worded to follow "the numbers after".
void warn_numbers_after(const LineSource& file, Warnings& warnings, const ReadResult& r, const std::string& what,
                        const std::string& layout) {
  if (r.repeat_past_end) {
    warnings.warn(Warning::RepeatPastBlock, file.name(), r.line,
                  "the repeat form " + quote_found(r.last) + " runs past " + what + "; its other copies are ignored (" +
                      layout + ")");
  }
  if (!begins_with_number(r.rest)) return;
  warnings.warn(Warning::NumbersAfterBlock, file.name(), r.line,
                "the numbers after " + what + " on this line are ignored: " + quote_rest(r.rest) + " (" + layout + ")");
}

// A number written with a decimal comma reads as two: said once for the file, at the
// first such number, since a file written so has them everywhere.
void warn_decimal_comma(const LineSource& file, Warnings& warnings, const ReadResult& r, bool& warned) {
  if (warned || r.decimal_comma_line == 0) return;
  warned = true;
  const std::string_view text = r.decimal_comma;
  const std::size_t comma = text.find(',');
  const std::string whole(text.substr(0, comma));
  const std::string fraction(text.substr(comma + 1));
  warnings.warn(Warning::DecimalComma, file.name(), r.decimal_comma_line,
                "decimal commas read as two numbers: " + quote_found(text) + " is read as " + whole + " and " +
                    fraction + " (decimals are written with a point, as in " + whole + "." + fraction + ")");
}

// Lays the lower triangle read row by row into packed (m(1,1); m(2,1), m(2,2); ...) into
// both triangles of m: row i of the lower triangle is column i of the upper one, a run of
// storage, and the lower triangle is then filled from it in square tiles that stay in the
// cache.
void unpack_symmetric(const std::vector<double>& packed, int nt, TraitMatrix& m) {
  std::size_t k = 0;
  for (int i = 1; i <= nt; ++i) {
    std::copy_n(packed.data() + k, i, &m(1, i));
    k += static_cast<std::size_t>(i);
  }
  constexpr int Tile = 64;
  for (int jb = 1; jb <= nt; jb += Tile)
    for (int ib = jb; ib <= nt; ib += Tile)
      for (int j = jb; j < std::min(jb + Tile, nt + 1); ++j)
        for (int i = std::max(ib, j + 1); i < std::min(ib + Tile, nt + 1); ++i) m(i, j) = m(j, i);
}

// One free-form read of the lower triangle of m, row by row: m(1,1); m(2,1), m(2,2); ...
// packed holds nt (nt + 1) / 2 elements, which the blocks share; m is filled whole, both
// triangles.
ReadResult read_triangle(LineSource& file, Warnings& warnings, int nt, TraitMatrix& m, const char* block,
                         std::vector<double>& packed, bool& decimal_comma_warned, LinesAhead* ahead) {
  // A null value leaves its element zero.
  std::fill(packed.begin(), packed.end(), 0.0);
  const ReadResult r = read_values(file, Targets(std::span<double>(packed)), ahead);
  check_read(file, r, std::string("the ") + block + " is complete");
  unpack_symmetric(packed, nt, m);
  warn_decimal_comma(file, warnings, r, decimal_comma_warned);
  warn_numbers_after(file, warnings, r, std::string("the end of the ") + block, triangle_layout(nt));
  return r;
}

// Starts reading the rest of a regular file of many traits ahead, where a second processor
// is there and no limit on memory is set (the lines read ahead take memory beside the
// matrices).
bool read_ahead(const LineSource& file, int nt, LinesAhead& ahead) {
  constexpr int AheadTraits = 100;
  if (nt < AheadTraits || file.file() == nullptr || std::thread::hardware_concurrency() < 2 || !memory_unlimited()) {
    return false;
  }
  const int fd = ::fileno(file.file());
  const long at = std::ftell(file.file());
  return fd >= 0 && at >= 0 && ahead.start(fd, at, file.line_number() + 1);
}

// Whether the file can be read to its end: a regular file does end, a pipe or a
// device need not. A stream without a descriptor is held in memory.
bool has_an_end(const LineSource& file) {
  if (file.file() == nullptr) return false;
  const int fd = ::fileno(file.file());
  if (fd < 0) return true;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The first later line that begins with a number: the file holds more than the blocks
// that were read.
void warn_numbers_after_prior(LineSource& file, Warnings& warnings, long prior_end, int nt) {
  if (!has_an_end(file)) return;
  while (file.next_line() == LineSource::Status::Line) {
    if (begins_with_number(file.line())) {
      warnings.warn(Warning::NumbersAfterPrior, file.name(), file.line_number(),
                    "numbers after the prior matrix, which ends on line " + std::to_string(prior_end) +
                        ", are ignored (" + triangle_layout(nt) + ")");
      return;
    }
  }
}

// Before the matrices of nt traits are sized: a regular file whose rest is too short to
// hold their numbers ends the run, so that a few lines declaring thousands of traits do
// not take the memory of thousands. Each number takes a character and a separator; a
// file with a repeat form ("n*x") may hold more, and is left to the reading. Up to 30
// traits the storage is there anyway, and a short file is found by reading it.
void check_room_for_traits(const LineSource& file, long line, int nt, bool prior) {
  if (nt <= MaxTraits || !has_an_end(file)) return;
  const int fd = ::fileno(file.file());
  struct stat st {};
  const long at = std::ftell(file.file());
  if (::fstat(fd, &st) != 0 || at < 0 || st.st_size < at) return;
  const long long n = static_cast<long long>(nt) * (nt + 1) / 2 * (prior ? 3 : 2);
  const long long rest = static_cast<long long>(st.st_size) - at;
  if (rest + 1 >= 2 * n) return;
  char chunk[4096];
  for (off_t from = at;; from += static_cast<off_t>(sizeof chunk)) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, from);
    if (got < 0) return;
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i)
      if (chunk[i] == '*') return;
  }
  end_run(ExitStatus::InputOutput, file.name() + ", line " + std::to_string(line) + ": " + std::to_string(nt) +
                                       " traits need " + std::to_string(n) + " numbers in the " +
                                       (prior ? "genetic, residual and prior matrices" : "genetic and residual matrices") +
                                       ", and the " + std::to_string(rest) +
                                       (rest == 1 ? " byte" : " bytes") + " after this line cannot hold them");
}

[[noreturn]] void bad_trait_count(const LineSource& file, long line, const std::string& found) {
  end_run(ExitStatus::InputOutput, file.name() + ", line " + std::to_string(line) +
                                       ": the number of traits must be from 1 to " + std::to_string(MaxRunTraits) +
                                       ", found " + found);
}

}  // namespace

void read_input_file(RunState& s, LineSource& file, Warnings& warnings, const std::function<void()>* residual_read) {
  std::string title;
  check_read(file, read_text_field(file, TitleWidth, title), "the title was read");
  s.title = title + ' ';

  const Target nt_target = integer_target(s.nt);
  const ReadResult r = read_values(file, std::span<const Target>(&nt_target, 1));
  // A count too large for 32 bits is as wrong a count as 31.
  if (r.error == ReadError::IntegerOutOfRange) bad_trait_count(file, r.line, r.found);
  check_read(file, r, "the number of traits was read");
  // Checked before any matrix is read, which is then sized for the run.
  if (s.nt < 1 || s.nt > MaxRunTraits) bad_trait_count(file, r.line, std::to_string(s.nt));
  check_room_for_traits(file, r.line, s.nt, s.proc == 1);
  size_storage(s, s.nt);
  warn_numbers_after(file, warnings, r, "the number of traits", "each block starts on a new line");

  bool decimal_comma_warned = false;
  std::vector<double> packed(static_cast<std::size_t>(s.nt) * static_cast<std::size_t>(s.nt + 1) / 2);
  // The later part of a large file is read ahead on a thread of its own meanwhile.
  LinesAhead ahead;
  LinesAhead* const later = read_ahead(file, s.nt, ahead) ? &ahead : nullptr;
  read_triangle(file, warnings, s.nt, s.G, "genetic matrix", packed, decimal_comma_warned, later);
  read_triangle(file, warnings, s.nt, s.R, "residual matrix", packed, decimal_comma_warned, later);
  if (residual_read != nullptr) (*residual_read)();
  // The fixed procedure ignores whatever follows R, a prior block included.
  if (s.proc == 1) {
    const ReadResult prior =
        read_triangle(file, warnings, s.nt, s.PRIOR, "prior matrix", packed, decimal_comma_warned, later);
    warn_numbers_after_prior(file, warnings, prior.line, s.nt);
  }
}

}  // namespace vcshrink
