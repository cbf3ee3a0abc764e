#include "summary/summary.h"

#include <cmath>
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace vcshrink {
namespace {

// The document is written as text, member by member, in the layout a reader's eye wants:
// objects one member per line, an array of plain values (a vector, a matrix row) on one
// line, so that each row of a matrix reads as a row. nlohmann writes each single value
// (a number in its shortest round-trip form, a string with its escapes). No tree of the
// whole document is built: a library tree that runs out of memory can abort the process
// while freeing itself, and a run that runs out of memory must still end in order.
using Json = nlohmann::json;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Opens an object as the current value; close_object ends it.
  void open_object() {
    out_ += "{\n";
    ++depth_;
    first_ = true;
  }
  void close_object() {
    out_ += "\n";
    --depth_;
    indent(depth_);
    out_ += "}";
    first_ = false;
  }
  // Starts a member of the open object; its value follows.
  void key(const char* name) {
    if (!first_) out_ += ",\n";
    first_ = false;
    indent(depth_);
    scalar(Json(name));
    out_ += ": ";
  }

  // A single value as nlohmann writes it; invalid UTF-8 in a string as U+FFFD.
  void scalar(const Json& value) { out_ += value.dump(-1, ' ', false, Json::error_handler_t::replace); }
  // A double, or null when it is not a finite number.
  void number(double x) {
    if (std::isfinite(x)) {
      scalar(Json(x));
    } else {
      out_ += "null";
    }
  }
  void null() { out_ += "null"; }

  // An array of objects, one element per line: open_array, then element() before each
  // element's value, then close_array; empty_array for one without elements.
  void open_array() {
    out_ += "[\n";
    ++depth_;
    first_ = true;
  }
  void element() {
    if (!first_) out_ += ",\n";
    first_ = false;
    indent(depth_);
  }
  void close_array() {
    out_ += "\n";
    --depth_;
    indent(depth_);
    out_ += "]";
    first_ = false;
  }
  void empty_array() { out_ += "[]"; }

  // n plain values on one line: [v(1), v(2), ...]; v(k) writes the k-th.
  template <typename Value>
  void row(int n, Value v) {
    out_ += "[";
    for (int k = 1; k <= n; ++k) {
      if (k > 1) out_ += ", ";
      v(k);
    }
    out_ += "]";
  }
  // n rows of plain values, one per line; row_values(i, k) writes element k of row i.
  template <typename Value>
  void rows(int n, Value row_values) {
    if (n <= 0) {
      out_ += "[]";
      return;
    }
    out_ += "[\n";
    for (int i = 1; i <= n; ++i) {
      if (i > 1) out_ += ",\n";
      indent(depth_ + 1);
      row(n, [&](int k) { row_values(i, k); });
    }
    out_ += "\n";
    indent(depth_);
    out_ += "]";
  }

  // The leading nt x nt block as nt rows of nt values.
  void square(const TraitMatrix& m, int nt) {
    rows(nt, [&](int i, int j) { number(m(i, j)); });
  }
  void vector(const TraitVector& v, int nt) {
    row(nt, [&](int i) { number(v(i)); });
  }

 private:
  void indent(int d) { out_.append(static_cast<std::size_t>(d), ' '); }

  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
};

// A parameter matrix (heritabilities on the diagonal, genetic correlations below it,
// phenotypic correlations above it) as its named parts; each correlation matrix is
// full and symmetric with 1 on its diagonal. zeroed_traits lists the traits whose full
// additive genetic variance in A was below MinVariance, so that their correlations were
// set to 0.
void parameters(Writer& w, const TraitMatrix& M, const TraitMatrix& A, int nt, int zeroed_pairs) {
  // Below the diagonal (genetic) or above it (phenotypic), whichever of (i,j), (j,i).
  const auto correlation = [&](bool genetic) {
    return [&M, &w, genetic](int i, int j) {
      if (i == j) {
        w.scalar(Json(1.0));
        return;
      }
      const int lo = i < j ? i : j, hi = i < j ? j : i;
      w.number(genetic ? M(hi, lo) : M(lo, hi));
    };
  };
  w.open_object();
  w.key("heritabilities");
  w.row(nt, [&](int i) { w.number(M(i, i)); });
  w.key("genetic_correlations");
  w.rows(nt, correlation(true));
  w.key("phenotypic_correlations");
  w.rows(nt, correlation(false));
  w.key("zeroed_traits");
  // The traits whose full additive genetic variance counts as zero, counted from 1.
  int n_zeroed = 0;
  for (int i = 1; i <= nt && nt > 1; ++i) {
    if (A(i, i) < MinVariance) ++n_zeroed;
  }
  int next = 0;
  w.row(n_zeroed, [&](int) {
    do {
      ++next;
    } while (!(A(next, next) < MinVariance));
    w.scalar(Json(next));
  });
  w.key("zeroed_pairs");
  w.scalar(Json(zeroed_pairs));
  w.close_object();
}

// The figures of what bending changed in one matrix; with the standard errors of the
// pooled genetic elements (se, nt x nt), also the largest change in their units and how
// many elements moved by more than one and two of them.
void changes(Writer& w, const ChangeFigures& c, const std::vector<double>* se = nullptr, const RunState* s = nullptr) {
  w.open_object();
  w.key("elements");
  w.scalar(Json(c.elements));
  w.key("largest_absolute_change");
  w.number(c.largest);
  w.key("largest_absolute_change_at");
  if (c.largest_row > 0) {
    w.row(2, [&](int k) { w.scalar(Json(k == 1 ? c.largest_row : c.largest_column)); });
  } else {
    w.null();
  }
  w.key("mean_absolute_change");
  w.number(c.mean_absolute);
  w.key("root_mean_square_change");
  w.number(c.root_mean_square);
  w.key("correlation");
  w.number(c.correlation);
  if (se != nullptr && !se->empty()) {
    const int nt = s->nt;
    double largest = std::numeric_limits<double>::quiet_NaN();
    int beyond1 = 0, beyond2 = 0;
    for (int i = 1; i <= nt; ++i)
      for (int j = 1; j <= i; ++j) {
        const double e = (*se)[static_cast<std::size_t>((i - 1) * nt + (j - 1))];
        if (!(e > 0.0)) continue;
        const double units = std::abs(s->GADJ(i, j) - s->G(i, j)) / e;
        if (!(units <= largest)) largest = units;
        beyond1 += units > 1.0;
        beyond2 += units > 2.0;
      }
    w.key("largest_change_in_se");
    w.number(largest);
    w.key("elements_beyond_1_se");
    w.scalar(Json(beyond1));
    w.key("elements_beyond_2_se");
    w.scalar(Json(beyond2));
  }
  w.close_object();
}

void pair_list(Writer& w, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) {
    w.empty_array();
    return;
  }
  w.row(static_cast<int>(pairs.size()), [&](int k) {
    const auto& p = pairs[static_cast<std::size_t>(k - 1)];
    w.row(2, [&](int q) { w.scalar(Json(q == 1 ? p.first : p.second)); });
  });
}

