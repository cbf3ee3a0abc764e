#include <algorithm>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/pooling.h"
#include "core/steps.h"
#include "core/warning_codes.h"
#include "matrix/element_pairs.h"
#include "run/answer_rules.h"
#include "run/end_run.h"
#include "run/interrupt.h"
#include "run/run_state.h"
#include "vcshrink/vcshrink.h"

namespace vcshrink {
namespace {

[[noreturn]] void refuse(const std::string& diagnostic) { throw BendError(BendStatus::InvalidInput, diagnostic); }

// The shortest text that reads back as x.
std::string shortest(double x) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
  return std::string(buf, end);
}

// Element (i, j), counted from 0, as the user counts it.
std::string place(int i, int j) {
  std::string out = "(";
  out += std::to_string(i + 1);
  out += ", ";
  out += std::to_string(j + 1);
  out += ")";
  return out;
}

// The number of traits of a square matrix, or the end of the call.
int order(const Matrix& m, const std::string& name) {
  if (m.rows < 0 || m.cols < 0 ||
      m.values.size() != static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols))
    refuse(name + " holds " + std::to_string(m.values.size()) + " values, not its " + std::to_string(m.rows) +
           " rows of " + std::to_string(m.cols));
  if (m.rows == 0 || m.cols == 0) refuse(name + " is empty");
  if (m.rows != m.cols)
    refuse(name + " is not square: " + std::to_string(m.rows) + " rows of " + std::to_string(m.cols) + " values");
  return m.rows;
}

// Whether m is read as a lower triangle: asked for, or a symmetric form whose every
// element above the diagonal is 0 while one below it is not. Row by row.
bool lower_triangle(const Matrix& m, MatrixForm form) {
  if (form == MatrixForm::LowerTriangle) return true;
  bool upper_zero = true, lower_zero = true;
  const auto n = static_cast<std::size_t>(m.rows);
  for (std::size_t i = 0; i < n && (upper_zero || lower_zero); ++i) {
    const double* const row = m.values.data() + i * n;
    for (std::size_t j = 0; j < i; ++j) lower_zero = lower_zero && row[j] == 0.0;
    for (std::size_t j = i + 1; j < n; ++j) upper_zero = upper_zero && row[j] == 0.0;
  }
  return upper_zero && !lower_zero;
}

// Tiles of this many rows and columns for the work across m's rows and down its columns.
constexpr std::size_t Tile = 32;

// The first element (i, j), in row order, that differs from (j, i); {-1, -1} for none.
std::pair<int, int> first_asymmetry(const Matrix& m) {
  for (int i = 0; i < m.rows; ++i)
    for (int j = i + 1; j < m.rows; ++j)
      if (!(m(i, j) == m(j, i))) return {i, j};
  return {-1, -1};
}

// The lower triangle of m into out, mirrored; the elements above the diagonal are read
// only in the symmetric form, where they must equal their mirror images.
void read_matrix(const Matrix& m, MatrixForm form, const std::string& name, TraitMatrix& out) {
  const int n = m.rows;
  const bool lower = lower_triangle(m, form);
  const auto un = static_cast<std::size_t>(n);
  const double* const a = m.values.data();
  PairMask not_all_finite = no_element();
  for (std::size_t i = 0; i < un; ++i) {
    const double* const row = a + i * un;
    const std::size_t end = lower ? i + 1 : un;
    std::size_t j = 0;
    for (; j + 2 <= end; j += 2) not_all_finite = not_all_finite | not_finite(load_pair(row + j));
    for (; j < end; ++j) not_all_finite = not_all_finite | not_finite(both(row[j]));
  }
  if (any(not_all_finite)) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        if (j > i && lower) continue;
        if (!std::isfinite(m(i, j)))
          refuse(name + " holds " + shortest(m(i, j)) + " at " + place(i, j) + ", not a finite number");
      }
  }
  // Element (r, c) of out is m(max(r, c), min(r, c)): column c holds column c of m's
  // lower triangle down from the diagonal and row c of it up to the diagonal. Each pair
  // of mirror images is compared on the way.
  const auto ld = static_cast<std::size_t>(out.ld);
  double* const o = out.a.data();
  bool asymmetric = false;
  for (std::size_t c0 = 0; c0 < un; c0 += Tile)
    for (std::size_t r0 = 0; r0 < un; r0 += Tile)
      for (std::size_t c = c0; c < std::min(un, c0 + Tile); ++c) {
        double* const column = o + ld * c;
        const double* const row = a + c * un;
        for (std::size_t r = r0; r < std::min(un, r0 + Tile); ++r) {
          const double below = a[r * un + c], above = row[r];
          asymmetric |= !(below == above);
          column[r] = r >= c ? below : above;
        }
      }
  if (!lower && asymmetric) {
    if (const auto [i, j] = first_asymmetry(m); i >= 0)
      refuse(name + " is not symmetric: " + place(i, j) + " is " + shortest(m(i, j)) + " but " + place(j, i) +
             " is " + shortest(m(j, i)) + " (give the lower triangle alone to ignore the upper)");
  }
}

