/*
 * Turns failed reads into one-line diagnostics and makes file names and found text printable.
 * display_name steps through a name by the well-formed UTF-8 sequences that utf8_length finds, and
 * escapes control characters and stray bytes as \xNN through put_escaped. quote_found escapes
 * every byte outside printable ASCII, cut at 40. read_diagnostic picks its wording from the
 * ReadError: place supplies the name and line, read_problem words the form errors, and
 * end_run_on_read_error passes the text to end_run.
 */
#include "input/diagnostics.h"

#include <cstring>

#include "run/end_run.h"

namespace vcshrink {

namespace {

// Indexed by each half of a byte: 0xc3 gives hex[12] and hex[3], so "\xc3".
constexpr char hex[] = "0123456789abcdef";

void put_escaped(std::string& out, unsigned char c) {
  out += "\\x";
  out += hex[c >> 4];
  out += hex[c & 15];
}

// The length of the well-formed UTF-8 sequence that starts text (1 to 4 bytes), or 0
// when its first byte starts none: a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, or a sequence cut short.
std::size_t utf8_length(std::string_view text) {
  // Past the end this gives 0, which is outside every continuation range, so a sequence cut short
  // fails the checks below and nothing beyond text is read.
  const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  unsigned low = 0x80, high = 0xbf;  // the range of the second byte
  // Leads 0x80 to 0xc1 (continuation bytes and overlong two-byte forms) and 0xf5 up (beyond
  // U+10FFFF) reach the final else.
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    // 0xe0 and 0xf0 raise the second byte's floor to exclude overlong forms; 0xed caps it to
    // exclude surrogates, 0xf4 to stay at or below U+10FFFF.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

std::string display_name(std::string_view name) {
  std::string d;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::size_t n = utf8_length(name.substr(i));
    // Control characters, C0 and DEL as well as C1 (U+0080..U+009F, two bytes from 0xc2
    // 0x80), could move the cursor or recolour a terminal; bytes that are no UTF-8 could
    // join the text that follows into another character.
    const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0;
    if (n == 0 || c1 || c < 0x20 || c == 0x7f) {
      // A valid control character escapes all its bytes (U+0085 as \xc2\x85); an invalid byte
      // escapes alone, and scanning resumes at the next byte.
      const std::size_t bytes = n == 0 ? 1 : n;
      for (std::size_t k = 0; k < bytes; ++k) put_escaped(d, static_cast<unsigned char>(name[i + k]));
      i += bytes;
    } else {
      d.append(name.substr(i, n));
      i += n;
    }
  }
  return d;
}

std::string quote_found(std::string_view text) {
  constexpr std::size_t shown = 40;
  std::string q = "\"";
  // The cut counts input bytes, so an escaped byte takes one of the 40 though it prints as four
  // characters; a 45-byte text shows 40 and then "...".
  for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      put_escaped(q, c);
    } else {
      q += static_cast<char>(c);
    }
  }
  if (text.size() > shown) q += "...";
  q += '"';
  return q;
}

std::string place(const LineSource& source, long line) {
  // Zero or a negative line gives the name alone.
  if (line <= 0) return source.name();
  return source.name() + ", line " + std::to_string(line);
}

bool failed_on_form(const ReadResult& r) {
  // Any enumerator not listed here, the form errors among them, counts as a failure of form.
  switch (r.error) {
    case ReadError::None:
    case ReadError::EndOfSource:
    case ReadError::LineTooLong:
    case ReadError::ReadFailed:
      return false;
    default:
      return true;
  }
}

std::string quote_rest(std::string_view rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return quote_found(rest);
}

std::string read_problem(const ReadResult& r) {
  switch (r.error) {
    case ReadError::NotANumber:
      return "expected a number, found " + quote_found(r.found);
    case ReadError::NotAnInteger:
      return "expected an integer (digits without a decimal point or exponent), found " + quote_found(r.found);
    case ReadError::IntegerOutOfRange:
      return "expected an integer from -2147483648 to 2147483647, found " + quote_found(r.found);
    case ReadError::NumberOutOfRange:
      return "expected a number of magnitude at most 1.7976931348623157e308, found " + quote_found(r.found);
    case ReadError::BadRepeatCount:
      return "expected a repeat count of at least 1, found " + quote_found(r.found);
    case ReadError::BadIntegerField:
      return "expected an integer (blanks, digits and one leading sign), found " + quote_found(r.found);
    default:
      return "unreadable input";
  }
}

std::string read_diagnostic(const LineSource& source, const ReadResult& r, std::string_view unfinished) {
  const bool console = source.kind() == LineSource::Kind::Console;
  const std::string where = place(source, r.line);
  switch (r.error) {
    case ReadError::None:
      return {};
    case ReadError::EndOfSource:
      if (console) return source.name() + " ends before " + std::string(unfinished);
      if (r.line == 0) return source.name() + ": the input file is empty";
      return where + ": the input file ends before " + std::string(unfinished);
    case ReadError::LineTooLong:
      return where + ": expected a line of at most " + std::to_string(LineSource::MaxLineLength) +
             " characters, found a longer line";
    case ReadError::ReadFailed:
      return where + ": cannot read: " + std::strerror(r.os_error);
    default:
      return where + ": " + read_problem(r);
  }
}

void end_run_on_read_error(const LineSource& source, const ReadResult& r, std::string_view unfinished) {
  end_run(ExitStatus::InputOutput, read_diagnostic(source, r, unfinished));
}

}  // namespace vcshrink
