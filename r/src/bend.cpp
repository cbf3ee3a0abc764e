// The R face of the bending library: R's matrices and vectors in, the library's result
// out as a nested list with the keys and nesting of the console program's summary.
// Problems come back as data (status, diagnostic, console notice; warnings with their
// codes and traits) for the R code to raise as R conditions, so that nothing is thrown
// across R's C interface.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vcshrink/vcshrink.h"

namespace {

using Rcpp::NumericMatrix;

// R keeps a matrix column by column, the library row by row.
vcshrink::Matrix to_matrix(const NumericMatrix& m) {
  vcshrink::Matrix out(m.nrow(), m.ncol());
  for (int i = 0; i < m.nrow(); ++i) {
    for (int j = 0; j < m.ncol(); ++j) out(i, j) = m(i, j);
  }
  return out;
}

// The result is built with R's own C interface: a call at 10 traits makes some forty
// objects, and through Rcpp's lists that cost as much as the bending. Every function
// below returns its object unprotected; a ListBuilder keeps its list and names protected
// while the elements are made, and each element is stored as soon as it is made.
class ListBuilder {
 public:
  explicit ListBuilder(R_xlen_t n)
      : list_(PROTECT(Rf_allocVector(VECSXP, n))), names_(PROTECT(Rf_allocVector(STRSXP, n))) {}
  ListBuilder(const ListBuilder&) = delete;
  ListBuilder& operator=(const ListBuilder&) = delete;

  ListBuilder& add(const char* name, SEXP value) {
    SET_VECTOR_ELT(list_, k_, value);
    SET_STRING_ELT(names_, k_, Rf_mkChar(name));
    ++k_;
    return *this;
  }
  // The list, named, unprotected (this builder's two protections are the last ones).
  SEXP done() {
    Rf_setAttrib(list_, R_NamesSymbol, names_);
    UNPROTECT(2);
    return list_;
  }

 private:
  SEXP list_;
  SEXP names_;
  R_xlen_t k_ = 0;
};

SEXP real(double x) { return Rf_ScalarReal(x); }
SEXP integer(int x) { return Rf_ScalarInteger(x); }
SEXP logical(bool x) { return Rf_ScalarLogical(x ? 1 : 0); }
SEXP text(const std::string& x) { return Rf_mkString(x.c_str()); }

// The trait names, when given, name the rows and columns of every traits x traits
// matrix and the elements of every per-trait vector.
struct Names {
  SEXP names = R_NilValue;     // character vector, or NULL
  SEXP dimnames = R_NilValue;  // list(names, names), or NULL
};

SEXP matrix(const vcshrink::Matrix& m, const Names& traits) {
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, m.rows, m.cols));
  double* x = REAL(out);
  for (int i = 0; i < m.rows; ++i) {
    for (int j = 0; j < m.cols; ++j) {
      x[static_cast<std::size_t>(j) * static_cast<std::size_t>(m.rows) + static_cast<std::size_t>(i)] = m(i, j);
    }
  }
  if (traits.dimnames != R_NilValue && m.rows == Rf_length(traits.names) && m.cols == m.rows) {
    Rf_setAttrib(out, R_DimNamesSymbol, traits.dimnames);
  }
  UNPROTECT(1);
  return out;
}

SEXP vector(const std::vector<double>& v, const Names& traits = {}) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())));
  std::copy(v.begin(), v.end(), REAL(out));
  if (traits.names != R_NilValue && static_cast<R_xlen_t>(v.size()) == Rf_xlength(traits.names)) {
    Rf_setAttrib(out, R_NamesSymbol, traits.names);
  }
  UNPROTECT(1);
  return out;
}

SEXP ints(const std::vector<int>& v) {
  SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), INTEGER(out));
  return out;
}