// The state a console run would hold after its dialogue and input file for the same
// matrices and answers.
void fill_state(const BendInput& in, RunState& s) {
  const std::string g_name = "the genetic matrix G", r_name = "the residual matrix R", p_name = "the prior matrix";
  const int nt = order(in.genetic, g_name);
  const int nr = order(in.residual, r_name);
  if (nr != nt) refuse(r_name + " has " + std::to_string(nr) + " traits, " + g_name + " " + std::to_string(nt));
  const bool optimized = !in.factor.has_value();
  if (in.prior) {
    const int np = order(*in.prior, p_name);
    if (np != nt) refuse(p_name + " has " + std::to_string(np) + " traits, " + g_name + " " + std::to_string(nt));
  }
  if (nt > MaxRunTraits)
    refuse("the number of traits must be from 1 to " + std::to_string(MaxRunTraits) + ", found " + std::to_string(nt));
  if (in.method == Method::Exact && nt > MaxTraits)
    refuse("the exact search serves up to " + std::to_string(MaxTraits) + " traits, and there are " +
           std::to_string(nt) + "; the canonical search serves any number");
  size_storage(s, nt);
  s.canonical_asked = in.method == Method::Canonical;

  // The coefficient's reciprocal scales G, and the factor is checked as the dialogue
  // checks them.
  s.coefficient = in.coefficient;
  s.cr = 1.0 / in.coefficient;
  if (!coefficient_accepted(in.coefficient)) refuse(coefficient_refusal(s, false));
  if (optimized) {
    s.proc = 1;
    if (!in.prior) refuse("the optimized procedure needs a prior matrix (no bending factor was given)");
  } else {
    s.proc = 2;
    s.bf = *in.factor;
    if (!factor_accepted(s.bf)) refuse("Bending factor must be between 0 and 1!");
    if (in.prior) refuse("a prior matrix serves the optimized procedure only, and a bending factor was given");
    if (in.weights) refuse("trait weights serve the optimized procedure only, and a bending factor was given");
  }

  s.title = in.title;
  s.nt = nt;
  if (!in.trait_names.empty()) {
    if (in.trait_names.size() != static_cast<std::size_t>(nt))
      refuse(std::to_string(in.trait_names.size()) + " trait names given for " + std::to_string(nt) + " traits");
    for (std::size_t i = 0; i < in.trait_names.size(); ++i) {
      if (in.trait_names[i].empty()) refuse("trait " + std::to_string(i + 1) + " has an empty name");
      for (std::size_t j = 0; j < i; ++j)
        if (in.trait_names[j] == in.trait_names[i])
          refuse("the trait name \"" + in.trait_names[i] + "\" is given twice");
    }
    s.trait_names = in.trait_names;
  }
  if (in.pooling) s.pooling = pooling_record(*in.pooling);
  read_matrix(in.genetic, in.genetic_form, g_name, s.G);
  read_matrix(in.residual, in.residual_form, r_name, s.R);
  if (in.prior) read_matrix(*in.prior, in.prior_form, p_name, s.PRIOR);
  // G over the coefficient must keep G's scale, and the elements the bending's arithmetic.
  if (const char* refusal = coefficient_refusal(s, true)) refuse(refusal);
  if (const std::string refusal = magnitude_refusal(s); !refusal.empty()) refuse(refusal);

  if (optimized) {
    if (!in.weights) {
      s.wchoice = 1;
      for (int i = 1; i <= nt; ++i) s.W(i) = 1.0;
    } else {
      const std::vector<double>& w = *in.weights;
      const int nw = static_cast<int>(w.size());
      if (nw < nt)
        refuse("there are more traits (" + std::to_string(nt) + ") than trait weights (" + std::to_string(nw) + ")");
      if (nw > nt)
        refuse("there are fewer traits (" + std::to_string(nt) + ") than trait weights (" + std::to_string(nw) + ")");
      s.wchoice = 2;
      for (int i = 1; i <= nt; ++i) {
        const double x = w[static_cast<std::size_t>(i - 1)];
        if (!weight_accepted(x))
          refuse("the weight for trait " + std::to_string(i) + " is " + shortest(x) + ", not a finite number");
        s.W(i) = x;
      }
    }
  }
  s.pd_only = in.positive_definite;
}

