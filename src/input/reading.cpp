#include "input/reading.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace vcshrink {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_token(char c) { return is_blank(c) || c == ',' || c == '/'; }

// The result of a read that stopped at the source: its end or a failure.
ReadResult source_stop(const LineSource& source, LineSource::Status status) {
  ReadResult r;
  r.line = source.line_number();
  switch (status) {
    case LineSource::Status::TooLong:
      r.error = ReadError::LineTooLong;
      break;
    case LineSource::Status::Failed:
      r.error = ReadError::ReadFailed;
      r.os_error = source.os_error();
      break;
    default:
      r.error = ReadError::EndOfSource;
      break;
  }
  return r;
}

ReadResult failure(ReadError e, long line, std::string_view found) {
  ReadResult r;
  r.error = e;
  r.line = line;
  r.found = std::string(found);
  return r;
}

enum class NumberForm : unsigned char { Invalid, Integer, Real };

// Classifies s: [sign] digits [. [digits]] | [sign] . digits, then an optional
// exponent: E, e, D or d, [sign], digits. Integer when it has neither point nor exponent.
NumberForm classify(std::string_view s) {
  std::size_t p = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
  std::size_t digits = 0;
  while (p < s.size() && is_digit(s[p])) ++p, ++digits;
  bool real = false;
  if (p < s.size() && s[p] == '.') {
    real = true;
    ++p;
    while (p < s.size() && is_digit(s[p])) ++p, ++digits;
  }
  if (digits == 0) return NumberForm::Invalid;
  if (p < s.size() && (s[p] == 'E' || s[p] == 'e' || s[p] == 'D' || s[p] == 'd')) {
    real = true;
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    std::size_t exp_digits = 0;
    while (p < s.size() && is_digit(s[p])) ++p, ++exp_digits;
    if (exp_digits == 0) return NumberForm::Invalid;
  }
  if (p != s.size()) return NumberForm::Invalid;
  return real ? NumberForm::Real : NumberForm::Integer;
}

// Converts a classified number to the nearest double, correctly rounded; an underflow
// gives 0 or a subnormal of the right sign. False when the nearest double is infinite.
bool to_double(std::string_view s, double& x) {
  // The text with a Fortran exponent letter (D, d) made an E, on the stack for a number of
  // ordinary length, else on the heap.
  char local[64];
  std::string long_text;
  char* text = local;
  if (s.size() + 1 > sizeof local) {
    long_text.resize(s.size() + 1);
    text = long_text.data();
  }
  for (std::size_t i = 0; i < s.size(); ++i) text[i] = s[i] == 'D' || s[i] == 'd' ? 'e' : s[i];
  text[s.size()] = '\0';
  const char* first = text;
  if (*first == '+') ++first;  // from_chars takes no plus sign
  const char* last = text + s.size();
  const auto [ptr, ec] = std::from_chars(first, last, x, std::chars_format::general);
  if (ec == std::errc() && ptr == last) return true;
  // Out of range for from_chars: strtod tells an overflow (HUGE_VAL) from an underflow
  // (0 or a subnormal) and gives the nearest double in both cases.
  const double y = std::strtod(text, nullptr);
  if (std::isinf(y)) return false;
  x = y;
  return true;
}

// Converts a number without point or exponent to a 32-bit integer.
bool to_int32(std::string_view s, std::int32_t& n) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (*first == '+') ++first;
  std::int32_t v = 0;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last) return false;
  n = v;
  return true;
}

// Stores the number s in target t; on failure returns the error and leaves t unchanged.
// The exact powers of ten a double holds.
constexpr double ExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The rest of a decimal whose digits make m, scale of them after the point, from p: an
// optional exponent, then the value as scan_decimal gives it.
const char* scan_exponent(const char* p, const char* const end, bool negative, std::uint64_t m, int scale,
                          double& x) {
  int exponent = 0;
  if (p != end && (*p == 'E' || *p == 'e' || *p == 'D' || *p == 'd')) {
    ++p;
    bool minus = false;
    if (p != end && (*p == '+' || *p == '-')) minus = *p++ == '-';
    if (p == end || !is_digit(*p)) return nullptr;
    for (; p != end && is_digit(*p); ++p) {
      if (exponent > 1000) return nullptr;
      exponent = exponent * 10 + (*p - '0');
    }
    if (minus) exponent = -exponent;
  }
  if (m > (std::uint64_t{1} << 53)) return nullptr;
  const int power = exponent - scale;
  double v = 0.0;
  if (m != 0) {
    if (power < -22 || power > 22) return nullptr;
    v = static_cast<double>(m);
    v = power >= 0 ? v * ExactPowersOfTen[power] : v / ExactPowersOfTen[-power];
  }
  x = negative ? -v : v;
  return p;
}

