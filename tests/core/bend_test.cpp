// The library call: the matrices read in each form, every refusal with its status and
// text, warnings as data, the changes bending made, and the caller's floating-point
// environment left as it was.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <optional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/warning_codes.h"
#include "vcshrink/vcshrink.h"

namespace vcshrink::testing {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Matrix rows(std::vector<std::vector<double>> r) {
  Matrix m(static_cast<int>(r.size()), r.empty() ? 0 : static_cast<int>(r[0].size()));
  for (int i = 0; i < m.rows; ++i)
    for (int j = 0; j < m.cols; ++j) m(i, j) = r[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  return m;
}

// The bundled two-trait example.
BendInput two_traits() {
  BendInput in;
  in.genetic = rows({{0.30, 0.10}, {0.10, 0.20}});
  in.residual = rows({{0.70, 0.15}, {0.15, 0.80}});
  in.prior = rows({{0.30, 0.40}, {0.40, 0.25}});
  return in;
}

TEST(Bend, OptimizedExampleChoosesTheRecordedFactor) {
  const BendResult r = bend(two_traits());
  ASSERT_TRUE(r.search.has_value());
  EXPECT_TRUE(r.optimized);
  EXPECT_EQ(r.method, Method::Exact);
  EXPECT_EQ(r.search->best_index, 514);
  EXPECT_EQ(r.bending_factor, 0.001 * 514);
  EXPECT_EQ(r.search->scores.size(), 1001u);
  EXPECT_EQ(r.weights, (std::vector<double>{1.0, 1.0}));
  // The bent matrix is (1 - f) G + f m R, element by element as the program rounds it.
  const double f = r.bending_factor, m = r.eigenvalue_mean;
  EXPECT_EQ(r.genetic_bent(1, 0), f * m * 0.15 + (1.0 - f) * 0.10);
  EXPECT_EQ(r.genetic_full_bent(1, 0), r.genetic_bent(1, 0));
  EXPECT_TRUE(r.warnings.empty());
}

// Each form gives the same matrices; the summary is the console's JSON object.
TEST(Bend, LowerTriangleSymmetricAndZeroUpperFormsAgree) {
  const BendResult full = bend(two_traits());
  BendInput lower = two_traits();
  lower.genetic = rows({{0.30, 99.0}, {0.10, 0.20}});
  lower.genetic_form = MatrixForm::LowerTriangle;
  BendInput zero_upper = two_traits();
  zero_upper.residual = rows({{0.70, 0.0}, {0.15, 0.80}});
  for (const BendInput& in : {lower, zero_upper}) {
    const BendResult r = bend(in);
    EXPECT_EQ(r.genetic.values, full.genetic.values);
    EXPECT_EQ(r.residual.values, full.residual.values);
    EXPECT_EQ(summary_json(r, "1"), summary_json(full, "1"));
  }
}

TEST(Bend, FixedProcedureHasNoSearchWeightsOrPrior) {
  BendInput in = two_traits();
  in.prior.reset();
  in.factor = 0.3;
  in.title = "Two traits  ";
  const BendResult r = bend(in);
  EXPECT_FALSE(r.optimized);
  EXPECT_FALSE(r.search.has_value());
  EXPECT_FALSE(r.prior.has_value());
  EXPECT_TRUE(r.weights.empty());
  EXPECT_EQ(r.bending_factor, 0.3);
  const nlohmann::json j = nlohmann::json::parse(summary_json(r, "0.1"));
  EXPECT_EQ(j["title"], "Two traits");
  EXPECT_EQ(j["procedure"], "fixed");
  EXPECT_TRUE(j["search"].is_null());
}

struct Refusal {
  const char* name;
  void (*change)(BendInput&);
  BendStatus status;
  const char* text;
};

TEST(Bend, RefusesWhatCannotBeBentWithTheDiagnostic) {
  const Refusal cases[] = {
      {"non-square",
       [](BendInput& in) {
         in.genetic = rows({{1, 0, 0}, {0, 1, 0}});
       },
       BendStatus::InvalidInput, "the genetic matrix G is not square: 2 rows of 3 values"},
      {"empty", [](BendInput& in) { in.residual = Matrix(); }, BendStatus::InvalidInput,
       "the residual matrix R is empty"},
      {"values short of the shape", [](BendInput& in) { in.genetic.values.pop_back(); }, BendStatus::InvalidInput,
       "the genetic matrix G holds 3 values, not its 2 rows of 2"},
      {"asymmetric", [](BendInput& in) { in.genetic(0, 1) = 0.1000001; }, BendStatus::InvalidInput,
       "the genetic matrix G is not symmetric: (1, 2) is 0.1000001 but (2, 1) is 0.1 (give the lower triangle alone "
       "to ignore the upper)"},
      {"NaN", [](BendInput& in) { in.residual(1, 0) = in.residual(0, 1) = NaN; }, BendStatus::InvalidInput,
       "the residual matrix R holds nan at (1, 2), not a finite number"},
      {"infinite prior", [](BendInput& in) { (*in.prior)(1, 1) = INFINITY; }, BendStatus::InvalidInput,
       "the prior matrix holds inf at (2, 2), not a finite number"},
      {"size mismatch", [](BendInput& in) { in.residual = rows({{1}}); }, BendStatus::InvalidInput,
       "the residual matrix R has 1 traits, the genetic matrix G 2"},
      {"prior size", [](BendInput& in) { in.prior = rows({{0.3}}); }, BendStatus::InvalidInput,
       "the prior matrix has 1 traits, the genetic matrix G 2"},
      {"more traits than weights", [](BendInput& in) { in.weights = std::vector<double>{1.0}; },
       BendStatus::InvalidInput, "there are more traits (2) than trait weights (1)"},
      {"fewer traits than weights",
       [](BendInput& in) {
         in.weights = std::vector<double>{1, 1, 1};
       },
       BendStatus::InvalidInput, "there are fewer traits (2) than trait weights (3)"},
      {"weight NaN",
       [](BendInput& in) {
         in.weights = std::vector<double>{1.0, NaN};
       },
       BendStatus::InvalidInput, "the weight for trait 2 is nan, not a finite number"},
      {"coefficient 0", [](BendInput& in) { in.coefficient = 0.0; }, BendStatus::InvalidInput,
       "Coefficient of relationship must be greater than 0!"},
      {"coefficient with an infinite reciprocal", [](BendInput& in) { in.coefficient = 1e-320; },
       BendStatus::InvalidInput, "Coefficient of relationship must be greater than 0!"},
      // The console's rule: G over the coefficient keeps G's scale.
      {"coefficient too large for G", [](BendInput& in) { in.coefficient = 1e308; }, BendStatus::InvalidInput,
       "Coefficient of relationship is too large for the genetic matrix!"},
      {"coefficient too small for G", [](BendInput& in) { in.coefficient = 1e-308; }, BendStatus::InvalidInput,
       "Coefficient of relationship is too small for the genetic matrix!"},
      {"G beyond the arithmetic",
       [](BendInput& in) {
         for (double& x : in.genetic.values) x *= 1e300;
       },
       BendStatus::InvalidInput,
       "the genetic matrix G holds 3e+299 at (1, 1), beyond 1e+100 in magnitude, where the arithmetic of bending "
       "overflows; express the traits in larger units"},
      {"R below the arithmetic",
       [](BendInput& in) {
         for (double& x : in.residual.values) x *= 1e-300;
       },
       BendStatus::InvalidInput,
       "the residual matrix R holds 7e-301 at (1, 1), below 1e-100 in magnitude, where the arithmetic of bending "
       "loses it; express the traits in smaller units"},
      {"factor above 1", [](BendInput& in) { in.prior.reset(), in.factor = 1.5; }, BendStatus::InvalidInput,
       "Bending factor must be between 0 and 1!"},
      {"factor NaN", [](BendInput& in) { in.prior.reset(), in.factor = NaN; }, BendStatus::InvalidInput,
       "Bending factor must be between 0 and 1!"},
      {"prior with a factor", [](BendInput& in) { in.factor = 0.2; }, BendStatus::InvalidInput,
       "a prior matrix serves the optimized procedure only, and a bending factor was given"},
      {"no prior", [](BendInput& in) { in.prior.reset(); }, BendStatus::InvalidInput,
       "the optimized procedure needs a prior matrix (no bending factor was given)"},
      {"2001 traits",
       [](BendInput& in) { in.genetic = Matrix(2001, 2001), in.residual = Matrix(2001, 2001), in.prior.reset(); },
       BendStatus::InvalidInput, "the number of traits must be from 1 to 2000, found 2001"},
      {"the exact search beyond 30 traits",
       [](BendInput& in) {
         in.genetic = Matrix(31, 31), in.residual = Matrix(31, 31), in.prior = Matrix(31, 31);
         in.method = Method::Exact;
       },
       BendStatus::InvalidInput,
       "the exact search serves up to 30 traits, and there are 31; the canonical search serves any number"},
      {"the canonical search without a positive definite R",
       [](BendInput& in) {
         in.residual = rows({{1, 1}, {1, 1}});
         in.method = Method::Canonical;
       },
       BendStatus::SingularMatrix, "the residual matrix R is not positive definite: its smallest eigenvalue is 0"},
      {"singular R",
       [](BendInput& in) {
         in.residual = rows({{1, 1}, {1, 1}});
       },
       BendStatus::SingularMatrix, "the residual matrix R cannot be inverted: the pivot at trait 2 is below 1e-08"},
      {"every weight zero",
       [](BendInput& in) {
         in.weights = std::vector<double>{0, 0};
       },
       BendStatus::NoFactor, "no bending factor could be chosen: every trait weight is zero"},
  };
  for (const Refusal& c : cases) {
    BendInput in = two_traits();
    c.change(in);
    try {
      bend(in);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const BendError& e) {
      EXPECT_EQ(e.status(), c.status) << c.name;
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
      EXPECT_EQ(e.notice(), c.status == BendStatus::SingularMatrix ? "matrix singulaer!" : "") << c.name;
    }
  }
}

TEST(Bend, PositiveDefiniteOnlyRefusesAFixedFactorBelowTheSmallest) {
  // Eigenvalues of R^-1 G of -2 and 4 (R = I), mean 1: positive for f above 2/3.
  BendInput in;
  in.genetic = rows({{1, 3}, {3, 1}});
  in.residual = rows({{1, 0}, {0, 1}});
  in.positive_definite = true;
  in.factor = 0.2;
  try {
    bend(in);
    ADD_FAILURE() << "accepted";
  } catch (const BendError& e) {
    EXPECT_EQ(std::string(e.what()), "Bending factor must be at least 0.667 for a positive definite genetic matrix!");
  }
  in.factor = 0.6667;  // between grid factors: the bent eigenvalue itself decides
  const BendResult r = bend(in);
  EXPECT_EQ(r.bent_positive_definite, true);
  EXPECT_EQ(r.smallest_positive_definite_factor, 0.001 * 667);
  // G + R itself is not positive definite (an eigenvalue of R^-1 G is -2); the bent G is.
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].code, "phenotypic_not_positive_definite");
}

