// The recorded runs of more than 30 traits against a direct computation that shares
// nothing with the program: Eigen's LU inverse of every adjusted phenotypic matrix for
// the score of each grid factor, and the bent matrices and parameters formed from their
// definitions. Every number of the recorded report's adjusted blocks and parameter
// tables must be the direct value rounded to its field, and the chosen factor the direct
// search's (wherever its two best scores are not within 1e-9 of each other).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_program.h"
#include "xml_check.h"

namespace vcshrink::testing {
namespace {

namespace fs = std::filesystem;
using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

const fs::path cases_dir = fs::path(VCSHRINK_SOURCE_DIR) / "tests" / "e2e" / "cases";

// What a case's answers and input file say.
struct Case {
  int nt = 0;
  double c = 0;  // coefficient of relationship
  int proc = 0;
  double bf = 0;  // fixed procedure
  Vector w;       // weights (optimized procedure)
  Matrix G, R, prior;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The lower triangle of an n x n matrix from the numbers at pos, mirrored.
Matrix triangle(const std::vector<double>& v, std::size_t& pos, int n) {
  Matrix m(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) m(i, j) = m(j, i) = v.at(pos++);
  return m;
}

Case read_case(const fs::path& dir) {
  const std::vector<std::string> answers = lines_of(read_file(dir / "stdin"));
  Case k;
  k.c = std::stod(answers.at(2));
  k.proc = std::stoi(answers.at(3));
  const std::vector<std::string> file = lines_of(read_file(dir / answers.at(0)));
  std::vector<double> numbers;
  for (std::size_t l = 1; l < file.size(); ++l) {
    std::istringstream in(file[l]);
    for (double x; in >> x;) numbers.push_back(x);
  }
  std::size_t pos = 0;
  k.nt = static_cast<int>(numbers.at(pos++));
  k.G = triangle(numbers, pos, k.nt);
  k.R = triangle(numbers, pos, k.nt);
  if (k.proc == 1) {
    k.prior = triangle(numbers, pos, k.nt);
    k.w = Vector::Ones(k.nt);
    if (std::stoi(answers.at(4)) == 2)
      for (int i = 0; i < k.nt; ++i) k.w(i) = std::stod(answers.at(5 + static_cast<std::size_t>(i)));
  } else {
    k.bf = std::stod(answers.at(4));
  }
  return k;
}

struct Direct {
  double factor = 0;
  bool factor_clear = true;  // the two best scores are more than 1e-9 apart
  Matrix gfadj, padj, paradj;
};

// Heritabilities on the diagonal, genetic correlations below, phenotypic above.
Matrix parameters(const Matrix& a, const Matrix& q) {
  const int n = static_cast<int>(a.rows());
  Matrix m = Matrix::Zero(n, n);
  for (int i = 0; i < n; ++i) {
    m(i, i) = a(i, i) / q(i, i);
    for (int j = i + 1; j < n; ++j) {
      if (a(i, i) < 1e-6 || a(j, j) < 1e-6) continue;
      m(i, j) = q(i, j) / std::sqrt(q(i, i) * q(j, j));
      m(j, i) = a(i, j) / std::sqrt(a(i, i) * a(j, j));
    }
  }
  return m;
}

Direct compute(const Case& k) {
  const int n = k.nt;
  const double cr = 1.0 / k.c;
  const double mean = (k.R.lu().solve(k.G)).trace() / n;
  const Matrix P = k.G + k.R;
  const auto bent = [&](double f) -> Matrix { return (1 - f) * k.G + f * mean * k.R; };
  Direct d;
  d.factor = k.bf;
  if (k.proc == 1) {
    Vector scale(n);
    for (int i = 0; i < n; ++i) scale(i) = k.w(i) / std::sqrt(std::max(k.G(i, i), 1e-6) * cr);
    Matrix gfprior(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        gfprior(i, j) = std::sqrt(P(i, i) * k.prior(i, i) * P(j, j) * k.prior(j, j)) * (i == j ? 1.0 : k.prior(i, j));
    const double var_h = std::max(scale.dot(gfprior * scale), 0.001);
    double best = -999, second = -999;
    for (int g = 0; g <= 1000; ++g) {
      const double f = 0.001 * g;
      const Matrix gf = bent(f);
      const Vector b = (gf + k.R).lu().solve(cr * gf * scale);
      const double rho = b.dot(gfprior * scale) / std::sqrt(var_h * b.dot(P * b));
      if (rho > best) {
        second = best;
        best = rho;
        d.factor = f;
      } else if (rho > second) {
        second = rho;
      }
    }
    d.factor_clear = best - second > 1e-9 * std::fabs(best);
  }
  const Matrix gadj = bent(d.factor);
  d.gfadj = cr * gadj;
  d.padj = gadj + k.R;
  d.paradj = parameters(d.gfadj, d.padj);
  return d;
}

// The numbers of the records that follow heading (and its underline), count of them.
std::vector<double> numbers_after(const std::string& report, const std::string& heading, std::size_t count,
                                  std::size_t skip_records) {
  std::size_t at = report.find(heading);
  EXPECT_NE(at, std::string::npos) << heading;
  std::vector<double> out;
  if (at == std::string::npos) return out;
  std::istringstream in(report.substr(at));
  std::string record;
  for (std::size_t r = 0; r < 2 + skip_records; ++r) std::getline(in, record);
  while (out.size() < count && std::getline(in, record)) {
    std::istringstream fields(record);
    for (double x; fields >> x;) out.push_back(x);
  }
  return out;
}

// Every printed value is the direct one within half a unit of its last decimal (and a
// little room for a value that falls on the rounding boundary).
void expect_printed(const std::vector<double>& printed, const std::vector<double>& direct, double half_unit,
                    const std::string& what) {
  ASSERT_EQ(printed.size(), direct.size()) << what;
  int bad = 0;
  for (std::size_t i = 0; i < printed.size() && bad < 5; ++i) {
    if (std::fabs(printed[i] - direct[i]) > half_unit * 1.0001 + 1e-12 * std::fabs(direct[i])) {
      ADD_FAILURE() << what << " value " << i << ": printed " << printed[i] << ", direct " << direct[i];
      ++bad;
    }
  }
}

std::vector<double> lower(const Matrix& m) {
  std::vector<double> v;
  for (int i = 0; i < m.rows(); ++i)
    for (int j = 0; j <= i; ++j) v.push_back(m(i, j));
  return v;
}

std::vector<double> full(const Matrix& m) {
  std::vector<double> v;
  for (int i = 0; i < m.rows(); ++i)
    for (int j = 0; j < m.cols(); ++j) v.push_back(m(i, j));
  return v;
}

TEST(LargeCases, RecordedReportsMatchADirectComputation) {
  int checked = 0;
  for (const auto& e : fs::directory_iterator(cases_dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("nt", 0) != 0 || std::stoi(name.substr(2)) <= 30) continue;
    SCOPED_TRACE(name);
    const Case k = read_case(e.path());
    const Direct d = compute(k);
    const std::string report = read_file(e.path() / "expected.files" / "report.txt");

    const std::size_t at = report.find("Used bending factor: ");
    ASSERT_NE(at, std::string::npos);
    const double factor = std::stod(report.substr(at + 21, 6));
    if (d.factor_clear) {
      EXPECT_NEAR(factor, d.factor, 1e-9);
    }
    if (std::fabs(factor - d.factor) > 1e-9) continue;  // a near tie: the blocks follow the other factor

    const auto n = static_cast<std::size_t>(k.nt);
    expect_printed(numbers_after(report, "Adjusted (full) additive genetic VC-matrix", n * (n + 1) / 2, 0),
                   lower(d.gfadj), 0.5e-6, "GFADJ");
    expect_printed(numbers_after(report, "Adjusted phenotypic VC-matrix", n * (n + 1) / 2, 0), lower(d.padj), 0.5e-6,
                   "PADJ");
    // After the legend's three records and the empty one that follows them.
    expect_printed(numbers_after(report, "Parameter estimates after bending", n * n, 4), full(d.paradj), 0.005,
                   "PARADJ");
    ++checked;
  }
  EXPECT_GE(checked, 5);
}

// Beyond 30 traits the summary adds the best factor of the score as a smooth function of
// f, within a grid step of the grid's choice and scoring at least as well, and the picture
// draws each row of eigenvalues as a strip; the report stays the recorded one.
TEST(LargeCases, SummaryAndPictureOfAFortyFiveTraitRun) {
  const fs::path dir = cases_dir / "nt45-optimized";
  TempDir tmp;
  fs::copy(dir / "n45.dat", tmp.path() / "n45.dat");
  const ProgramResult r =
      run_with_args(tmp.path(), read_file(dir / "stdin"), {"--summary", "run.json", "--plot", "run.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(tmp / "report.txt"), read_file(dir / "expected.files" / "report.txt"));

  const nlohmann::json j = nlohmann::json::parse(read_file(tmp / "run.json"));
  EXPECT_EQ(j["traits"], 45);
  EXPECT_EQ(j["eigenvalues"]["before"].size(), 45u);
  const nlohmann::json& g = j["search"];
  const double f = g["continuous_bending_factor"].get<double>();
  const double grid = 0.001 * g["best_index"].get<int>();
  EXPECT_GE(f, 0.0);
  EXPECT_LE(f, 1.0);
  EXPECT_LE(std::fabs(f - grid), 0.001);
  EXPECT_GE(g["continuous_score"].get<double>(), g["best_score"].get<double>());

  const std::string svg = read_file(tmp / "run.svg");
  EXPECT_EQ(xml_problem(svg), "");
  EXPECT_NE(svg.find("45 eigenvalues"), std::string::npos);
  EXPECT_NE(svg.find("continuous optimum"), std::string::npos);
  // One marker for the chosen factor; none per eigenvalue.
  std::size_t circles = 0;
  for (std::size_t at = svg.find("<circle"); at != std::string::npos; at = svg.find("<circle", at + 1)) ++circles;
  EXPECT_LE(circles, 2u);
}

// Records of a report: the count of CR LF line ends.
std::size_t records(const std::string& report) {
  std::size_t n = 0;
  for (std::size_t at = report.find("\r\n"); at != std::string::npos; at = report.find("\r\n", at + 2)) ++n;
  return n;
}

// A whole run of 200 traits for each procedure (typed weights, some zero variances):
// the report's records follow the record rules at any size - a lower-triangle row of i
// values takes ceil(i / 20) records, a parameter row ceil(nt / 20), the weights ceil(nt /
// 30) - and the weight question's trait number is three places wide.
TEST(LargeCases, TwoHundredTraitsRunWholeByTheRecordRules) {
  const int n = 200;
  std::string dat = "two hundred traits\n200\n";
  const auto block = [&](double diag, double off, bool zero_first) {
    for (int i = 1; i <= n; ++i) {
      for (int j = 1; j <= i; ++j) {
        const double x =
            i == j ? (zero_first && i == 1 ? 0.0 : diag + 0.001 * i) : off * std::cos(3.0 * i + 7.0 * j) / (1 + i - j);
        dat += std::to_string(x) + (j == i ? "\n" : " ");
      }
    }
  };
  block(1.0, 0.1, true);
  block(3.0, 0.2, false);
  block(0.3, 0.0, false);
  std::string weights;
  for (int i = 1; i <= n; ++i) weights += std::to_string(0.5 * (i % 4)) + "\n";
  std::size_t triangle = 0;
  for (int i = 1; i <= n; ++i) triangle += static_cast<std::size_t>((i + 19) / 20);
  const std::size_t table = static_cast<std::size_t>(n * ((n + 19) / 20));
  const std::size_t weight_records = (n + 29) / 30;
  for (const int proc : {1, 2}) {
    SCOPED_TRACE(proc);
    TempDir tmp;
    write_file(tmp / "in.dat", dat);
    const std::string answers = "in.dat\nreport.txt\n1\n" + std::string(proc == 1 ? "1\n2\n" + weights : "2\n0.35\n");
    const ProgramResult r = run_program(tmp.path(), answers);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = read_file(tmp / "report.txt");
    // A table whose trait 1 kept its zero variance warns in 3 more records.
    std::size_t warnings = 0;
    for (std::size_t at = report.find("(Warning: A zero-variance"); at != std::string::npos;
         at = report.find("(Warning: A zero-variance", at + 1))
      ++warnings;
    EXPECT_GE(warnings, 1u);
    const std::size_t expected =
        proc == 1 ? 43 + 5 * triangle + 2 * table + weight_records - 1 : 36 + 4 * triangle + 2 * table;
    EXPECT_EQ(records(report), expected + 3 * warnings);
    if (proc == 1) {
      EXPECT_NE(r.out.find("    Weight for trait   1?              -->  "), std::string::npos);
      EXPECT_NE(r.out.find("    Weight for trait 200?              -->  "), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vcshrink::testing