// How a matrix of the record is read into a result's matrix: element by element, or as
// the parameters' correlations (1 on the diagonal; the genetic ones from below it, the
// phenotypic ones from above, mirrored).
enum class Take { Element, Lower, Upper };

// The leading nt x nt block of m into out, row by row (or column by column), as take
// says. Column by column the record's columns are copied whole; the rest goes in square
// tiles, so that the record's columns and out's rows are each read and written a line at
// a time.
void copy_rows(const TraitMatrix& m, int nt, Take take, double* out, MatrixOrder order = MatrixOrder::RowMajor) {
  const double* const a = m.a.data();
  const auto ld = static_cast<std::size_t>(m.ld);
  const auto n = static_cast<std::size_t>(nt);
  // Element (i, j) as take reads it.
  const auto at = [a, ld, take](std::size_t i, std::size_t j) {
    if (take == Take::Element) return a[i + ld * j];
    if (i == j) return 1.0;
    return (take == Take::Lower) == (i > j) ? a[i + ld * j] : a[j + ld * i];
  };
  if (order == MatrixOrder::ColumnMajor && take == Take::Element) {
    for (std::size_t j = 0; j < n; ++j) std::copy(a + ld * j, a + ld * j + n, out + n * j);
    return;
  }
  for (std::size_t i0 = 0; i0 < n; i0 += Tile) {
    const std::size_t i1 = std::min(n, i0 + Tile);
    for (std::size_t j0 = 0; j0 < n; j0 += Tile) {
      const std::size_t j1 = std::min(n, j0 + Tile);
      if (order == MatrixOrder::RowMajor) {
        for (std::size_t i = i0; i < i1; ++i)
          for (std::size_t j = j0; j < j1; ++j) out[i * n + j] = at(i, j);
      } else {
        for (std::size_t j = j0; j < j1; ++j)
          for (std::size_t i = i0; i < i1; ++i) out[i + n * j] = at(i, j);
      }
    }
  }
}

Matrix square(const TraitMatrix& m, int nt, Take take = Take::Element) {
  Matrix out(nt, nt);
  copy_rows(m, nt, take, out.values.data());
  return out;
}

// The record's matrix behind which, and how it is read.
std::pair<const TraitMatrix*, Take> record_of(const RunState& s, ResultMatrix which) {
  switch (which) {
    case ResultMatrix::Genetic:
      return {&s.G, Take::Element};
    case ResultMatrix::Residual:
      return {&s.R, Take::Element};
    case ResultMatrix::Prior:
      return {s.proc != 2 ? &s.PRIOR : nullptr, Take::Element};
    case ResultMatrix::GeneticFull:
      return {&s.GF, Take::Element};
    case ResultMatrix::Phenotypic:
      return {&s.P, Take::Element};
    case ResultMatrix::GeneticBent:
      return {&s.GADJ, Take::Element};
    case ResultMatrix::GeneticFullBent:
      return {&s.GFADJ, Take::Element};
    case ResultMatrix::PhenotypicBent:
      return {&s.PADJ, Take::Element};
    case ResultMatrix::GeneticCorrelationsBefore:
      return {&s.PAR, Take::Lower};
    case ResultMatrix::PhenotypicCorrelationsBefore:
      return {&s.PAR, Take::Upper};
    case ResultMatrix::GeneticCorrelationsAfter:
      return {&s.PARADJ, Take::Lower};
    case ResultMatrix::PhenotypicCorrelationsAfter:
      return {&s.PARADJ, Take::Upper};
  }
  return {nullptr, Take::Element};
}

