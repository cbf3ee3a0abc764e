/*
 * Turns the run's matrices into warnings and into the reason given when no bending factor is
 * chosen. warn_prior_ranges first checks cheaply whether any prior value is out of range, and only
 * then walks the values again to warn once for each. warn_units suggests a power of ten for each
 * phenotypic variance outside the stable range. no_factor_reason joins the causes it finds with
 * semicolons, and only when it finds none does it look at the grid scores. Each function reads
 * RunState only, and either writes to the Warnings it is given or returns text.
 */
#include "bending/plausibility.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "matrix/element_pairs.h"

namespace vcshrink {
namespace {

// %g keeps at most six significant digits, so a value quoted in a warning may be rounded.
std::string number(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", x);
  return buf;
}

// Written so that a NaN is out of range too.
bool heritability_in_range(double h) { return h >= 0.0 && h <= 1.0; }
// A NaN correlation fails both comparisons too, so it counts as out of range.
bool correlation_in_range(double r) { return r >= -1.0 && r <= 1.0; }

// Adds item to a list separated by commas and counts it.
void append_item(std::string& list, int& count, const std::string& item) {
  if (count > 0) list += ", ";
  list += item;
  ++count;
}

}  // namespace

void warn_prior_ranges(const RunState& s, Warnings& warnings) {
  const int nt = s.nt;
  // Whether any value is out of its range at all, looked over down the columns.
  bool any = false;
  // The diagonal is scanned first; once any is set, the lower-triangle scan below is skipped.
  for (int i = 1; i <= nt; ++i) any = any || !heritability_in_range(s.PRIOR(i, i));
  // The lambda negates the in-range masks, so a NaN correlation is caught here as it is by
  // correlation_in_range; with nothing out of range, no warning is built.
  if (!any && !any_in_lower_triangle(s.PRIOR, nt, false, [](ElementPair r) { return ~((r >= -1.0) & (r <= 1.0)); })) {
    return;
  }
  for (int i = 1; i <= nt; ++i) {
    const double h = s.PRIOR(i, i);
    if (!heritability_in_range(h)) {
      warnings.warn(Warning::PriorOutOfRange,
                    "the prior heritability of trait " + std::to_string(i) + " is " + number(h) + ", outside 0..1");
    }
  }
  for (int i = 1; i <= nt - 1; ++i) {
    for (int j = i + 1; j <= nt; ++j) {
      // PRIOR(j, i) with j > i reads the lower triangle, where the genetic correlations are held;
      // warnings come in order of the first trait, then the second.
      const double r = s.PRIOR(j, i);
      if (!correlation_in_range(r)) {
        warnings.warn(Warning::PriorOutOfRange, "the prior genetic correlation of traits " + std::to_string(i) +
                                                    " and " + std::to_string(j) + " is " + number(r) +
                                                    ", outside -1..1");
      }
    }
  }
}

void warn_units(const RunState& s, Warnings& warnings) {
  for (int i = 1; i <= s.nt; ++i) {
    const double v = s.G(i, i) + s.R(i, i);
    // Skips variances that are zero, negative, NaN or infinite, and those already in range; !(v >
    // 0.0) is what catches a NaN.
    if (!(v > 0.0) || !std::isfinite(v) || (v >= MinStableVariance && v <= MaxStableVariance)) continue;
    // Units 10^u times larger divide the variance by 10^(2u): u brings it nearest to 1.
    const int u = static_cast<int>(std::lround(std::log10(v) / 2.0));
    const double rescaled = v / std::pow(10.0, 2.0 * u);
    char range[64];
    std::snprintf(range, sizeof range, "outside %.0e..%.0e", MinStableVariance, MaxStableVariance);
    warnings.warn(Warning::UnitsFarFromOne,
                  "the phenotypic variance of trait " + std::to_string(i) + " is " + number(v) + ", " + range +
                      ", where results do not depend on the units; express trait " + std::to_string(i) +
                      " in units 10^" + std::to_string(u < 0 ? -u : u) + " times " + (u > 0 ? "larger" : "smaller") +
                      " (variance " + number(rescaled) + ")");
  }
}

void warn_negative_genetic_variances(const RunState& s, Warnings& warnings) {
  for (int i = 1; i <= s.nt; ++i) {
    const double g = s.G(i, i);
    // Only strictly negative variances warn; a NaN fails the comparison and is skipped.
    if (!(g < 0.0)) continue;
    warnings.warn(Warning::NegativeGeneticVariance,
                  "the genetic variance of trait " + std::to_string(i) + " is " + number(g) +
                      ", below 0: its heritability before bending is negative and its genetic correlations are "
                      "shown as 0; check the estimate of G, which bending draws toward the residual matrix");
  }
}

void warn_factor_at_grid_edge(const RunState& s, Warnings& warnings) {
  if (s.kbest == 0) {
    warnings.warn(Warning::FactorAtGridEdge,
                  "the chosen bending factor is 0.000, the lower edge of the grid: under the prior the genetic "
                  "matrix is best left as estimated, and no bending is done; check that the prior heritabilities "
                  "and genetic correlations describe these traits");
  } else if (s.kbest == GridSize - 1) {
    warnings.warn(Warning::FactorAtGridEdge,
                  "the chosen bending factor is 1.000, the upper edge of the grid: the genetic matrix is replaced "
                  "entirely by m R (m the mean eigenvalue of R^-1 G), keeping none of its own correlations; check "
                  "the prior matrix and whether G was estimated from enough data to keep any of it");
  }
}

std::string no_factor_reason(const RunState& s) {
  const int nt = s.nt;
  std::string causes;
  auto add_cause = [&causes](const std::string& c) {
    if (!causes.empty()) causes += "; ";
    causes += c;
  };

  // With nt of 0, all_zero starts false, so no weight cause is named.
  bool all_zero = nt >= 1;
  for (int i = 1; i <= nt; ++i) all_zero = all_zero && s.W(i) == 0.0;
  if (all_zero) add_cause("every trait weight is zero");

  std::string low;
  int nlow = 0;
  for (int i = 1; i <= nt; ++i) {
    // A NaN prior heritability is not caught here; it falls through to the out-of-range list
    // below.
    if (s.PRIOR(i, i) <= 0.0) append_item(low, nlow, std::to_string(i));
  }
  if (nlow > 0) {
    add_cause(nlow == 1 ? "the prior heritability of trait " + low + " is zero or below"
                        : "the prior heritabilities of traits " + low + " are zero or below");
  }

  // Out of range apart from those just named: heritabilities above 1 (or undefined)
  // and genetic correlations outside -1..1.
  std::string out;
  int nout = 0;
  for (int i = 1; i <= nt; ++i) {
    const double h = s.PRIOR(i, i);
    // !(h <= 0.0) keeps out the heritabilities already named, so each trait appears in at most one
    // list.
    if (!(h <= 0.0) && !heritability_in_range(h)) append_item(out, nout, "heritability of trait " + std::to_string(i));
  }
  for (int i = 1; i <= nt - 1; ++i)
    for (int j = i + 1; j <= nt; ++j)
      if (!correlation_in_range(s.PRIOR(j, i))) {
        append_item(out, nout, "genetic correlation of traits " + std::to_string(i) + " and " + std::to_string(j));
      }
  if (nout > 0) add_cause("prior values out of range (" + out + ")");

  // Once any cause is found, the scores are not examined.
  if (!causes.empty()) return "no bending factor could be chosen: " + causes;

  bool any_number = false;
  // Distinguishes every score being NaN from some scores being numbers that are all at or below
  // -999.
  for (const double rho : s.RHO) any_number = any_number || !std::isnan(rho);
  return any_number ? "no bending factor could be chosen: no grid score exceeds -999 (check the prior matrix)"
                    : "no bending factor could be chosen: every grid score is undefined";
}

}  // namespace vcshrink
