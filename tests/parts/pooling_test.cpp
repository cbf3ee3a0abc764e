// Pooling part analyses: the mean of each element; the maximum-likelihood matrix of
// Wishart parts over overlapping subsets, checked for a likelihood that never falls, a
// maximum that no nearby positive semidefinite matrix beats (also on the boundary), and
// the closed form of complete analyses; and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "parts/pooling.h"

namespace vcshrink::parts {
namespace {

std::string trait(int i) { return std::string(1, 't').append(std::to_string(i)); }

// A table row by row from (analysis, component, trait i, trait j, estimate).
void add(PartsTable& t, const std::string& a, Component c, int i, int j, double x, double w = 1.0) {
  PartRow r;
  r.analysis = a;
  r.component = c;
  r.trait_1 = trait(i);
  r.trait_2 = trait(j);
  r.estimate = x;
  r.weight = w;
  r.line = static_cast<int>(t.rows.size()) + 2;
  for (const std::string& n : {r.trait_1, r.trait_2})
    if (std::find(t.traits.begin(), t.traits.end(), n) == t.traits.end()) t.traits.push_back(n);
  t.rows.push_back(r);
}

// Wishart draws S = X'X / nu, X nu x m rows from N(0, sigma restricted to subset).
std::vector<double> wishart(std::mt19937_64& gen, const std::vector<double>& sigma, int n, const std::vector<int>& sub,
                            int nu) {
  const int m = static_cast<int>(sub.size());
  // Cholesky of the block.
  std::vector<double> l(static_cast<std::size_t>(m * m), 0.0);
  for (int j = 0; j < m; ++j)
    for (int i = j; i < m; ++i) {
      double s = sigma[static_cast<std::size_t>(sub[i] * n + sub[j])];
      for (int k = 0; k < j; ++k) s -= l[i * m + k] * l[j * m + k];
      l[i * m + j] = i == j ? std::sqrt(s) : s / l[j * m + j];
    }
  std::normal_distribution<double> z;
  std::vector<double> s(static_cast<std::size_t>(m * m), 0.0), x(static_cast<std::size_t>(m));
  for (int r = 0; r < nu; ++r) {
    std::vector<double> e(static_cast<std::size_t>(m));
    for (double& v : e) v = z(gen);
    for (int i = 0; i < m; ++i) {
      x[i] = 0.0;
      for (int k = 0; k <= i; ++k) x[i] += l[i * m + k] * e[k];
    }
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) s[i * m + j] += x[i] * x[j] / nu;
  }
  return s;
}

// A known 6-trait sigma and parts over overlapping subsets (pairs and triples).
PartsTable simulated(std::mt19937_64& gen, int nu) {
  const int n = 6;
  std::vector<double> sigma(n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) sigma[i * n + j] = (i == j ? 1.0 + 0.2 * i : 0.4 * std::pow(0.8, std::abs(i - j)));
  const std::vector<std::vector<int>> subsets{{0, 1}, {1, 2, 3}, {3, 4}, {4, 5}, {0, 5}, {2, 4}, {0, 1, 2}, {1, 5}};
  PartsTable t;
  int k = 0;
  for (const auto& sub : subsets) {
    const std::vector<double> s = wishart(gen, sigma, n, sub, nu);
    const int m = static_cast<int>(sub.size());
    const std::string a = std::string(1, 'a').append(std::to_string(k++));
    for (int i = 0; i < m; ++i)
      for (int j = 0; j <= i; ++j) add(t, a, Component::Genetic, sub[j], sub[i], s[i * m + j], nu);
  }
  // t0..t5 appear out of order; keep the table's order of first appearance.
  return t;
}

// l at sigma and at sigma moved a little along random symmetric directions, kept
// positive semidefinite by moving its Cholesky factor: none may be higher.
void expect_local_maximum(const std::vector<Part>& parts, int n, const std::vector<double>& sigma) {
  const double best = log_likelihood(parts, n, sigma);
  // Symmetric square root by eigen-free means: a factor F with F F' = sigma from an LDL
  // that allows zero pivots.
  std::vector<double> f(static_cast<std::size_t>(n * n), 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) {
      double s = sigma[static_cast<std::size_t>(i * n + j)];
      for (int k = 0; k < j; ++k) s -= f[i * n + k] * f[j * n + k];
      if (i == j)
        f[j * n + j] = std::sqrt(std::max(s, 0.0));
      else
        f[i * n + j] = f[j * n + j] > 1e-9 ? s / f[j * n + j] : 0.0;
    }
  std::mt19937_64 gen(7);
  std::normal_distribution<double> z;
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<double> d(f.size());
    for (double& x : d) x = z(gen);
    for (const double h : {1e-3, 1e-5}) {
      std::vector<double> g = f, s(sigma.size(), 0.0);
      for (std::size_t e = 0; e < g.size(); ++e) g[e] += h * d[e];
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          for (int k = 0; k < n; ++k) s[i * n + j] += g[i * n + k] * g[j * n + k];
      const double l = log_likelihood(parts, n, s);
      if (!std::isnan(l)) {
        EXPECT_LE(l, best + 1e-9 * std::abs(best)) << "trial " << trial << " h " << h;
      }
    }
  }
}

