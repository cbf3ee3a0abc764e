// Whole runs with the command-line options: the summary and the picture next to an
// unchanged report, the summary's numbers against the program's own doubles, the
// failures of the extra files, and what --help, --version and wrong options do.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "bending/bending.h"
#include "run_program.h"
#include "xml_check.h"

namespace vcshrink::testing {
namespace {

namespace fs = std::filesystem;

// The two lines that close the error stream whenever a run ends on a failed extra file: the
// diagnostic comes first, then these.
const std::string end_lines = "Program Completed\nPress Enter to Continue.\n";
// Every option error prints this after its own message, and the text is compared exactly, so any
// change to the option set must be made here too.
const std::string usage =
    "usage: vcshrink [--help] [--version] [--summary FILE] [--plot FILE] [--positive-definite] [--strict] "
    "[--lock-timeout SECONDS] [--input FILE] [--report FILE] [--coefficient C] [--optimized] [--fixed F] "
    "[--weights equal|W1,W2,...] [--parts FILE] [--pool ml|mean] [--bend-parts] [--export FILE] "
    "[--export-format csv|blupf90|asreml]\n";

// Compares doubles by their bit patterns, so "equal" means identical: 0.0 and -0.0 differ, and no
// ULP tolerance is allowed, unlike EXPECT_DOUBLE_EQ's four units.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The bundled example `stem` run with --summary and --plot: same console and report as
// without them, and both extra files written.
struct ExampleRun {
  // Stays null when the file did not parse; that failure is already recorded as an expectation.
  nlohmann::json summary;
  std::string svg;
};

// Runs the example twice in separate directories, once plain and once with both extra files.
// Status, console output and report must all match, and the report must also match the shipped
// one. Failures are EXPECT rather than ASSERT, so the caller still gets whatever could be read.
ExampleRun run_example(const std::string& stem) {
  ExampleDir plain, with;
  const std::string answers = read_file(examples / (stem + ".answers"));
  const ProgramResult a = run_program(plain.path(), answers);
  // The plot uses the "--plot=FILE" spelling and the summary the two-argument one, so one run
  // covers both forms.
  const ProgramResult b = run_with_args(with.path(), answers, {"--summary", "run.json", "--plot=run.svg"});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.status, a.status);
  EXPECT_EQ(b.out, a.out);
  EXPECT_EQ(b.err, a.err);
  EXPECT_EQ(read_file(with / (stem + ".out")), read_file(examples / (stem + ".report")));
  ExampleRun r;
  const std::string json = read_file(with / "run.json");
  // On a parse failure, the first 200 characters show what was written instead.
  EXPECT_NO_THROW(r.summary = nlohmann::json::parse(json)) << json.substr(0, 200);
  r.svg = read_file(with / "run.svg");
  // An empty string from the checker means the picture is well-formed XML.
  EXPECT_EQ(xml_problem(r.svg), "");
  return r;
}

// The two-trait example's matrices in a run record, as the program reads them.
RunState two_traits(int proc) {
  RunState s;
  s.nt = 2;
  s.proc = proc;
  s.coefficient = 1.0;
  s.cr = 1.0 / 1.0;
  // Both off-diagonal cells are set, because the matrix must be symmetric; indices are 1-based.
  s.G(1, 1) = 0.30, s.G(2, 1) = s.G(1, 2) = 0.10, s.G(2, 2) = 0.20;
  s.R(1, 1) = 0.70, s.R(2, 1) = s.R(1, 2) = 0.15, s.R(2, 2) = 0.80;
  s.PRIOR(1, 1) = 0.30, s.PRIOR(2, 1) = s.PRIOR(1, 2) = 0.40, s.PRIOR(2, 2) = 0.25;
  s.W(1) = s.W(2) = 1.0;
  s.wchoice = 1;
  prepare_covariances(s);
  if (proc == 2) {
    s.bf = 0.3;
    run_fixed_procedure(s);
  } else {
    optimize_bending(s);
  }
  return s;
}

// The JSON rows and columns are 0-based, while the TraitMatrix is 1-based, hence m[i-1][j-1]
// against want(i,j). An ASSERT failing here ends only this helper, not the calling test.
void expect_matrix_bits(const nlohmann::json& m, const TraitMatrix& want, int nt, const std::string& what) {
  ASSERT_EQ(m.size(), static_cast<std::size_t>(nt)) << what;
  for (int i = 1; i <= nt; ++i) {
    ASSERT_EQ(m[i - 1].size(), static_cast<std::size_t>(nt)) << what;
    for (int j = 1; j <= nt; ++j) {
      // The failure message names the matrix and the 1-based cell, for example "genetic_bent
      // (2,1)".
      EXPECT_EQ(bits(m[i - 1][j - 1].get<double>()), bits(want(i, j))) << what << " (" << i << "," << j << ")";
    }
  }
}

TEST(ExtraFiles, FixedTwoTraitSummaryHoldsTheProgramsDoubles) {
  const ExampleRun r = run_example("two-traits-fixed");
  const nlohmann::json& j = r.summary;
  const RunState s = two_traits(2);
  EXPECT_EQ(j["procedure"], "fixed");
  EXPECT_EQ(j["title"], "Two traits, example data set");
  EXPECT_EQ(bits(j["bending_factor"].get<double>()), bits(0.3));
  const auto& m = j["matrices"];
  expect_matrix_bits(m["genetic"], s.G, 2, "genetic");
  expect_matrix_bits(m["genetic_bent"], s.GADJ, 2, "genetic_bent");
  expect_matrix_bits(m["genetic_full_bent"], s.GFADJ, 2, "genetic_full_bent");
  expect_matrix_bits(m["phenotypic_bent"], s.PADJ, 2, "phenotypic_bent");
  // The report's rounded figures for the bent matrix: 0.278372, 0.084651, 0.218140.
  EXPECT_NEAR(m["genetic_full_bent"][0][0].get<double>(), 0.278372, 5e-7);
  EXPECT_NEAR(m["genetic_full_bent"][1][0].get<double>(), 0.084651, 5e-7);
  EXPECT_NEAR(m["genetic_full_bent"][1][1].get<double>(), 0.218140, 5e-7);
  EXPECT_EQ(bits(j["parameters_after"]["heritabilities"][0].get<double>()), bits(s.PARADJ(1, 1)));
  EXPECT_EQ(bits(j["parameters_after"]["genetic_correlations"][0][1].get<double>()), bits(s.PARADJ(2, 1)));
  EXPECT_EQ(bits(j["parameters_after"]["phenotypic_correlations"][1][0].get<double>()), bits(s.PARADJ(1, 2)));
  // A fixed factor runs no search, so there are no scores and the picture draws no polyline.
  EXPECT_TRUE(j["search"].is_null());
  EXPECT_EQ(r.svg.find("<polyline"), std::string::npos);
  // G and R are positive definite: so is every bent matrix.
  EXPECT_EQ(j["eigenvalues"]["residual_positive_definite"], true);
  EXPECT_EQ(j["eigenvalues"]["bent_positive_definite"], true);
  // The factor is 0.0 because the matrices are already positive definite before any bending.
  EXPECT_EQ(j["eigenvalues"]["smallest_positive_definite_factor"], 0.0);
}

TEST(ExtraFiles, OptimizedTwoTraitSummaryHoldsEveryScore) {
  const ExampleRun r = run_example("two-traits-optimized");
  const nlohmann::json& j = r.summary;
  const RunState s = two_traits(1);
  EXPECT_EQ(j["procedure"], "optimized");
  // Written as 0.001 * 514 rather than 0.514, because the literal need not have the same bits as
  // the product.
  EXPECT_EQ(bits(j["bending_factor"].get<double>()), bits(0.001 * 514));
  EXPECT_EQ(j["search"]["best_index"], 514);
  const auto& scores = j["search"]["scores"];
  // There are 1001 scores, one per factor from 0 to 1 in steps of 0.001 (indices 0 to 1000).
  ASSERT_EQ(scores.size(), 1001u);
  for (std::size_t k = 0; k < scores.size(); ++k) ASSERT_EQ(bits(scores[k].get<double>()), bits(s.RHO[k])) << k;
  EXPECT_EQ(bits(j["search"]["best_score"].get<double>()), bits(s.rho_best));
  expect_matrix_bits(j["matrices"]["genetic_full_bent"], s.GFADJ, 2, "genetic_full_bent");
  expect_matrix_bits(j["matrices"]["prior"], s.PRIOR, 2, "prior");
  EXPECT_EQ(j["weights"], nlohmann::json::parse("[1.0, 1.0]"));
  // The picture labels the chosen factor with three decimals.
  EXPECT_NE(r.svg.find("chosen 0.514"), std::string::npos);
}

// The sire matrix of the dairy example is not positive definite: its smallest eigenvalue
// is negative, and bending by the chosen factor does not yet lift it above zero.
TEST(ExtraFiles, DairySummaryShowsWhereThePositiveDefiniteRegionStarts) {
  const ExampleRun r = run_example("dairy-six-traits");
  const nlohmann::json& j = r.summary;
  EXPECT_EQ(j["traits"], 6);
  EXPECT_EQ(j["coefficient"], 0.25);
  EXPECT_EQ(j["weights"], nlohmann::json::parse("[1.0, 0.8, 0.8, 0.3, 0.5, 0.4]"));
  const double f = j["bending_factor"].get<double>();
  // The chosen factor is always the index times 0.001, in the same bits.
  EXPECT_EQ(bits(f), bits(0.001 * j["search"]["best_index"].get<int>()));
  // Bent matrices on the two scales, and the phenotypic one, agree bit for bit.
  const auto& m = j["matrices"];
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 6; ++b) {
      const double g = m["genetic_bent"][a][b].get<double>();
      // For bit equality the operations must match. Here 1.0 / 0.25 is exactly 4, so the
      // full-scale cell must be exactly 4·g.
      EXPECT_EQ(bits(m["genetic_full_bent"][a][b].get<double>()), bits((1.0 / 0.25) * g));
      // The phenotypic bent matrix is the bent genetic one plus the residual, cell by cell.
      EXPECT_EQ(bits(m["phenotypic_bent"][a][b].get<double>()), bits(g + m["residual"][a][b].get<double>()));
    }
  }
  const auto& e = j["eigenvalues"];
  ASSERT_EQ(e["residual_positive_definite"], true);
  const auto& before = e["before"];
  const auto& after = e["after"];
  ASSERT_EQ(before.size(), 6u);
  ASSERT_EQ(after.size(), 6u);
  const double mean = e["mean"].get<double>();
  double sum = 0;
  for (int k = 0; k < 6; ++k) {
    if (k > 0) {
      // The eigenvalues before bending must be listed in ascending order, so before[0] is the
      // smallest.
      EXPECT_LE(before[k - 1].get<double>(), before[k].get<double>());
    }
    sum += before[k].get<double>();
    // Bending moves each eigenvalue toward their mean. For example, with f = 0.5, λ = -0.2 and
    // mean 1.0, the new value is 0.5·(-0.2) + 0.5·1.0 = 0.4.
    EXPECT_NEAR(after[k].get<double>(), (1 - f) * before[k].get<double>() + f * mean, 1e-12);
  }
  EXPECT_NEAR(sum / 6, mean, 1e-12);
  // A negative smallest eigenvalue is what makes the sire matrix not positive definite.
  EXPECT_LT(before[0].get<double>(), 0.0);
  // The flag must agree with the sign of the smallest eigenvalue after bending.
  EXPECT_EQ(e["bent_positive_definite"], after[0].get<double>() > 0);
  const double fpd = e["smallest_positive_definite_factor"].get<double>();
  const double lambda = before[0].get<double>();
  // fpd is the first grid factor that lifts λ above zero. In exact arithmetic, with λ = -0.1 and
  // mean 0.9, the value is f − 0.1: 0.100 gives zero and 0.101 gives a positive value, so fpd is
  // 0.101.
  EXPECT_GT((1 - fpd) * lambda + fpd * mean, 0.0);
  EXPECT_LE((1 - (fpd - 0.001)) * lambda + (fpd - 0.001) * mean, 0.0);
  EXPECT_NE(r.svg.find("bent matrix positive definite"), std::string::npos);
}