void names(Writer& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.empty_array();
    return;
  }
  w.row(static_cast<int>(list.size()), [&](int k) { w.scalar(Json(list[static_cast<std::size_t>(k - 1)])); });
}

// What pooling the part analyses did.
void pooling(Writer& w, const PoolingRecord& p) {
  const auto component = [&w](const PooledFigures& f) {
    w.open_object();
    w.key("analyses");
    w.scalar(Json(f.analyses));
    w.key("iterations");
    w.scalar(Json(f.iterations));
    w.key("log_likelihood");
    w.number(f.log_likelihood);
    w.key("converged");
    w.scalar(Json(f.converged));
    w.key("smallest_eigenvalue");
    w.number(f.smallest_eigenvalue);
    w.key("unobserved_pairs");
    pair_list(w, f.unobserved_pairs);
    w.key("largest_spread");
    if (f.spread_pair.first.empty()) {
      w.null();
    } else {
      w.open_object();
      w.key("traits");
      w.row(2, [&](int q) { w.scalar(Json(q == 1 ? f.spread_pair.first : f.spread_pair.second)); });
      w.key("spread");
      w.number(f.largest_spread);
      w.close_object();
    }
    w.close_object();
  };
  w.open_object();
  w.key("method");
  w.scalar(Json(p.method));
  w.key("analyses");
  w.scalar(Json(p.analyses));
  w.key("genetic");
  component(p.genetic);
  w.key("residual");
  component(p.residual);
  std::vector<std::pair<std::string, std::string>> unobserved = p.genetic.unobserved_pairs;
  for (const auto& q : p.residual.unobserved_pairs)
    if (std::find(unobserved.begin(), unobserved.end(), q) == unobserved.end()) unobserved.push_back(q);
  w.key("unobserved_pairs");
  pair_list(w, unobserved);
  w.key("genetic_only_traits");
  names(w, p.genetic_only);
  w.key("residual_only_traits");
  names(w, p.residual_only);
  w.key("bent_parts");
  if (p.bent_parts.empty()) {
    w.empty_array();
  } else {
    w.open_array();
    for (const auto& [analysis, factor] : p.bent_parts) {
      w.element();
      w.open_object();
      w.key("analysis");
      w.scalar(Json(analysis));
      w.key("factor");
      w.number(factor);
      w.close_object();
    }
    w.close_array();
  }
  w.close_object();
}

std::string trimmed_title(const std::string& title) {
  std::size_t end = title.size();
  while (end > 0 && (title[end - 1] == ' ' || title[end - 1] == '\r')) --end;
  return title.substr(0, end);
}

}  // namespace

