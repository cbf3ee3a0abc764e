// The R face of the bending library: R's matrices and vectors in, the library's result
// out as a nested list with the keys and nesting of the console program's summary.
// Problems come back as data (status, diagnostic, console notice; warnings with their
// codes and traits) for the R code to raise as R conditions, so that nothing is thrown
// across R's C interface. Arguments in the forms a loop over replicates passes (double
// matrices or lower-triangle vectors, plain numbers and flags) are checked here; any
// other form, and every argument that is wrong, is left to the R code's conversions and
// its errors.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "vcshrink/vcshrink.h"

namespace {

// R keeps a matrix column by column, the library row by row.
vcshrink::Matrix to_matrix(const double* x, int rows, int cols) {
  vcshrink::Matrix out(rows, cols);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      out(i, j) = x[static_cast<std::size_t>(j) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(i)];
    }
  }
  return out;
}

// The result is built with R's own C interface: a call at 10 traits makes some forty
// objects, and through Rcpp's lists that cost as much as the bending. Every function
// below returns its object unprotected; a ListBuilder keeps its list and names protected
// while the elements are made, and each element is stored as soon as it is made.
//
// The keys of a list whose keys never change: their character vector is made on the
// first call and kept (never to be changed: R copies it before any change), so that a
// call does not look up some eighty strings in R's table of them again.
class Keys {
 public:
  Keys(std::initializer_list<const char*> keys) : keys_(keys) {}
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  R_xlen_t size() const { return static_cast<R_xlen_t>(keys_.size()); }
  SEXP names() {
    if (names_ == nullptr) {
      SEXP v = PROTECT(Rf_allocVector(STRSXP, size()));
      for (R_xlen_t k = 0; k < size(); ++k) SET_STRING_ELT(v, k, Rf_mkChar(keys_[static_cast<std::size_t>(k)]));
      MARK_NOT_MUTABLE(v);
      R_PreserveObject(v);
      UNPROTECT(1);
      names_ = v;
    }
    return names_;
  }

 private:
  std::vector<const char*> keys_;
  SEXP names_ = nullptr;
};

class ListBuilder {
 public:
  explicit ListBuilder(R_xlen_t n)
      : list_(PROTECT(Rf_allocVector(VECSXP, n))), names_(PROTECT(Rf_allocVector(STRSXP, n))) {}
  // A list of the fixed keys, added in their order.
  explicit ListBuilder(Keys& keys) : keys_(&keys), list_(PROTECT(Rf_allocVector(VECSXP, keys.size()))) {
    names_ = PROTECT(keys.names());
  }
  ListBuilder(const ListBuilder&) = delete;
  ListBuilder& operator=(const ListBuilder&) = delete;

