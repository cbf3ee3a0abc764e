// The command line: what each form of it does before the dialogue starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/options.h"

namespace vcshrink::testing {
namespace {

// The program name is put in front as argv[0] would be, and "1.2" is passed as the version string
// that --version prints.
ParsedOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "vcshrink");
  return parse_options(static_cast<int>(args.size()), args.data(), "1.2");
}

// Every wrong command line ends its error output with exactly this line.
const std::string usage =
    "usage: vcshrink [--help] [--version] [--summary FILE] [--plot FILE] [--positive-definite] [--strict] "
    "[--lock-timeout SECONDS] [--input FILE] [--report FILE] [--coefficient C] [--optimized] [--fixed F] "
    "[--weights equal|W1,W2,...] [--parts FILE] [--pool ml|mean] [--bend-parts] [--export FILE] "
    "[--export-format csv|blupf90|asreml]\n";

TEST(Options, FilesAreTakenInEitherSpelling) {
  // With no options the run goes ahead, with empty file names for both outputs.
  const ParsedOptions none = parse({});
  EXPECT_TRUE(none.run);
  EXPECT_EQ(none.options.summary, "");
  EXPECT_EQ(none.options.plot, "");
  // A value may follow as the next argument or after "=" in the same argument.
  const ParsedOptions both = parse({"--summary", "s.json", "--plot=p.svg"});
  EXPECT_TRUE(both.run);
  EXPECT_EQ(both.options.summary, "s.json");
  EXPECT_EQ(both.options.plot, "p.svg");
  EXPECT_EQ(both.out + both.err, "");
}

TEST(Options, PositiveDefiniteIsAFlagOffByDefault) {
  EXPECT_FALSE(parse({}).options.positive_definite);
  const ParsedOptions on = parse({"--summary", "s.json", "--positive-definite"});
  EXPECT_TRUE(on.run);
  EXPECT_TRUE(on.options.positive_definite);
  EXPECT_EQ(on.options.summary, "s.json");
}

TEST(Options, HelpAndVersionStopWithStatusZero) {
  const ParsedOptions help = parse({"--help"});
  EXPECT_FALSE(help.run);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* o :
       {"--help", "--version", "--summary FILE", "--plot FILE", "--positive-definite", "--lock-timeout SECONDS"}) {
    EXPECT_NE(help.out.find(o), std::string::npos) << o;
  }
  // -h gives the same help text as --help.
  EXPECT_EQ(parse({"-h"}).out, help.out);
  // --version stops the run even when other options follow it.
  const ParsedOptions version = parse({"--version", "--summary", "x"});
  EXPECT_FALSE(version.run);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vcshrink 1.2\n");
}

