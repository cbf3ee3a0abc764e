// The reading forms: line sources, free-form values, integer and text fields, and the
// diagnostics made from a failed read.
#include "input/reading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <limits>
#include <string>
#include <vector>

#include "input/diagnostics.h"
#include "run/end_run.h"
#include "memory_input.h"
#include "run_end.h"

namespace vcshrink {
namespace {

using testing::MemoryInput;

// A value none of the tables expects from a read, so a target that still holds it was not written.
constexpr double Untouched = -7.0;  // the value of a target before the read

// Compares the bit patterns, so 0.0 and -0.0 differ and a value must match exactly.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// v gets its final size before any target is made and is never resized, so the targets stay bound
// to its elements and the reads below land in v.
struct Reals {
  std::vector<double> v;
  std::vector<Target> t;
  explicit Reals(std::size_t n) : v(n, Untouched) {
    for (double& x : v) t.push_back(real_target(x));
  }
};

// The line the next read of the same source starts on.
std::string next_line(LineSource& src) {
  std::string rest;
  return read_text_line(src, rest).ok() ? rest : "<end>";
}

TEST(LineSource, SplitsLfAndCrLfLinesAndCountsThem) {
  // LF and CR LF both end a line, a lone CR stays inside its line, "\r\n" alone is an empty line,
  // and a last line without an end still counts: 5 lines in all.
  MemoryInput in("a\r\nb\n\r\nc\rd\nlast", "f", LineSource::Kind::File);
  std::vector<std::string> lines;
  while (in.lines.next_line() == LineSource::Status::Line) lines.emplace_back(in.lines.line());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c\rd", "last"}));
  EXPECT_EQ(in.lines.line_number(), 5);
  EXPECT_EQ(in.lines.next_line(), LineSource::Status::End);
}

TEST(LineSource, RefusesALineBeyondTheLimitButTakesOneAtIt) {
  const std::string at_limit(LineSource::MaxLineLength, '1');
  // A line of exactly MaxLineLength characters is accepted even with CR LF after it: the CR is not
  // counted.
  MemoryInput ok(at_limit + "\r\nnext\n");
  ASSERT_EQ(ok.lines.next_line(), LineSource::Status::Line);
  EXPECT_EQ(ok.lines.line().size(), LineSource::MaxLineLength);
  MemoryInput big(at_limit + "12\nnext\n");
  // After a line that is too long the source reports End, though another line follows.
  EXPECT_EQ(big.lines.next_line(), LineSource::Status::TooLong);
  EXPECT_EQ(big.lines.next_line(), LineSource::Status::End);
  // A line that is too long and has no line end is refused the same way.
  MemoryInput last(at_limit + "1");
  EXPECT_EQ(last.lines.next_line(), LineSource::Status::TooLong);
}

struct ValuesCase {
  const char* input;
  std::vector<double> expected;  // Untouched where the read must not write
  const char* next;              // the line the next read starts on
};

class FreeFormValues : public ::testing::TestWithParam<ValuesCase> {};

// Each case is read into a list of targets and into a row of doubles (as a packed
// triangle is): the same values, bits and stop either way.
TEST_P(FreeFormValues, FillSkipAndStopAsWritten) {
  const ValuesCase& c = GetParam();
  for (const bool row : {false, true}) {
    SCOPED_TRACE(row ? "a row of doubles" : "a list of targets");
    MemoryInput in(c.input);
    Reals r(c.expected.size());
    // Both forms of read_values must give the same result.
    const ReadResult res = row ? read_values(in.lines, Targets(std::span<double>(r.v)))
                               : read_values(in.lines, r.t);
    // "done" only fills the diagnostic, which is printed when the read fails.
    ASSERT_TRUE(res.ok()) << read_diagnostic(in.lines, res, "done");
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_TRUE(same_bits(r.v[i], c.expected[i])) << "target " << i << ": " << r.v[i];
    }
    // The rest of the line holding the last value is dropped, so the next read starts on the
    // following line.
    EXPECT_EQ(next_line(in.lines), c.next);
  }
}

constexpr double U = Untouched;
const double denorm_min = std::numeric_limits<double>::denorm_min();

INSTANTIATE_TEST_SUITE_P(
    Table, FreeFormValues,
    ::testing::Values(
        // Number forms, and layouts of one read over one line or many.
        ValuesCase{"0.3 1.5E-2 2d0 -.5 +4 5.\nn", {0.3, 0.015, 2.0, -0.5, 4.0, 5.0}, "n"},
        ValuesCase{"1 2 3 4 5 6\nn", {1, 2, 3, 4, 5, 6}, "n"},
        ValuesCase{"1\n2 3\n4 5 6\nn", {1, 2, 3, 4, 5, 6}, "n"},
        ValuesCase{"1\n2\n3\n4\n5\n6\nn", {1, 2, 3, 4, 5, 6}, "n"},
        ValuesCase{"\n   \n\t\n1,2 , 3\t4,\t5  ,6\nn", {1, 2, 3, 4, 5, 6}, "n"},
        ValuesCase{"1e0 1E+1 1d-1 1D2 .5e1 -0\nn", {1, 10, 0.1, 100, 5, -0.0}, "n"},
        // Repeats, null values and the slash.
        ValuesCase{"3*0.5 1 2 3\nn", {0.5, 0.5, 0.5, 1, 2, 3}, "n"},
        ValuesCase{"1,,3 4 5 6\nn", {1, U, 3, 4, 5, 6}, "n"},
        ValuesCase{",2 3 4 5 6\nn", {U, 2, 3, 4, 5, 6}, "n"},
        ValuesCase{"1,\n,3 4 5 6\nn", {1, U, 3, 4, 5, 6}, "n"},
        ValuesCase{"2* 3 4 5 6\nn", {U, U, 3, 4, 5, 6}, "n"},
        ValuesCase{"1,2*,4\n5 6\nn", {1, U, U, 4, 5, 6}, "n"},
        ValuesCase{"1 /\n9\n", {1, U, U, U, U, U}, "9"},
        ValuesCase{"1 2,/ 9\nn", {1, 2, U, U, U, U}, "n"},
        ValuesCase{"/\nn", {U, U, U, U, U, U}, "n"},
        ValuesCase{"9*1\nn", {1, 1, 1, 1, 1, 1}, "n"},
        ValuesCase{"1 99999999999999999999*2\nn", {1, 2, 2, 2, 2, 2}, "n"},
        ValuesCase{"4*\n5 6\nn", {U, U, U, U, 5, 6}, "n"},
        // Once the read is complete the rest of its line is dropped, whatever it holds.
        ValuesCase{"1 2 3 4 5 6 7 8 junk \"\nn", {1, 2, 3, 4, 5, 6}, "n"},
        ValuesCase{"1 2 3 4 5\n6,7\nn", {1, 2, 3, 4, 5, 6}, "n"},
        // Correct rounding, underflow to the nearest double.
        ValuesCase{"9007199254740993 2.2250738585072011e-308 1e-400 -1e-400 4.9e-324 2.4e-324\nn",
                   {9007199254740992.0, 2.2250738585072011e-308, 0.0, -0.0, denorm_min, 0.0},
                   "n"},
        ValuesCase{"1.7976931348623157e308 0.1 1e-310 3.0000000000000000000000000001 1. 0\n",
                   {1.7976931348623157e308, 0.1, 1e-310, 3.0, 1.0, 0.0},
                   "<end>"}));

struct ErrorCase {
  const char* input;
  bool integer;  // integer targets, else doubles
  int targets;
  ReadError error;
  long line;
  const char* found;
};

class FreeFormErrors : public ::testing::TestWithParam<ErrorCase> {};

// The targets are all integers or all doubles, and the test checks the kind of error, the line it
// names and the text it quotes.
TEST_P(FreeFormErrors, NameTheLineAndTheText) {
  const ErrorCase& c = GetParam();
  MemoryInput in(c.input);
  std::vector<double> reals(static_cast<std::size_t>(c.targets));
  std::vector<std::int32_t> ints(static_cast<std::size_t>(c.targets));
  std::vector<Target> t;
  for (int i = 0; i < c.targets; ++i) {
    t.push_back(c.integer ? integer_target(ints[static_cast<std::size_t>(i)])
                          : real_target(reals[static_cast<std::size_t>(i)]));
  }
  const ReadResult r = read_values(in.lines, t);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(r.line, c.line);
  EXPECT_EQ(r.found, c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FreeFormErrors,
    ::testing::Values(ErrorCase{"0.3x", false, 1, ReadError::NotANumber, 1, "0.3x"},
                      ErrorCase{"1 'a'", false, 2, ReadError::NotANumber, 1, "'a'"},
                      ErrorCase{"\n\n1 \"2\"", false, 2, ReadError::NotANumber, 3, "\"2\""},
                      ErrorCase{"1.5.2", false, 1, ReadError::NotANumber, 1, "1.5.2"},
                      ErrorCase{"1e", false, 1, ReadError::NotANumber, 1, "1e"},
                      ErrorCase{"1e+ 2", false, 2, ReadError::NotANumber, 1, "1e+"},
                      ErrorCase{"3.5d,1", false, 2, ReadError::NotANumber, 1, "3.5d"},
                      ErrorCase{"2 1.5x/", false, 2, ReadError::NotANumber, 1, "1.5x"},
                      ErrorCase{"e5", false, 1, ReadError::NotANumber, 1, "e5"},
                      ErrorCase{".", false, 1, ReadError::NotANumber, 1, "."},
                      ErrorCase{"-", false, 1, ReadError::NotANumber, 1, "-"},
                      ErrorCase{"1.0+5", false, 1, ReadError::NotANumber, 1, "1.0+5"},
                      ErrorCase{"inf", false, 1, ReadError::NotANumber, 1, "inf"},
                      ErrorCase{"nan", false, 1, ReadError::NotANumber, 1, "nan"},
                      ErrorCase{"0x10", false, 1, ReadError::NotANumber, 1, "0x10"},
                      ErrorCase{"1\r2\n", false, 1, ReadError::NotANumber, 1, "1\r2"},
                      ErrorCase{"2*3*4", false, 2, ReadError::NotANumber, 1, "2*3*4"},
                      ErrorCase{"*5", false, 1, ReadError::NotANumber, 1, "*5"},
                      ErrorCase{"-2*5", false, 2, ReadError::NotANumber, 1, "-2*5"},
                      ErrorCase{"0*5", false, 1, ReadError::BadRepeatCount, 1, "0*5"},
                      ErrorCase{"1e400", false, 1, ReadError::NumberOutOfRange, 1, "1e400"},
                      ErrorCase{"2*-1d309", false, 2, ReadError::NumberOutOfRange, 1, "2*-1d309"},
                      ErrorCase{"2.0", true, 1, ReadError::NotAnInteger, 1, "2.0"},
                      ErrorCase{"2e0", true, 1, ReadError::NotAnInteger, 1, "2e0"},
                      ErrorCase{"two", true, 1, ReadError::NotAnInteger, 1, "two"},
                      ErrorCase{"2147483648", true, 1, ReadError::IntegerOutOfRange, 1, "2147483648"},
                      ErrorCase{"-2147483649", true, 1, ReadError::IntegerOutOfRange, 1, "-2147483649"},
                      ErrorCase{"", false, 1, ReadError::EndOfSource, 0, ""},
                      ErrorCase{"\n  \n", false, 1, ReadError::EndOfSource, 2, ""},
                      ErrorCase{"1 2\n3", false, 4, ReadError::EndOfSource, 2, ""},
                      ErrorCase{"1,", false, 2, ReadError::EndOfSource, 1, ""}));

TEST(FreeFormValues, IntegerTargetsTakeTheWholeRange) {
  // The extremes of the 32-bit range, a plus sign, leading zeros and -0, which reads as integer 0.
  MemoryInput in("-2147483648 +2147483647 007 -0\n");
  std::int32_t v[4] = {9, 9, 9, 9};
  const Target t[] = {integer_target(v[0]), integer_target(v[1]), integer_target(v[2]), integer_target(v[3])};
  ASSERT_TRUE(read_values(in.lines, t).ok());
  // Written as -2147483647 - 1 because 2147483648 alone is no int literal.
  EXPECT_EQ(v[0], -2147483647 - 1);
  EXPECT_EQ(v[1], 2147483647);
  EXPECT_EQ(v[2], 7);
  EXPECT_EQ(v[3], 0);
}

// Numbers as programs write them - short and long decimals, exponents with E and D,
// signs, leading and trailing zeros, the edges of the exact short cut (2^53, 1e22,
// nineteen digits) and beyond them - read to the very bits of the C library's
// conversion.
TEST(FreeFormValues, ReadEveryDecimalToTheBitsOfTheLibraryConversion) {
  std::vector<std::string> texts = {"0", "-0", "+0.0", "0e999", "-0.000e-5", "1.", ".5", "-.5e+1", "9007199254740992",
                                    "9007199254740993", "9007199254740993e-5", "1e22", "1e23", "1e-22", "3e-23",
                                    "1234567890123456789", "12345678901234567890", "0.1234567890123456789",
                                    "18446744073709551616", "0.18446744073709551616e20", "000018446744073709551626",
                                    "0.00000000000000000000001", "123456789012345678901e-10", "4.9406564584124654e-324",
                                    "1.7976931348623157e308", "2.2250738585072011e-308", "1D3", "-2.5d-2", "007.250",
                                    "1234567.1234567", "12345678.5", "0.12345678", "-1234567", "1.2345678e3",
                                    "9999999.9999999", "0000000.0000001", "-.0000000", "1234567.", "+7654321e-7"};
  // A fixed seed and a linear congruential step make the same 20000 random texts on every run;
  // next returns the upper 53 bits of the state.
  std::uint64_t state = 20261213;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  };
  for (int k = 0; k < 20000; ++k) {
    double v = 0.0;
    // Odd k get the sign bit set.
    std::uint64_t bits = next() | (std::uint64_t{1} << 63) * (k & 1);
    std::memcpy(&v, &bits, sizeof v);
    // One k in three uses instead an integer from -1000000 to 1000000 divided by 997.
    if (k % 3 == 0) v = static_cast<double>(static_cast<std::int64_t>(next() % 2000001) - 1000000) / 997.0;
    // Values that are not finite, beyond 1e300, or nonzero below 1e-300 are skipped.
    if (!std::isfinite(v) || std::fabs(v) > 1e300 || (v != 0.0 && std::fabs(v) < 1e-300)) continue;
    char text[64];
    const char* forms[] = {"%.6g", "%.17g", "%.3f", "%.10e", "%.1g", "%.12G", "%.15f"};
    // The seven printf forms take turns by k, giving short and long, fixed and exponent texts.
    std::snprintf(text, sizeof text, forms[k % 7], v);
    texts.emplace_back(text);
  }
  for (const std::string& text : texts) {
    std::string c_text = text;
    // strtod does not take a D exponent, so the expected value is computed with D turned into e.
    for (char& ch : c_text)
      if (ch == 'D' || ch == 'd') ch = 'e';
    const double expected = std::strtod(c_text.c_str(), nullptr);
    // Alone on its line, and followed by more of the line (a decimal is read a word at a
    // time where eight characters are there to look at).
    for (const char* after : {"", " 1", ",1       ", "\t1 2 3 4 5 6"}) {
      MemoryInput in(text + after + "\n");
      // One target when the text stands alone, two otherwise; every after begins with the value 1.
      Reals r(*after == '\0' ? 1 : 2);
      ASSERT_TRUE(read_values(in.lines, r.t).ok()) << text << after;
      EXPECT_TRUE(same_bits(r.v[0], expected)) << text << after << ": " << r.v[0] << " against " << expected;
      if (*after != '\0') {
        EXPECT_EQ(r.v[1], 1.0) << text << after;
      }
    }
  }
}

TEST(FreeFormValues, KeepTheLastValueAndTheRestOfItsLine) {
  const struct {
    const char* input;
    std::size_t targets;
    const char* last;
    const char* rest;
  } cases[] = {
      {"0,3 x\n", 1, "0", ",3 x"},   {"\n 1 2\t3\n", 2, "2", "\t3"}, {"1\n2 3*4 5\n", 3, "3*4", " 5"},
      {",5\n", 1, "", "5"},           {"7\n", 1, "7", ""},             {"1 / 9\n", 3, "", ""},
  };
  for (const auto& c : cases) {
    MemoryInput in(c.input);
    Reals r(c.targets);
    const ReadResult res = read_values(in.lines, r.t);
    ASSERT_TRUE(res.ok()) << c.input;
    EXPECT_EQ(res.last, c.last) << c.input;
    EXPECT_EQ(res.rest, c.rest) << c.input;
  }
}

TEST(FreeFormValues, TellARestThatBeginsWithANumber) {
  // Leading blanks and one comma may come before the number, and a slash may end it.
  for (const char* yes : {"9", " 9 x", "\t-.5e3", ",3", " , 3", "2*0.5", " 1d0/"}) {
    EXPECT_TRUE(begins_with_number(yes)) << yes;
  }
  // Two commas mean a null first; "2*" has no value; "*5", "3rd", a quote, a lone point or sign
  // are not numbers.
  for (const char* no : {"", "   ", ",", ",,3", " lost 9", "/ 9", "3rd", "*5", "2*", "x2", "'1'", ".", "-"}) {
    EXPECT_FALSE(begins_with_number(no)) << no;
  }
}

TEST(IntegerField, TakesTheFirstColumnsOfOneLine) {
  const struct {
    const char* line;
    std::int32_t value;
  } cases[] = {{"1", 1}, {" 1", 1}, {"1 ", 1}, {"12", 12}, {"123", 12}, {"", 0},   {"  ", 0},
               {"-1", -1}, {"+2", 2}, {"20", 20}, {"2 x", 2}, {"1\r", 1},  {" 3 junk", 3}};
  for (const auto& c : cases) {
    MemoryInput in(std::string(c.line) + "\nnext\n");
    std::int32_t v = -99;
    const ReadResult r = read_integer_field(in.lines, 2, v);
    EXPECT_TRUE(r.ok()) << '"' << c.line << '"';
    EXPECT_EQ(v, c.value) << '"' << c.line << '"';
    // The field takes its whole line, so every case leaves the source at "next".
    EXPECT_EQ(next_line(in.lines), "next");
  }
}

TEST(IntegerField, RefusesAnythingButBlanksDigitsAndOneLeadingSign) {
  // A tab is no blank in a field, and a sign may only lead.
  for (const char* line : {"x", "1-", "- ", "+", "--", "\t1", ".5"}) {
    MemoryInput in(std::string(line) + "\n");
    std::int32_t v = -99;
    const ReadResult r = read_integer_field(in.lines, 2, v);
    EXPECT_EQ(r.error, ReadError::BadIntegerField) << '"' << line << '"';
    // The quoted text is the field's 2 columns, and v keeps its old value.
    EXPECT_EQ(r.found, std::string(line).substr(0, 2));
    EXPECT_EQ(v, -99);
  }
  MemoryInput wide("99999999999\n");
  std::int32_t v = 0;
  // Eleven columns can hold a value beyond the 32-bit range.
  EXPECT_EQ(read_integer_field(wide.lines, 11, v).error, ReadError::IntegerOutOfRange);
  MemoryInput none("");
  EXPECT_EQ(read_integer_field(none.lines, 2, v).error, ReadError::EndOfSource);
}

TEST(TextField, CutsOrFillsOneLineToItsWidth) {
  MemoryInput in("12345678901234567890\n\nab\r\n");
  std::string t;
  // 20 characters are cut to 15, an empty line becomes 15 blanks, and "ab" loses its CR before it
  // is padded to 4.
  ASSERT_TRUE(read_text_field(in.lines, 15, t).ok());
  EXPECT_EQ(t, "123456789012345");
  ASSERT_TRUE(read_text_field(in.lines, 15, t).ok());
  EXPECT_EQ(t, std::string(15, ' '));
  ASSERT_TRUE(read_text_field(in.lines, 4, t).ok());
  EXPECT_EQ(t, "ab  ");
  EXPECT_EQ(read_text_field(in.lines, 4, t).error, ReadError::EndOfSource);
}

TEST(TextLine, KeepsTheWholeLineWithoutTrailingBlanks) {
  MemoryInput in("  a name longer than fifteen.dat  \r\n   \n");
  std::string t;
  // Leading blanks and inner blanks stay; trailing blanks and the CR go; a line of blanks becomes
  // empty.
  ASSERT_TRUE(read_text_line(in.lines, t).ok());
  EXPECT_EQ(t, "  a name longer than fifteen.dat");
  ASSERT_TRUE(read_text_line(in.lines, t).ok());
  EXPECT_EQ(t, "");
}

TEST(Diagnostics, NameSourceLineExpectationAndText) {
  // Builds the diagnostic of one read of real targets; unfinished completes the wording used when
  // the source ends too soon.
  const auto diag = [](const char* input, LineSource::Kind kind, const char* name, int targets,
                       const char* unfinished) {
    MemoryInput in(input, name, kind);
    std::vector<double> v(static_cast<std::size_t>(targets));
    std::vector<Target> t;
    for (double& x : v) t.push_back(real_target(x));
    return read_diagnostic(in.lines, read_values(in.lines, t), unfinished);
  };
  const auto File = LineSource::Kind::File;
  const auto Console = LineSource::Kind::Console;
  EXPECT_EQ(diag("1\n2\n3\n4\n5\n6\n0.3x\n", File, "input.dat", 7, "x"),
            "input.dat, line 7: expected a number, found \"0.3x\"");
  EXPECT_EQ(diag("1\n\n\n\n\n\n\n\n2\n", File, "input.dat", 3, "the residual matrix is complete"),
            "input.dat, line 9: the input file ends before the residual matrix is complete");
  EXPECT_EQ(diag("", File, "input.dat", 1, "the title was read"), "input.dat: the input file is empty");
  // A console source names no line when it ends, and says "ends before" in place of the file
  // wording.
  EXPECT_EQ(diag("\n", Console, "standard input", 1, "the coefficient of relationship was answered"),
            "standard input ends before the coefficient of relationship was answered");
  EXPECT_EQ(diag("abc\n", Console, "standard input", 1, "x"),
            "standard input, line 1: expected a number, found \"abc\"");
  EXPECT_EQ(diag("-1D999", File, "f", 1, "x"),
            "f, line 1: expected a number of magnitude at most 1.7976931348623157e308, found \"-1D999\"");
  EXPECT_EQ(diag("0*1", File, "f", 1, "x"), "f, line 1: expected a repeat count of at least 1, found \"0*1\"");
  // A line too long is reported with the limit and not with its own text.
  EXPECT_EQ(diag((std::string(LineSource::MaxLineLength + 1, '1') + "\n").c_str(), File, "f", 1, "x"),
            "f, line 1: expected a line of at most 1048576 characters, found a longer line");

  MemoryInput ints("2.5\n2147483648\n", "f", File);
  std::int32_t n = 0;
  const Target t = integer_target(n);
  EXPECT_EQ(read_diagnostic(ints.lines, read_values(ints.lines, {&t, 1}), "x"),
            "f, line 1: expected an integer (digits without a decimal point or exponent), found \"2.5\"");
  EXPECT_EQ(read_diagnostic(ints.lines, read_values(ints.lines, {&t, 1}), "x"),
            "f, line 2: expected an integer from -2147483648 to 2147483647, found \"2147483648\"");
  // Made without a name, the source reports as standard input.
  MemoryInput field("7x\n");
  EXPECT_EQ(read_diagnostic(field.lines, read_integer_field(field.lines, 2, n), "x"),
            "standard input, line 1: expected an integer (blanks, digits and one leading sign), found \"7x\"");
}

TEST(Diagnostics, ShowFoundTextSafely) {
  // Quote, backslash, control bytes, DEL and bytes above 127 are all shown as \xNN.
  EXPECT_EQ(quote_found("a\"b\\c\x01\x7f\xc3"), "\"a\\x22b\\x5cc\\x01\\x7f\\xc3\"");
  // Found text longer than 40 characters is cut to 40 and followed by "...".
  EXPECT_EQ(quote_found(std::string(50, 'x')), std::string(1, '"').append(40, 'x').append("...\""));
  // Tab and ESC are escaped, so the terminal is given no escape sequence; the printable "[2J"
  // stays.
  EXPECT_EQ(display_name("in put\t\x1b[2J.dat"), "in put\\x09\\x1b[2J.dat");
}

// A name is shown as typed where it is readable text, escaped where a terminal would act
// on it or could not show it.
TEST(Diagnostics, ShowNamesAsUtf8WithControlsAndStrayBytesEscaped) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"Z\xc3\xbcrich.dat", "Z\xc3\xbcrich.dat"},              // U+00FC
      {"\xe2\x82\xac \xf0\x9f\x90\x84.dat", "\xe2\x82\xac \xf0\x9f\x90\x84.dat"},  // U+20AC, U+1F404
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                        // U+00A0, just above C1
      {"a\xc2\x9b" "2Jb", "a\\xc2\\x9b2Jb"},                    // CSI, U+009B, as UTF-8
      {"a\xc2\x80" "b", "a\\xc2\\x80b"},                        // U+0080
      {"a\x9b" "2Jb", "a\\x9b2Jb"},                              // CSI as a raw byte
      {"Z\xfcrich.dat", "Z\\xfcrich.dat"},                       // Latin-1, no UTF-8
      {"\xc0\xaf", "\\xc0\\xaf"},                                // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                       // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},              // above U+10FFFF
      {"cut\xe2\x82", "cut\\xe2\\x82"},                          // a sequence cut short
      {"\xe2\x82" "A", "\\xe2\\x82A"},                             // ... and followed by ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.name), c.shown) << c.name;
}