// The run of fewer than eight digits at p, where eight characters are there to look at:
// its length and value, found in one 64-bit word (the character after the run is not a
// digit). False where fewer than eight characters are left or all eight are digits.
bool short_digit_run(const char* p, const char* const end, int& length, std::uint64_t& value) {
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  } else {
    if (end - p < 8) return false;
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // Each digit byte becomes 0..9; a byte of 10 and more gets its high bit, whether set
    // already or by the sum (a carry out of a byte only reaches bytes after a non-digit).
    const std::uint64_t d = word ^ 0x3030303030303030ULL;
    const std::uint64_t not_digit = ((d + 0x7676767676767676ULL) | d) & 0x8080808080808080ULL;
    if (not_digit == 0) return false;
    length = std::countr_zero(not_digit) / 8;
    if (length == 0) {
      value = 0;
      return true;
    }
    // The run's digits moved to the high bytes, zeros (leading digits) below them, then
    // paired, quadrupled and joined.
    std::uint64_t v = d << (8 * (8 - length));
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFULL;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;
    value = (v * 10000 + (v >> 32)) & 0xFFFFFFFFULL;
    return true;
  }
}

// 10^0 .. 10^7.
constexpr std::uint64_t SmallPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// The value of a well-formed decimal that starts at p: [sign] digits [. digits] or
// [sign] . digits, then an optional exponent (E, e, D or d, [sign], digits). Where its
// digits, without leading zeros, are at most 19 and make at most 2^53, and its power of
// ten is within 1e-22..1e22, the digits and the power are exact doubles and one product
// or quotient rounds the value once, to the double the general conversion gives: x is
// that value and the result is where the decimal stops (the first character after it).
// Null for any other text, which then takes the general path (checks and messages
// included).
const char* scan_decimal(const char* p, const char* const end, double& x) {
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // The common decimal, a few digits before and after the point, a word at a time: the
  // same digits, scale and value as one at a time below.
  int whole_length = 0;
  std::uint64_t whole_value = 0;
  if (short_digit_run(p, end, whole_length, whole_value)) {
    const char* q = p + whole_length;
    int fraction_length = 0;
    std::uint64_t fraction_value = 0;
    if (*q != '.' || short_digit_run(++q, end, fraction_length, fraction_value)) {
      if (whole_length + fraction_length == 0) return nullptr;
      return scan_exponent(q + fraction_length, end, negative,
                           whole_value * SmallPowersOfTen[fraction_length] + fraction_value, fraction_length, x);
    }
  }
  // The digits as one integer m, and how many are significant (from the first that is not
  // zero on): past 19 of them m may have wrapped, and the decimal goes the general way.
  std::uint64_t m = 0;
  int significant = 0;
  bool started = false;
  const auto take = [&](char c) {
    started = started || c != '0';
    significant += started ? 1 : 0;
    m = m * 10 + static_cast<std::uint64_t>(c - '0');
  };
  const char* const whole = p;
  for (; p != end && is_digit(*p); ++p) take(*p);
  int digits = static_cast<int>(p - whole), scale = 0;
  if (p != end && *p == '.') {
    const char* const fraction = ++p;
    for (; p != end && is_digit(*p); ++p) take(*p);
    scale = static_cast<int>(p - fraction);
    digits += scale;
  }
  if (significant > 19) return nullptr;
  if (digits == 0) return nullptr;
  return scan_exponent(p, end, negative, m, scale, x);
}

// The same for the whole of s: false unless the decimal is all of it.
bool exact_decimal(std::string_view s, double& x) {
  const char* const end = s.data() + s.size();
  double v = 0.0;
  if (scan_decimal(s.data(), end, v) != end) return false;
  x = v;
  return true;
}

// The LFs in text: lines run to thousands of characters, which memchr passes over a
// vector at a time.
std::size_t line_ends(std::string_view text) {
  std::size_t n = 0;
  for (const char *p = text.data(), *end = p + text.size();; ++p) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return n;
    ++n;
  }
}

ReadError store(std::string_view s, const Target& t) {
  if (t.real != nullptr && exact_decimal(s, *t.real)) return ReadError::None;
  const NumberForm form = classify(s);
  if (t.integer != nullptr) {
    if (form != NumberForm::Integer) return ReadError::NotAnInteger;
    return to_int32(s, *t.integer) ? ReadError::None : ReadError::IntegerOutOfRange;
  }
  if (form == NumberForm::Invalid) return ReadError::NotANumber;
  return to_double(s, *t.real) ? ReadError::None : ReadError::NumberOutOfRange;
}

