// Whole runs with answers on the command line and strict runs: the same files as the
// answers typed, the questions answered left out, every refusal before or during the
// run, each class of warning under --strict, and the warnings kept in the summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_program.h"

namespace vcshrink::testing {
namespace {

namespace fs = std::filesystem;

const std::string end_lines = "Program Completed\nPress Enter to Continue.\n";

// The report, summary and picture of a run, and its console.
struct Outcome {
  ProgramResult console;
  std::string report, summary, picture;
};

Outcome run_in(const ExampleDir& dir, const std::string& typed, std::vector<std::string> args) {
  for (const char* a : {"--summary", "s.json", "--plot", "p.svg"}) args.emplace_back(a);
  Outcome o;
  o.console = run_with_args(dir.path(), typed, args);
  o.report = read_file(dir / "r.out");
  o.summary = read_file(dir / "s.json");
  o.picture = read_file(dir / "p.svg");
  return o;
}

// Every answer of a run typed, then the same answers partly or wholly on the command
// line: the report, summary and picture are the same bytes, and no question answered
// by an option is shown.
TEST(Answers, OnTheCommandLineTheFilesAreThoseOfTheAnswersTyped) {
  struct Case {
    const char* what;
    std::string all_typed;
    std::vector<std::string> args;
    std::string rest_typed;
    std::vector<std::string> not_asked;
  };
  const std::string two_diff = "two-traits.dat\nr.out\n1\n1\n2\n1\n0.5\n";
  const std::string dairy_fixed = "dairy-six-traits.dat\nr.out\n.25\n2\n0.2\n";
  const std::string dairy_equal = "dairy-six-traits.dat\nr.out\n.25\n1\n1\n";
  const Case cases[] = {
      {"input file", two_diff, {"--input", "two-traits.dat"}, "r.out\n1\n1\n2\n1\n0.5\n", {"Name of input file?"}},
      {"report file and coefficient",
       two_diff,
       {"--report", "r.out", "--coefficient=1"},
       "two-traits.dat\n1\n2\n1\n0.5\n",
       {"Name of output file?", "Coefficient of relationship"}},
      {"procedure and weights",
       two_diff,
       {"--optimized", "--weights", "1,.5"},
       "two-traits.dat\nr.out\n1\n",
       {"\"optimized\" procedure", "Equal (1)", "Weight for trait"}},
      {"every answer",
       two_diff,
       {"--input", "two-traits.dat", "--report", "r.out", "--coefficient", "1", "--optimized", "--weights", "1,5d-1"},
       "",
       {"-->"}},
      {"fixed factor", dairy_fixed, {"--fixed", "0.2"}, "dairy-six-traits.dat\nr.out\n.25\n", {"bending factor?"}},
      {"fixed, every answer",
       dairy_fixed,
       {"--input=dairy-six-traits.dat", "--report=r.out", "--coefficient=0.25", "--fixed=2E-1"},
       "",
       {"-->"}},
      {"equal weights", dairy_equal, {"--weights", "equal", "--coefficient", "2.5d-1"},
       "dairy-six-traits.dat\nr.out\n1\n", {"Coefficient", "Equal (1)"}},
      // The procedure typed, the weights given: the dialogue asks what is left.
      {"weights with the procedure typed", dairy_equal, {"--weights=equal"}, "dairy-six-traits.dat\nr.out\n.25\n1\n",
       {"Equal (1)"}},
  };
  for (const Case& c : cases) {
    ExampleDir typed, given;
    const Outcome a = run_in(typed, c.all_typed, {});
    const Outcome b = run_in(given, c.rest_typed, c.args);
    ASSERT_EQ(a.console.status, 0) << c.what << ": " << a.console.err;
    EXPECT_EQ(b.console.status, 0) << c.what << ": " << b.console.err;
    EXPECT_EQ(b.console.err, a.console.err) << c.what;
    EXPECT_FALSE(a.report.empty());
    EXPECT_TRUE(b.report == a.report) << c.what << ": the reports differ";
    EXPECT_TRUE(b.summary == a.summary) << c.what << ": the summaries differ";
    EXPECT_TRUE(b.picture == a.picture) << c.what << ": the pictures differ";
    for (const std::string& q : c.not_asked) {
      EXPECT_NE(a.console.out.find(q), std::string::npos) << q;
      EXPECT_EQ(b.console.out.find(q), std::string::npos) << c.what << ": " << q << " was asked";
    }
  }
}

// What the dialogue would refuse, given on the command line, ends the program before it
// opens or creates any file; so does a pair of options that exclude each other.
TEST(Answers, ARefusedAnswerIsAUsageErrorBeforeAnyFile) {
  const std::vector<std::vector<std::string>> refused = {
      {"--coefficient", "0"},     {"--coefficient", "-0.5"},     {"--coefficient", "1e-320"},
      {"--coefficient", "0,25"},  {"--fixed", "1.5"},            {"--fixed", "-0.1"},
      {"--fixed", "0.3 0.7"},     {"--fixed", "0.3", "--optimized"}, {"--fixed", "0.3", "--weights", "equal"},
      {"--weights", "1,,0.5"},    {"--weights", "Equal"},        {"--coefficient", "--fixed"},
  };
  for (const auto& args : refused) {
    ExampleDir dir;
    std::vector<std::string> all{"--input", "two-traits.dat", "--report", "r.out"};
    all.insert(all.end(), args.begin(), args.end());
    const ProgramResult r = run_with_args(dir.path(), "1\n1\n1\n", all);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, "") << args[0] << " " << args[1];
    EXPECT_EQ(r.err.rfind("vcshrink: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nusage: vcshrink "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "r.out")) << args[0] << " " << args[1];
  }
}

// What can be refused only once the input file is read, or the procedure typed: the run
// ends with status 1 and leaves no report file behind, an old one as it was.
TEST(Answers, AnswerThatDoesNotFitTheFileEndsTheRunWithoutAReport) {
  struct Case {
    std::vector<std::string> args;
    std::string typed, diagnostic;
  };
  const Case cases[] = {
      {{"--weights", "1,2,3"}, "two-traits.dat\nr.out\n1\n1\n",
       "--weights: 3 weights given for two-traits.dat, which has 2 traits"},
      {{"--weights", "1"}, "two-traits.dat\nr.out\n1\n1\n", "--weights: 1 weights given for two-traits.dat, which has 2 traits"},
      {{"--weights", "equal"}, "two-traits.dat\nr.out\n1\n2\n0.3\n", "--weights: the fixed procedure takes no trait weights"},
      {{"--fixed", "0.1", "--positive-definite"}, "dairy-six-traits.dat\nr.out\n.25\n",
       "--fixed: the bending factor must be at least 0.107 for a positive definite genetic matrix"},
      {{"--coefficient", "1e-160"}, "two-traits.dat\nr.out\n2\n0.3\n",
       "--coefficient: coefficient of relationship is too small for the genetic matrix"},
  };
  for (const Case& c : cases) {
    for (const bool old : {false, true}) {
      ExampleDir dir;
      if (old) write_file(dir / "r.out", "old report\n");
      const ProgramResult r = run_with_args(dir.path(), c.typed, c.args);
      EXPECT_EQ(r.status, 1) << c.diagnostic;
      EXPECT_EQ(r.err, c.diagnostic + "\n" + end_lines);
      if (old) {
        EXPECT_EQ(read_file(dir / "r.out"), "old report\n");
      } else {
        EXPECT_FALSE(fs::exists(dir / "r.out")) << c.diagnostic;
      }
    }
  }
}

// Two traits whose input and answers each draw one class of warning: under --strict the
// warning is the diagnostic ("error:" for "warning:"), the status is 4, and no file is
// written, replaced or left behind; without it the same run warns and writes its report.
TEST(Answers, StrictRunsEndOnEachWarningAboutTheInput) {
  const std::string title = "Two traits\n";
  const std::string two = "2\n0.30\n0.10 0.20\n0.70\n0.15 0.80\n";
  const std::string prior = "0.30\n0.40 0.25\n";
  struct Case {
    const char* what;
    std::string file, answers, diagnostic;
  };
  const Case cases[] = {
      {"numbers after a block", title + "2 0.3\n0.30\n0.10 0.20\n0.70\n0.15 0.80\n", "1\n2\n0.3\n",
       "in.dat, line 2: error: the numbers after the number of traits on this line are ignored: \"0.3\" (each block "
       "starts on a new line)"},
      {"a repeat form past a block", title + "2\n0.30\n0.10 0.20\n0.70\n0.15 2*0.80\n", "1\n2\n0.3\n",
       "in.dat, line 6: error: the repeat form \"2*0.80\" runs past the end of the residual matrix; its other copies "
       "are ignored (each matrix is a lower triangle, row i holding i numbers: 3 numbers for 2 traits)"},
      {"numbers after the prior", title + two + prior + "0.1\n", "1\n1\n1\n",
       "in.dat, line 9: error: numbers after the prior matrix, which ends on line 8, are ignored (each matrix is a "
       "lower triangle, row i holding i numbers: 3 numbers for 2 traits)"},
      {"a decimal comma in an answer", title + two, "1\n2\n0,3\n",
       "standard input, line 5: error: the bending factor was read as 0; the rest of the line, \",3\", is ignored "
       "(decimals are written with a point, as in 0.3)"},
      {"a second number in an answer", title + two + prior, "1\n1\n2\n0.3 0.7\n1\n",
       "standard input, line 6: error: the weight for trait 1 was read as 0.3; the rest of the line, \"0.7\", is "
       "ignored"},
      {"a prior out of range", title + two + "0.30\n0.40 1.25\n", "1\n1\n1\n",
       "error: the prior heritability of trait 2 is 1.25, outside 0..1"},
      {"units far from 1", title + "2\n3e9\n0 0.20\n7e9\n0 0.80\n", "1\n2\n0.3\n",
       "error: the phenotypic variance of trait 1 is 1e+10, outside 1e-04..1e+07, where results do not depend on "
       "the units; express trait 1 in units 10^5 times larger (variance 1)"},
      {"R not positive definite", title + "2\n0.30\n0.10 0.20\n1\n2 1\n", "1\n2\n0.3\n",
       "error: the residual matrix R is not positive definite; whether the bent genetic matrix is positive definite "
       "is not checked"},
      {"a prior that does not fit", title + two + "1\n-1 1\n", "1\n1\n1\n",
       "error: the prior does not fit the data: the prior's full additive genetic matrix exceeds the phenotypic "
       "matrix P (smallest eigenvalue of the difference -1.25, mostly traits 1 and 2); check the prior "
       "heritabilities and genetic correlations"},
  };
  for (const Case& c : cases) {
    for (const bool old : {false, true}) {
      TempDir dir;
      write_file(dir / "in.dat", c.file);
      if (old) {
        write_file(dir / "r.out", "old report\n");
        write_file(dir / "s.json", "old summary\n");
      }
      const std::string answers = "in.dat\nr.out\n" + c.answers;
      const ProgramResult r = run_with_args(dir.path(), answers, {"--strict", "--summary", "s.json", "--plot", "p.svg"});
      EXPECT_EQ(r.status, 4) << c.what;
      EXPECT_EQ(r.err, c.diagnostic + "\n" + end_lines) << c.what;
      EXPECT_FALSE(fs::exists(dir / "p.svg")) << c.what;
      if (old) {
        EXPECT_EQ(read_file(dir / "r.out"), "old report\n") << c.what;
        EXPECT_EQ(read_file(dir / "s.json"), "old summary\n") << c.what;
      } else {
        EXPECT_FALSE(fs::exists(dir / "r.out")) << c.what;
        EXPECT_FALSE(fs::exists(dir / "s.json")) << c.what;
      }
      if (old) continue;
      // Without --strict: the same line as a warning, and the report.
      const ProgramResult lax = run_with_args(dir.path(), answers, {});
      std::string warning = c.diagnostic;
      warning.replace(warning.find("error: "), 7, "warning: ");
      EXPECT_EQ(lax.status, 0) << c.what << ": " << lax.err;
      EXPECT_NE(lax.err.find(warning + "\n"), std::string::npos) << c.what << ": " << lax.err;
      EXPECT_FALSE(read_file(dir / "r.out").empty()) << c.what;
    }
  }
}

// A warning about the input is said before the search: a strict run ends on it with status
// 4 even where the search would then have chosen no factor (status 3 without --strict).
TEST(Answers, StrictRunsEndOnAnInputWarningBeforeTheSearchFails) {
  struct Case {
    const char* what;
    std::string file, diagnostic;
  };
  const Case cases[] = {
      {"a negative phenotypic variance", "Neg\n2\n-2\n0.1 0.2\n1\n0.15 0.8\n0.3\n0.4 0.25\n",
       "error: the phenotypic matrix G + R is not positive definite: the smallest eigenvalue of R^-1 G is -2.09, "
       "below -1; the search scores every factor with it"},
      {"a prior that does not fit, every weight zero", "Misfit\n2\n0.30\n0.10 0.20\n0.70\n0.15 0.80\n1\n-1 1\n",
       "error: the prior does not fit the data: the prior's full additive genetic matrix exceeds the phenotypic "
       "matrix P (smallest eigenvalue of the difference -1.25, mostly traits 1 and 2); check the prior "
       "heritabilities and genetic correlations"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "in.dat", c.file);
    const std::vector<std::string> args{"--input", "in.dat", "--report", "r.out", "--coefficient", "1",
                                        "--optimized", "--weights", c.file.rfind("Neg", 0) == 0 ? "equal" : "0,0"};
    std::vector<std::string> strict = args;
    strict.emplace_back("--strict");
    const ProgramResult r = run_with_args(dir.path(), "", strict);
    EXPECT_EQ(r.status, 4) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.diagnostic + "\n" + end_lines), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir / "r.out")) << c.what;
    const ProgramResult lax = run_with_args(dir.path(), "", args);
    EXPECT_EQ(lax.status, 3) << c.what << ": " << lax.err;
  }
}

