// The rules by which every face of the program (the console dialogue, the command line,
// the library call) accepts the coefficient of relationship, the bending factor, the trait
// weights and the size of the matrices' elements: one rule each, the same everywhere.
#pragma once

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "matrix/element_pairs.h"
#include "run/run_state.h"

namespace vcshrink {

// The largest finite double: |x| <= it is false for infinities and NaN.
inline constexpr double MaxFinite = std::numeric_limits<double>::max();

// A bending factor from 0 to 1, both bounds included (a NaN is refused).
inline bool factor_accepted(double f) { return f >= 0.0 && f <= 1.0; }

// A trait weight is any finite number; its scale does not change the choice.
inline bool weight_accepted(double w) { return std::isfinite(w); }

// A coefficient of relationship above 0 whose reciprocal is finite (before G is read).
inline bool coefficient_accepted(double c) { return c > 0.0 && std::isfinite(1.0 / c); }

// Why the coefficient of relationship in s cannot be used, or null when it can. G is
// divided by it: 0 or below gives infinite or negative genetic variances, and one so small
// that its reciprocal overflows, infinite ones. Above 1 is accepted (inbred relatives).
// Once G is read (genetic_matrix_read), the full additive genetic matrix cr G must keep
// G's scale: no element, and no product of two variances that a genetic correlation is
// formed from, may become infinite, or 0 where G's is not.
inline const char* coefficient_refusal(const RunState& s, bool genetic_matrix_read) {
  if (!coefficient_accepted(s.coefficient)) return "Coefficient of relationship must be greater than 0!";
  if (!genetic_matrix_read) return nullptr;
  const char* const too_small = "Coefficient of relationship is too small for the genetic matrix!";
  const char* const too_large = "Coefficient of relationship is too large for the genetic matrix!";
  // g as read and f formed from it on the scale of cr: f keeps the scale when it is
  // finite, and not 0 unless g is.
  const auto refusal = [&](double g, double f) -> const char* {
    if (!std::isfinite(g) || g == 0.0) return nullptr;
    if (!std::isfinite(f)) return too_small;
    return f == 0.0 ? too_large : nullptr;
  };
  const double cr = s.cr;
  const int nt = s.nt;
  // The first refused element in row order; the lower triangle is first looked over down
  // its columns (a run of storage each), which finds whether there is one at all: g
  // finite and not 0, f infinite, NaN or 0.
  const bool any = any_in_lower_triangle(s.G, nt, true, [cr](ElementPair g) {
    const ElementPair f = cr * g;
    return (magnitude(g) <= MaxFinite) & (g != 0.0) & (~(magnitude(f) <= MaxFinite) | (f == 0.0));
  });
  for (int i = 1; i <= nt && any; ++i) {
    for (int j = 1; j <= i; ++j) {
      if (const char* r = refusal(s.G(i, j), cr * s.G(i, j))) return r;
    }
  }
  // Products of two variances: rounding is monotone in the factors' magnitudes, so where
  // every variance and its scaled value are finite and not 0 and the two largest scaled
  // ones multiply to a finite number and the two smallest to one that is not 0, no pair is
  // refused.
  double large[2] = {0.0, 0.0}, small[2] = {HUGE_VAL, HUGE_VAL};
  bool plain = true;
  for (int i = 1; i <= nt && plain; ++i) {
    const double g = s.G(i, i), f = std::fabs(cr * g);
    plain = std::isfinite(g) && g != 0.0 && std::isfinite(f) && f != 0.0;
    if (f > large[0]) {
      large[1] = large[0];
      large[0] = f;
    } else if (f > large[1]) {
      large[1] = f;
    }
    if (f < small[0]) {
      small[1] = small[0];
      small[0] = f;
    } else if (f < small[1]) {
      small[1] = f;
    }
  }
  if (plain && (nt < 2 || (std::isfinite(large[0] * large[1]) && small[0] * small[1] != 0.0))) return nullptr;
  for (int i = 1; i <= nt - 1; ++i) {
    for (int j = i + 1; j <= nt; ++j) {
      if (const char* r = refusal(s.G(i, i) * s.G(j, j), (cr * s.G(i, i)) * (cr * s.G(j, j)))) return r;
    }
  }
  return nullptr;
}

// The range of magnitudes of a nonzero element of G or R (and of G over the coefficient):
// the bending multiplies two variances and sums many products, which beyond the largest
// overflow (a correlation formed from an infinite product prints as 0) and below the
// smallest vanish (every variance then counts as zero).
inline constexpr double MaxElementMagnitude = 1e100;
inline constexpr double MinElementMagnitude = 1e-100;

// Why G and R as read cannot be bent, or empty when they can: the first element, in row
// order of the lower triangle, outside the range (0 itself is in it).
inline std::string magnitude_refusal(const RunState& s) {
  const struct {
    const TraitMatrix& m;
    const char* name;
    double scale;
  } matrices[] = {{s.G, "the genetic matrix G", 1.0}, {s.R, "the residual matrix R", 1.0},
                  {s.G, "the genetic matrix G over the coefficient of relationship", s.cr}};
  const auto outside = [](double x) {
    return std::fabs(x) > MaxElementMagnitude || (x != 0.0 && std::fabs(x) < MinElementMagnitude);
  };
  // Looked over down the columns first (runs of storage), G on both scales in one pass:
  // whether there is one at all.
  const auto outside_any = [](ElementPair x) {
    return (magnitude(x) > MaxElementMagnitude) | ((x != 0.0) & (magnitude(x) < MinElementMagnitude));
  };
  const double cr = s.cr;
  if (!any_in_lower_triangle(s.G, s.nt, true, [&](ElementPair g) { return outside_any(g) | outside_any(cr * g); }) &&
      !any_in_lower_triangle(s.R, s.nt, true, outside_any)) {
    return {};
  }
  for (const auto& m : matrices) {
    for (int i = 1; i <= s.nt; ++i)
      for (int j = 1; j <= i; ++j) {
        const double x = m.scale * m.m(i, j);
        const bool large = std::fabs(x) > MaxElementMagnitude;
        if (!outside(x)) continue;
        char text[256];
        std::snprintf(text, sizeof text,
                      "%s holds %g at (%d, %d), %s %g in magnitude, where the arithmetic of bending %s; express "
                      "the traits in %s units",
                      m.name, x, i, j, large ? "beyond" : "below", large ? MaxElementMagnitude : MinElementMagnitude,
                      large ? "overflows" : "loses it", large ? "larger" : "smaller");
        return text;
      }
  }
  return {};
}

}  // namespace vcshrink