  // With fixed keys, name is the key of this place (the agreement tests compare every key
  // with the summary's).
  ListBuilder& add(const char* name, SEXP value) {
    SET_VECTOR_ELT(list_, k_, value);
    if (keys_ == nullptr) SET_STRING_ELT(names_, k_, Rf_mkChar(name));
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
  Keys* keys_ = nullptr;
  SEXP list_;
  SEXP names_;
  R_xlen_t k_ = 0;
};

// A string made once and kept, for the strings every result holds.
SEXP kept_text(SEXP& slot, const char* x) {
  if (slot == nullptr) {
    SEXP v = PROTECT(Rf_mkString(x));
    MARK_NOT_MUTABLE(v);
    R_PreserveObject(v);
    UNPROTECT(1);
    slot = v;
  }
  return slot;
}

// Ctrl-C during a call: R's check for a user interrupt, run where its jump out cannot
// cross the call's C++ frames. True when the user interrupted.
void check_user_interrupt(void*) { R_CheckUserInterrupt(); }
bool r_interrupted() { return R_ToplevelExec(check_user_interrupt, nullptr) == FALSE; }

SEXP real(double x) { return Rf_ScalarReal(x); }
SEXP integer(int x) { return Rf_ScalarInteger(x); }
SEXP logical(bool x) { return Rf_ScalarLogical(x ? 1 : 0); }
SEXP text(const std::string& x) { return Rf_mkString(x.c_str()); }

// The trait names, when given, name the rows and columns of every traits x traits
// matrix and the elements of every per-trait vector. dim, c(traits, traits), serves
// every such matrix of one result.
struct Names {
  SEXP names = R_NilValue;     // character vector, or NULL
  SEXP dimnames = R_NilValue;  // list(names, names), or NULL
  SEXP dim = R_NilValue;       // integer c(n, n), or NULL
  int traits = -1;
};

// Matrix which of r as an R matrix, formed from the run's record straight into R's
// column order.
SEXP matrix(const vcshrink::BendResult& r, vcshrink::ResultMatrix which, const Names& traits) {
  const int n = r.traits;
  SEXP out;
  if (traits.dim != R_NilValue) {
    out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n) * n));
    Rf_setAttrib(out, R_DimSymbol, traits.dim);
  } else {
    out = PROTECT(Rf_allocMatrix(REALSXP, n, n));
  }
  if (!vcshrink::result_matrix(r, which, REAL(out), vcshrink::MatrixOrder::ColumnMajor)) {
    UNPROTECT(1);
    return R_NilValue;
  }
  if (traits.dimnames != R_NilValue && n == Rf_length(traits.names)) Rf_setAttrib(out, R_DimNamesSymbol, traits.dimnames);
  // The matrices of a result of hundreds of traits take a while to copy: Ctrl-C is heeded
  // between them (R's jump to the top level then drops what was made).
  if (static_cast<std::size_t>(n) * static_cast<std::size_t>(n) >= 65536 && r_interrupted()) {
    throw Rcpp::internal::InterruptedException();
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

SEXP parameters(const vcshrink::BendResult& r, bool after, const Names& traits) {
  static Keys keys{"heritabilities", "genetic_correlations", "phenotypic_correlations", "zeroed_traits",
                   "zeroed_pairs"};
  using M = vcshrink::ResultMatrix;
  const vcshrink::Parameters& p = after ? r.parameters_after : r.parameters_before;
  ListBuilder out(keys);
  out.add("heritabilities", vector(p.heritabilities, traits));
  out.add("genetic_correlations",
          matrix(r, after ? M::GeneticCorrelationsAfter : M::GeneticCorrelationsBefore, traits));
  out.add("phenotypic_correlations",
          matrix(r, after ? M::PhenotypicCorrelationsAfter : M::PhenotypicCorrelationsBefore, traits));
  out.add("zeroed_traits", ints(p.zeroed_traits));
  out.add("zeroed_pairs", integer(p.zeroed_pairs));
  return out.done();
}

// The warnings as the summary lists them: a library call reads no file, so none has a place.
SEXP summary_warnings(const std::vector<vcshrink::BendWarning>& ws) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(ws.size())));
  static Keys keys{"kind", "class", "source", "line", "text"};
  for (std::size_t k = 0; k < ws.size(); ++k) {
    ListBuilder w(keys);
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
  static Keys keys{"elements",
                   "largest_absolute_change",
                   "largest_absolute_change_at",
                   "mean_absolute_change",
                   "root_mean_square_change",
                   "correlation"};
  ListBuilder out(keys);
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
  static Keys keys{"program",     "version",        "title",     "traits",   "trait_names",       "coefficient",
                   "procedure",   "bending_factor", "weights",   "matrices", "parameters_before", "parameters_after",
                   "eigenvalues", "search",         "deviation", "warnings"};
  static Keys matrix_keys{"genetic",      "residual",          "prior",          "genetic_full", "phenotypic",
                          "genetic_bent", "genetic_full_bent", "phenotypic_bent"};
  static Keys eigenvalue_keys{"residual_positive_definite",       "mean", "before", "after", "bent_positive_definite",
                              "smallest_positive_definite_factor"};
  static Keys deviation_keys{"covariance", "correlation"};
  static SEXP program = nullptr, version = nullptr, optimized = nullptr, fixed = nullptr;
  ListBuilder out(keys);
  out.add("program", kept_text(program, "vcshrink"));
  out.add("version", kept_text(version, vcshrink::library_version()));
  out.add("title", text(r.title));
  out.add("traits", integer(r.traits));
  // The dimnames given, as the summary's trait_names; NULL without names.
  out.add("trait_names", traits.names);
  out.add("coefficient", real(r.coefficient));
  out.add("procedure", r.optimized ? kept_text(optimized, "optimized") : kept_text(fixed, "fixed"));
  out.add("bending_factor", real(r.bending_factor));
  out.add("weights", r.optimized ? vector(r.weights, traits) : R_NilValue);
  {
    ListBuilder m(matrix_keys);
    using M = vcshrink::ResultMatrix;
    m.add("genetic", matrix(r, M::Genetic, traits));
    m.add("residual", matrix(r, M::Residual, traits));
    m.add("prior", r.prior ? matrix(r, M::Prior, traits) : R_NilValue);
    m.add("genetic_full", matrix(r, M::GeneticFull, traits));
    m.add("phenotypic", matrix(r, M::Phenotypic, traits));
    m.add("genetic_bent", matrix(r, M::GeneticBent, traits));
    m.add("genetic_full_bent", matrix(r, M::GeneticFullBent, traits));
    m.add("phenotypic_bent", matrix(r, M::PhenotypicBent, traits));
    out.add("matrices", m.done());
  }
  out.add("parameters_before", parameters(r, false, traits));
  out.add("parameters_after", parameters(r, true, traits));
  {
    ListBuilder e(eigenvalue_keys);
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
    ListBuilder d(deviation_keys);
    d.add("covariance", deviation(r.deviation_covariance));
    d.add("correlation", deviation(r.deviation_correlation));
    out.add("deviation", d.done());
  }
  out.add("warnings", summary_warnings(r.warnings));
  return out.done();
}

