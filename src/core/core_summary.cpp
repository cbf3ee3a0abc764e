// The summary of a library call: the one the console program writes for the same run.
#include "summary/summary.h"
#include "vcshrink/vcshrink.h"

namespace vcshrink {

std::string summary_json(const BendResult& result, std::string_view version) {
  if (!result.state) throw BendError(BendStatus::InvalidInput, "the result holds no bending");
  return summary_json(*result.state, version);
}

}  // namespace vcshrink