ReadError not_a_value(const Target& t) {
  return t.integer != nullptr ? ReadError::NotAnInteger : ReadError::NotANumber;
}

// A number, or a repeat form r*x of one.
bool is_value(std::string_view token) {
  const std::size_t star = token.find('*');
  if (star == std::string_view::npos) return classify(token) != NumberForm::Invalid;
  const std::string_view count = token.substr(0, star);
  if (count.empty()) return false;
  for (char c : count) {
    if (!is_digit(c)) return false;
  }
  return classify(token.substr(star + 1)) != NumberForm::Invalid;
}

// When the whole number value, just read for a double target from the token that ends
// at p on line, is followed there by a comma and digits, and no comma stands before the
// token or after the digits (a list such as "1,2,3"), notes the two as one number written
// with a decimal comma in r (only the first of a read).
void note_decimal_comma(ReadResult& r, std::string_view line, std::size_t p, std::size_t token_size,
                        std::string_view value, long line_no) {
  // The cheapest test first: almost every number is followed by a blank or the line end.
  if (p + 1 >= line.size() || line[p] != ',' || !is_digit(line[p + 1])) return;
  if (!r.decimal_comma.empty() || value.empty() || classify(value) != NumberForm::Integer) return;
  std::size_t before = p - token_size;
  while (before > 0 && is_blank(line[before - 1])) --before;
  if (before > 0 && line[before - 1] == ',') return;
  std::size_t q = p + 1;
  while (q < line.size() && !ends_token(line[q])) ++q;
  const std::string_view after = line.substr(p + 1, q - p - 1);
  if (q < line.size() && line[q] == ',') return;
  if (after.find_first_of(".*") != std::string_view::npos || classify(after) == NumberForm::Invalid) return;
  r.decimal_comma = std::string(line.substr(p - value.size(), q - p + value.size()));
  r.decimal_comma_line = line_no;
}

}  // namespace

ReadResult read_text_field(LineSource& source, int w, std::string& text) {
  const LineSource::Status st = source.next_line();
  if (st != LineSource::Status::Line) return source_stop(source, st);
  const std::size_t width = w > 0 ? static_cast<std::size_t>(w) : 0;
  const std::string_view line = source.line();
  text.assign(line.substr(0, width));
  text.resize(width, ' ');
  ReadResult r;
  r.line = source.line_number();
  return r;
}

ReadResult read_integer_field(LineSource& source, int w, std::int32_t& value) {
  const LineSource::Status st = source.next_line();
  if (st != LineSource::Status::Line) return source_stop(source, st);
  const std::size_t width = w > 0 ? static_cast<std::size_t>(w) : 0;
  const std::string_view field = source.line().substr(0, width);
  const long line = source.line_number();
  bool negative = false, signed_ = false;
  std::int64_t v = 0;
  std::size_t digits = 0;
  for (char c : field) {
    if (c == ' ') continue;
    if ((c == '+' || c == '-') && !signed_ && digits == 0) {
      signed_ = true;
      negative = c == '-';
    } else if (is_digit(c)) {
      ++digits;
      v = v * 10 + (c - '0');
      if (v > std::int64_t{2147483648}) return failure(ReadError::IntegerOutOfRange, line, field);
    } else {
      return failure(ReadError::BadIntegerField, line, field);
    }
  }
  if (signed_ && digits == 0) return failure(ReadError::BadIntegerField, line, field);
  if (negative) v = -v;
  if (v > std::int64_t{2147483647}) return failure(ReadError::IntegerOutOfRange, line, field);
  value = static_cast<std::int32_t>(v);
  ReadResult r;
  r.line = line;
  return r;
}

ReadResult read_text_line(LineSource& source, std::string& text) {
  const LineSource::Status st = source.next_line();
  if (st != LineSource::Status::Line) return source_stop(source, st);
  std::string_view line = source.line();
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  text.assign(line);
  ReadResult r;
  r.line = source.line_number();
  return r;
}

