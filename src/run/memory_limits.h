// Whether the process may take memory without a limit: work that holds memory or takes a
// library's buffer beside the run's own (a second thread's) is done only then.
#pragma once

#include <sys/resource.h>

namespace vcshrink {

// Neither the address space (ulimit -v, as batch schedulers set) nor the data segment is
// limited.
inline bool memory_unlimited() {
  const auto unlimited = [](int resource) {
    rlimit limit{};
    return ::getrlimit(resource, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
  };
  return unlimited(RLIMIT_AS) && unlimited(RLIMIT_DATA);
}

}  // namespace vcshrink