TEST(ExtraFiles, ShippedPictureIsWhatTheDairyExampleDraws) {
  ExampleDir dir;
  const ProgramResult r =
      run_with_args(dir.path(), read_file(examples / "dairy-six-traits.answers"), {"--plot", "dairy.svg"});
  EXPECT_EQ(r.status, 0) << r.err;
  // EXPECT_TRUE on == avoids printing two whole pictures on failure; only the message is shown.
  EXPECT_TRUE(read_file(dir / "dairy.svg") == read_file(examples / "dairy-six-traits.svg"))
      << "examples/dairy-six-traits.svg differs from what the program draws now";
}

// Answers are supplied every time, so a missing report proves the dialogue never started, whatever
// the option did.
TEST(ExtraFiles, HelpVersionAndWrongOptionsStartNoDialogue) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts, err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "vcshrink " VCSHRINK_VERSION "\n", ""},
      {{"--help"}, 0, "Bends an additive genetic", ""},
      {{"--frobnicate"}, 1, "", "vcshrink: The following argument was not expected: --frobnicate\n" + usage},
      {{"--summary"}, 1, "", "vcshrink: --summary: 1 required FILE missing\n" + usage},
      {{"--plot", "p.svg", "stray"}, 1, "", "vcshrink: The following argument was not expected: stray\n" + usage},
  };
  for (const Case& c : cases) {
    ExampleDir dir;
    const ProgramResult r = run_with_args(dir.path(), read_file(examples / "two-traits-fixed.answers"), c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // rfind(prefix, 0) == 0 tests "starts with". An empty prefix always passes, so the error cases
    // do not constrain standard output here.
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << c.args[0] << ": " << r.out;
    // Only --version is held to its whole output.
    if (c.args[0] == "--version") {
      EXPECT_EQ(r.out, c.out_starts);
    }
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_FALSE(fs::exists(dir / "two-traits-fixed.out")) << c.args[0] << ": the dialogue ran";
  }
}