TEST(Diagnostics, EndTheRunWithStatusOne) {
  // Only the error kind is set; an empty console source gives the wording of an unanswered
  // question.
  MemoryInput in("");
  ReadResult r;
  r.error = ReadError::EndOfSource;
  const auto end = testing::run_end_of([&] { end_run_on_read_error(in.lines, r, "the bending factor was answered"); });
  // If end_run_on_read_error returned instead of ending the run, there is no end, and the test
  // stops here.
  ASSERT_TRUE(end) << "returned";
  EXPECT_EQ(end->status, ExitStatus::InputOutput);
  EXPECT_EQ(end->diagnostic, "standard input ends before the bending factor was answered");
}

}  // namespace
}  // namespace vcshrink

namespace vcshrink {
namespace {

// A file of the given bytes in the temporary folder, removed at the end.
class TempFile {
 public:
  // mkstemp makes a unique file; its descriptor is closed and the file is written through its
  // path; any failure aborts, since a constructor cannot use a fatal test assertion.
  explicit TempFile(const std::string& bytes) {
    std::string name = "/tmp/vcshrink-ahead-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) std::abort();
    ::close(fd);
    path_ = name;
    write(bytes);
  }
  // The file is removed when the TempFile goes.
  ~TempFile() { std::remove(path_.c_str()); }
  void write(const std::string& bytes) const {
    // "r+b" opens the existing file without truncating it and writes from its start, so later
    // bytes past the new ones stay; the test below rewrites with the same length.
    std::FILE* f = std::fopen(path_.c_str(), "r+b");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One read's outcome, everything a caller sees: the result and the targets' bits.
std::string outcome(const ReadResult& r, const std::vector<double>& reals, const std::vector<std::int32_t>& ints) {
  // Every field of the result, and each target's bits, joined into one string, so two reads are
  // equal exactly when their strings are.
  std::string s = std::to_string(static_cast<int>(r.error)) + "|" + std::to_string(r.line) + "|" + r.found + "|" +
                  r.last + "|" + r.rest + "|" + std::to_string(r.repeat_past_end) + "|" + r.decimal_comma + "|" +
                  std::to_string(r.decimal_comma_line) + "|";
  for (const double x : reals) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    s += std::to_string(bits) + ",";
  }
  for (const std::int32_t n : ints) s += std::to_string(n) + ",";
  return s;
}

// The reads of a file, in reads of the given sizes (a negative size: an integer first),
// with or without its later half read ahead from the start of the given read on (all of
// it read ahead before the read goes on); served counts the lines taken from there.
std::vector<std::string> reads_of(const std::string& path, const std::vector<int>& sizes, int ahead_from,
                                  std::size_t* served = nullptr) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) std::abort();
  LineSource lines(f, "in.dat", LineSource::Kind::File);
  LinesAhead ahead;
  LinesAhead* used = nullptr;
  std::vector<std::string> out;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    // At the chosen read, reading ahead starts from the stream's present offset and the next line
    // number; if start fails the reads go on without it, and a negative ahead_from never starts
    // it.
    if (static_cast<int>(k) == ahead_from && ahead.start(::fileno(f), std::ftell(f), lines.line_number() + 1)) {
      // wait lets reading ahead finish before the reads go on, as the comment above says.
      ahead.wait();
      used = &ahead;
    }
    const int n = std::abs(sizes[k]);
    std::vector<double> reals(static_cast<std::size_t>(n), Untouched);
    std::vector<std::int32_t> ints(1, -7);
    std::vector<Target> targets;
    for (int i = 0; i < n; ++i) {
      // A negative size makes the first target an integer; the others are doubles.
      targets.push_back(i == 0 && sizes[k] < 0 ? integer_target(ints[0]) : real_target(reals[static_cast<std::size_t>(i)]));
    }
    // used stays null until reading ahead has started, so earlier reads take no lines from it.
    const ReadResult r = read_values(lines, targets, used);
    out.push_back(outcome(r, reals, ints));
    // Once the source has ended, later reads could only repeat that end.
    if (r.error == ReadError::EndOfSource) break;
  }
  if (served != nullptr) *served = ahead.served();
  std::fclose(f);
  return out;
}

