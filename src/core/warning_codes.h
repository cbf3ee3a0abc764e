// Warnings as data for the library's callers: each warning line of the bending steps
// with a code that names its kind and the traits it names.
#pragma once

#include <string>
#include <vector>

#include "run/warnings.h"
#include "vcshrink/vcshrink.h"

namespace vcshrink {

// The warning of text (without "warning: ") as data: its code by the kind of check that
// wrote it, "other" for one this list does not know, and the traits named by its first
// "trait N" or "traits N and M".
BendWarning coded_warning(const std::string& text);

// Keeps every warning line as coded_warning of its text.
class CodedWarnings final : public Warnings {
 public:
  void line(const std::string& text) override;
  std::vector<BendWarning> list;
};

}  // namespace vcshrink
