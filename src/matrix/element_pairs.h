// Two elements at a time for the checks that look over a whole matrix before the bending:
// comparisons joined without a branch, in SSE2 registers where the machine has them, else
// element by element. A comparison gives what C++'s operator gives, NaN included.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>

#include "matrix/trait_matrix.h"

namespace vcshrink {

#if defined(__SSE2__)
struct ElementPair {
  __m128d v;
};
struct PairMask {
  __m128d v;  // all ones where the comparison holds
};
inline ElementPair load_pair(const double* p) { return {_mm_loadu_pd(p)}; }
inline void store_pair(double* p, ElementPair x) { _mm_storeu_pd(p, x.v); }
inline ElementPair both(double x) { return {_mm_set1_pd(x)}; }
// The larger of each two numbers (neither NaN).
inline ElementPair larger(ElementPair a, ElementPair b) { return {_mm_max_pd(a.v, b.v)}; }
inline double largest_of(ElementPair a) { return std::max(a.v[0], a.v[1]); }
inline ElementPair magnitude(ElementPair x) { return {_mm_andnot_pd(_mm_set1_pd(-0.0), x.v)}; }
inline ElementPair operator*(double a, ElementPair x) { return {_mm_mul_pd(_mm_set1_pd(a), x.v)}; }
inline PairMask operator<(ElementPair x, double b) { return {_mm_cmplt_pd(x.v, _mm_set1_pd(b))}; }
inline PairMask operator>(ElementPair x, double b) { return {_mm_cmpgt_pd(x.v, _mm_set1_pd(b))}; }
inline PairMask operator<=(ElementPair x, double b) { return {_mm_cmple_pd(x.v, _mm_set1_pd(b))}; }
inline PairMask operator>=(ElementPair x, double b) { return {_mm_cmpge_pd(x.v, _mm_set1_pd(b))}; }
inline PairMask operator==(ElementPair x, double b) { return {_mm_cmpeq_pd(x.v, _mm_set1_pd(b))}; }
inline PairMask operator!=(ElementPair x, double b) { return {_mm_cmpneq_pd(x.v, _mm_set1_pd(b))}; }
inline PairMask operator&(PairMask a, PairMask b) { return {_mm_and_pd(a.v, b.v)}; }
inline PairMask operator|(PairMask a, PairMask b) { return {_mm_or_pd(a.v, b.v)}; }
inline PairMask operator~(PairMask a) { return {_mm_xor_pd(a.v, _mm_castsi128_pd(_mm_set1_epi32(-1)))}; }
inline PairMask no_element() { return {_mm_setzero_pd()}; }
inline bool any(PairMask m) { return _mm_movemask_pd(m.v) != 0; }
#else
struct ElementPair {
  double v[2];
};
struct PairMask {
  bool v[2];
};
inline ElementPair load_pair(const double* p) { return {{p[0], p[1]}}; }
inline void store_pair(double* p, ElementPair x) {
  p[0] = x.v[0];
  p[1] = x.v[1];
}
inline ElementPair both(double x) { return {{x, x}}; }
inline ElementPair larger(ElementPair a, ElementPair b) { return {{std::max(a.v[0], b.v[0]), std::max(a.v[1], b.v[1])}}; }
inline double largest_of(ElementPair a) { return std::max(a.v[0], a.v[1]); }
inline ElementPair magnitude(ElementPair x) { return {{x.v[0] < 0 ? -x.v[0] : x.v[0], x.v[1] < 0 ? -x.v[1] : x.v[1]}}; }
inline ElementPair operator*(double a, ElementPair x) { return {{a * x.v[0], a * x.v[1]}}; }
inline PairMask operator<(ElementPair x, double b) { return {{x.v[0] < b, x.v[1] < b}}; }
inline PairMask operator>(ElementPair x, double b) { return {{x.v[0] > b, x.v[1] > b}}; }
inline PairMask operator<=(ElementPair x, double b) { return {{x.v[0] <= b, x.v[1] <= b}}; }
inline PairMask operator>=(ElementPair x, double b) { return {{x.v[0] >= b, x.v[1] >= b}}; }
inline PairMask operator==(ElementPair x, double b) { return {{x.v[0] == b, x.v[1] == b}}; }
inline PairMask operator!=(ElementPair x, double b) { return {{x.v[0] != b, x.v[1] != b}}; }
inline PairMask operator&(PairMask a, PairMask b) { return {{a.v[0] && b.v[0], a.v[1] && b.v[1]}}; }
inline PairMask operator|(PairMask a, PairMask b) { return {{a.v[0] || b.v[0], a.v[1] || b.v[1]}}; }
inline PairMask operator~(PairMask a) { return {{!a.v[0], !a.v[1]}}; }
inline PairMask no_element() { return {{false, false}}; }
inline bool any(PairMask m) { return m.v[0] || m.v[1]; }
#endif

// Whether pred holds for an element of the lower triangle of the leading nt x nt block of
// the column-major a (leading dimension ld), the diagonal included where `diagonal` says
// so; pred takes an ElementPair and gives a PairMask. Each column is looked over whole
// without a branch, and the columns stop at the first that has one.
template <class Pred>
bool any_in_lower_triangle(const double* a, int ld, int nt, bool diagonal, const Pred& pred) {
  for (int j = 0; j < nt; ++j) {
    const double* column = a + static_cast<std::size_t>(ld) * static_cast<std::size_t>(j);
    PairMask hit = no_element();
    int i = diagonal ? j : j + 1;
    for (; i + 4 <= nt; i += 4) hit = hit | pred(load_pair(column + i)) | pred(load_pair(column + i + 2));
    for (; i < nt; ++i) hit = hit | pred(both(column[i]));
    if (any(hit)) return true;
  }
  return false;
}

template <class Pred>
bool any_in_lower_triangle(const TraitMatrix& m, int nt, bool diagonal, const Pred& pred) {
  return any_in_lower_triangle(m.a.data(), m.ld, nt, diagonal, pred);
}

// Whether an element is infinite or NaN: its magnitude not at most the largest double.
inline PairMask not_finite(ElementPair x) { return ~(magnitude(x) <= 1.7976931348623157e308); }

// Copies the lower triangle (the diagonal included) of the leading n x n block of a
// (leading dimension lda) into b (leading dimension ldb); whether every element copied is
// finite.
inline bool copy_lower_triangle(const double* a, int lda, int n, double* b, int ldb) {
  PairMask bad = no_element();
  for (int j = 0; j < n; ++j) {
    const double* from = a + static_cast<std::size_t>(lda) * static_cast<std::size_t>(j);
    double* to = b + static_cast<std::size_t>(ldb) * static_cast<std::size_t>(j);
    int i = j;
    for (; i + 2 <= n; i += 2) {
      const ElementPair x = load_pair(from + i);
      store_pair(to + i, x);
      bad = bad | not_finite(x);
    }
    if (i < n) {
      to[i] = from[i];
      bad = bad | not_finite(both(from[i]));
    }
  }
  return !any(bad);
}

// The largest magnitude in the lower triangle of the leading n x n block of a (leading
// dimension ld), every element there finite; 0 for n = 0.
inline double largest_in_lower_triangle(const double* a, int ld, int n) {
  ElementPair top = both(0.0);
  for (int j = 0; j < n; ++j) {
    const double* column = a + static_cast<std::size_t>(ld) * static_cast<std::size_t>(j);
    int i = j;
    for (; i + 2 <= n; i += 2) top = larger(top, magnitude(load_pair(column + i)));
    if (i < n) top = larger(top, magnitude(both(column[i])));
  }
  return largest_of(top);
}

}  // namespace vcshrink
