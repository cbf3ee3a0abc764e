// The R face of the bending library: R's matrices and vectors in, the library's result
// out as a nested list with the keys and nesting of the console program's summary.
// Problems come back as data (status, diagnostic, console notice; warnings with their
// codes and traits) for the R code to raise as R conditions, so that nothing is thrown
// across R's C interface.
#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vcshrink/vcshrink.h"

namespace {

using Rcpp::List;
using Rcpp::Named;
using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

// R keeps a matrix column by column, the library row by row.
vcshrink::Matrix to_matrix(const NumericMatrix& m) {
  vcshrink::Matrix out(m.nrow(), m.ncol());
  for (int i = 0; i < m.nrow(); ++i) {
    for (int j = 0; j < m.ncol(); ++j) out(i, j) = m(i, j);
  }
  return out;
}

NumericMatrix from_matrix(const vcshrink::Matrix& m) {
  NumericMatrix out(m.rows, m.cols);
  for (int i = 0; i < m.rows; ++i) {
    for (int j = 0; j < m.cols; ++j) out(i, j) = m(i, j);
  }
  return out;
}

NumericVector from_vector(const std::vector<double>& v) { return NumericVector(v.begin(), v.end()); }

Rcpp::IntegerVector from_ints(const std::vector<int>& v) { return Rcpp::IntegerVector(v.begin(), v.end()); }

template <typename T, typename F>
SEXP or_null(const std::optional<T>& x, F convert) {
  return x ? Rcpp::wrap(convert(*x)) : R_NilValue;
}

SEXP number_or_null(const std::optional<double>& x) { return x ? Rcpp::wrap(*x) : R_NilValue; }

List parameters(const vcshrink::Parameters& p) {
  return List::create(Named("heritabilities") = from_vector(p.heritabilities),
                      Named("genetic_correlations") = from_matrix(p.genetic_correlations),
                      Named("phenotypic_correlations") = from_matrix(p.phenotypic_correlations),
                      Named("zeroed_traits") = from_ints(p.zeroed_traits),
                      Named("zeroed_pairs") = p.zeroed_pairs);
}

// What bending changed in one matrix; the place of the largest change as (row, column).
// The warnings as the summary lists them: a library call reads no file, so none has a place.
List summary_warnings(const std::vector<vcshrink::BendWarning>& ws) {
  List out(ws.size());
  for (std::size_t k = 0; k < ws.size(); ++k) {
    out[static_cast<R_xlen_t>(k)] =
        List::create(Named("kind") = ws[k].kind, Named("class") = ws[k].warning_class, Named("source") = R_NilValue,
                     Named("line") = R_NilValue, Named("text") = ws[k].text);
  }
  return out;
}

List deviation(const vcshrink::Deviation& d) {
  SEXP at = d.largest_row > 0 ? Rcpp::wrap(Rcpp::IntegerVector::create(d.largest_row, d.largest_column)) : R_NilValue;
  return List::create(Named("elements") = d.elements, Named("largest_absolute_change") = d.largest_absolute_change,
                      Named("largest_absolute_change_at") = at,
                      Named("mean_absolute_change") = d.mean_absolute_change,
                      Named("root_mean_square_change") = d.root_mean_square_change,
                      Named("correlation") = d.correlation);
}

SEXP search(const vcshrink::BendResult& r) {
  if (!r.search) return R_NilValue;
  const vcshrink::Search& s = *r.search;
  List out = List::create(Named("scores") = from_vector(s.scores), Named("best_index") = s.best_index,
                          Named("best_score") = s.best_score);
  // The canonical search only: the best factor of the score as a continuous function
  // of f, and that score.
  if (s.continuous_factor) {
    out.push_back(*s.continuous_factor, "continuous_bending_factor");
    out.push_back(s.continuous_score.value_or(NAN), "continuous_score");
  }
  // Only with positive definite results asked for: whether that moved the choice, and
  // the choice over the whole grid.
  if (s.positive_definite_only) {
    out.push_back(true, "positive_definite_only");
    out.push_back(s.best_index != s.unrestricted_index, "restriction_applied");
    out.push_back(s.unrestricted_index, "unrestricted_index");
    out.push_back(s.unrestricted_factor, "unrestricted_bending_factor");
    out.push_back(s.unrestricted_score, "unrestricted_score");
  }
  return out;
}

List result_list(const vcshrink::BendResult& r) {
  const auto matrix = [](const vcshrink::Matrix& m) { return from_matrix(m); };
  List matrices = List::create(
      Named("genetic") = from_matrix(r.genetic), Named("residual") = from_matrix(r.residual),
      Named("prior") = or_null(r.prior, matrix), Named("genetic_full") = from_matrix(r.genetic_full),
      Named("phenotypic") = from_matrix(r.phenotypic), Named("genetic_bent") = from_matrix(r.genetic_bent),
      Named("genetic_full_bent") = from_matrix(r.genetic_full_bent),
      Named("phenotypic_bent") = from_matrix(r.phenotypic_bent));
  const auto vector = [](const std::vector<double>& v) { return from_vector(v); };
  List eigenvalues = List::create(
      Named("residual_positive_definite") = r.residual_positive_definite, Named("mean") = r.eigenvalue_mean,
      Named("before") = or_null(r.eigenvalues_before, vector), Named("after") = or_null(r.eigenvalues_after, vector),
      Named("bent_positive_definite") = or_null(r.bent_positive_definite, [](bool b) { return b; }),
      Named("smallest_positive_definite_factor") = number_or_null(r.smallest_positive_definite_factor));
  return List::create(
      Named("program") = "vcshrink", Named("version") = vcshrink::library_version(), Named("title") = r.title,
      Named("traits") = r.traits, Named("coefficient") = r.coefficient,
      Named("procedure") = r.optimized ? "optimized" : "fixed", Named("bending_factor") = r.bending_factor,
      Named("weights") = r.optimized ? Rcpp::wrap(from_vector(r.weights)) : R_NilValue,
      Named("matrices") = matrices, Named("parameters_before") = parameters(r.parameters_before),
      Named("parameters_after") = parameters(r.parameters_after), Named("eigenvalues") = eigenvalues,
      Named("search") = search(r),
      Named("deviation") = List::create(Named("covariance") = deviation(r.deviation_covariance),
                                        Named("correlation") = deviation(r.deviation_correlation)),
      Named("warnings") = summary_warnings(r.warnings));
}

List warnings_list(const std::vector<vcshrink::BendWarning>& ws) {
  List out(ws.size());
  for (std::size_t k = 0; k < ws.size(); ++k) {
    out[static_cast<R_xlen_t>(k)] = List::create(Named("code") = ws[k].code, Named("text") = ws[k].text,
                                                 Named("traits") = from_ints(ws[k].traits));
  }
  return out;
}

vcshrink::Method method_named(const std::string& name) {
  if (name == "exact") return vcshrink::Method::Exact;
  if (name == "canonical") return vcshrink::Method::Canonical;
  return vcshrink::Method::Default;
}

// Ctrl-C during a call: R's check for a user interrupt, run where its jump out cannot
// cross the call's C++ frames. True when the user interrupted.
void check_user_interrupt(void*) { R_CheckUserInterrupt(); }
bool r_interrupted() { return R_ToplevelExec(check_user_interrupt, nullptr) == FALSE; }

}  // namespace