// G and R at scales where the bending's products overflow or vanish: one line, status 1,
// no report (they printed every correlation as 0.00, with status 0). Trait weights of any
// scale choose what weights near 1 choose.
TEST(Answers, ExtremeScalesAreRefusedAndTheWeightsScaleChangesNothing) {
  const struct {
    const char* what;
    std::string file, diagnostic;
  } refused[] = {
      {"near 1e300", "Big\n2\n20e300\n18e300 25e300\n80e300\n10e300 75e300\n",
       "in.dat: the genetic matrix G holds 2e+301 at (1, 1), beyond 1e+100 in magnitude, where the arithmetic of "
       "bending overflows; express the traits in larger units"},
      {"R near 1e-300", "Small\n2\n20\n18 25\n80e-300\n10e-300 75e-300\n",
       "in.dat: the residual matrix R holds 8e-299 at (1, 1), below 1e-100 in magnitude, where the arithmetic of "
       "bending loses it; express the traits in smaller units"},
  };
  for (const auto& c : refused) {
    TempDir dir;
    write_file(dir / "in.dat", c.file);
    const ProgramResult r = run_with_args(dir.path(), "", {"--input", "in.dat", "--report", "r.out", "--coefficient",
                                                           "1", "--fixed", "0.3"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.diagnostic + "\n" + end_lines) << c.what;
    EXPECT_FALSE(fs::exists(dir / "r.out")) << c.what;
  }

  TempDir dir;
  write_file(dir / "in.dat", "Two\n2\n20\n18 25\n80\n10 75\n0.25\n0.5 0.3\n");
  std::string first;
  for (const char* w : {"1,1", "1e100,1e100", "1e-160,1e-160", "-3,-3"}) {
    const ProgramResult r = run_with_args(
        dir.path(), "", {"--input", "in.dat", "--report", "r.out", "--coefficient", "1", "--optimized", "--weights", w});
    ASSERT_EQ(r.status, 0) << w << ": " << r.err;
    const std::string report = read_file(dir / "r.out");
    const std::size_t at = report.find("Used bending factor:");
    ASSERT_NE(at, std::string::npos) << w;
    const std::string used = report.substr(at, 28);
    if (first.empty()) first = used;
    EXPECT_EQ(used, first) << w;
  }
}

// A warning about the result is no mistake of the input: a strict run keeps it a warning.
TEST(Answers, StrictRunsKeepWarningsAboutTheResult) {
  ExampleDir dir;
  const ProgramResult r =
      run_with_args(dir.path(), read_file(examples / "dairy-six-traits.answers"), {"--strict", "--summary", "s.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("warning: the bent genetic matrix is not positive definite", 0), 0u) << r.err;
  EXPECT_EQ(read_file(dir / "dairy-six-traits.out"), read_file(examples / "dairy-six-traits.report"));
  EXPECT_TRUE(fs::exists(dir / "s.json"));
}

// Every warning of the run, in order, in the summary: kind, class, place, line and text,
// each as the error stream shows it.
TEST(Answers, TheSummaryKeepsEveryWarning) {
  TempDir dir;
  write_file(dir / "in.dat", "Two traits\n2\n0.30\n0.10 0.20 0.5\n0.70\n0.15 0.80\n0.30\n0.40 1.25\n");
  const ProgramResult r =
      run_with_args(dir.path(), "in.dat\nr.out\n1\n1\n2\n1 3\n0.5\n", {"--summary", "s.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json w = nlohmann::json::parse(read_file(dir / "s.json"))["warnings"];
  ASSERT_EQ(w.size(), 5u) << w.dump(1);
  const struct {
    const char *kind, *source;
    long line;
    const char* warning_class = "input";
  } expected[] = {{"numbers_after_block", "in.dat", 4},
                  {"prior_out_of_range", nullptr, 0},
                  {"ignored_number", "standard input", 6},
                  {"prior_does_not_fit", nullptr, 0},
                  {"factor_at_grid_edge", nullptr, 0, "result"}};
  std::string lines;
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(w[i]["kind"], expected[i].kind);
    EXPECT_EQ(w[i]["class"], expected[i].warning_class);
    if (expected[i].source != nullptr) {
      EXPECT_EQ(w[i]["source"], expected[i].source);
      EXPECT_EQ(w[i]["line"], expected[i].line);
      lines += std::string(expected[i].source) + ", line " + std::to_string(expected[i].line) + ": ";
    } else {
      EXPECT_TRUE(w[i]["source"].is_null());
      EXPECT_TRUE(w[i]["line"].is_null());
    }
    lines += "warning: " + w[i]["text"].get<std::string>() + "\n";
  }
  EXPECT_EQ(r.err, lines + end_lines);

  // The dairy example's one warning is about the result.
  ExampleDir dairy;
  ASSERT_EQ(run_with_args(dairy.path(), read_file(examples / "dairy-six-traits.answers"), {"--summary", "s.json"}).status,
            0);
  const nlohmann::json d = nlohmann::json::parse(read_file(dairy / "s.json"))["warnings"];
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["kind"], "bent_not_positive_definite");
  EXPECT_EQ(d[0]["class"], "result");
}

}  // namespace
}  // namespace vcshrink::testing
