// Whether two matrices or vectors hold the same doubles bit for bit (a -0 is not a +0,
// a NaN equals itself), over their whole storage.
#pragma once

#include <cstring>

#include "matrix/trait_matrix.h"

namespace vcshrink::testing {

inline bool same_bits(const TraitMatrix& x, const TraitMatrix& y) {
  return x.ld == y.ld && x.a.size() == y.a.size() &&
         std::memcmp(x.a.data(), y.a.data(), x.a.size() * sizeof(double)) == 0;
}

inline bool same_bits(const TraitVector& x, const TraitVector& y) {
  return x.v.size() == y.v.size() && std::memcmp(x.v.data(), y.v.data(), x.v.size() * sizeof(double)) == 0;
}

}  // namespace vcshrink::testing
