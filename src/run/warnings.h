// Warnings: where input is probably a mistake, or a result is not what the user bent
// the matrix for. Each is one line on the standard error stream, "PLACE: warning: TEXT"
// or "warning: TEXT"; a warning never changes the status, the standard output or the
// report, except that a strict run ends on a warning of the Input class.
#pragma once

#include <string>
#include <string_view>

namespace vcshrink {

// Every warning the program gives, one name each.
enum class Warning : unsigned char {
  NumbersAfterBlock,            // numbers after a block of the input file, on its last line
  RepeatPastBlock,              // a repeat form that runs past the end of a block
  NumbersAfterPrior,            // a later line of the input file that begins with a number
  DecimalComma,                 // digits, a comma and digits in the input file: a decimal comma
  IgnoredNumber,                // a second number on an answer's line ("0.3 0.7", "0,3")
  PriorOutOfRange,              // a prior heritability outside 0..1, a prior correlation outside -1..1
  UnitsFarFromOne,              // a phenotypic variance whose units change the results
  ResidualNotPositiveDefinite,  // R not positive definite: G's definiteness is not checked
  PhenotypicNotPositiveDefinite,  // G + R not positive definite: the scores pass a singular matrix
  PriorDoesNotFit,              // the prior's full genetic matrix exceeds P, or a score above 1
  BentNotPositiveDefinite,      // the bent G not positive definite
  NegativeGeneticVariance,      // a genetic variance below 0 before bending
  FactorAtGridEdge,             // the optimized choice is 0.000 or 1.000, the edge of the grid
};

// What a warning says: Input, that the input file or an answer was probably misread or
// is out of its range (a strict run ends on it); Result, that the result is not what
// users bend a matrix for (the run goes on in any case).
enum class WarningClass : unsigned char { Input, Result };

constexpr WarningClass warning_class(Warning w) {
  return w == Warning::BentNotPositiveDefinite || w == Warning::NegativeGeneticVariance ||
                 w == Warning::FactorAtGridEdge
             ? WarningClass::Result
             : WarningClass::Input;
}

// The warning's name in the summary, e.g. "numbers_after_block".
constexpr std::string_view warning_name(Warning w) {
  switch (w) {
    case Warning::NumbersAfterBlock:
      return "numbers_after_block";
    case Warning::RepeatPastBlock:
      return "repeat_past_block";
    case Warning::NumbersAfterPrior:
      return "numbers_after_prior";
    case Warning::DecimalComma:
      return "decimal_comma";
    case Warning::IgnoredNumber:
      return "ignored_number";
    case Warning::PriorOutOfRange:
      return "prior_out_of_range";
    case Warning::UnitsFarFromOne:
      return "units_far_from_one";
    case Warning::ResidualNotPositiveDefinite:
      return "residual_not_positive_definite";
    case Warning::PhenotypicNotPositiveDefinite:
      return "phenotypic_not_positive_definite";
    case Warning::PriorDoesNotFit:
      return "prior_does_not_fit";
    case Warning::BentNotPositiveDefinite:
      return "bent_not_positive_definite";
    case Warning::NegativeGeneticVariance:
      return "negative_genetic_variance";
    case Warning::FactorAtGridEdge:
      return "factor_at_grid_edge";
  }
  return "";
}

// One warning as found: its kind, where it points (a source's name and a line of it;
// source empty for none, line 0 for none) and its text.
struct WarningRecord {
  Warning kind = Warning::NumbersAfterBlock;
  std::string source;
  long line = 0;
  std::string text;

  // "SOURCE, line N", "SOURCE" or "" (no place).
  std::string place() const {
    if (source.empty() || line <= 0) return source;
    return source + ", line " + std::to_string(line);
  }
  // "PLACE: warning: TEXT", or "warning: TEXT" without a place.
  std::string line_text() const {
    const std::string p = place();
    return (p.empty() ? std::string() : p + ": ") + "warning: " + text;
  }
};

// Where the steps that find a warning send it; the driver writes its line to the
// standard error stream, tests collect it.
class Warnings {
 public:
  virtual ~Warnings() = default;
  // Takes one complete warning line, without its line end.
  virtual void line(const std::string& text) = 0;
  // Takes one warning; by default sends its line.
  virtual void found(const WarningRecord& w) { line(w.line_text()); }

  // A warning at line of source (source empty: no place; line 0: the source alone).
  void warn(Warning kind, std::string_view source, long line, std::string_view text) {
    found(WarningRecord{kind, std::string(source), line, std::string(text)});
  }
  // A warning without a place: "warning: TEXT".
  void warn(Warning kind, std::string_view text) { warn(kind, {}, 0, text); }
};

// Drops every warning (for callers that do not report them).
class NoWarnings final : public Warnings {
 public:
  void line(const std::string&) override {}
};

}  // namespace vcshrink