TEST(Bend, WarningsComeAsDataWithTheirTraits) {
  BendInput in = two_traits();
  (*in.prior)(0, 0) = 1.2;                       // heritability of trait 1 out of range
  (*in.prior)(1, 0) = (*in.prior)(0, 1) = -1.5;  // correlation of traits 1 and 2
  in.genetic(1, 1) = 2e10, in.residual(1, 1) = 2e10;
  const BendResult r = bend(in);
  ASSERT_GE(r.warnings.size(), 3u);
  EXPECT_EQ(r.warnings[0].code, "prior_heritability_range");
  EXPECT_EQ(r.warnings[0].traits, std::vector<int>{1});
  EXPECT_EQ(r.warnings[0].text, "the prior heritability of trait 1 is 1.2, outside 0..1");
  EXPECT_EQ(r.warnings[1].code, "prior_correlation_range");
  EXPECT_EQ(r.warnings[1].traits, (std::vector<int>{1, 2}));
  EXPECT_EQ(r.warnings[2].code, "units");
  EXPECT_EQ(r.warnings[2].traits, std::vector<int>{2});

  BendInput indefinite;
  indefinite.genetic = rows({{1, 2}, {2, 1}});
  indefinite.residual = rows({{1, 0}, {0, 1}});
  indefinite.factor = 0.1;
  const BendResult b = bend(indefinite);
  ASSERT_EQ(b.warnings.size(), 1u);
  EXPECT_EQ(b.warnings[0].code, "bent_not_positive_definite");
  EXPECT_TRUE(b.warnings[0].traits.empty());

  indefinite.residual = rows({{1, 0}, {0, -1}});
  EXPECT_EQ(bend(indefinite).warnings.at(0).code, "residual_not_positive_definite");
}