// "--summary --positive-definite" once wrote a summary named "--positive-definite" and
// chose the unrestricted factor: now nothing runs; with ./ the name is a file again.
TEST(ExtraFiles, AnOptionIsNeverTakenAsAFileName) {
  const std::string answers = read_file(examples / "dairy-six-traits.answers");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--summary", "--positive-definite"}, {"--plot=--positive-definite"}, {"--plot", "--summary=s.json"}}) {
    ExampleDir dir;
    // Counting directory entries before and after each run proves that no file, under any name,
    // was written.
    const auto files = [&] { return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()); };
    const auto before = files();
    const ProgramResult r = run_with_args(dir.path(), answers, args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    // Each form must be refused, whether the option-like name follows a separate argument or sits
    // after "=".
    EXPECT_NE(r.err.find("is an option; for a file of that name write ./"), std::string::npos) << r.err;
    EXPECT_EQ(files(), before) << args[0] << ": a file was written";
  }
  ExampleDir dir;
  // With "./" in front, the name is a path again, and the following "--positive-definite" acts as
  // the option.
  const ProgramResult r =
      run_with_args(dir.path(), answers, {"--summary", "./--positive-definite", "--positive-definite"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 0.107 is the factor the dairy example gets under --positive-definite.
  EXPECT_EQ(nlohmann::json::parse(read_file(dir / "--positive-definite"))["bending_factor"], 0.107);
}

TEST(ExtraFiles, SummaryThatCannotBeWrittenIsStatusOneAfterTheReport) {
  ExampleDir dir;
  // The missing directory makes only the summary fail. It is written after the report, so the
  // report still matches and the status is 1.
  const ProgramResult r = run_with_args(dir.path(), read_file(examples / "two-traits-fixed.answers"),
                                   {"--summary", "no-such-dir/run.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no-such-dir/run.json: cannot write the summary file: No such file or directory\n" + end_lines);
  EXPECT_EQ(read_file(dir / "two-traits-fixed.out"), read_file(examples / "two-traits-fixed.report"));
}

// A summary too large for the file-size limit (the report fits): the old summary and
// the old picture stay as they were, and no temporary file is left behind.
TEST(ExtraFiles, FailedWriteKeepsTheOldFiles) {
  ExampleDir dir;
  write_file(dir / "run.json", "old summary\n");
  write_file(dir / "run.svg", "old picture\n");
  const ProgramResult r = run_with_args(dir.path(), read_file(examples / "two-traits-optimized.answers"),
                                   {"--summary", "run.json", "--plot", "run.svg"}, 8192);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "run.json: cannot write the summary file: File too large\n" + end_lines);
  EXPECT_EQ(read_file(dir / "run.json"), "old summary\n");
  // The picture is also left as it was, although only the summary exceeded the limit.
  EXPECT_EQ(read_file(dir / "run.svg"), "old picture\n");
  EXPECT_EQ(read_file(dir / "two-traits-optimized.out"), read_file(examples / "two-traits-optimized.report"));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  // Only these names may remain: the two data files the example directory starts with, the new
  // report, and the two untouched old files. Any temporary name would make the sets differ.
  EXPECT_EQ(left, (std::set<std::string>{"dairy-six-traits.dat", "two-traits.dat", "two-traits-optimized.out",
                                         "run.json", "run.svg"}));
}

// Each extra file is refused when it names the input, the report, another extra file, the parts
// table or the file behind standard input. The "./" variants show that names are compared as
// files, not as strings.
TEST(ExtraFiles, NeitherFileReplacesTheInputTheReportOrTheSummary) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    // Refused before the first question; else as soon as the dialogue has named the files,
    // before the next question: no report either way.
    bool before_dialogue = false;
  };
  const std::vector<Case> cases = {
      {{"--summary", "two-traits.dat"}, "two-traits.dat: cannot write the summary file: it is the input file\n"},
      {{"--plot", "./two-traits-fixed.out"}, "./two-traits-fixed.out: cannot write the plot file: it is the report file\n"},
      {{"--summary", "x", "--plot", "x"}, "x: cannot write the plot file: it is the summary file\n", true},
      {{"--summary", "run.json", "--plot", "./run.json"}, "./run.json: cannot write the plot file: it is the summary file\n",
       true},
      {{"--input", "two-traits.dat", "--summary", "./two-traits.dat"},
       "./two-traits.dat: cannot write the summary file: it is the input file\n", true},
      {{"--export", "./two-traits-fixed.out"}, "./two-traits-fixed.out: cannot write the export file: it is the report file\n"},
      {{"--plot", "p.svg", "--export", "p.svg"}, "p.svg: cannot write the export file: it is the plot file\n", true},
      {{"--parts", "t.csv", "--export", "./t.csv"}, "./t.csv: cannot write the export file: it is the parts table\n", true},
      // The answers, read from a file: known from the start.
      {{"--summary", ".stdin"}, ".stdin: cannot write the summary file: it is the file the standard input reads\n", true},
      {{"--plot", "/dev/stdin"}, "/dev/stdin: cannot write the plot file: it is the file the standard input reads\n", true},
  };
  for (const Case& c : cases) {
    ExampleDir dir;
    // The input is read before the run, so it can be proved unchanged afterwards.
    const std::string input = read_file(dir / "two-traits.dat");
    const ProgramResult r = run_with_args(dir.path(), read_file(examples / "two-traits-fixed.answers"), c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err + end_lines);
    EXPECT_EQ(read_file(dir / "two-traits.dat"), input);
    // Cases caught after the dialogue began may already have printed the first questions; none may
    // reach the coefficient question.
    if (c.before_dialogue) {
      EXPECT_EQ(r.out, "") << c.err;
    }
    EXPECT_EQ(r.out.find("Coefficient of relationship"), std::string::npos) << c.err;
    EXPECT_FALSE(fs::exists(dir / "two-traits-fixed.out")) << c.err;
  }
}

TEST(ExtraFiles, ReplacedFileKeepsItsPermissions) {
  ExampleDir dir;
  write_file(dir / "run.json", "old\n");
  // Mode 0640 is chosen so that it differs from what a newly created file would usually get.
  fs::permissions(dir / "run.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const ProgramResult r =
      run_with_args(dir.path(), read_file(examples / "two-traits-fixed.answers"), {"--summary", "run.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Masking with perms::all compares only the nine permission bits.
  EXPECT_EQ(fs::status(dir / "run.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Checks that the file really was replaced and not just left in place.
  EXPECT_NE(read_file(dir / "run.json"), "old\n");
}

}  // namespace
}  // namespace vcshrink::testing