TEST(Pooling, LikelihoodNeverFallsAndTheMaximumHolds) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    std::mt19937_64 gen(seed);
    const PartsTable t = simulated(gen, 50);
    const std::vector<std::string> traits = t.traits;
    const std::vector<Part> parts = component_parts(t, Component::Genetic, traits);
    const int n = static_cast<int>(traits.size());
    PooledComponent out;
    Trace trace;
    const std::vector<double> sigma = maximise_likelihood(parts, n, PoolOptions{}, out, &trace);
    EXPECT_TRUE(out.converged) << seed;
    ASSERT_GT(trace.log_likelihoods.size(), 2u);
    for (std::size_t i = 1; i < trace.log_likelihoods.size(); ++i)
      EXPECT_GE(trace.log_likelihoods[i], trace.log_likelihoods[i - 1]) << "seed " << seed << " step " << i;
    EXPECT_EQ(out.log_likelihood, log_likelihood(parts, n, sigma));
    expect_local_maximum(parts, n, sigma);
  }
}

TEST(Pooling, MaximumOnTheBoundary) {
  // Correlations 0.95, 0.95 and 0 cannot hold together: the maximum is singular.
  PartsTable t;
  add(t, "ab", Component::Genetic, 1, 1, 1.0, 100), add(t, "ab", Component::Genetic, 1, 2, 0.95, 100),
      add(t, "ab", Component::Genetic, 2, 2, 1.0, 100);
  add(t, "ac", Component::Genetic, 1, 1, 1.0, 100), add(t, "ac", Component::Genetic, 1, 3, 0.95, 100),
      add(t, "ac", Component::Genetic, 3, 3, 1.0, 100);
  add(t, "bc", Component::Genetic, 2, 2, 1.0, 100), add(t, "bc", Component::Genetic, 2, 3, 0.0, 100),
      add(t, "bc", Component::Genetic, 3, 3, 1.0, 100);
  const std::vector<Part> parts = component_parts(t, Component::Genetic, t.traits);
  PooledComponent out;
  const std::vector<double> sigma = maximise_likelihood(parts, 3, PoolOptions{}, out);
  EXPECT_TRUE(out.converged);
  expect_local_maximum(parts, 3, sigma);
}

// Whether a - shift I (n x n) has a Cholesky factor: its smallest eigenvalue exceeds shift.
bool above(std::vector<double> a, int n, double shift) {
  for (int i = 0; i < n; ++i) a[static_cast<std::size_t>(i * n + i)] -= shift;
  for (int j = 0; j < n; ++j) {
    double d = a[static_cast<std::size_t>(j * n + j)];
    for (int k = 0; k < j; ++k) d -= a[static_cast<std::size_t>(j * n + k)] * a[static_cast<std::size_t>(j * n + k)];
    if (!(d > 0.0)) return false;
    d = std::sqrt(d);
    a[static_cast<std::size_t>(j * n + j)] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = a[static_cast<std::size_t>(i * n + j)];
      for (int k = 0; k < j; ++k) s -= a[static_cast<std::size_t>(i * n + k)] * a[static_cast<std::size_t>(j * n + k)];
      a[static_cast<std::size_t>(i * n + j)] = s / d;
    }
  }
  return true;
}