TEST(Options, WrongCommandLinesStopWithTheUsageLineAndStatusOne) {
  const std::vector<std::vector<const char*>> wrong = {
      {"--bogus"}, {"--summary"},           {"--plot"}, {"--summary="},
      {"stray"},   {"--summary", "a", "b"}, {"-x"},     {"--positive-definite", "stray"},
      {"--lock-timeout", "-1"}, {"--lock-timeout", "soon"}, {"--lock-timeout", "nan"},
  };
  for (const auto& args : wrong) {
    const ParsedOptions r = parse(args);
    EXPECT_FALSE(r.run) << args[0];
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    // The size check makes sure a message comes before the usage line and keeps the substr below
    // in range.
    ASSERT_GT(r.err.size(), usage.size()) << args[0];
    EXPECT_EQ(r.err.rfind("vcshrink: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage) << r.err;
    // Two line ends: one message line starting "vcshrink: ", then the usage line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  }
}

// An option where a file name belongs would be swallowed as that name: the run would
// write a file called "--positive-definite" and drop the restriction.
TEST(Options, AFileNameSpelledAsAnOptionIsRefused) {
  // Only a value that spells a known option exactly is refused, whether given as the next argument
  // or after "=".
  const std::vector<std::vector<const char*>> swallowed = {
      {"--summary", "--positive-definite"},        {"--plot", "--summary"}, {"--summary", "--plot=p.svg"},
      {"--summary=--positive-definite"},           {"--plot", "-h"},        {"--summary", "--version"},
      {"--positive-definite", "--plot", "--help"},
  };
  for (const auto& args : swallowed) {
    const ParsedOptions r = parse(args);
    EXPECT_FALSE(r.run) << args[0] << " " << args.back();
    EXPECT_EQ(r.status, 1) << args[0] << " " << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("is an option; for a file of that name write ./"), std::string::npos) << r.err;
  }
  // Names that only look alike, and the same names with a directory, are files.
  const std::vector<std::pair<std::vector<const char*>, std::string>> files = {
      {{"--summary", "./--positive-definite"}, "./--positive-definite"},
      {{"--summary=./--plot"}, "./--plot"},
      {{"--summary", "--positive-definite.json"}, "--positive-definite.json"},
      {{"--summary", "-"}, "-"},
      {{"--summary", "-x"}, "-x"},
  };
  for (const auto& [args, name] : files) {
    const ParsedOptions r = parse(args);
    EXPECT_TRUE(r.run) << name << ": " << r.err;
    EXPECT_EQ(r.options.summary, name);
    EXPECT_FALSE(r.options.positive_definite);
  }
}

// Numbers on the command line are read as the dialogue reads them, and only a whole
// value is taken; both bounds of the factor are accepted, as typed.
TEST(Options, AnswersAreReadAsTyped) {
  // The forms accepted include a "d" exponent and surrounding blanks; each gives 0.25.
  for (const char* c : {".25", "0.25", "2.5E-1", "2.5d-1", " 0.25 "}) {
    const ParsedOptions r = parse({"--coefficient", c});
    ASSERT_TRUE(r.run) << c << ": " << r.err;
    EXPECT_TRUE(r.options.has_coefficient);
    EXPECT_EQ(r.options.coefficient, 0.25) << c;
  }
  // Any accepted --fixed value selects procedure 2; --optimized gives 1, and no option gives 0.
  for (const char* f : {"0", "1", "-0"}) {
    const ParsedOptions r = parse({"--fixed", f});
    ASSERT_TRUE(r.run) << f << ": " << r.err;
    EXPECT_EQ(r.options.procedure, 2);
  }
  EXPECT_EQ(parse({"--optimized"}).options.procedure, 1);
  EXPECT_EQ(parse({}).options.procedure, 0);
  // Weights are kept in the order given; negatives and zero are allowed.
  const ParsedOptions w = parse({"--weights", "1,.5,-2,0"});
  ASSERT_TRUE(w.run) << w.err;
  EXPECT_TRUE(w.options.has_weights);
  EXPECT_FALSE(w.options.equal_weights);
  EXPECT_EQ(w.options.weights, (std::vector<double>{1.0, 0.5, -2.0, 0.0}));
  // "equal" sets equal_weights and leaves the list empty.
  const ParsedOptions e = parse({"--optimized", "--weights", "equal"});
  EXPECT_TRUE(e.options.has_weights && e.options.equal_weights && e.options.weights.empty());
  EXPECT_TRUE(parse({"--strict"}).options.strict);

  // Refused here: 0 and 1e-320, text after the number, a repeat count, a slash, a factor above 1,
  // a decimal comma, a wrong separator, an empty item at either end, an empty --input=, and
  // --report followed by an option name.
  const std::vector<std::vector<const char*>> refused = {
      {"--coefficient", "0"},
      {"--coefficient", "1e-320"},
      {"--coefficient", "0.25x"},
      {"--coefficient", "2*0.25"},
      {"--coefficient", "/"},
      {"--fixed", "1.001"},
      {"--fixed", "0,3"},
      {"--weights", "1;2"},
      {"--weights", ",1"},
      {"--weights", "1,"},
      {"--input="},
      {"--report", "--strict"},
  };
  for (const auto& args : refused) {
    const ParsedOptions r = parse(args);
    EXPECT_FALSE(r.run) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(r.status, 1);
  }
  // A decimal comma gets its own message, reminding that decimals are written with a point.
  EXPECT_EQ(parse({"--fixed", "0,3"})
                .err.rfind("vcshrink: --fixed: \"0,3\" is not one number (decimals are written "
                           "with a point)\n",
                           0),
            0u);
}

TEST(Options, ALockTimeoutIsZeroOrMoreSeconds) {
  // Without the option the timeout is negative, a value the option itself never accepts, since
  // "-1" is refused above.
  EXPECT_LT(parse({}).options.lock_timeout, 0.0);
  for (const auto& [text, seconds] : {std::pair{"0", 0.0}, std::pair{"2.5", 2.5}, std::pair{"30", 30.0}}) {
    const ParsedOptions r = parse({"--lock-timeout", text});
    EXPECT_TRUE(r.run) << r.err;
    EXPECT_EQ(r.options.lock_timeout, seconds) << text;
  }
}

}  // namespace
}  // namespace vcshrink::testing