SEXP parameters(const vcshrink::Parameters& p, const Names& traits) {
  ListBuilder out(5);
  out.add("heritabilities", vector(p.heritabilities, traits));
  out.add("genetic_correlations", matrix(p.genetic_correlations, traits));
  out.add("phenotypic_correlations", matrix(p.phenotypic_correlations, traits));
  out.add("zeroed_traits", ints(p.zeroed_traits));
  out.add("zeroed_pairs", integer(p.zeroed_pairs));
  return out.done();
}

// The warnings as the summary lists them: a library call reads no file, so none has a place.
SEXP summary_warnings(const std::vector<vcshrink::BendWarning>& ws) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(ws.size())));
  for (std::size_t k = 0; k < ws.size(); ++k) {
    ListBuilder w(5);
    w.add("kind", text(ws[k].kind));
    w.add("class", text(ws[k].warning_class));
    w.add("source", R_NilValue);
    w.add("line", R_NilValue);
    w.add("text", text(ws[k].text));
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), w.done());
  }
  UNPROTECT(1);
  return out;
}

// What bending changed in one matrix; the place of the largest change as (row, column).
SEXP deviation(const vcshrink::Deviation& d) {
  ListBuilder out(6);
  out.add("elements", integer(d.elements));
  out.add("largest_absolute_change", real(d.largest_absolute_change));
  if (d.largest_row > 0) {
    out.add("largest_absolute_change_at", ints({d.largest_row, d.largest_column}));
  } else {
    out.add("largest_absolute_change_at", R_NilValue);
  }
  out.add("mean_absolute_change", real(d.mean_absolute_change));
  out.add("root_mean_square_change", real(d.root_mean_square_change));
  out.add("correlation", real(d.correlation));
  return out.done();
}

SEXP search(const vcshrink::BendResult& r) {
  if (!r.search) return R_NilValue;
  const vcshrink::Search& s = *r.search;
  // The canonical search only: the best factor of the score as a continuous function
  // of f, and that score. Only with positive definite results asked for: whether that
  // moved the choice, and the choice over the whole grid.
  ListBuilder out(3 + (s.continuous_factor ? 2 : 0) + (s.positive_definite_only ? 5 : 0));
  out.add("scores", vector(s.scores));
  out.add("best_index", integer(s.best_index));
  out.add("best_score", real(s.best_score));
  if (s.continuous_factor) {
    out.add("continuous_bending_factor", real(*s.continuous_factor));
    out.add("continuous_score", real(s.continuous_score.value_or(NAN)));
  }
  if (s.positive_definite_only) {
    out.add("positive_definite_only", logical(true));
    out.add("restriction_applied", logical(s.best_index != s.unrestricted_index));
    out.add("unrestricted_index", integer(s.unrestricted_index));
    out.add("unrestricted_bending_factor", real(s.unrestricted_factor));
    out.add("unrestricted_score", real(s.unrestricted_score));
  }
  return out.done();
}

