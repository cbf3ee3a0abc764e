// The rules by which every face of the program (the console dialogue, the command line,
// the library call) accepts the coefficient of relationship, the bending factor, the trait
// weights and the size of the matrices' elements: one rule each, the same everywhere.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include "run/run_state.h"

namespace vcshrink {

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
  for (int i = 1; i <= s.nt; ++i) {
    for (int j = 1; j <= i; ++j) {
      if (const char* r = refusal(s.G(i, j), cr * s.G(i, j))) return r;
    }
  }
  for (int i = 1; i <= s.nt - 1; ++i) {
    for (int j = i + 1; j <= s.nt; ++j) {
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
  for (const auto& m : matrices) {
    for (int i = 1; i <= s.nt; ++i)
      for (int j = 1; j <= i; ++j) {
        const double x = m.scale * m.m(i, j);
        const bool large = std::fabs(x) > MaxElementMagnitude;
        if (!large && !(x != 0.0 && std::fabs(x) < MinElementMagnitude)) continue;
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