// The weights enter every score squared above and below the line: any finite scale, and
// either sign, gives the same choice; weights of ordinary size score as they always have.
TEST(Bend, TheChoiceDoesNotDependOnTheWeightsScale) {
  const std::vector<double> base{1.0, 0.6};
  BendInput in = two_traits();
  in.weights = base;
  const BendResult reference = bend(in);
  for (const double c : {1e100, 1e-160, -3.0, 1e308 / 0.6, 1e-300, 0x1p-40, 0x1p40, 7.3e-12}) {
    std::vector<double> w = base;
    for (double& x : w) x *= c;
    in.weights = w;
    const BendResult r = bend(in);
    EXPECT_EQ(r.search->best_index, reference.search->best_index) << c;
    EXPECT_EQ(r.weights, w) << c;  // shown as given
  }
  // Far out by a power of two, the weights are brought back exactly: every score the same bits.
  for (const double c : {0x1p-600, 0x1p-40, 0x1p40, 0x1p1000}) {
    in.weights = std::vector<double>{c, 0.6 * c};
    EXPECT_EQ(bend(in).search->scores, reference.search->scores) << c;
  }
}

// A genetic variance below 0 and a choice at the edge of the grid are said, as results.
TEST(Bend, NegativeGeneticVarianceAndTheGridsEdgeAreSaid) {
  BendInput in = two_traits();
  in.genetic = rows({{-0.05, 0.01}, {0.01, 0.20}});
  const BendResult r = bend(in);
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_EQ(r.warnings[0].code, "negative_genetic_variance");
  EXPECT_EQ(r.warnings[0].warning_class, "result");
  EXPECT_EQ(r.warnings[0].traits, std::vector<int>{1});
  EXPECT_EQ(r.warnings[0].text.rfind("the genetic variance of trait 1 is -0.05, below 0", 0), 0u);

  // Priors that keep G as estimated (0.000) and that replace it (1.000).
  struct Case {
    std::vector<std::vector<double>> prior;
    int index;
    const char* begins;
  } cases[] = {
      {{{0.30, 0.0}, {0.0, 0.10}}, 0, "the chosen bending factor is 0.000, the lower edge of the grid"},
      {{{0.10, 0.0}, {0.0, 0.20}}, 1000, "the chosen bending factor is 1.000, the upper edge of the grid"},
  };
  for (const Case& c : cases) {
    BendInput e = two_traits();
    e.prior = rows(c.prior);
    const BendResult b = bend(e);
    ASSERT_EQ(b.search->best_index, c.index);
    ASSERT_FALSE(b.warnings.empty());
    EXPECT_EQ(b.warnings.back().code, "factor_at_grid_edge");
    EXPECT_EQ(b.warnings.back().warning_class, "result");
    EXPECT_EQ(b.warnings.back().text.rfind(c.begins, 0), 0u) << b.warnings.back().text;
  }
  // Inside the grid: nothing said.
  for (const BendWarning& w : bend(two_traits()).warnings) EXPECT_NE(w.code, "factor_at_grid_edge");
}

