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
#include <utility>
#include <vector>

namespace vcshrink {

struct RunState;  // the whole record of one bending, kept by a result for its summary
struct PoolResult;  // a pooling of part analyses (below)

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
  // One name per trait, in the order of the matrices' rows; empty for none. Names are
  // shown by the summary and the picture; the figures do not depend on them.
  std::vector<std::string> trait_names;
  // Where the matrices were pooled from part analyses: what pooling did, for the summary.
  std::shared_ptr<const PoolResult> pooling;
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
  std::vector<std::string> trait_names;  // as given; empty for none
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

// Which of a result's traits x traits matrices bend forms in the result's fields.
enum class ResultMatrices {
  Formed,     // every one (bend(input))
  OnRequest,  // none: those fields stay empty (0 x 0), and result_matrix forms each when asked
};

// bend(input), with the result's matrices formed as asked. Every figure is the same; a
// caller that hands matrices on one at a time (or few of them) need not hold them twice.
BendResult bend(const BendInput& input, ResultMatrices matrices);

// The traits x traits matrices of a result.
enum class ResultMatrix {
  Genetic,                       // genetic
  Residual,                      // residual
  Prior,                         // prior
  GeneticFull,                   // genetic_full
  Phenotypic,                    // phenotypic
  GeneticBent,                   // genetic_bent
  GeneticFullBent,               // genetic_full_bent
  PhenotypicBent,                // phenotypic_bent
  GeneticCorrelationsBefore,     // parameters_before.genetic_correlations
  PhenotypicCorrelationsBefore,  // parameters_before.phenotypic_correlations
  GeneticCorrelationsAfter,      // parameters_after.genetic_correlations
  PhenotypicCorrelationsAfter,   // parameters_after.phenotypic_correlations
};

enum class MatrixOrder { RowMajor, ColumnMajor };

// Writes matrix `which` of result, row by row (or column by column), into out (room for
// traits x traits values): from its field where formed, else from the run's record, the
// same values. False, writing nothing, where the result has no such matrix (the prior of
// the fixed procedure) or neither a formed field nor a record.
bool result_matrix(const BendResult& result, ResultMatrix which, double* out,
                   MatrixOrder order = MatrixOrder::RowMajor);

// Forms into its field every matrix of result that was left to be formed on request.
void form_result_matrices(BendResult& result);

// --- Part analyses ------------------------------------------------------------------------
// Estimates from part analyses (bivariate or small runs), one row per element, pooled
// into one genetic, residual and prior matrix.

// One row of a parts table. component: "genetic", "residual" or "prior" (a heritability
// where the traits are the same, else a genetic correlation).
struct PartsRow {
  std::string analysis;
  std::string component;
  std::string trait_1;
  std::string trait_2;
  double estimate = 0.0;
  std::optional<double> se;  // none where not given
  double weight = 1.0;       // records, sires or effective degrees of freedom; 1 where not given
  int line = 0;              // its line in the text read, counted from 1; 0 for rows built otherwise
};

struct PartsTable {
  std::vector<PartsRow> rows;
  std::vector<std::string> traits;  // in order of first appearance
  bool has_se = false;
  bool has_weight = false;
};

// Reads a parts table from CSV text; name is the file's name for diagnostics. Columns
// analysis, component, trait_1, trait_2, estimate and optionally se and weight, in any
// order and letter case; quoted fields; UTF-8. Throws BendError (InvalidInput) with one
// line "NAME, line L, column C: what is wrong".
PartsTable read_parts(std::string_view text, std::string_view name);

// Checks rows built by a caller (a data frame) as read_parts checks a file's rows, and
// orders the traits by first appearance; name stands for the table in diagnostics.
PartsTable parts_table(std::vector<PartsRow> rows, std::string_view name);

enum class PoolMethod { MaximumLikelihood, Mean };

// One pooled component and what pooling it did.
struct PooledComponent {
  std::vector<std::string> traits;  // its traits, in the table's order
  Matrix matrix;
  Matrix se;  // standard error of the weighted mean of each element's estimates; NaN where not all have one
  int analyses = 0;
  // Maximum likelihood: the optimiser's iterations, the log-likelihood
  // l(S) = -1/2 sum_k nu_k (log|S_k| + tr(S_k^-1 C_k)) at the result, and whether it
  // converged; for the mean, 0 iterations and l at the mean (NaN where a block is not
  // positive definite, and for the prior).
  int iterations = 0;
  double log_likelihood = 0.0;
  bool converged = false;
  double smallest_eigenvalue = 0.0;
  std::vector<std::pair<std::string, std::string>> unobserved_pairs;  // filled by ml
  std::pair<std::string, std::string> spread_pair;  // the element whose estimates differ most
  double largest_spread = 0.0;
};

struct PoolResult {
  PoolMethod method = PoolMethod::MaximumLikelihood;
  int analyses = 0;
  PooledComponent genetic;
  PooledComponent residual;
  std::optional<PooledComponent> prior;  // by the mean; none where the table has no prior rows
  std::vector<std::string> genetic_only;   // traits only the genetic component names
  std::vector<std::string> residual_only;  // and only the residual
  std::vector<std::pair<std::string, double>> bent_parts;  // analysis, grid factor it was bent by
};

// Pools each component of table on its own. bend_parts: a genetic part that is not
// positive semidefinite is first bent toward its residual part by the smallest grid
// factor that makes it so (else it is refused). Throws BendError (InvalidInput).
PoolResult pool(const PartsTable& table, PoolMethod method = PoolMethod::MaximumLikelihood, bool bend_parts = false);

// The input of a bending from a pooling: the pooled genetic, residual and (where there
// is one) prior matrices with their names. Throws BendError where the components do not
// name the same traits.
BendInput pooled_input(const PoolResult& pooled);

// The bent genetic and the residual matrix of result in another program's layout:
// "csv" (both matrices with names), "blupf90" (full rows under the parameter file's
// keywords) or "asreml" (row-wise lower triangles, as us() starting values take them).
// Traits without names are called trait_1, trait_2, ... Throws BendError for another
// format.
std::string export_matrices(const BendResult& result, std::string_view format);

// The result as the console program's --summary writes it: one JSON object, the same
// keys, nesting and values, version naming the program that wrote it.
std::string summary_json(const BendResult& result, std::string_view version);

// The version of this library, as the console program's --version shows it.
const char* library_version();

}  // namespace vcshrink
