#include "core/warning_codes.h"

#include <cctype>
#include <string_view>

namespace vcshrink {
namespace {

struct Kind {
  std::string_view start;  // how its text begins
  const char* code;
};

constexpr Kind Kinds[] = {
    {"the prior heritability of trait ", "prior_heritability_range"},
    {"the prior genetic correlation of traits ", "prior_correlation_range"},
    {"the phenotypic variance of trait ", "units"},
    {"the residual matrix R is not positive definite", "residual_not_positive_definite"},
    {"the bent genetic matrix is not positive definite", "bent_not_positive_definite"},
    {"the prior does not fit the data", "prior_does_not_fit"},
    {"the phenotypic matrix G + R is not positive definite", "phenotypic_not_positive_definite"},
};

// The number at pos of text, advancing pos past it; 0 when there is none.
int number_at(const std::string& text, std::size_t& pos) {
  int n = 0;
  bool any = false;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && n < 100000) {
    n = n * 10 + (text[pos] - '0');
    ++pos;
    any = true;
  }
  return any ? n : 0;
}

}  // namespace

BendWarning coded_warning(const std::string& text) {
  BendWarning w;
  w.text = text;
  w.code = "other";
  for (const Kind& k : Kinds) {
    if (std::string_view(text).substr(0, k.start.size()) == k.start) {
      w.code = k.code;
      break;
    }
  }
  const std::size_t traits = text.find("traits ");
  const std::size_t trait = text.find("trait ");
  if (traits != std::string::npos && (trait == std::string::npos || traits < trait)) {
    std::size_t pos = traits + 7;
    if (const int a = number_at(text, pos); a > 0) {
      w.traits.push_back(a);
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
  return Warning::BentNotPositiveDefinite;
}

std::vector<WarningRecord> warning_records(const std::vector<BendWarning>& warnings) {
  std::vector<WarningRecord> records;
  records.reserve(warnings.size());
  for (const BendWarning& w : warnings) records.push_back(WarningRecord{warning_kind(w.code), {}, 0, w.text});
  return records;
}

void CodedWarnings::line(const std::string& text) {
  constexpr std::string_view prefix = "warning: ";
  BendWarning w = coded_warning(text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text);
  const Warning kind = warning_kind(w.code);
  w.kind = std::string(warning_name(kind));
  w.warning_class = warning_class(kind) == WarningClass::Input ? "input" : "result";
  list.push_back(std::move(w));
}

}  // namespace vcshrink