TEST(Bend, ChangesOnBothScales) {
  // R = I, G with eigenvalues 1 and 3 (mean 2): bending by 0.5 gives G' = 0.5 G + I.
  BendInput in;
  in.genetic = rows({{2, 1}, {1, 2}});
  in.residual = rows({{1, 0}, {0, 1}});
  in.factor = 0.5;
  const BendResult r = bend(in);
  const Deviation& c = r.deviation_covariance;
  // Elements (1,1), (2,1), (2,2): 2 -> 2, 1 -> 0.5, 2 -> 2.
  EXPECT_EQ(c.elements, 3);
  EXPECT_EQ(c.largest_absolute_change, 0.5);
  EXPECT_EQ(c.largest_row, 2);
  EXPECT_EQ(c.largest_column, 1);
  EXPECT_DOUBLE_EQ(c.mean_absolute_change, 0.5 / 3);
  EXPECT_DOUBLE_EQ(c.root_mean_square_change, std::sqrt(0.25 / 3));
  EXPECT_DOUBLE_EQ(c.correlation, 1.0);  // the elements move along a line
  // Genetic correlation 0.5 -> 0.25: one element, no correlation.
  const Deviation& k = r.deviation_correlation;
  EXPECT_EQ(k.elements, 1);
  EXPECT_DOUBLE_EQ(k.largest_absolute_change, 0.25);
  EXPECT_EQ(k.largest_row, 2);
  EXPECT_DOUBLE_EQ(k.mean_absolute_change, 0.25);
  EXPECT_TRUE(std::isnan(k.correlation));

  // One trait: no correlations at all.
  in.genetic = rows({{2}});
  in.residual = rows({{1}});
  const BendResult one = bend(in);
  EXPECT_EQ(one.deviation_correlation.elements, 0);
  EXPECT_EQ(one.deviation_correlation.largest_row, 0);
  EXPECT_TRUE(std::isnan(one.deviation_correlation.mean_absolute_change));
  const nlohmann::json j = nlohmann::json::parse(summary_json(one, "1"));
  EXPECT_TRUE(j["deviation"]["correlation"]["largest_absolute_change_at"].is_null());
  EXPECT_EQ(j["deviation"]["covariance"]["largest_absolute_change_at"], nlohmann::json::parse("[1, 1]"));
}