// The result's field that holds which; null for the prior of the fixed procedure.
template <class R>
auto* field_of(R& r, ResultMatrix which) {
  using M = std::conditional_t<std::is_const_v<R>, const Matrix, Matrix>;
  M* none = nullptr;
  switch (which) {
    case ResultMatrix::Genetic:
      return &r.genetic;
    case ResultMatrix::Residual:
      return &r.residual;
    case ResultMatrix::Prior:
      return r.prior ? &*r.prior : none;
    case ResultMatrix::GeneticFull:
      return &r.genetic_full;
    case ResultMatrix::Phenotypic:
      return &r.phenotypic;
    case ResultMatrix::GeneticBent:
      return &r.genetic_bent;
    case ResultMatrix::GeneticFullBent:
      return &r.genetic_full_bent;
    case ResultMatrix::PhenotypicBent:
      return &r.phenotypic_bent;
    case ResultMatrix::GeneticCorrelationsBefore:
      return &r.parameters_before.genetic_correlations;
    case ResultMatrix::PhenotypicCorrelationsBefore:
      return &r.parameters_before.phenotypic_correlations;
    case ResultMatrix::GeneticCorrelationsAfter:
      return &r.parameters_after.genetic_correlations;
    case ResultMatrix::PhenotypicCorrelationsAfter:
      return &r.parameters_after.phenotypic_correlations;
  }
  return none;
}

constexpr ResultMatrix AllMatrices[] = {
    ResultMatrix::Genetic,          ResultMatrix::Residual,
    ResultMatrix::Prior,            ResultMatrix::GeneticFull,
    ResultMatrix::Phenotypic,       ResultMatrix::GeneticBent,
    ResultMatrix::GeneticFullBent,  ResultMatrix::PhenotypicBent,
    ResultMatrix::GeneticCorrelationsBefore, ResultMatrix::PhenotypicCorrelationsBefore,
    ResultMatrix::GeneticCorrelationsAfter,  ResultMatrix::PhenotypicCorrelationsAfter,
};

std::vector<double> vector(const TraitVector& v, int nt) {
  std::vector<double> out(static_cast<std::size_t>(nt));
  for (int i = 0; i < nt; ++i) out[static_cast<std::size_t>(i)] = v(i + 1);
  return out;
}

// A parameter matrix M of the full genetic matrix A as named parts, as the summary
// gives them; the correlation matrices only where formed is set.
Parameters parameters(const TraitMatrix& M, const TraitMatrix& A, int nt, int zeroed_pairs, bool formed) {
  Parameters p;
  if (formed) {
    p.genetic_correlations = square(M, nt, Take::Lower);
    p.phenotypic_correlations = square(M, nt, Take::Upper);
  }
  p.heritabilities.reserve(static_cast<std::size_t>(nt));
  for (int i = 1; i <= nt; ++i) {
    p.heritabilities.push_back(M(i, i));
    if (nt > 1 && A(i, i) < MinVariance) p.zeroed_traits.push_back(i);
  }
  p.zeroed_pairs = zeroed_pairs;
  return p;
}

Deviation deviation(const ChangeFigures& c) {
  Deviation d;
  d.elements = c.elements;
  d.largest_absolute_change = c.largest;
  d.largest_row = c.largest_row;
  d.largest_column = c.largest_column;
  d.mean_absolute_change = c.mean_absolute;
  d.root_mean_square_change = c.root_mean_square;
  d.correlation = c.correlation;
  return d;
}

void fill_result(const RunState& s, BendResult& r, ResultMatrices matrices) {
  const bool formed = matrices == ResultMatrices::Formed;
  const int nt = s.nt;
  const bool optimized = s.proc != 2;
  r.traits = nt;
  r.trait_names = s.trait_names;
  std::size_t end = s.title.size();
  while (end > 0 && (s.title[end - 1] == ' ' || s.title[end - 1] == '\r')) --end;
  r.title = s.title.substr(0, end);
  r.coefficient = s.coefficient;
  r.optimized = optimized;
  r.method = !optimized ? Method::Default : exact_order(s) ? Method::Exact : Method::Canonical;
  r.bending_factor = s.bf_used;
  if (optimized) r.weights = vector(s.W, nt);

  if (optimized) r.prior.emplace();
  if (formed) {
    r.genetic = square(s.G, nt);
    r.residual = square(s.R, nt);
    if (optimized) r.prior = square(s.PRIOR, nt);
    r.genetic_full = square(s.GF, nt);
    r.phenotypic = square(s.P, nt);
    r.genetic_bent = square(s.GADJ, nt);
    r.genetic_full_bent = square(s.GFADJ, nt);
    r.phenotypic_bent = square(s.PADJ, nt);
  }
  r.parameters_before = parameters(s.PAR, s.GF, nt, s.nzero, formed);
  r.parameters_after = parameters(s.PARADJ, s.GFADJ, nt, s.nzero_adj, formed);

  r.residual_positive_definite = s.r_positive_definite;
  r.eigenvalue_mean = s.eigmean;
  if (s.eig_formed) {
    r.eigenvalues_before = vector(s.EIG, nt);
    r.eigenvalues_after = vector(s.EIGADJ, nt);
    r.bent_positive_definite = s.gadj_positive_definite;
    if (s.kpd >= 0) r.smallest_positive_definite_factor = 0.001 * static_cast<double>(s.kpd);
  }

  if (optimized) {
    Search g;
    g.scores.assign(s.RHO.begin(), s.RHO.end());
    g.best_index = s.kbest;
    g.best_score = s.rho_best;
    g.positive_definite_only = s.pd_only;
    g.unrestricted_index = s.kbest_unrestricted;
    g.unrestricted_factor = 0.001 * s.kbest_unrestricted;
    g.unrestricted_score = s.rho_best_unrestricted;
    if (s.canonical) {
      g.continuous_factor = s.f_opt;
      g.continuous_score = s.rho_opt;
    }
    r.search = std::move(g);
  }
  r.deviation_covariance = deviation(s.change_covariance);
  r.deviation_correlation = deviation(s.change_correlation);
}