TEST(Pooling, BivariateAnalysesWithAMaximumOnTheBoundary) {
  // Every pair of 12 traits from few records: the noisy correlations cannot hold
  // together and the maximum is singular. At a maximum over positive semidefinite
  // matrices the derivative D of l, computed here anew from the 2 x 2 blocks, satisfies
  // D sigma = 0 (nothing within sigma's range raises l) and D <= 0 (nothing outside it
  // does); a search stopped short of the maximum fails either.
  const int n = 12;
  std::vector<double> truth(static_cast<std::size_t>(n * n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) truth[static_cast<std::size_t>(i * n + j)] = std::pow(0.7, std::abs(i - j) / 2.0);
  for (const unsigned seed : {5u, 6u, 7u}) {
    std::mt19937_64 gen(seed);
    PartsTable t;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        const std::vector<double> s = wishart(gen, truth, n, {i, j}, 20);
        const std::string a = trait(i) + "-" + trait(j);
        add(t, a, Component::Genetic, i, i, s[0], 20), add(t, a, Component::Genetic, i, j, s[1], 20),
            add(t, a, Component::Genetic, j, j, s[3], 20);
      }
    const std::vector<Part> parts = component_parts(t, Component::Genetic, t.traits);
    PooledComponent out;
    Trace trace;
    // Newton steps that converge fast there need some 40 steps in all; steps that crawl
    // toward the singular maximum need up to 200 and more.
    PoolOptions options;
    options.max_iterations = 100;
    const std::vector<double> sigma = maximise_likelihood(parts, n, options, out, &trace);
    ASSERT_TRUE(out.converged) << seed;
    for (std::size_t i = 1; i < trace.log_likelihoods.size(); ++i)
      EXPECT_GE(trace.log_likelihoods[i], trace.log_likelihoods[i - 1]) << "seed " << seed << " step " << i;
    EXPECT_EQ(out.log_likelihood, log_likelihood(parts, n, sigma));
    double top = 0.0;
    for (int i = 0; i < n; ++i) top = std::max(top, sigma[static_cast<std::size_t>(i * n + i)]);
    EXPECT_FALSE(above(sigma, n, 1e-9 * top)) << "seed " << seed << ": the maximum is not on the boundary";
    std::vector<double> d(sigma.size(), 0.0);
    for (const Part& p : parts) {
      const int a = p.traits[0], b = p.traits[1];
      const double s11 = sigma[static_cast<std::size_t>(a * n + a)], s12 = sigma[static_cast<std::size_t>(a * n + b)],
                   s22 = sigma[static_cast<std::size_t>(b * n + b)], det = s11 * s22 - s12 * s12;
      const double w[4] = {s22 / det, -s12 / det, -s12 / det, s11 / det};
      const double* c = p.values.data();
      double wc[4], wcw[4];
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) wc[i * 2 + j] = w[i * 2] * c[j] + w[i * 2 + 1] * c[2 + j];
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) wcw[i * 2 + j] = wc[i * 2] * w[j] + wc[i * 2 + 1] * w[2 + j];
      const int idx[2] = {a, b};
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          d[static_cast<std::size_t>(idx[i] * n + idx[j])] += -0.5 * p.weight * (w[i * 2 + j] - wcw[i * 2 + j]);
    }
    // The scale of D: the weight of the analyses holding one trait over its variance.
    const double scale = 20.0 * (n - 1) / top;
    double worst = 0.0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0.0;
        for (int k = 0; k < n; ++k)
          s += d[static_cast<std::size_t>(i * n + k)] * sigma[static_cast<std::size_t>(k * n + j)];
        worst = std::max(worst, std::abs(s));
      }
    EXPECT_LE(worst, 1e-7 * scale * top) << "seed " << seed;
    std::vector<double> minus_d(d.size());
    for (std::size_t e = 0; e < d.size(); ++e) minus_d[e] = -d[e];
    EXPECT_TRUE(above(minus_d, n, -1e-7 * scale)) << "seed " << seed << ": l rises outside sigma's range";
    expect_local_maximum(parts, n, sigma);
  }
}