ReadResult read_values(LineSource& source, Targets targets, LinesAhead* ahead) {
  const std::size_t n = targets.size();
  std::size_t next = 0;
  ReadResult done;
  if (n == 0) return done;
  // A comma here stands for a null value: at the start of the read and right after a comma.
  bool null_at_comma = true;
  for (;;) {
    const LineSource::Status st = source.next_line();
    if (st != LineSource::Status::Line) return source_stop(source, st);
    const std::string_view line = source.line();
    const long line_no = source.line_number();
    std::size_t p = 0;
    // The read ends on this line; p is where its ignored rest starts, and last is the
    // last value's text (a slash leaves both empty).
    const auto finished = [&](std::string_view last = {}, bool slash = false) {
      done.line = line_no;
      if (!slash) {
        done.last = std::string(last);
        done.rest = std::string(line.substr(p));
      }
      return done;
    };
    // A line read ahead with the very same text: its values as they were read there.
    if (const LinesAhead::Line* a = ahead != nullptr ? ahead->line(line_no) : nullptr;
        a != nullptr && a->simple && a->text == line) {
      std::size_t k = 0;
      for (; k < a->count && targets[next].real != nullptr; ++k) {
        *targets[next].real = ahead->value(a->first + k);
        p = ahead->end(a->first + k);
        null_at_comma = false;
        if (++next == n) {
          std::size_t from = p;
          while (from > 0 && !is_blank(line[from - 1])) --from;
          return finished(line.substr(from, p - from));
        }
      }
      if (k == a->count) continue;
      // A target for an integer: the rest of the line the usual way.
      p = k == 0 ? 0 : ahead->end(a->first + k - 1);
    }
    for (;;) {
      while (p < line.size() && is_blank(line[p])) ++p;
      if (p == line.size()) break;  // a line end separates like a blank
      if (line[p] == ',') {
        ++p;
        if (null_at_comma && ++next == n) return finished();
        null_at_comma = true;
        continue;
      }
      if (line[p] == '/') return finished({}, true);
      if (targets[next].real != nullptr) {
        // The common case, a decimal read exactly up to the end of its token, in one pass
        // over its characters; anything else is taken apart below.
        double x = 0.0;
        const char* const from = line.data() + p;
        const char* const stop = scan_decimal(from, line.data() + line.size(), x);
        if (stop != nullptr && stop != from && (stop == line.data() + line.size() || ends_token(*stop))) {
          const std::string_view token(from, static_cast<std::size_t>(stop - from));
          *targets[next].real = x;
          p += token.size();
          null_at_comma = false;
          note_decimal_comma(done, line, p, token.size(), token, line_no);
          if (++next == n) return finished(token);
          continue;
        }
      }
      std::size_t q = p;
      while (q < line.size() && !ends_token(line[q])) ++q;
      const std::string_view token = line.substr(p, q - p);
      p = q;
      null_at_comma = false;
      const std::size_t star = token.find('*');
      if (star == std::string_view::npos) {
        const ReadError e = store(token, targets[next]);
        if (e != ReadError::None) return failure(e, line_no, token);
        if (targets[next].real != nullptr) note_decimal_comma(done, line, p, token.size(), token, line_no);
        if (++next == n) return finished(token);
        continue;
      }
      // Repeat form: r*x gives r copies of x, r* alone r null values.
      const std::string_view count = token.substr(0, star);
      const std::string_view value = token.substr(star + 1);
      std::size_t r = 0;
      for (char c : count) {
        if (!is_digit(c)) return failure(not_a_value(targets[next]), line_no, token);
        r = r * 10 + static_cast<std::size_t>(c - '0');
        if (r > n) r = n + 1;  // more than any block holds: the surplus is dropped anyway
      }
      if (count.empty()) return failure(not_a_value(targets[next]), line_no, token);
      if (r == 0) return failure(ReadError::BadRepeatCount, line_no, token);
      const std::size_t copies = r < n - next ? r : n - next;
      done.repeat_past_end = r > n - next;
      if (targets[next].real != nullptr) note_decimal_comma(done, line, p, token.size(), value, line_no);
      for (std::size_t k = 0; k < copies; ++k, ++next) {
        if (value.empty()) continue;
        const ReadError e = store(value, targets[next]);
        if (e != ReadError::None) return failure(e, line_no, token);
      }
      if (next == n) return finished(token);
    }
  }
}