// The caller's floating-point environment is kept; the bending runs in the default one
// (round to nearest, every exception masked), as every run of the program does.
class DefaultFloatingPoint {
 public:
  DefaultFloatingPoint() {
    std::fegetenv(&saved_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~DefaultFloatingPoint() { std::fesetenv(&saved_); }
  DefaultFloatingPoint(const DefaultFloatingPoint&) = delete;
  DefaultFloatingPoint& operator=(const DefaultFloatingPoint&) = delete;

 private:
  std::fenv_t saved_{};
};

}  // namespace

BendResult bend(const BendInput& input) { return bend(input, ResultMatrices::Formed); }

bool result_matrix(const BendResult& result, ResultMatrix which, double* out, MatrixOrder order) {
  const int nt = result.traits;
  if (nt <= 0) return false;
  const Matrix* const held = field_of(result, which);
  if (held == nullptr) return false;
  const auto n = static_cast<std::size_t>(nt);
  if (held->rows == nt && held->cols == nt && held->values.size() == n * n) {
    if (order == MatrixOrder::RowMajor) {
      std::copy(held->values.begin(), held->values.end(), out);
    } else {
      for (std::size_t j0 = 0; j0 < n; j0 += Tile)
        for (std::size_t i0 = 0; i0 < n; i0 += Tile)
          for (std::size_t j = j0; j < std::min(n, j0 + Tile); ++j)
            for (std::size_t i = i0; i < std::min(n, i0 + Tile); ++i) out[i + n * j] = held->values[i * n + j];
    }
    return true;
  }
  if (!result.state || result.state->nt != nt) return false;
  const auto [m, take] = record_of(*result.state, which);
  if (m == nullptr || m->ld < nt || m->a.size() < static_cast<std::size_t>(m->ld) * static_cast<std::size_t>(nt))
    return false;
  copy_rows(*m, nt, take, out, order);
  return true;
}

void form_result_matrices(BendResult& result) {
  for (const ResultMatrix which : AllMatrices) {
    Matrix* const held = field_of(result, which);
    if (held == nullptr || !held->values.empty()) continue;
    Matrix m(result.traits, result.traits);
    if (result_matrix(result, which, m.values.data())) *held = std::move(m);
  }
}

BendResult bend(const BendInput& input, ResultMatrices matrices) {
  auto state = std::make_shared<RunState>();
  RunState& s = *state;
  fill_state(input, s);

  CodedWarnings warnings;
  {
    DefaultFloatingPoint environment;
    try {
      check_matrices_as_read(s, warnings);
      bend_state(s, warnings, [](RunState& st) {
        if (bent_positive_definite(st, st.bf)) return;
        char from[16];
        std::snprintf(from, sizeof from, "%d.%03d", st.kpd / 1000, st.kpd % 1000);
        refuse(std::string("Bending factor must be at least ") + from + " for a positive definite genetic matrix!");
      });
    } catch (const RunEnd& end) {
      BendError error(static_cast<BendStatus>(static_cast<int>(end.status)), end.diagnostic, end.console_notice);
      error.set_warnings(std::move(warnings.list));
      throw error;
    } catch (BendError& error) {
      error.set_warnings(std::move(warnings.list));
      throw;
    } catch (const InterruptedRun&) {
      throw Interrupted();
    }
  }

  BendResult result;
  fill_result(s, result, matrices);
  result.warnings = std::move(warnings.list);
  result.state = std::move(state);
  return result;
}

const char* library_version() { return VCSHRINK_VERSION; }

void set_interrupt_check(InterruptCheck check) { interrupt_check_slot().store(check); }

}  // namespace vcshrink
