// The command line: the options a run takes besides its dialogue, parsed before the
// first prompt, and the answers given there instead of at the console. The parser
// returns what to do and what to show; it never prints.
#pragma once

#include <string>
#include <vector>

namespace vcshrink {

struct Options {
  std::string summary;                // --summary FILE: JSON summary of the run; empty for none
  std::string plot;                   // --plot FILE: SVG picture of the eigenvalues and scores; empty for none
  bool positive_definite = false;     // --positive-definite: only factors that leave G positive definite
  bool strict = false;                // --strict: a warning that the input or an answer was misread ends the run
  std::string parts;                  // --parts FILE: a parts table pooled in place of the input file; empty for none
  bool pool_mean = false;             // --pool mean (else ml, maximum likelihood)
  bool bend_parts = false;            // --bend-parts: genetic parts not positive semidefinite are bent first
  std::string export_file;            // --export FILE: the bent genetic and the residual matrix; empty for none
  std::string export_format = "csv";  // --export-format csv|blupf90|asreml
  double lock_timeout = -1.0;      // --lock-timeout SECONDS: how long to wait for a locked output; < 0 for ever

  // Answers to the dialogue's questions; a question answered here is not asked.
  std::string input;   // --input FILE; empty: asked
  std::string report;  // --report FILE; empty: asked
  bool has_coefficient = false;
  double coefficient = 0.0;  // --coefficient C: above 0 with a finite 1 / C
  int procedure = 0;         // --optimized 1, --fixed 2; 0: asked
  double factor = 0.0;       // --fixed F: 0 <= F <= 1
  bool has_weights = false;
  bool equal_weights = false;   // --weights equal
  std::vector<double> weights;  // --weights W1,W2,...: one per trait, at most MaxTraits
};

struct ParsedOptions {
  Options options;
  bool run = true;  // false: do not start the dialogue; show the texts and exit with status
  int status = 0;   // exit status when run is false
  std::string out;  // text for the standard output (help, version)
  std::string err;  // text for the standard error stream (an error and the usage line)
};

// Parses argv[1..argc-1]. --help and --version stop with status 0 and their text; an
// unknown option, a missing value, a stray argument, a value spelled as an option and an
// answer the dialogue would refuse (a coefficient of 0 or below, a factor outside 0..1,
// a weight that is not one number) stop with status 1, one line naming the problem and
// the usage line.
ParsedOptions parse_options(int argc, const char* const* argv, const std::string& version);

}  // namespace vcshrink
