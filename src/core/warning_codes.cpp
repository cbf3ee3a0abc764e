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

void CodedWarnings::line(const std::string& text) {
  constexpr std::string_view prefix = "warning: ";
  list.push_back(coded_warning(text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text));
}

}  // namespace vcshrink
