// Two elements at a time for the checks that look over a whole matrix before the bending:
// comparisons joined without a branch, in SSE2 registers where the machine has them, else
// element by element. A comparison gives what C++'s operator gives, NaN included.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
inline ElementPair both(double x) { return {_mm_set1_pd(x)}; }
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
inline ElementPair both(double x) { return {{x, x}}; }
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

// Whether pred holds for an element of the lower triangle of m's leading nt x nt block
// (the diagonal included where `diagonal` says so); pred takes an ElementPair and gives a
// PairMask. Each column is looked over whole without a branch, and the columns stop at
// the first that has one.
template <class Pred>
bool any_in_lower_triangle(const TraitMatrix& m, int nt, bool diagonal, const Pred& pred) {
  for (int j = 0; j < nt; ++j) {
    const double* column = m.a.data() + static_cast<std::size_t>(m.ld) * static_cast<std::size_t>(j);
    PairMask hit = no_element();
    int i = diagonal ? j : j + 1;
    for (; i + 4 <= nt; i += 4) hit = hit | pred(load_pair(column + i)) | pred(load_pair(column + i + 2));
    for (; i < nt; ++i) hit = hit | pred(both(column[i]));
    if (any(hit)) return true;
  }
  return false;
}

}  // namespace vcshrink