std::string summary_json(const RunState& s, std::string_view version, std::span<const WarningRecord> warnings) {
  const int nt = s.nt;
  const bool optimized = s.proc != 2;
  std::string out;
  Writer w(out);
  w.open_object();
  w.key("program");
  w.scalar(Json("vcshrink"));
  w.key("version");
  w.scalar(Json(std::string(version)));
  w.key("title");
  w.scalar(Json(trimmed_title(s.title)));
  w.key("traits");
  w.scalar(Json(nt));
  w.key("trait_names");
  if (s.trait_names.empty()) {
    w.null();
  } else {
    w.row(nt, [&](int i) { w.scalar(Json(s.trait_names[static_cast<std::size_t>(i - 1)])); });
  }
  w.key("coefficient");
  w.number(s.coefficient);
  w.key("procedure");
  w.scalar(Json(optimized ? "optimized" : "fixed"));
  w.key("bending_factor");
  w.number(s.bf_used);
  w.key("weights");
  if (optimized) {
    w.vector(s.W, nt);
  } else {
    w.null();
  }

  w.key("matrices");
  w.open_object();
  w.key("genetic");
  w.square(s.G, nt);
  w.key("residual");
  w.square(s.R, nt);
  w.key("prior");
  if (optimized) {
    w.square(s.PRIOR, nt);
  } else {
    w.null();
  }
  w.key("genetic_full");
  w.square(s.GF, nt);
  w.key("phenotypic");
  w.square(s.P, nt);
  w.key("genetic_bent");
  w.square(s.GADJ, nt);
  w.key("genetic_full_bent");
  w.square(s.GFADJ, nt);
  w.key("phenotypic_bent");
  w.square(s.PADJ, nt);
  w.close_object();

  w.key("parameters_before");
  parameters(w, s.PAR, s.GF, nt, s.nzero);
  w.key("parameters_after");
  parameters(w, s.PARADJ, s.GFADJ, nt, s.nzero_adj);

  // The eigenvalues of R^-1 G exist only when R is positive definite, and then only when
  // they could be formed; their mean is the one bending used in any case.
  w.key("eigenvalues");
  w.open_object();
  const bool have = s.eig_formed;
  w.key("residual_positive_definite");
  w.scalar(Json(s.r_positive_definite));
  w.key("mean");
  w.number(s.eigmean);
  w.key("before");
  if (have) {
    w.vector(s.EIG, nt);
  } else {
    w.null();
  }
  w.key("after");
  if (have) {
    w.vector(s.EIGADJ, nt);
  } else {
    w.null();
  }
  w.key("bent_positive_definite");
  if (have) {
    w.scalar(Json(s.gadj_positive_definite));
  } else {
    w.null();
  }
  w.key("smallest_positive_definite_factor");
  if (have && s.kpd >= 0) {
    w.number(0.001 * static_cast<double>(s.kpd));
  } else {
    w.null();
  }
  w.close_object();

  w.key("search");
  if (optimized) {
    w.open_object();
    w.key("scores");
    w.row(static_cast<int>(s.RHO.size()), [&](int k) { w.number(s.RHO[static_cast<std::size_t>(k - 1)]); });
    w.key("best_index");
    w.scalar(Json(s.kbest));
    w.key("best_score");
    w.number(s.rho_best);
    // Beyond 30 traits the score is a smooth function of the factor in closed form: its
    // best factor in 0..1 and that score, beside the grid's choice.
    if (s.canonical) {
      w.key("continuous_bending_factor");
      w.number(s.f_opt);
      w.key("continuous_score");
      w.number(s.rho_opt);
    }
    // Only with positive definite results asked for: whether that moved the choice, and
    // the choice over the whole grid.
    if (s.pd_only) {
      w.key("positive_definite_only");
      w.scalar(Json(true));
      w.key("restriction_applied");
      w.scalar(Json(s.kbest != s.kbest_unrestricted));
      w.key("unrestricted_index");
      w.scalar(Json(s.kbest_unrestricted));
      w.key("unrestricted_bending_factor");
      w.number(0.001 * s.kbest_unrestricted);
      w.key("unrestricted_score");
      w.number(s.rho_best_unrestricted);
    }
    w.close_object();
  } else {
    w.null();
  }

  // What bending changed: on the covariance scale the genetic matrix as read against the
  // bent one (lower triangle with the diagonal), on the correlation scale the genetic
  // correlations before against after (below the diagonal).
  w.key("deviation");
  w.open_object();
  w.key("covariance");
  changes(w, s.change_covariance, s.pooling ? &s.pooling->genetic_se : nullptr, &s);
  w.key("correlation");
  changes(w, s.change_correlation);
  w.close_object();

  // Where the matrices were pooled from part analyses: what pooling did.
  if (s.pooling) {
    w.key("pooling");
    pooling(w, *s.pooling);
  }

  // Every warning of the run, for a batch job that does not keep the error stream.
  w.key("warnings");
  if (warnings.empty()) {
    w.empty_array();
  } else {
    w.open_array();
    for (const WarningRecord& r : warnings) {
      w.element();
      w.open_object();
      w.key("kind");
      w.scalar(Json(warning_name(r.kind)));
      w.key("class");
      w.scalar(Json(warning_class(r.kind) == WarningClass::Input ? "input" : "result"));
      w.key("source");
      if (r.source.empty()) {
        w.null();
      } else {
        w.scalar(Json(r.source));
      }
      w.key("line");
      if (r.line > 0) {
        w.scalar(Json(r.line));
      } else {
        w.null();
      }
      w.key("text");
      w.scalar(Json(r.text));
      w.close_object();
    }
    w.close_array();
  }
  w.close_object();
  out += "\n";
  return out;
}

}  // namespace vcshrink
