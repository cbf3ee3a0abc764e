// Warnings as data for the library's callers: each warning of the bending steps with a
// code that names its kind and the traits it names.
#pragma once

#include <string>
#include <vector>

#include "run/warnings.h"
#include "vcshrink/vcshrink.h"

namespace vcshrink {

// The warning as data: its code by its kind (a prior out of range split into heritability
// and correlation by what it names; "other" for a kind no bending step gives), the kind's
// name and class as the summary gives them, and the traits named by its text's first
// "trait N" or "traits N and M".
BendWarning coded_warning(const WarningRecord& record);

// The kind of warning a code of coded_warning stands for.
Warning warning_kind(const std::string& code);

// The warnings of a library call as the summary lists them (no place: a call reads no file).
std::vector<WarningRecord> warning_records(const std::vector<BendWarning>& warnings);

// Keeps every warning as coded_warning of it.
class CodedWarnings final : public Warnings {
 public:
  void found(const WarningRecord& record) override;
  // A bare line carries no kind; the bending steps give none.
  void line(const std::string& text) override;
  std::vector<BendWarning> list;
};

}  // namespace vcshrink
