// Storage for the (co)variance matrices and trait vectors of a run. A TraitMatrix is
// column-major with a leading dimension of max(30, number of traits): up to 30 traits
// it is 30 x 30, 30 rows per column whatever the number of traits, which the matrix
// kernels rely on; a larger run sizes it once, when the number of traits is known.
// Only the leading nt x nt block carries meaning. Indices from 1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace vcshrink {

// The most traits of the exact operation order (minv, mpro and their kernels), and the
// smallest leading dimension of every matrix.
inline constexpr int MaxTraits = 30;

// The most traits a run takes: a run of n traits holds about 11 n x n matrices.
inline constexpr int MaxRunTraits = 2000;

// The leading dimension of a matrix for n traits.
constexpr int leading_dimension(int n) { return std::max(MaxTraits, n); }

// Allocates elements already zero (calloc: a large block comes from the system untouched,
// so a matrix takes memory only as it is written) and leaves a value-initialised element
// as it finds it. Used only for storage that is always allocated afresh before it grows.
template <class T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  template <class U>
  ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    void* const p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const ZeroedAllocator<U>&) const noexcept {
    return true;
  }
};

struct TraitMatrix {
  using Storage = std::vector<double, ZeroedAllocator<double>>;
  Storage a = Storage(std::size_t{MaxTraits} * MaxTraits);
  int ld = MaxTraits;  // elements from one column to the next

  // Storage for n traits (leading dimension max(30, n)), every element zero: new storage,
  // whose pages are taken as they are written.
  void resize(int n) {
    ld = leading_dimension(n);
    a = Storage();
    a.resize(static_cast<std::size_t>(ld) * static_cast<std::size_t>(ld));
  }
  // The largest order the storage holds.
  int order() const { return ld; }

  // Element (i, j), 1-based: (i - 1) + ld (j - 1) elements after element (1, 1).
  double& operator()(int i, int j) {
    return a[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(ld) * static_cast<std::size_t>(j - 1)];
  }
  double operator()(int i, int j) const {
    return a[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(ld) * static_cast<std::size_t>(j - 1)];
  }
};

struct TraitVector {
  std::vector<double> v = std::vector<double>(MaxTraits);

  // Storage for n traits (at least 30 elements), every element zero.
  void resize(int n) { v.assign(static_cast<std::size_t>(leading_dimension(n)), 0.0); }
  int order() const { return static_cast<int>(v.size()); }

  double& operator()(int i) { return v[static_cast<std::size_t>(i - 1)]; }
  double operator()(int i) const { return v[static_cast<std::size_t>(i - 1)]; }
};

// A full additive genetic variance below this counts as zero; genetic variances
// are raised to it for the aggregate-genotype scale factors.
inline constexpr double MinVariance = 1e-06;

// The single-precision value nearest to 1e-8, widened: minv's absolute pivot limit.
inline constexpr double PivotLimit = 9.99999993922529e-09;

}  // namespace vcshrink
