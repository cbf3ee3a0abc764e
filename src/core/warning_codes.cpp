/*
 * Turns warning records into data that callers can read, and back again. coded_warning gives each
 * record a code, its kind's name and class, and the trait numbers read from its text. warning_kind
 * maps a code back to a kind, and warning_records uses it to rebuild records from coded warnings.
 * CodedWarnings collects the coded form of each warning as it is found.
 */
#include "core/warning_codes.h"

#include <cctype>
#include <string_view>

namespace vcshrink {
namespace {

// The number at pos of text, advancing pos past it; 0 when there is none.
int number_at(const std::string& text, std::size_t& pos) {
  int n = 0;
  bool any = false;
  // Stopping once n reaches 100000 keeps n at most 999999, far below the int limit; any further
  // digits stay unread, and pos stops at them.
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && n < 100000) {
    n = n * 10 + (text[pos] - '0');
    ++pos;
    any = true;
  }
  // A number written as zeros also gives 0, so callers treat it as naming no trait.
  return any ? n : 0;
}

// The code of a warning of kind with text: a prior out of range names a heritability or
// a genetic correlation.
const char* code_of(Warning kind, std::string_view text) {
  switch (kind) {
    case Warning::PriorOutOfRange:
      // find gives npos when a word is absent, so text with only "correlation", or with neither
      // word, gets the correlation code.
      return text.find("heritability") < text.find("correlation") ? "prior_heritability_range"
                                                                  : "prior_correlation_range";
    case Warning::UnitsFarFromOne:
      return "units";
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
    default:
      return "other";
  }
}

}  // namespace

BendWarning coded_warning(const WarningRecord& record) {
  const std::string& text = record.text;
  BendWarning w;
  w.text = text;
  w.code = code_of(record.kind, text);
  w.kind = std::string(warning_name(record.kind));
  w.warning_class = warning_class(record.kind) == WarningClass::Input ? "input" : "result";
  const std::size_t traits = text.find("traits ");
  const std::size_t trait = text.find("trait ");
  // Whichever of "traits " and "trait " comes first wins. For example, "traits 2 and 5" gives [2,
  // 5], and "trait 3" gives [3].
  if (traits != std::string::npos && (trait == std::string::npos || traits < trait)) {
    std::size_t pos = traits + 7;
    if (const int a = number_at(text, pos); a > 0) {
      w.traits.push_back(a);
      // pos never passes the end, so compare is valid even at the end, where it simply fails.
      if (text.compare(pos, 5, " and ") == 0) {
        pos += 5;
        if (const int b = number_at(text, pos); b > 0) w.traits.push_back(b);
      }
    }
  } else if (trait != std::string::npos) {
    std::size_t pos = trait + 6;
    if (const int a = number_at(text, pos); a > 0) w.traits.push_back(a);
  }
  return w;
}

Warning warning_kind(const std::string& code) {
  if (code == "prior_heritability_range" || code == "prior_correlation_range") return Warning::PriorOutOfRange;
  if (code == "units") return Warning::UnitsFarFromOne;
  if (code == "residual_not_positive_definite") return Warning::ResidualNotPositiveDefinite;
  if (code == "prior_does_not_fit") return Warning::PriorDoesNotFit;
  if (code == "phenotypic_not_positive_definite") return Warning::PhenotypicNotPositiveDefinite;
  if (code == "negative_genetic_variance") return Warning::NegativeGeneticVariance;
  if (code == "factor_at_grid_edge") return Warning::FactorAtGridEdge;
  // Any other code, "other" included, maps to this kind.
  return Warning::BentNotPositiveDefinite;
}

std::vector<WarningRecord> warning_records(const std::vector<BendWarning>& warnings) {
  std::vector<WarningRecord> records;
  records.reserve(warnings.size());
  // Only the kind and the text carry over; the place stays empty and the line is 0.
  for (const BendWarning& w : warnings) records.push_back(WarningRecord{warning_kind(w.code), {}, 0, w.text});
  return records;
}

void CodedWarnings::found(const WarningRecord& record) { list.push_back(coded_warning(record)); }

void CodedWarnings::line(const std::string&) {}

}  // namespace vcshrink