TEST(Pooling, CompleteAnalysesAndTheMean) {
  PartsTable t;
  add(t, "all", Component::Genetic, 1, 1, 0.3), add(t, "all", Component::Genetic, 2, 1, 0.1),
      add(t, "all", Component::Genetic, 2, 2, 0.2);
  add(t, "all", Component::Residual, 1, 1, 0.7), add(t, "all", Component::Residual, 2, 1, 0.15),
      add(t, "all", Component::Residual, 2, 2, 0.8);
  for (const PoolMethod m : {PoolMethod::MaximumLikelihood, PoolMethod::Mean}) {
    const PoolResult r = pool_parts(t, {m});
    EXPECT_EQ(r.genetic.matrix, (std::vector<double>{0.3, 0.1, 0.1, 0.2}));
    EXPECT_EQ(r.residual.matrix, (std::vector<double>{0.7, 0.15, 0.15, 0.8}));
    EXPECT_EQ(r.genetic.traits, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_FALSE(r.prior.has_value());
  }
  // Weighted means of the analyses that estimate each element.
  add(t, "b", Component::Genetic, 1, 1, 0.5, 3.0);
  add(t, "b", Component::Residual, 1, 1, 0.9, 3.0);
  const PoolResult r = pool_parts(t, {PoolMethod::Mean});
  EXPECT_EQ(r.genetic.matrix[0], (0.3 + 3.0 * 0.5) / 4.0);
  EXPECT_EQ(r.genetic.matrix[3], 0.2);
  EXPECT_EQ(r.genetic.largest_spread, 0.5 - 0.3);
  EXPECT_EQ(r.genetic.spread_pair.trait_1, "t1");
  EXPECT_EQ(r.analyses, 2);
}

TEST(Pooling, UnobservedPairsAreFilledByMaximumLikelihoodOnly) {
  PartsTable t;
  for (const Component c : {Component::Genetic, Component::Residual}) {
    add(t, "ab", c, 1, 1, 1.0, 10), add(t, "ab", c, 1, 2, 0.5, 10), add(t, "ab", c, 2, 2, 1.0, 10);
    add(t, "bc", c, 2, 2, 1.0, 10), add(t, "bc", c, 2, 3, 0.5, 10), add(t, "bc", c, 3, 3, 1.0, 10);
  }
  const PoolResult r = pool_parts(t, {});
  ASSERT_EQ(r.genetic.unobserved_pairs.size(), 1u);
  EXPECT_EQ(r.genetic.unobserved_pairs[0].trait_1, "t1");
  EXPECT_EQ(r.genetic.unobserved_pairs[0].trait_2, "t3");
  EXPECT_TRUE(std::isfinite(r.genetic.matrix[2]));
  try {
    pool_parts(t, {PoolMethod::Mean});
    FAIL();
  } catch (const PoolError& e) {
    EXPECT_NE(std::string(e.what()).find("no analysis estimates the residual element \"t1\", \"t3\""),
              std::string::npos)
        << e.what();
  }
}

TEST(Pooling, RefusalsAndBentParts) {
  const auto both = [](PartsTable& t, const std::string& a, double g12, double r12) {
    add(t, a, Component::Genetic, 1, 1, 1.0), add(t, a, Component::Genetic, 1, 2, g12),
        add(t, a, Component::Genetic, 2, 2, 1.0);
    add(t, a, Component::Residual, 1, 1, 2.0), add(t, a, Component::Residual, 1, 2, r12),
        add(t, a, Component::Residual, 2, 2, 2.0);
  };
  PartsTable bad;
  both(bad, "a", 1.2, 0.5);  // a genetic correlation of 1.2
  both(bad, "b", 0.5, 0.5);
  const struct {
    PartsTable table;
    PoolOptions options;
    std::string says;
  } cases[] = {
      {bad,
       {},
       "analysis \"a\": its genetic part is not positive semidefinite (smallest eigenvalue -0.2); --bend-parts"},
      {[&] {
         PartsTable t;
         both(t, "a", 0.5, 0.5);
         add(t, "c", Component::Genetic, 1, 1, 1.0), add(t, "c", Component::Genetic, 3, 3, 1.0);
         return t;
       }(),
       {},
       "analysis \"c\" gives no genetic element \"t1\", \"t3\""},
      {[&] {
         PartsTable t;
         both(t, "a", 0.5, 0.5);
         add(t, "c", Component::Residual, 1, 1, 1.0, 2.0), add(t, "c", Component::Residual, 1, 2, 0.1, 3.0),
             add(t, "c", Component::Residual, 2, 2, 1.0, 2.0);
         return t;
       }(),
       {},
       "analysis \"c\" gives its residual elements different weights"},
      {[&] {
         PartsTable t;
         add(t, "a", Component::Residual, 1, 1, 1.0);
         return t;
       }(),
       {},
       "the parts table has no genetic rows"},
  };
  for (const auto& c : cases) {
    try {
      pool_parts(c.table, c.options);
      ADD_FAILURE() << c.says;
    } catch (const PoolError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  PoolOptions bend;
  bend.bend_parts = true;
  const PoolResult r = pool_parts(bad, bend);
  ASSERT_EQ(r.bent_parts.size(), 1u);
  EXPECT_EQ(r.bent_parts[0].analysis, "a");
  // R^-1 G has eigenvalues 0.88 and -0.0667 (R = 2 I + 0.5 off): mean 0.4067; the factor
  // k/1000 is the first with (1 - f) lambda_min + f mean >= 0.
  const double lmin = (1.0 - 1.2) / (2.0 - 0.5), lmax = (1.0 + 1.2) / (2.0 + 0.5), mean = (lmin + lmax) / 2;
  int k = 0;
  while ((1.0 - 0.001 * k) * lmin + 0.001 * k * mean < 0.0) ++k;
  EXPECT_NEAR(r.bent_parts[0].factor, 0.001 * k, 1e-12);
  EXPECT_GE(r.genetic.smallest_eigenvalue, -1e-12);

  // Beside analyses of other traits the part is bent toward its own residual part, the
  // same bending; one whose residual part has other traits is refused, naming it.
  const auto other = [](PartsTable& t, const std::string& a, int i, int j) {
    add(t, a, Component::Genetic, i, i, 1.0), add(t, a, Component::Genetic, i, j, 0.3),
        add(t, a, Component::Genetic, j, j, 1.0);
    add(t, a, Component::Residual, i, i, 2.0), add(t, a, Component::Residual, i, j, 0.5),
        add(t, a, Component::Residual, j, j, 2.0);
  };
  PartsTable apart;
  both(apart, "a", 1.2, 0.5);
  other(apart, "b", 2, 3);
  other(apart, "c", 3, 4);
  const PoolResult ra = pool_parts(apart, bend);
  ASSERT_EQ(ra.bent_parts.size(), 1u);
  EXPECT_EQ(ra.bent_parts[0].analysis, "a");
  EXPECT_NEAR(ra.bent_parts[0].factor, 0.001 * k, 1e-12);
  PartsTable mismatched;
  add(mismatched, "a", Component::Genetic, 1, 1, 1.0), add(mismatched, "a", Component::Genetic, 1, 2, 1.2),
      add(mismatched, "a", Component::Genetic, 2, 2, 1.0);
  add(mismatched, "a", Component::Residual, 1, 1, 2.0), add(mismatched, "a", Component::Residual, 1, 3, 0.5),
      add(mismatched, "a", Component::Residual, 3, 3, 2.0);
  other(mismatched, "b", 2, 3);
  try {
    pool_parts(mismatched, bend);
    ADD_FAILURE() << "a part bent toward a residual part of other traits";
  } catch (const PoolError& e) {
    EXPECT_NE(std::string(e.what()).find("analysis \"a\": its genetic part is not positive semidefinite and it has "
                                         "no residual part of the same traits"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace vcshrink::parts