LinesAhead::~LinesAhead() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool LinesAhead::start(int fd, long long offset, long next_line) {
  struct stat st {};
  if (thread_.joinable() || fd < 0 || offset < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size <= offset || (st.st_size - offset) - (st.st_size - offset) / 8 * 3 > MaxBytes) {
    return false;
  }
  fd_ = fd;
  const long long size = st.st_size;
  try {
    thread_ = std::thread([this, offset, next_line, size] {
      try {
        read_ahead(offset, next_line, size);
      } catch (...) {
        // Out of memory or a failed read: the lines not yet read ahead are read in order.
      }
      const std::lock_guard<std::mutex> hold(mutex_);
      finished_ = true;
      changed_.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void LinesAhead::read_ahead(long long offset, long next_line, long long size) {
  // The line ends before three eighths of the way, counted; the first line that begins at
  // or after that point. The thread takes the larger part: the reader in order also stores
  // the values and checks each line taken from here.
  const long long split = offset + (size - offset) / 8 * 3;
  long ends = 0;
  char last = '\n';
  {
    std::string chunk(std::size_t{1} << 20, '\0');
    for (long long at = offset; at < split;) {
      const ssize_t got = ::pread(fd_, chunk.data(), static_cast<std::size_t>(std::min<long long>(
                                                          static_cast<long long>(chunk.size()), split - at)),
                                  static_cast<off_t>(at));
      if (got <= 0) return;
      ends += static_cast<long>(line_ends(std::string_view(chunk.data(), static_cast<std::size_t>(got))));
      last = chunk[static_cast<std::size_t>(got) - 1];
      at += got;
      if (stop_) return;
    }
  }
  // The rest, read whole (not filled first: every byte is read over).
  const auto length = static_cast<std::size_t>(size - split);
  std::unique_ptr<char[]> held(new char[length]);
  for (std::size_t done = 0; done < length;) {
    const ssize_t got = ::pread(fd_, held.get() + done, length - done, static_cast<off_t>(split) +
                                                                         static_cast<off_t>(done));
    if (got <= 0) return;
    done += static_cast<std::size_t>(got);
  }
  bytes_ = std::move(held);
  const std::string_view all(bytes_.get(), length);
  std::size_t begin = 0;
  if (last != '\n') {
    const std::size_t end = all.find('\n');
    if (end == std::string_view::npos) return;
    begin = end + 1;
    ++ends;
  }
  // Room for every line and every value the rest can hold, so that nothing moves while
  // the reader takes what is read.
  const std::size_t rest = length - begin;
  line_capacity_ = line_ends(all.substr(begin)) + 1;
  lines_.reset(new Line[line_capacity_]);
  capacity_ = rest / 2 + 1;
  values_.reset(new double[capacity_]);
  ends_.reset(new std::uint32_t[capacity_]);
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    first_line_ = next_line + ends;
    positioned_ = true;
  }
  changed_.notify_all();

  std::size_t used = 0;
  for (std::size_t at = begin; at < length && line_count_ < line_capacity_ && !stop_;) {
    // A line as the line source gives it: up to its LF, without one CR before it.
    std::size_t end = all.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? length : end + 1;
    if (end == std::string_view::npos) end = length;
    std::string_view text(all.data() + at, end - at);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    at = next;
    Line line;
    line.text = text;
    line.first = used;
    line.simple = text.size() <= LineSource::MaxLineLength;
    for (std::size_t p = 0; line.simple;) {
      while (p < text.size() && is_blank(text[p])) ++p;
      if (p == text.size()) break;
      double x = 0.0;
      const char* const from = text.data() + p;
      const char* const stop = scan_decimal(from, text.data() + text.size(), x);
      if (stop == nullptr || stop == from || (stop != text.data() + text.size() && !is_blank(*stop)) ||
          used == capacity_) {
        line.simple = false;
        break;
      }
      p = static_cast<std::size_t>(stop - text.data());
      values_[used] = x;
      ends_[used] = static_cast<std::uint32_t>(p);
      ++used;
    }
    if (!line.simple) used = line.first;
    line.count = used - line.first;
    lines_[line_count_++] = line;
    if (line_count_ % 16 == 0 || at >= length) {
      const std::lock_guard<std::mutex> hold(mutex_);
      ready_ = line_count_;
      changed_.notify_all();
    }
  }
}

const LinesAhead::Line* LinesAhead::line(long line_no) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Before the thread has found its first line, the line is read in order.
  if (!positioned_ || line_no < first_line_) return nullptr;
  const auto k = static_cast<std::size_t>(line_no - first_line_);
  changed_.wait(lock, [&] { return ready_ > k || finished_; });
  if (k >= ready_) return nullptr;
  ++served_;
  return &lines_[k];
}

void LinesAhead::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return finished_ || !thread_.joinable(); });
}

bool begins_with_number(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size() && is_blank(text[p])) ++p;
  if (p < text.size() && text[p] == ',') {
    ++p;
    while (p < text.size() && is_blank(text[p])) ++p;
  }
  std::size_t q = p;
  while (q < text.size() && !ends_token(text[q])) ++q;
  return q > p && is_value(text.substr(p, q - p));
}

}  // namespace vcshrink
