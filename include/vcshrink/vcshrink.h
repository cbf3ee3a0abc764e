// vcshrink as a library: bending an additive genetic (co)variance matrix G toward a
// multiple of the residual matrix R, from plain values to plain values. No console, no
// files, no report: the caller's program (the console program, the Python module, the R
// package) decides what to show. One call computes what one run of the console program
// computes from the same matrices and answers, double for double.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vcshrink {

struct RunState;  // the whole record of one bending, kept by a result for its summary

// A matrix of doubles, row by row: element (i, j), counted from 0, at values[i * cols + j].
struct Matrix {
  int rows = 0;
  int cols = 0;
  std::vector<double> values;

  Matrix() = default;
  Matrix(int r, int c)
      : rows(r), cols(c), values(r > 0 && c > 0 ? static_cast<std::size_t>(r) * static_cast<std::size_t>(c) : 0, 0.0) {}
  double& operator()(int i, int j) { return values[index(i, j)]; }
  double operator()(int i, int j) const { return values[index(i, j)]; }

 private:
  std::size_t index(int i, int j) const {
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j);
  }
};

// How a square input matrix is read. Symmetric: the whole matrix, which must equal its
// transpose exactly, except that one whose every element above the diagonal is 0 (and
// not all of it below) is read as a lower triangle. LowerTriangle: only the diagonal and
// the elements below it are read; those above are ignored. Either way the lower triangle
// is then mirrored, as the console program mirrors the triangles of its input file.
enum class MatrixForm { Symmetric, LowerTriangle };

// Which search the optimized procedure runs. Default: the exact one up to 30 traits, the
// canonical one beyond. Exact: every grid factor's adjusted phenotypic matrix inverted,
// in the console program's order of operations (up to 30 traits). Canonical: one
// decomposition, then each grid factor in the canonical basis of G and R (any number of
// traits, up to 2000); the definiteness of R and of the bent G then rests on the same
// decomposition, so an R that is not positive definite ends the call (SingularMatrix).
enum class Method { Default, Exact, Canonical };

// What one bending is given. The matrices are square and of one size, the number of
// traits; the prior and the weights serve the optimized procedure only.
struct BendInput {
  Matrix genetic;  // G: the genetic (co)variance component of the analysis
  MatrixForm genetic_form = MatrixForm::Symmetric;
  Matrix residual;  // R: the residual (co)variance component
  MatrixForm residual_form = MatrixForm::Symmetric;
  // Prior heritabilities on the diagonal, prior genetic correlations off it; needed by
  // the optimized procedure, refused with a fixed factor.
  std::optional<Matrix> prior;
  MatrixForm prior_form = MatrixForm::Symmetric;
  double coefficient = 1.0;      // of relationship: 0.25 halfsib, 0.5 fullsib, 1 animal model; > 0
  std::optional<double> factor;  // the fixed procedure's bending factor, 0..1; none: the optimized procedure
  // One economic weight per trait for the optimized procedure; none: equal weights (1 each).
  std::optional<std::vector<double>> weights;
  // Only a bent G that is positive definite: a fixed factor must give one, the search
  // chooses among the factors that do.
  bool positive_definite = false;
  Method method = Method::Default;
  std::string title;  // shown as the summary's title; nothing else reads it
};

// A warning as data: where input is probably a mistake, or a result is not what the
// user bent the matrix for. The text is the console program's warning text.
struct BendWarning {
  // "prior_heritability_range", "prior_correlation_range", "units",
  // "residual_not_positive_definite", "phenotypic_not_positive_definite",
  // "prior_does_not_fit", "bent_not_positive_definite", "negative_genetic_variance" or
  // "factor_at_grid_edge".
  std::string code;
  std::string kind;           // the summary's name of its kind, e.g. "prior_out_of_range"
  std::string warning_class;  // "input" (the input was probably misread) or "result"
  std::string text;
  std::vector<int> traits;  // the traits it names, counted from 1; empty for none
};

// Genetic parameters of a full additive genetic and a phenotypic matrix.
struct Parameters {
  std::vector<double> heritabilities;
  Matrix genetic_correlations;     // full and symmetric, 1 on the diagonal
  Matrix phenotypic_correlations;  // likewise
  // Traits whose full additive genetic variance is below 1e-06, whose correlations were
  // set to 0 (counted from 1), and the number of pairs so set.
  std::vector<int> zeroed_traits;
  int zeroed_pairs = 0;
};

// How far bending moved a matrix's elements: over the elements (i, j) with j <= i of the
// genetic matrix as given and as bent (covariance scale), or with j < i of the genetic
// correlations before and after bending (correlation scale; the diagonal is 1 in both).
// The change of an element is bent minus given. Not a number where undefined (no
// elements, or a correlation with elements that do not vary).
struct Deviation {
  int elements = 0;                      // how many elements the figures cover
  double largest_absolute_change = 0.0;  // the largest |change|, the first in row order
  int largest_row = 0;                   // its place (row >= column), counted from 1; 0 for none
  int largest_column = 0;
  double mean_absolute_change = 0.0;
  double root_mean_square_change = 0.0;
  double correlation = 0.0;  // Pearson correlation of the given and the bent elements
};

