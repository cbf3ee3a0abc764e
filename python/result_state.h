// A result of the library, and the input it was bent from, as bytes and back, so that a
// Python result can travel to another process (pickle): every field of
// vcshrink::BendResult but the run's record, each double with its bits. Plain C++; the
// module wraps it.
#pragma once

#include <string>
#include <string_view>

#include "vcshrink/vcshrink.h"

namespace vcshrink_python {

std::string result_bytes(const vcshrink::BendResult& r);
std::string input_bytes(const vcshrink::BendInput& in);
std::string parameters_bytes(const vcshrink::Parameters& p);
std::string deviation_bytes(const vcshrink::Deviation& d);

// The value the bytes hold; std::invalid_argument where they are not bytes of one, whole.
vcshrink::BendResult result_from_bytes(std::string_view bytes);
vcshrink::BendInput input_from_bytes(std::string_view bytes);
vcshrink::Parameters parameters_from_bytes(std::string_view bytes);
vcshrink::Deviation deviation_from_bytes(std::string_view bytes);

}  // namespace vcshrink_python