TEST(Bend, LeavesTheCallersFloatingPointEnvironment) {
  std::fesetround(FE_UPWARD);
  const BendResult up = bend(two_traits());
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  std::fesetround(FE_TONEAREST);
  EXPECT_EQ(summary_json(up, "1"), summary_json(bend(two_traits()), "1"));
}

bool never_interrupted() { return false; }

// n traits whose covariances fall off away from the diagonal (R positive definite), with a
// prior of heritability about 0.25.
BendInput many_traits(int n) {
  BendInput in;
  in.genetic = Matrix(n, n);
  in.residual = Matrix(n, n);
  in.prior = Matrix(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      const double near = 1.0 / (1.0 + i - j);
      const double g = i == j ? 1.0 + 0.01 * i : 0.3 * near * std::cos(0.7 * i + 1.3 * j);
      const double r = i == j ? 3.0 + 0.02 * i : 0.4 * near;
      const double p = i == j ? 0.25 + 0.001 * i : 0.15 * near;
      in.genetic(i, j) = in.genetic(j, i) = g;
      in.residual(i, j) = in.residual(j, i) = r;
      (*in.prior)(i, j) = (*in.prior)(j, i) = p;
    }
  return in;
}

constexpr ResultMatrix EveryMatrix[] = {
    ResultMatrix::Genetic,          ResultMatrix::Residual,
    ResultMatrix::Prior,            ResultMatrix::GeneticFull,
    ResultMatrix::Phenotypic,       ResultMatrix::GeneticBent,
    ResultMatrix::GeneticFullBent,  ResultMatrix::PhenotypicBent,
    ResultMatrix::GeneticCorrelationsBefore, ResultMatrix::PhenotypicCorrelationsBefore,
    ResultMatrix::GeneticCorrelationsAfter,  ResultMatrix::PhenotypicCorrelationsAfter,
};

// Matrix which of r as result_matrix gives it, row by row (or column by column); empty
// where it gives none.
std::vector<double> asked(const BendResult& r, ResultMatrix which, MatrixOrder order = MatrixOrder::RowMajor) {
  std::vector<double> out(static_cast<std::size_t>(r.traits) * static_cast<std::size_t>(r.traits), -7.0);
  if (!result_matrix(r, which, out.data(), order)) return {};
  return out;
}

// m (n x n, row by row) column by column.
std::vector<double> transposed(const std::vector<double>& m, int n) {
  if (m.empty()) return {};
  std::vector<double> out(m.size());
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
    for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j)
      out[j * static_cast<std::size_t>(n) + i] = m[i * static_cast<std::size_t>(n) + j];
  return out;
}

// The same bits in every figure, warning and matrix.
void expect_same_result(const BendResult& a, const BendResult& b, const std::string& what) {
  EXPECT_EQ(summary_json(a, "1"), summary_json(b, "1")) << what;
  for (const ResultMatrix which : EveryMatrix)
    EXPECT_EQ(asked(a, which), asked(b, which)) << what << ", matrix " << static_cast<int>(which);
  EXPECT_EQ(a.parameters_before.heritabilities, b.parameters_before.heritabilities) << what;
  EXPECT_EQ(a.parameters_after.heritabilities, b.parameters_after.heritabilities) << what;
  EXPECT_EQ(a.eigenvalues_before, b.eigenvalues_before) << what;
  ASSERT_EQ(a.search.has_value(), b.search.has_value()) << what;
  if (a.search) {
    // NaN scores compare unequal: their bits are compared.
    ASSERT_EQ(a.search->scores.size(), b.search->scores.size());
    EXPECT_EQ(0, std::memcmp(a.search->scores.data(), b.search->scores.data(), a.search->scores.size() * sizeof(double)))
        << what;
  }
}

