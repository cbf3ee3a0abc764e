// Pooling part analyses into one matrix per component: the weighted mean of the
// estimates of each element, or the maximum-likelihood matrix that takes each part as a
// Wishart draw of its block, with the optimiser that reaches it and what it measured.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "parts/parts_table.h"

namespace vcshrink::parts {

enum class PoolMethod { MaximumLikelihood, Mean };

struct PoolOptions {
  PoolMethod method = PoolMethod::MaximumLikelihood;
  // A genetic part that is not positive semidefinite is first bent toward its residual
  // part by the smallest grid factor 0.001 k that makes it so; otherwise it is refused.
  bool bend_parts = false;
  int max_iterations = 500;  // EM, scoring and Newton steps together
  double tolerance = 1e-10;  // relative change of the log-likelihood and of the matrix
};

// A pair of traits by name, the first named first in the table's order.
struct TraitPair {
  std::string trait_1;
  std::string trait_2;
};

struct PooledComponent {
  std::vector<std::string> traits;  // the traits the component names, in the table's order
  int size = 0;
  std::vector<double> matrix;  // size x size, row by row, symmetric
  // Standard error of each element: that of the weighted mean of the part estimates,
  // sqrt(sum w^2 se^2) / sum w, where every estimate of it has one; NaN elsewhere.
  std::vector<double> se;
  bool has_se = false;  // some element has a standard error
  int analyses = 0;     // analyses that give this component
  // Maximum likelihood: the optimiser's iterations (0 where the estimate is closed-form),
  // the log-likelihood l(S) = -1/2 sum_k nu_k (log|S_k| + tr(S_k^-1 C_k)) at the result,
  // and whether it converged. NaN and false for the mean.
  int iterations = 0;
  double log_likelihood = 0.0;
  bool converged = false;
  double smallest_eigenvalue = 0.0;
  std::vector<TraitPair> unobserved_pairs;  // pairs no analysis estimates (filled by ml)
  // The element whose estimates differ most between analyses (max - min); spread 0 and
  // empty names where no element is estimated twice.
  TraitPair spread_pair;
  double largest_spread = 0.0;
};

struct BentPart {
  std::string analysis;
  double factor = 0.0;  // the grid factor 0.001 k it was bent by
};

struct PoolResult {
  PoolMethod method = PoolMethod::MaximumLikelihood;
  int analyses = 0;  // analyses in the table
  PooledComponent genetic;
  PooledComponent residual;
  std::optional<PooledComponent> prior;    // pooled by the mean; none when the table has none
  std::vector<std::string> genetic_only;   // traits the genetic component names and the residual does not
  std::vector<std::string> residual_only;  // and the other way round
  std::vector<BentPart> bent_parts;
};

// A table that cannot be pooled: one line naming the analysis or the traits.
class PoolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pools every component of table. Throws PoolError where a part is incomplete (an
// analysis that does not give every pair of its traits), not positive semidefinite
// (maximum likelihood without bend_parts), gives one component different weights, where
// the mean meets a pair that no analysis estimates, or a component has no rows.
PoolResult pool_parts(const PartsTable& table, const PoolOptions& options);

// The log-likelihood above of sigma (n x n, row by row) for the parts of one component
// as pool_parts forms them; for tests. NaN where some block is not positive definite.
struct Part {
  std::string analysis;
  std::vector<int> traits;     // indices into the component's traits, ascending
  std::vector<double> values;  // m x m, row by row
  double weight = 1.0;
};
double log_likelihood(const std::vector<Part>& parts, int n, const std::vector<double>& sigma);

// The parts of one component of table over the given traits (as pool_parts forms them,
// without bending); for tests. Given an analysis, only its part, and none where it names
// a trait outside traits.
std::vector<Part> component_parts(const PartsTable& table, Component c, const std::vector<std::string>& traits,
                                  const std::string* analysis = nullptr);

// Iterations of the maximum-likelihood optimiser, for tests: the log-likelihood after
// each accepted step (the first entry at the start).
struct Trace {
  std::vector<double> log_likelihoods;
};
std::vector<double> maximise_likelihood(const std::vector<Part>& parts, int n, const PoolOptions& options,
                                        PooledComponent& out, Trace* trace = nullptr);

}  // namespace vcshrink::parts
