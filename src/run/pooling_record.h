// What pooling part analyses did, as the run keeps it for the summary: the method, each
// component's optimiser figures, the pairs no analysis estimates, the parts bent first,
// and the standard errors of the pooled genetic elements.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vcshrink {

struct PooledFigures {
  int iterations = 0;
  double log_likelihood = 0.0;  // NaN where not defined
  bool converged = false;
  double smallest_eigenvalue = 0.0;
  std::vector<std::pair<std::string, std::string>> unobserved_pairs;
  std::pair<std::string, std::string> spread_pair;  // empty names for none
  double largest_spread = 0.0;
  int analyses = 0;
};

struct PoolingRecord {
  std::string method;  // "ml" or "mean"
  int analyses = 0;
  PooledFigures genetic;
  PooledFigures residual;
  std::vector<std::string> genetic_only;                   // traits of the genetic component alone
  std::vector<std::string> residual_only;                  // traits of the residual component alone
  std::vector<std::pair<std::string, double>> bent_parts;  // analysis, grid factor
  // Standard errors of the pooled genetic elements, nt x nt row by row; NaN where none;
  // empty where the table gives none.
  std::vector<double> genetic_se;
};

}  // namespace vcshrink