// Lines read ahead change nothing a read gives: random files of plain lines of decimals
// and of others (commas, slashes, repeat forms, CR LF ends, blank lines, malformed
// numbers, a last line without its end), read in reads of random sizes, some starting
// with an integer, give the same results and the same bits with the later half read ahead
// from any read on as without.
TEST(LinesAhead, ReadsGiveWhatTheyGiveWithoutIt) {
  std::uint64_t state = 7;
  // A fixed seed, so every run makes the same files; next(n) takes the upper bits of the state
  // modulo n.
  const auto next = [&state](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  std::size_t served_in_all = 0;
  const char* others[] = {"1,2 3", "2*0.5 1", "4 / 9", ", 4 5", "3,,4", "1.5d2 7", "0,25 0,5", "-.5 +3. 1e-3"};
  for (int file = 0; file < 60; ++file) {
    std::string bytes;
    const int nlines = 20 + static_cast<int>(next(300));
    for (int l = 0; l < nlines; ++l) {
      // Seven lines in ten hold up to 11 decimals, each after one or two blanks or tabs; the
      // others are taken from the list of other forms.
      if (next(10) < 7) {
        const int values = static_cast<int>(next(12));
        for (int v = 0; v < values; ++v) {
          char text[48];
          const double x = (static_cast<double>(next(2000001)) - 1000000.0) / static_cast<double>(1 + next(997));
          std::snprintf(text, sizeof text, next(2) ? "%.6g" : "%.3f", x);
          bytes += std::string(1 + next(2), next(4) == 0 ? '\t' : ' ') + text;
        }
        if (next(3) == 0) bytes += "  ";
      } else {
        bytes += others[next(sizeof others / sizeof *others)];
      }
      // Every line but the last ends with LF or CR LF; the last gets an end on about half of the
      // files.
      if (l + 1 < nlines || next(2)) bytes += next(4) == 0 ? "\r\n" : "\n";
    }
    // Every seventh file gets a line holding a word and a malformed number.
    if (file % 7 == 0) bytes += "1 2 x 7.5e\n";
    std::vector<int> sizes;
    // 200 reads of 1 to 40 values; one in six starts with an integer.
    for (int k = 0; k < 200; ++k) sizes.push_back((next(6) == 0 ? -1 : 1) * (1 + static_cast<int>(next(40))));
    const TempFile in(bytes);
    // The baseline read ahead from read -1, which never starts it.
    const std::vector<std::string> plain = reads_of(in.path(), sizes, -1);
    for (const int from : {0, 1, 5}) {
      std::size_t served = 0;
      EXPECT_EQ(reads_of(in.path(), sizes, from, &served), plain) << "file " << file << ", read ahead from read " << from;
      served_in_all += served;
    }
  }
  // Without lines served from reading ahead, the equal results above would prove nothing about it.
  EXPECT_GT(served_in_all, 1000u) << "lines were taken as read ahead";
}

// A line that changed after it was read ahead is read as it is now.
TEST(LinesAhead, ALineChangedSinceIsReadAsItIs) {
  std::string bytes;
  // Each line is 12 bytes, so the file holds 400 lines and 1200 numbers.
  for (int l = 0; l < 400; ++l) bytes += "1.5 2.5 3.5\n";
  const TempFile in(bytes);
  std::FILE* f = std::fopen(in.path().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  LineSource lines(f, "in.dat", LineSource::Kind::File);
  LinesAhead ahead;
  ASSERT_TRUE(ahead.start(::fileno(f), 0, 1));
  ahead.wait();
  ASSERT_NE(ahead.line(400), nullptr) << "the last line is read ahead";
  EXPECT_EQ(ahead.line(401), nullptr);
  std::string changed = bytes;
  changed[changed.size() - 12] = '9';  // line 400 begins "9.5"
  in.write(changed);
  std::vector<double> v(1200, Untouched);
  std::vector<Target> targets;
  for (double& x : v) targets.push_back(real_target(x));
  ASSERT_TRUE(read_values(lines, targets, &ahead).ok());
  EXPECT_EQ(v[1196], 3.5);
  EXPECT_EQ(v[1197], 9.5) << "the line as it is now";
  EXPECT_EQ(v[1198], 2.5);
  std::fclose(f);
}

}  // namespace
}  // namespace vcshrink
