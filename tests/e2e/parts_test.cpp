// Whole runs from a parts table: pooled, bent and exported in one run with the pooled
// matrices and the trait names in the summary; the dialogue asks no input file; a table
// that cannot be read or pooled ends the run with one line, status 1 and no file written.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_program.h"
#include "vcshrink/vcshrink.h"

namespace vcshrink::testing {
namespace {

namespace fs = std::filesystem;

// Built once from the example ten-trait table and shared by the first two tests, which pass it to
// the program as given and to read_parts after reading it here.
const std::string table_path = (examples / "dairy-ten-traits.parts.csv").string();

// A single run that pools the table, bends it with the optimized procedure and equal weights, and
// writes both the summary and an asreml export, so every later check reads files from this one
// run.
TEST(PartsRun, PoolsBendsAndExportsWithNames) {
  TempDir dir;
  const ProgramResult r =
      run_with_args(dir.path(), "",
                    {"--parts", table_path, "--report", "r.txt", "--coefficient", "1", "--optimized", "--weights",
                     "equal", "--summary", "s.json", "--export", "g.txt", "--export-format", "asreml"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json s = nlohmann::json::parse(read_file(dir / "s.json"));
  ASSERT_EQ(s["trait_names"].size(), 10u);
  EXPECT_EQ(s["trait_names"][8], "feet, legs");
  EXPECT_EQ(s["pooling"]["method"], "ml");
  EXPECT_EQ(s["pooling"]["analyses"], 46);
  EXPECT_EQ(s["pooling"]["genetic"]["converged"], true);
  EXPECT_TRUE(s["deviation"]["covariance"].contains("largest_change_in_se"));

  // The summary's matrices are the library's pooling of the same table, bit for bit.
  const PartsTable table = read_parts(read_file(table_path), "t");
  // EXPECT_EQ on doubles demands identical bits, so the program's pooling must do the same
  // arithmetic in the same order as this in-process call to pool.
  const PoolResult pooled = pool(table);
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) {
      EXPECT_EQ(s["matrices"]["genetic"][i][j].get<double>(), pooled.genetic.matrix(i, j));
      EXPECT_EQ(s["matrices"]["residual"][i][j].get<double>(), pooled.residual.matrix(i, j));
    }
  EXPECT_EQ(s["pooling"]["genetic"]["log_likelihood"].get<double>(), pooled.genetic.log_likelihood);

  // Lower triangles row by row, the genetic matrix as bent.
  const std::string exported = read_file(dir / "g.txt");
  // rfind with position 0 only matches at the start, so this checks that the export begins with
  // the genetic header naming the traits in table order.
  EXPECT_EQ(exported.rfind("!genetic us() starting values, lower triangle by rows: milk fat protein", 0), 0u);
  EXPECT_NE(exported.find("\n!residual us()"), std::string::npos);
  // Two header records plus ten lower-triangle rows for each of the two matrices: 2 + 10 + 10 = 22
  // line ends.
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 22);
}

// The standard input holds only the answers after the input-file question. If the dialogue still
// asked for an input file, "r.txt" would be taken as that answer and the run would go wrong.
TEST(PartsRun, TheDialogueAsksNoInputFile) {
  TempDir dir;
  // Report name, coefficient, fixed procedure with factor 0.
  const ProgramResult r = run_with_args(dir.path(), "r.txt\n1\n2\n0\n", {"--parts", table_path, "--pool", "mean"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("input file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("output file"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir / "r.txt"));
}

// Each case pairs a bad table with any extra arguments and the exact start of the single
// diagnostic it must produce.
TEST(PartsRun, BadTablesEndWithOneLineAndNothingWritten) {
  const std::string header = "analysis,component,trait_1,trait_2,estimate\n";
  const std::string pair =
      "a,genetic,x,x,1\na,genetic,y,x,0.5\na,genetic,y,y,1\n"
      "a,residual,x,x,2\na,residual,y,x,0.5\na,residual,y,y,2\n";
  const struct {
    std::string table;
    std::vector<std::string> extra;
    std::string says;
  } cases[] = {
      {header + "a,genetic,x,x,1\na,genetic,x,x,1\n", {}, "parts.csv, line 3, column 11: the genetic element"},
      {header + "a,genetic,x,x,-1\n", {}, "parts.csv, line 2, column 15: the genetic variance"},
      {header + "a,additive,x,x,1\n", {}, "parts.csv, line 2, column 3: unknown component \"additive\""},
      {header + "a,genetic,x,y,0.5\na,genetic,y,x,0.6\n", {}, "parts.csv, line 3, column 11:"},
      {"", {}, "parts.csv: the parts table is empty"},
      {header + "a,genetic,x,x,1\na,genetic,x,y,0.9\na,genetic,y,y,0.5\na,residual,x,x,1\na,residual,y,y,1\n"
                "a,residual,x,y,0\n",
       {},
       "parts.csv: analysis \"a\": its genetic part is not positive semidefinite"},
      {header + pair +
           "b,genetic,x,x,1\nb,genetic,z,z,1\nb,genetic,x,z,0.1\n"
           "b,residual,x,x,1\nb,residual,z,z,1\nb,residual,z,x,0.1\n",
       {"--pool", "mean"},
       "parts.csv: no analysis estimates the residual element \"y\", \"z\""},
      {header + pair + "b,genetic,z,z,1\n",
       {},
       "parts.csv: the genetic and the residual component name different traits; only the genetic: \"z\""},
  };
  // Each case gets a fresh directory, so files left by an earlier case cannot make the existence
  // checks at the end pass or fail.
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "parts.csv", c.table);
    // The fixed procedure with factor 0 avoids any weight questions, and the report, summary and
    // export are all requested so that the loop at the end can check that none of them was
    // created.
    std::vector<std::string> args{"--parts", "parts.csv", "--report",  "r.txt",  "--coefficient", "1",
                                  "--fixed", "0",         "--summary", "s.json", "--export",      "e.csv"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProgramResult r = run_with_args(dir.path(), "", args);
    EXPECT_EQ(r.status, 1) << c.table;
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    // Everything after the first line must be exactly the closing lines. If err has no line end at
    // all, npos + 1 wraps to 0, the whole of err is compared, and the check fails.
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Program Completed\nPress Enter to Continue.\n") << r.err;
    for (const char* f : {"r.txt", "s.json", "e.csv"}) EXPECT_FALSE(fs::exists(dir / f)) << f << " " << c.says;
  }
}

// The trait name "x, 1" holds a comma, so the csv layout must quote it, while the blupf90 and
// asreml headers write it as read, joined to the other names by a space.
TEST(PartsRun, ExportLayouts) {
  TempDir dir;
  write_file(dir / "parts.csv",
             "analysis,component,trait_1,trait_2,estimate\n"
             "a,genetic,\"x, 1\",\"x, 1\",1\na,genetic,y,\"x, 1\",0.5\na,genetic,y,y,2\n"
             "a,residual,\"x, 1\",\"x, 1\",3\na,residual,y,\"x, 1\",1\na,residual,y,y,4\n");
  const struct {
    std::string format, text;
  } cases[] = {
      {"csv",
       "matrix,trait,\"x, 1\",y\ngenetic,\"x, 1\",1,0.5\ngenetic,y,0.5,2\nresidual,\"x, 1\",3,1\nresidual,y,1,4\n"},
      {"blupf90", "# traits: x, 1 y\nRANDOM_RESIDUAL VALUES\n3 1\n1 4\n(CO)VARIANCES\n1 0.5\n0.5 2\n"},
      {"asreml",
       "!genetic us() starting values, lower triangle by rows: x, 1 y\n1\n0.5 2\n"
       "!residual us() starting values, lower triangle by rows: x, 1 y\n3\n1 4\n"},
  };
  // All three formats write e.txt in the same directory, and each run overwrites the file before
  // it is compared.
  for (const auto& c : cases) {
    const ProgramResult r = run_with_args(dir.path(), "",
                                          {"--parts", "parts.csv", "--report", "r.txt", "--coefficient", "1", "--fixed",
                                           "0", "--export", "e.txt", "--export-format", c.format});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "e.txt"), c.text) << c.format;
  }
}

// Beyond 30 traits a run gives back the matrices its report does not show before forming
// it; the bent genetic matrix of an export is not among them. Factor 0 exports G as read.
TEST(PartsRun, ExportBeyondThirtyTraitsIsTheBentMatrix) {
  TempDir dir;
  // 31 traits is the smallest count above the 30-trait boundary described in the comment above the
  // test.
  const int nt = 31;
  std::string file = "31 traits\n31\n";
  for (const char* diagonal : {"0.5", "1"})
    for (int i = 0; i < nt; ++i) {
      // The first character tells the two blocks apart: for "0.5" (G) each off-diagonal is 0.1,
      // and for "1" (R) each is 0.
      for (int j = 0; j < i; ++j) file += std::string(diagonal[0] == '0' ? "0.1" : "0") + " ";
      file += std::string(diagonal) + "\n";
    }
  write_file(dir / "in.dat", file);
  const ProgramResult r = run_with_args(dir.path(), "",
                                        {"--input", "in.dat", "--report", "r.txt", "--coefficient", "1", "--fixed", "0",
                                         "--export", "e.txt", "--export-format", "asreml"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string exported = read_file(dir / "e.txt");
  // The last genetic row is 30 values of 0.1 followed by the 0.5 diagonal, and the residual header
  // comes straight after it. Matching both together pins this row to the end of the genetic block.
  std::string last_genetic_row;
  for (int j = 0; j < nt - 1; ++j) last_genetic_row += "0.1 ";
  last_genetic_row += "0.5\n!residual";
  EXPECT_NE(exported.find("\n" + last_genetic_row), std::string::npos) << exported.substr(0, 400);
}

}  // namespace
}  // namespace vcshrink::testing