SEXP warnings_list(const std::vector<vcshrink::BendWarning>& ws) {
  static Keys keys{"code", "text", "traits"};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(ws.size())));
  for (std::size_t k = 0; k < ws.size(); ++k) {
    ListBuilder w(keys);
    w.add("code", text(ws[k].code));
    w.add("text", text(ws[k].text));
    w.add("traits", ints(ws[k].traits));
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), w.done());
  }
  UNPROTECT(1);
  return out;
}

vcshrink::Method method_named(const char* name) {
  if (std::strcmp(name, "exact") == 0) return vcshrink::Method::Exact;
  if (std::strcmp(name, "canonical") == 0) return vcshrink::Method::Canonical;
  return vcshrink::Method::Default;
}

// Bends and forms what bend() returns: the result, of class "vcshrink", with the
// warnings as data in its attribute "warnings" and the search that ran in "method"; or,
// where the input cannot be bent, list(error = list(status, diagnostic, notice),
// warnings). names, the trait names (a character vector or NULL), name the result's
// matrices and vectors.
SEXP bend_and_form(const vcshrink::BendInput& in, SEXP names) {
  static Keys error_keys{"status", "diagnostic", "notice"};
  static Keys failure_keys{"error", "warnings"};
  static SEXP exact = nullptr, canonical = nullptr, result_class = nullptr;
  static SEXP warnings_symbol = Rf_install("warnings");
  static SEXP method_symbol = Rf_install("method");
  vcshrink::BendResult r;
  vcshrink::set_interrupt_check(r_interrupted);
  try {
    r = vcshrink::bend(in, vcshrink::ResultMatrices::OnRequest);
  } catch (const vcshrink::Interrupted&) {
    // Raised as R's interrupt, nothing returned.
    throw Rcpp::internal::InterruptedException();
  } catch (const vcshrink::BendError& e) {
    ListBuilder error(error_keys);
    error.add("status", integer(static_cast<int>(e.status())));
    error.add("diagnostic", text(e.what()));
    error.add("notice", text(e.notice()));
    SEXP err = PROTECT(error.done());
    ListBuilder out(failure_keys);
    out.add("error", err);
    out.add("warnings", warnings_list(e.warnings()));
    SEXP value = out.done();
    UNPROTECT(1);
    return value;
  }
  Names traits;
  traits.traits = r.traits;
  traits.dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(traits.dim)[0] = traits.traits;
  INTEGER(traits.dim)[1] = traits.traits;
  if (!Rf_isNull(names)) {
    traits.names = names;
    traits.dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(traits.dimnames, 0, names);
    SET_VECTOR_ELT(traits.dimnames, 1, names);
  }
  SEXP value = PROTECT(result_list(r, traits));
  Rf_setAttrib(value, warnings_symbol, warnings_list(r.warnings));
  if (r.method == vcshrink::Method::Exact) Rf_setAttrib(value, method_symbol, kept_text(exact, "exact"));
  if (r.method == vcshrink::Method::Canonical) Rf_setAttrib(value, method_symbol, kept_text(canonical, "canonical"));
  Rf_setAttrib(value, R_ClassSymbol, kept_text(result_class, "vcshrink"));
  UNPROTECT(Rf_isNull(names) ? 2 : 3);
  return value;
}

// A matrix argument that needs no conversion: a double matrix without a class, or a
// double vector holding a lower triangle row by row; its trait names (row names, else
// column names; NULL for none) and whether only its lower triangle is to be read.
struct PlainMatrix {
  vcshrink::Matrix values;
  bool lower = false;
  SEXP names = R_NilValue;
};

