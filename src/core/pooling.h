// From a pooling of part analyses (the public PoolResult) to what a run keeps of it for
// its summary; shared by the library call and the console driver.
#pragma once

#include <memory>

#include "run/pooling_record.h"
#include "vcshrink/vcshrink.h"

namespace vcshrink {

std::shared_ptr<const PoolingRecord> pooling_record(const PoolResult& pooled);

}  // namespace vcshrink