SEXP result_list(const vcshrink::BendResult& r, const Names& traits) {
  ListBuilder out(16);
  out.add("program", text("vcshrink"));
  out.add("version", text(vcshrink::library_version()));
  out.add("title", text(r.title));
  out.add("traits", integer(r.traits));
  // The dimnames given, as the summary's trait_names; NULL without names.
  out.add("trait_names", traits.names);
  out.add("coefficient", real(r.coefficient));
  out.add("procedure", text(r.optimized ? "optimized" : "fixed"));
  out.add("bending_factor", real(r.bending_factor));
  out.add("weights", r.optimized ? vector(r.weights, traits) : R_NilValue);
  {
    ListBuilder m(8);
    m.add("genetic", matrix(r.genetic, traits));
    m.add("residual", matrix(r.residual, traits));
    m.add("prior", r.prior ? matrix(*r.prior, traits) : R_NilValue);
    m.add("genetic_full", matrix(r.genetic_full, traits));
    m.add("phenotypic", matrix(r.phenotypic, traits));
    m.add("genetic_bent", matrix(r.genetic_bent, traits));
    m.add("genetic_full_bent", matrix(r.genetic_full_bent, traits));
    m.add("phenotypic_bent", matrix(r.phenotypic_bent, traits));
    out.add("matrices", m.done());
  }
  out.add("parameters_before", parameters(r.parameters_before, traits));
  out.add("parameters_after", parameters(r.parameters_after, traits));
  {
    ListBuilder e(6);
    e.add("residual_positive_definite", logical(r.residual_positive_definite));
    e.add("mean", real(r.eigenvalue_mean));
    e.add("before", r.eigenvalues_before ? vector(*r.eigenvalues_before) : R_NilValue);
    e.add("after", r.eigenvalues_after ? vector(*r.eigenvalues_after) : R_NilValue);
    e.add("bent_positive_definite", r.bent_positive_definite ? logical(*r.bent_positive_definite) : R_NilValue);
    e.add("smallest_positive_definite_factor",
          r.smallest_positive_definite_factor ? real(*r.smallest_positive_definite_factor) : R_NilValue);
    out.add("eigenvalues", e.done());
  }
  out.add("search", search(r));
  {
    ListBuilder d(2);
    d.add("covariance", deviation(r.deviation_covariance));
    d.add("correlation", deviation(r.deviation_correlation));
    out.add("deviation", d.done());
  }
  out.add("warnings", summary_warnings(r.warnings));
  return out.done();
}

SEXP warnings_list(const std::vector<vcshrink::BendWarning>& ws) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(ws.size())));
  for (std::size_t k = 0; k < ws.size(); ++k) {
    ListBuilder w(3);
    w.add("code", text(ws[k].code));
    w.add("text", text(ws[k].text));
    w.add("traits", ints(ws[k].traits));
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), w.done());
  }
  UNPROTECT(1);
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

// One bending; it draws no random numbers, so R's random state is left alone (rng = false:
// a future on another process checks that it was). The matrices are numeric matrices of
// any shape (the library names what is wrong with them); a *_lower flag reads only the
// matrix's lower triangle. prior, factor, weights and names may be NULL; method is "",
// "exact" or "canonical"; names, the trait names, name the result's matrices and vectors.
// [[Rcpp::export(rng = false)]]
SEXP bend_core(NumericMatrix genetic, bool genetic_lower, NumericMatrix residual, bool residual_lower, SEXP prior,
               bool prior_lower, double coefficient, SEXP factor, SEXP weights, bool positive_definite,
               std::string method, SEXP names) {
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
  vcshrink::BendResult r;
  vcshrink::set_interrupt_check(r_interrupted);
  try {
    r = vcshrink::bend(in);
  } catch (const vcshrink::Interrupted&) {
    // Raised as R's interrupt, nothing returned.
    throw Rcpp::internal::InterruptedException();
  } catch (const vcshrink::BendError& e) {
    ListBuilder error(3);
    error.add("status", integer(static_cast<int>(e.status())));
    error.add("diagnostic", text(e.what()));
    error.add("notice", text(e.notice()));
    SEXP err = PROTECT(error.done());
    ListBuilder out(2);
    out.add("error", err);
    out.add("warnings", warnings_list(e.warnings()));
    SEXP value = out.done();
    UNPROTECT(1);
    return value;
  }
  Names traits;
  if (!Rf_isNull(names)) {
    traits.names = names;
    traits.dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(traits.dimnames, 0, names);
    SET_VECTOR_ELT(traits.dimnames, 1, names);
  }
  const char* searched = r.method == vcshrink::Method::Exact       ? "exact"
                         : r.method == vcshrink::Method::Canonical ? "canonical"
                                                                   : nullptr;
  ListBuilder out(3);
  out.add("result", result_list(r, traits));
  out.add("warnings", warnings_list(r.warnings));
  out.add("method", searched ? text(searched) : R_NilValue);
  SEXP value = out.done();
  if (!Rf_isNull(names)) UNPROTECT(1);
  return value;
}