// True where the two character vectors hold the same strings (R keeps one copy of each
// string, so the same string is the same object; anything else is left to R to compare).
bool same_names(SEXP a, SEXP b) {
  if (a == b) return true;
  const R_xlen_t n = XLENGTH(a);
  if (XLENGTH(b) != n) return false;
  for (R_xlen_t k = 0; k < n; ++k) {
    if (STRING_ELT(a, k) != STRING_ELT(b, k)) return false;
  }
  return true;
}

// A trait name vector of a matrix's dimnames that R would use as it is: NULL, or a
// character vector without attributes.
bool plain_names(SEXP x) { return x == R_NilValue || (TYPEOF(x) == STRSXP && ATTRIB(x) == R_NilValue); }

// Reads x as the R code's trait_matrix() would (bend.R); false where x is in any other
// form or is refused there, which the R code then converts or names.
bool plain_matrix(SEXP x, PlainMatrix& out) {
  if (TYPEOF(x) != REALSXP || OBJECT(x)) return false;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  const double* v = REAL(x);
  if (dim == R_NilValue) {
    // The lower triangle row by row: n (n + 1) / 2 numbers for n traits.
    const R_xlen_t len = XLENGTH(x);
    const double n_real = std::round((std::sqrt(8.0 * static_cast<double>(len) + 1.0) - 1.0) / 2.0);
    if (len == 0 || n_real > 65536.0) return false;
    const int n = static_cast<int>(n_real);
    if (static_cast<R_xlen_t>(n) * (n + 1) / 2 != len) return false;
    out.values = vcshrink::Matrix(n, n);
    std::size_t k = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) out.values(i, j) = j <= i ? v[k++] : NA_REAL;
    }
    out.lower = true;
    out.names = R_NilValue;
    return true;
  }
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return false;
  const int rows = INTEGER(dim)[0];
  const int cols = INTEGER(dim)[1];
  if (rows > 65536 || cols > 65536) return false;
  SEXP dimnames = Rf_getAttrib(x, R_DimNamesSymbol);
  out.names = R_NilValue;
  if (dimnames != R_NilValue) {
    if (TYPEOF(dimnames) != VECSXP || XLENGTH(dimnames) != 2) return false;
    SEXP rn = VECTOR_ELT(dimnames, 0);
    SEXP cn = VECTOR_ELT(dimnames, 1);
    if (!plain_names(rn) || !plain_names(cn)) return false;
    if (rn != R_NilValue && cn != R_NilValue && !same_names(rn, cn)) return false;
    out.names = rn != R_NilValue ? rn : cn;
  }
  // A square matrix with NA (not NaN) in every place above the diagonal: its lower triangle.
  out.lower = false;
  if (rows == cols && rows > 1) {
    bool all_na = true;
    for (int j = 1; j < cols && all_na; ++j) {
      for (int i = 0; i < j; ++i) {
        if (!R_IsNA(v[static_cast<std::size_t>(j) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(i)])) {
          all_na = false;
          break;
        }
      }
    }
    out.lower = all_na;
  }
  out.values = to_matrix(v, rows, cols);
  return true;
}

// One number as R's as.double() of a numeric argument of length one.
bool plain_number(SEXP x, double& out) {
  if (OBJECT(x) || XLENGTH(x) != 1) return false;
  if (TYPEOF(x) == REALSXP) {
    out = REAL(x)[0];
    return true;
  }
  if (TYPEOF(x) == INTSXP) {
    out = INTEGER(x)[0] == NA_INTEGER ? NA_REAL : INTEGER(x)[0];
    return true;
  }
  return false;
}

bool plain_flag(SEXP x, bool& out) {
  if (TYPEOF(x) != LGLSXP || OBJECT(x) || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) return false;
  out = LOGICAL(x)[0] != 0;
  return true;
}

}  // namespace