struct ManyTraitCase {
  const char* name;
  void (*change)(BendInput&);
};

const ManyTraitCase many_trait_cases[] = {
    {"the prior fits", [](BendInput&) {}},
    {"the prior overstates the heritabilities",  // the prior-fit warning
     [](BendInput& in) {
       for (int i = 0; i < in.genetic.rows; ++i) (*in.prior)(i, i) = 0.95;
     }},
    {"a fixed factor",
     [](BendInput& in) {
       in.prior.reset();
       in.factor = 0.3;
     }},
    {"R not positive definite",
     [](BendInput& in) {
       in.residual(5, 5) = -1.0;
       in.method = Method::Canonical;
     }},
};

// With an interrupt check set (as the faces set one) a call of many traits decomposes G
// and R on copies of its own, on a thread, while the calling thread forms what needs only
// the matrices as read: the same result, to the bit, as without, and the same end.
TEST(Bend, AnInterruptCheckThatNeverFiresGivesTheSameResult) {
  for (const ManyTraitCase& c : many_trait_cases) {
    BendInput in = many_traits(150);
    c.change(in);
    std::optional<BendResult> plain, checked;
    std::string plain_error, checked_error;
    try {
      plain = bend(in);
    } catch (const BendError& e) {
      plain_error = std::to_string(static_cast<int>(e.status())) + " " + e.what();
    }
    set_interrupt_check(never_interrupted);
    try {
      checked = bend(in);
    } catch (const BendError& e) {
      checked_error = std::to_string(static_cast<int>(e.status())) + " " + e.what();
    }
    set_interrupt_check(nullptr);
    EXPECT_EQ(checked_error, plain_error) << c.name;
    ASSERT_EQ(checked.has_value(), plain.has_value()) << c.name;
    if (plain) {
      expect_same_result(*checked, *plain, c.name);
      EXPECT_EQ(warning_records(checked->warnings).size(), warning_records(plain->warnings).size()) << c.name;
    }
  }
}

