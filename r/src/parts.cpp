// The R face of part analyses: a parts table read from text into columns, pooled into
// named matrices with what pooling did, and a result's matrices in another program's
// layout. Problems come back as data ("error") for the R code to raise.
#include <Rcpp.h>

#include <string>
#include <vector>

#include "vcshrink/vcshrink.h"

namespace {

// The form every export below returns when the library throws a BendError: a list whose only key
// is "error", holding the message, for the R code to raise as an R condition.
Rcpp::List failure(const std::string& why) { return Rcpp::List::create(Rcpp::Named("error") = why); }

// Copies the matrix element by element; one character vector serves as both row and column names.
Rcpp::NumericMatrix named_matrix(const vcshrink::Matrix& m, const std::vector<std::string>& names) {
  Rcpp::NumericMatrix out(m.rows, m.cols);
  for (int i = 0; i < m.rows; ++i)
    for (int j = 0; j < m.cols; ++j) out(i, j) = m(i, j);
  const Rcpp::CharacterVector n = Rcpp::wrap(names);
  out.attr("dimnames") = Rcpp::List::create(n, n);
  return out;
}

Rcpp::List component(const vcshrink::PooledComponent& c) {
  // The pairs never observed, one row per pair and the two trait names in its two columns; with no
  // such pairs the matrix has zero rows.
  Rcpp::CharacterMatrix pairs(static_cast<int>(c.unobserved_pairs.size()), 2);
  for (std::size_t k = 0; k < c.unobserved_pairs.size(); ++k) {
    pairs(static_cast<int>(k), 0) = c.unobserved_pairs[k].first;
    pairs(static_cast<int>(k), 1) = c.unobserved_pairs[k].second;
  }
  return Rcpp::List::create(
      Rcpp::Named("matrix") = named_matrix(c.matrix, c.traits), Rcpp::Named("se") = named_matrix(c.se, c.traits),
      Rcpp::Named("analyses") = c.analyses, Rcpp::Named("iterations") = c.iterations,
      Rcpp::Named("log_likelihood") = c.log_likelihood, Rcpp::Named("converged") = c.converged,
      Rcpp::Named("smallest_eigenvalue") = c.smallest_eigenvalue, Rcpp::Named("unobserved_pairs") = pairs,
      Rcpp::Named("largest_spread") =
          c.spread_pair.first.empty()
              ? R_NilValue
              : static_cast<SEXP>(Rcpp::List::create(
                    Rcpp::Named("traits") = Rcpp::CharacterVector::create(c.spread_pair.first, c.spread_pair.second),
                    Rcpp::Named("spread") = c.largest_spread)));
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List read_parts_core(std::string text, std::string name) {
  vcshrink::PartsTable t;
  try {
    // A table that cannot be read comes back as data through failure(), not as a C++ exception
    // crossing into R.
    t = vcshrink::read_parts(text, name);
  } catch (const vcshrink::BendError& e) {
    return failure(e.what());
  }
  const std::size_t n = t.rows.size();
  Rcpp::CharacterVector analysis(n), comp(n), t1(n), t2(n);
  Rcpp::NumericVector estimate(n), se(n), weight(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = t.rows[i];
    analysis[i] = r.analysis;
    comp[i] = r.component;
    t1[i] = r.trait_1;
    t2[i] = r.trait_2;
    estimate[i] = r.estimate;
    // A row without a standard error gets NA in the se column, which pool_core turns back into an
    // unset se.
    se[i] = r.se ? *r.se : NA_REAL;
    weight[i] = r.weight;
  }
  return Rcpp::List::create(Rcpp::Named("analysis") = analysis, Rcpp::Named("component") = comp,
                            Rcpp::Named("trait_1") = t1, Rcpp::Named("trait_2") = t2,
                            Rcpp::Named("estimate") = estimate, Rcpp::Named("se") = se, Rcpp::Named("weight") = weight);
}

// [[Rcpp::export]]
Rcpp::List pool_core(Rcpp::CharacterVector analysis, Rcpp::CharacterVector comp, Rcpp::CharacterVector trait_1,
                     Rcpp::CharacterVector trait_2, Rcpp::NumericVector estimate, Rcpp::NumericVector se,
                     Rcpp::NumericVector weight, std::string method, bool bend_parts) {
  std::vector<vcshrink::PartsRow> rows;
  for (R_xlen_t i = 0; i < analysis.size(); ++i) {
    vcshrink::PartsRow r;
    r.analysis = Rcpp::as<std::string>(analysis[i]);
    r.component = Rcpp::as<std::string>(comp[i]);
    r.trait_1 = Rcpp::as<std::string>(trait_1[i]);
    r.trait_2 = Rcpp::as<std::string>(trait_2[i]);
    r.estimate = estimate[i];
    // NA standard errors stay unset, and an NA weight counts as 1.0, so a row read with no weight
    // pools with unit weight.
    if (!Rcpp::NumericVector::is_na(se[i])) r.se = se[i];
    r.weight = Rcpp::NumericVector::is_na(weight[i]) ? 1.0 : weight[i];
    rows.push_back(std::move(r));
  }
  vcshrink::PoolResult p;
  try {
    // The rows are checked again as a table before pooling; its errors and those of pool() take
    // the same failure path.
    const vcshrink::PartsTable table = vcshrink::parts_table(std::move(rows), "the parts table");
    // Any method other than "mean", including a misspelling, selects maximum likelihood, while
    // "method" in the result echoes the string as given.
    p = vcshrink::pool(table, method == "mean" ? vcshrink::PoolMethod::Mean : vcshrink::PoolMethod::MaximumLikelihood,
                       bend_parts);
  } catch (const vcshrink::BendError& e) {
    return failure(e.what());
  }
  Rcpp::CharacterVector bent_names;
  Rcpp::NumericVector bent_factors;
  // The analyses and factors of bent parts are split into two parallel columns, so that with no
  // bent parts the data frame has zero rows.
  for (const auto& [a, f] : p.bent_parts) bent_names.push_back(a), bent_factors.push_back(f);
  return Rcpp::List::create(
      Rcpp::Named("method") = method, Rcpp::Named("analyses") = p.analyses,
      Rcpp::Named("genetic") = component(p.genetic), Rcpp::Named("residual") = component(p.residual),
      Rcpp::Named("prior") = p.prior ? Rcpp::wrap(component(*p.prior)) : R_NilValue,
      Rcpp::Named("genetic_only_traits") = p.genetic_only, Rcpp::Named("residual_only_traits") = p.residual_only,
      Rcpp::Named("bent_parts") =
          Rcpp::DataFrame::create(Rcpp::Named("analysis") = bent_names, Rcpp::Named("factor") = bent_factors));
}

// [[Rcpp::export]]
Rcpp::List export_core(Rcpp::NumericMatrix genetic_bent, Rcpp::NumericMatrix residual, SEXP names, std::string format) {
  vcshrink::BendResult r;
  // The trait count comes from genetic_bent's rows, and residual is read over that same n by n
  // range; a 3 by 3 genetic_bent gives two 3 by 3 matrices.
  const int n = genetic_bent.nrow();
  r.traits = n;
  if (!Rf_isNull(names)) r.trait_names = Rcpp::as<std::vector<std::string>>(names);
  r.genetic_bent = vcshrink::Matrix(n, n);
  r.residual = vcshrink::Matrix(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      r.genetic_bent(i, j) = genetic_bent(i, j);
      r.residual(i, j) = residual(i, j);
    }
  try {
    // The result handed to export_matrices holds only the trait count, the names, genetic_bent and
    // residual; its text comes back under "text".
    return Rcpp::List::create(Rcpp::Named("text") = vcshrink::export_matrices(r, format));
  } catch (const vcshrink::BendError& e) {
    return failure(e.what());
  }
}