// One bending. The matrices are numeric matrices of any shape (the library names what
// is wrong with them); a *_lower flag reads only the matrix's lower triangle. prior,
// factor and weights may be NULL; method is "", "exact" or "canonical".
// [[Rcpp::export]]
List bend_core(NumericMatrix genetic, bool genetic_lower, NumericMatrix residual, bool residual_lower, SEXP prior,
               bool prior_lower, double coefficient, SEXP factor, SEXP weights, bool positive_definite,
               std::string method) {
  vcshrink::BendInput in;
  const auto form = [](bool lower) {
    return lower ? vcshrink::MatrixForm::LowerTriangle : vcshrink::MatrixForm::Symmetric;
  };
  in.genetic = to_matrix(genetic);
  in.genetic_form = form(genetic_lower);
  in.residual = to_matrix(residual);
  in.residual_form = form(residual_lower);
  if (!Rf_isNull(prior)) {
    in.prior = to_matrix(NumericMatrix(prior));
    in.prior_form = form(prior_lower);
  }
  in.coefficient = coefficient;
  if (!Rf_isNull(factor)) in.factor = Rcpp::as<double>(factor);
  if (!Rf_isNull(weights)) in.weights = Rcpp::as<std::vector<double>>(weights);
  in.positive_definite = positive_definite;
  in.method = method_named(method);
  vcshrink::set_interrupt_check(r_interrupted);
  try {
    const vcshrink::BendResult r = vcshrink::bend(in);
    const char* method = r.method == vcshrink::Method::Exact       ? "exact"
                         : r.method == vcshrink::Method::Canonical ? "canonical"
                                                                   : nullptr;
    return List::create(Named("result") = result_list(r), Named("warnings") = warnings_list(r.warnings),
                        Named("method") = method ? Rcpp::wrap(std::string(method)) : R_NilValue);
  } catch (const vcshrink::Interrupted&) {
    // Raised as R's interrupt, nothing returned.
    throw Rcpp::internal::InterruptedException();
  } catch (const vcshrink::BendError& e) {
    return List::create(Named("error") = List::create(Named("status") = static_cast<int>(e.status()),
                                                      Named("diagnostic") = std::string(e.what()),
                                                      Named("notice") = e.notice()),
                        Named("warnings") = warnings_list(e.warnings()));
  }
}