// A result whose matrices are formed on request holds the same figures, gives each matrix
// as the formed result holds it, forms them all into its fields, and exports the same text.
TEST(Bend, MatricesOnRequestAreTheFormedOnes) {
  BendInput fixed = two_traits();
  fixed.prior.reset();
  fixed.factor = 0.3;
  BendInput lower = many_traits(70);
  lower.genetic_form = MatrixForm::LowerTriangle;
  lower.genetic(3, 60) = NaN;  // above the diagonal: not read
  for (const BendInput& in : {two_traits(), fixed, many_traits(70), lower}) {
    const BendResult formed = bend(in);
    BendResult on_request = bend(in, ResultMatrices::OnRequest);
    const std::string what = std::to_string(formed.traits) + " traits, " + (formed.optimized ? "optimized" : "fixed");
    EXPECT_TRUE(on_request.genetic.values.empty() && on_request.phenotypic_bent.values.empty() &&
                on_request.parameters_after.genetic_correlations.values.empty())
        << what;
    EXPECT_EQ(on_request.prior.has_value(), formed.prior.has_value()) << what;
    EXPECT_EQ(asked(on_request, ResultMatrix::GeneticBent), formed.genetic_bent.values) << what;
    EXPECT_EQ(asked(on_request, ResultMatrix::PhenotypicCorrelationsAfter),
              formed.parameters_after.phenotypic_correlations.values)
        << what;
    EXPECT_EQ(asked(on_request, ResultMatrix::Prior).empty(), !formed.optimized) << what;
    expect_same_result(on_request, formed, what);
    // The correlations are those of the full genetic and the phenotypic matrix, each in
    // its place.
    const int n = formed.traits;
    const auto correlation = [](const Matrix& m, int i, int j) {
      return m(i, j) / std::sqrt(m(i, i) * m(j, j));
    };
    const std::vector<double> genetic = asked(on_request, ResultMatrix::GeneticCorrelationsAfter);
    const std::vector<double> phenotypic = asked(on_request, ResultMatrix::PhenotypicCorrelationsBefore);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const double g = genetic[static_cast<std::size_t>(i * n + j)];
        const double p = phenotypic[static_cast<std::size_t>(i * n + j)];
        ASSERT_NEAR(g, correlation(formed.genetic_full_bent, i, j), 1e-12) << what << ", " << i << ", " << j;
        ASSERT_NEAR(p, correlation(formed.phenotypic, i, j), 1e-12) << what << ", " << i << ", " << j;
      }
    EXPECT_EQ(export_matrices(on_request, "asreml"), export_matrices(formed, "asreml")) << what;
    // Column by column, from the record or from the formed fields: each matrix's transpose.
    for (const ResultMatrix which : EveryMatrix)
      for (const BendResult* r : {static_cast<const BendResult*>(&on_request), &formed})
        EXPECT_EQ(asked(*r, which, MatrixOrder::ColumnMajor), transposed(asked(*r, which), n))
            << what << ", matrix " << static_cast<int>(which);
    form_result_matrices(on_request);
    EXPECT_EQ(on_request.genetic.values, formed.genetic.values) << what;
    EXPECT_EQ(on_request.residual.values, formed.residual.values) << what;
    EXPECT_EQ(on_request.phenotypic.values, formed.phenotypic.values) << what;
    EXPECT_EQ(on_request.genetic_full_bent.values, formed.genetic_full_bent.values) << what;
    EXPECT_EQ(on_request.parameters_before.genetic_correlations.values,
              formed.parameters_before.genetic_correlations.values)
        << what;
    EXPECT_EQ(on_request.prior.has_value(), formed.prior.has_value()) << what;
    if (formed.prior) {
      EXPECT_EQ(on_request.prior->values, formed.prior->values) << what;
    }
    // Without its record a result left empty has nothing to give.
    BendResult bare = bend(in, ResultMatrices::OnRequest);
    bare.state.reset();
    EXPECT_TRUE(asked(bare, ResultMatrix::Genetic).empty()) << what;
  }
}

// The checks of a matrix look over it in tiles: the first element out of place in row
// order is the one named, wherever the tiles fall.
TEST(Bend, TheFirstAsymmetricOrNonFiniteElementIsNamed) {
  BendInput in = many_traits(70);
  in.genetic(50, 60) = 0.5;
  in.genetic(69, 10) = 0.125;
  in.genetic(10, 69) = 0.25;
  in.residual(64, 33) = NaN;
  in.residual(40, 2) = INFINITY;
  try {
    bend(in);
    ADD_FAILURE() << "accepted";
  } catch (const BendError& e) {
    EXPECT_STREQ(e.what(),
                 "the genetic matrix G is not symmetric: (11, 70) is 0.25 but (70, 11) is 0.125 (give the lower "
                 "triangle alone to ignore the upper)");
  }
  in.genetic(50, 60) = in.genetic(60, 50);
  in.genetic(10, 69) = in.genetic(69, 10);
  try {
    bend(in);
    ADD_FAILURE() << "accepted";
  } catch (const BendError& e) {
    EXPECT_STREQ(e.what(), "the residual matrix R holds inf at (41, 3), not a finite number");
  }
}

TEST(WarningCodes, CodeFollowsTheKindNotTheWording) {
  // The code comes from the kind the step gave; the text only names the traits.
  const BendWarning other = coded_warning({Warning::NumbersAfterBlock, "", 0, "something else about trait x"});
  EXPECT_EQ(other.code, "other");
  EXPECT_EQ(other.kind, "numbers_after_block");
  EXPECT_TRUE(other.traits.empty());
  const BendWarning units = coded_warning({Warning::UnitsFarFromOne, "", 0, "reworded, about traits 3 and 12"});
  EXPECT_EQ(units.code, "units");
  EXPECT_EQ(units.warning_class, "input");
  EXPECT_EQ(units.traits, (std::vector<int>{3, 12}));
  const BendWarning bent = coded_warning({Warning::BentNotPositiveDefinite, "", 0, "the bent genetic matrix ..."});
  EXPECT_EQ(bent.code, "bent_not_positive_definite");
  EXPECT_EQ(bent.warning_class, "result");
}

}  // namespace
}  // namespace vcshrink::testing