// One bending with arguments in the forms a loop over replicates passes, checked here as
// bend() in R checks them: G, R and prior double matrices without a class or double
// vectors holding a lower triangle, whose trait names agree; coefficient and factor one
// number each (factor may be NULL); weights NULL or numbers without names;
// positive_definite and quiet TRUE or FALSE; method NULL, "exact" or "canonical".
// Returns what bend_core returns, or NULL where an argument is in any other form or is
// wrong: the R code then converts it, or names what is wrong. Draws no random numbers.
// [[Rcpp::export(rng = false)]]
SEXP bend_plain(SEXP G, SEXP R, SEXP prior, SEXP coefficient, SEXP factor, SEXP weights, SEXP positive_definite,
                SEXP method, SEXP quiet) {
  vcshrink::BendInput in;
  const auto form = [](bool lower) {
    return lower ? vcshrink::MatrixForm::LowerTriangle : vcshrink::MatrixForm::Symmetric;
  };
  PlainMatrix g, r, p;
  if (!plain_matrix(G, g) || !plain_matrix(R, r)) return R_NilValue;
  if (prior != R_NilValue && !plain_matrix(prior, p)) return R_NilValue;
  // The names of the first matrix that has them; the others' must be the same.
  SEXP names = R_NilValue;
  for (const PlainMatrix* m : {&g, &r, &p}) {
    if (m->names == R_NilValue) continue;
    if (names == R_NilValue) {
      names = m->names;
    } else if (!same_names(names, m->names)) {
      return R_NilValue;
    }
  }
  if (!plain_number(coefficient, in.coefficient)) return R_NilValue;
  if (factor != R_NilValue) {
    double f = 0.0;
    if (!plain_number(factor, f)) return R_NilValue;
    in.factor = f;
  }
  if (weights != R_NilValue) {
    // Named weights are put in trait order by the R code.
    if (OBJECT(weights) || ATTRIB(weights) != R_NilValue) return R_NilValue;
    const R_xlen_t n = XLENGTH(weights);
    std::vector<double> w(static_cast<std::size_t>(n));
    if (TYPEOF(weights) == REALSXP) {
      std::copy(REAL(weights), REAL(weights) + n, w.begin());
    } else if (TYPEOF(weights) == INTSXP) {
      const int* x = INTEGER(weights);
      for (R_xlen_t k = 0; k < n; ++k) w[static_cast<std::size_t>(k)] = x[k] == NA_INTEGER ? NA_REAL : x[k];
    } else {
      return R_NilValue;
    }
    in.weights = std::move(w);
  }
  bool pd = false, silent = false;
  if (!plain_flag(positive_definite, pd) || !plain_flag(quiet, silent)) return R_NilValue;
  in.positive_definite = pd;
  if (method != R_NilValue) {
    if (TYPEOF(method) != STRSXP || OBJECT(method) || XLENGTH(method) != 1 || STRING_ELT(method, 0) == NA_STRING) {
      return R_NilValue;
    }
    const char* m = CHAR(STRING_ELT(method, 0));
    if (std::strcmp(m, "exact") != 0 && std::strcmp(m, "canonical") != 0) return R_NilValue;
    in.method = method_named(m);
  }
  in.genetic = std::move(g.values);
  in.genetic_form = form(g.lower);
  in.residual = std::move(r.values);
  in.residual_form = form(r.lower);
  if (prior != R_NilValue) {
    in.prior = std::move(p.values);
    in.prior_form = form(p.lower);
  }
  return bend_and_form(in, names);
}

// One bending from arguments that the R code has converted and checked. The matrices are
// double matrices of any shape (the library names what is wrong with them); a *_lower
// flag reads only the matrix's lower triangle. prior, factor, weights and names may be
// NULL; method is "", "exact" or "canonical"; names, the trait names, name the result's
// matrices and vectors. Returns what bend() returns, or list(error, warnings) where the
// input cannot be bent. Draws no random numbers, so R's random state is left alone
// (rng = false: a future on another process checks that it was).
// [[Rcpp::export(rng = false)]]
SEXP bend_core(SEXP genetic, bool genetic_lower, SEXP residual, bool residual_lower, SEXP prior, bool prior_lower,
               double coefficient, SEXP factor, SEXP weights, bool positive_definite, std::string method, SEXP names) {
  vcshrink::BendInput in;
  const auto form = [](bool lower) {
    return lower ? vcshrink::MatrixForm::LowerTriangle : vcshrink::MatrixForm::Symmetric;
  };
  const auto matrix_of = [](SEXP x) {
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    return to_matrix(REAL(x), INTEGER(dim)[0], INTEGER(dim)[1]);
  };
  in.genetic = matrix_of(genetic);
  in.genetic_form = form(genetic_lower);
  in.residual = matrix_of(residual);
  in.residual_form = form(residual_lower);
  if (!Rf_isNull(prior)) {
    in.prior = matrix_of(prior);
    in.prior_form = form(prior_lower);
  }
  in.coefficient = coefficient;
  if (!Rf_isNull(factor)) in.factor = REAL(factor)[0];
  if (!Rf_isNull(weights)) in.weights = std::vector<double>(REAL(weights), REAL(weights) + XLENGTH(weights));
  in.positive_definite = positive_definite;
  in.method = method_named(method.c_str());
  return bend_and_form(in, names);
}