// The search of the optimized procedure.
struct Search {
  std::vector<double> scores;  // of every grid factor 0.001 k, k = 0..1000; NaN where undefined
  int best_index = 0;          // k of the chosen factor
  double best_score = 0.0;
  bool positive_definite_only = false;
  // With positive_definite_only: the best of the whole grid, beside the one chosen.
  int unrestricted_index = 0;
  double unrestricted_factor = 0.0;
  double unrestricted_score = 0.0;
  // The best factor of the score as a continuous function of f on 0..1, where the
  // search that ran can give it (the canonical one), and its score.
  std::optional<double> continuous_factor;
  std::optional<double> continuous_score;
};

// Everything one bending computed. Matrices are traits x traits.
struct BendResult {
  int traits = 0;
  std::string title;
  double coefficient = 0.0;
  bool optimized = false;           // the optimized procedure, else the fixed one
  Method method = Method::Default;  // the search that ran (Exact or Canonical; Default for the fixed procedure)
  double bending_factor = 0.0;      // the factor typed, or the one chosen (0.001 k)
  std::vector<double> weights;      // the trait weights; empty for the fixed procedure

  Matrix genetic;               // G as given, mirrored
  Matrix residual;              // R as given, mirrored
  std::optional<Matrix> prior;  // as given, mirrored; none for the fixed procedure
  Matrix genetic_full;          // G / coefficient: the full additive genetic matrix
  Matrix phenotypic;            // G + R
  Matrix genetic_bent;          // bent G on the scale of the input
  Matrix genetic_full_bent;     // bent G / coefficient
  Matrix phenotypic_bent;       // bent G + R

  Parameters parameters_before;
  Parameters parameters_after;

  // The eigenvalues of R^-1 G. The vectors and what follows them exist only when R is
  // positive definite and they could be formed; their mean is the one bending used.
  bool residual_positive_definite = false;
  double eigenvalue_mean = 0.0;
  std::optional<std::vector<double>> eigenvalues_before;  // ascending
  std::optional<std::vector<double>> eigenvalues_after;   // the same order, after bending
  std::optional<bool> bent_positive_definite;
  std::optional<double> smallest_positive_definite_factor;  // a grid factor 0.001 k; none when none

  std::optional<Search> search;  // the optimized procedure only

  Deviation deviation_covariance;   // genetic matrix as given against as bent
  Deviation deviation_correlation;  // genetic correlations before against after bending

  std::vector<BendWarning> warnings;  // in the order the console program writes them

  std::shared_ptr<const RunState> state;  // the record behind the figures above
};

// The status the console program ends with for the same problem.
enum class BendStatus : int {
  InvalidInput = 1,    // the input cannot be bent as given (the console's diagnostics of input)
  SingularMatrix = 2,  // a matrix could not be inverted ("matrix singulaer!")
  NoFactor = 3,        // the optimized procedure could not choose a bending factor
};

// Why a bending could not be done. what() is the diagnostic, as the console program
// writes it to the standard error stream; notice() is what it shows on the console
// before it ("matrix singulaer!"), empty for none; warnings() are those the bending gave
// before it ended, as the console program writes them before its diagnostic.
class BendError : public std::runtime_error {
 public:
  BendError(BendStatus status, const std::string& diagnostic, std::string notice = {})
      : std::runtime_error(diagnostic), status_(status), notice_(std::move(notice)) {}
  BendStatus status() const noexcept { return status_; }
  const std::string& notice() const noexcept { return notice_; }
  const std::vector<BendWarning>& warnings() const noexcept { return warnings_; }
  void set_warnings(std::vector<BendWarning> warnings) { warnings_ = std::move(warnings); }

 private:
  BendStatus status_;
  std::string notice_;
  std::vector<BendWarning> warnings_;
};

// The call was interrupted (Ctrl-C, as the check set by set_interrupt_check saw it):
// nothing of it is returned.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

// The check by which a face sees its user's interrupt (Python's signals, R's user
// interrupt): bend asks it between its steps and within its long loops, from the thread
// that called it, and ends by throwing Interrupted when it returns true. A check may
// leave its own record of the interrupt for the face to raise. Set once, before any call;
// null (the default) for none.
using InterruptCheck = bool (*)();
void set_interrupt_check(InterruptCheck check);

// Bends input.genetic toward input.residual: the fixed procedure when a factor is given,
// else the optimized one. Throws BendError, or Interrupted.
BendResult bend(const BendInput& input);

// The result as the console program's --summary writes it: one JSON object, the same
// keys, nesting and values, version naming the program that wrote it.
std::string summary_json(const BendResult& result, std::string_view version);

// The version of this library, as the console program's --version shows it.
const char* library_version();

}  // namespace vcshrink
