#include "driver/options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <span>
#include <string_view>

#include "input/line_source.h"
#include "input/reading.h"
#include "run/answer_rules.h"

namespace vcshrink {
namespace {

// The options of a run. A new option is one more line here and one field of Options;
// the usage line and the help list follow from it. Numbers are taken as text and read
// by the dialogue's own rules (read_answers), so that an answer gives the same double
// on the command line as typed.
struct Answers {
  std::string coefficient, fixed, weights, pool, export_format, lock_timeout;
  bool optimized = false;
};

void add_options(CLI::App& app, Options& o, Answers& a) {
  app.add_option("--summary", o.summary,
                 "after the report, write every number of the run in full precision to FILE (JSON)")
      ->type_name("FILE");
  app.add_option("--plot", o.plot,
                 "after the report, draw the eigenvalues before and after bending and, for the optimized "
                 "procedure, the score of every bending factor to FILE (SVG)")
      ->type_name("FILE");
  app.add_flag("--positive-definite", o.positive_definite,
               "accept only bending factors that leave the genetic matrix positive definite: the optimized "
               "procedure chooses the best of them, a typed factor below them is asked again (a --fixed one is "
               "refused); ends with status 3 when no factor can");
  app.add_flag("--strict", o.strict,
               "end the run with status 4, writing no file, where a warning says that the input file or an "
               "answer was probably misread or is out of its range");
  app.add_option("--lock-timeout", a.lock_timeout,
                 "wait at most SECONDS for an output file that another process holds, then end with status 1, "
                 "writing nothing (default: wait until it is free)")
      ->type_name("SECONDS");
  app.add_option("--input", o.input, "the input file (the first question)")->type_name("FILE");
  app.add_option("--report", o.report, "the report file (the second question)")->type_name("FILE");
  app.add_option("--coefficient", a.coefficient, "the coefficient of relationship, above 0")->type_name("C");
  app.add_flag("--optimized", a.optimized, "the optimized procedure");
  app.add_option("--fixed", a.fixed, "the fixed procedure with bending factor F, 0 to 1; not with --optimized")
      ->type_name("F");
  app.add_option("--weights", a.weights,
                 "the trait weights of the optimized procedure: equal, or one number per trait separated "
                 "by commas; not with --fixed")
      ->type_name("equal|W1,W2,...");
  app.add_option("--parts", o.parts,
                 "pool the estimates of part analyses in FILE (CSV: analysis, component, trait_1, trait_2, "
                 "estimate, and optionally se and weight) and bend the pooled matrices; in place of --input")
      ->type_name("FILE");
  app.add_option("--pool", a.pool, "how --parts are pooled: ml (maximum likelihood, the default) or mean")
      ->type_name("ml|mean");
  app.add_flag("--bend-parts", o.bend_parts,
               "with --parts: bend each genetic part that is not positive semidefinite toward its residual part "
               "first, by the smallest grid factor that makes it so (else such a part is refused)");
  app.add_option("--export", o.export_file,
                 "after the report, write the bent genetic and the residual matrix with trait names to FILE")
      ->type_name("FILE");
  app.add_option("--export-format", a.export_format, "the layout of --export: csv (the default), blupf90 or asreml")
      ->type_name("csv|blupf90|asreml");
}

bool takes_value(const CLI::Option& opt) { return opt.get_type_size() > 0 && !opt.get_type_name().empty(); }

// Whether text is spelled as one of the program's own options: "--positive-definite",
// "-h", or "--summary=x". Taken as a file name it would swallow that option:
// "--summary --positive-definite" would write a file of that name and drop the restriction.
bool is_option(const CLI::App& app, const std::string& text) {
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& name : opt->get_lnames()) {
      const std::string spelled = "--" + name;
      if (text == spelled || text.rfind(spelled + "=", 0) == 0) return true;
    }
    for (const std::string& name : opt->get_snames()) {
      if (text == "-" + name) return true;
    }
  }
  return false;
}

// "usage: vcshrink [--help] [--version] [--summary FILE] ...", from the options declared.
std::string usage_line(const CLI::App& app) {
  std::string line = "usage: " + app.get_name();
  for (const CLI::Option* opt : app.get_options()) {
    const auto& names = opt->get_lnames();
    if (names.empty()) continue;
    line += " [--" + names.front();
    if (takes_value(*opt)) line += " " + opt->get_type_name();
    line += "]";
  }
  return line + "\n";
}

// Reads text as one number by the dialogue's free-form rules (".25", "2.5E-1", "2.5d-1");
// false for anything else: no number, a second value, a decimal comma, a repeat form.
bool read_answer(const std::string& text, double& x) {
  std::string bytes = text;
  std::FILE* f = ::fmemopen(bytes.data(), bytes.size(), "r");
  if (f == nullptr) return false;
  LineSource source(f, "", LineSource::Kind::Console);
  const Target t = real_target(x);
  const ReadResult r = read_values(source, std::span<const Target>(&t, 1));
  const bool one = r.ok() && !r.last.empty() && r.last.find('*') == std::string::npos &&
                   r.rest.find_first_not_of(" \t") == std::string::npos &&
                   source.next_line() == LineSource::Status::End;
  std::fclose(f);
  return one;
}

[[noreturn]] void refuse(const std::string& option, const std::string& value, const std::string& why) {
  throw CLI::ValidationError(option + ": \"" + value + "\" " + why);
}

// "is not one number", with a hint where a comma stands for a decimal point ("0,25").
std::string not_one_number(const std::string& value) {
  return value.find(',') == std::string::npos ? "is not one number"
                                              : "is not one number (decimals are written with a point)";
}

// The answers given as numbers, refused where the dialogue would refuse them.
void read_answers(const CLI::App& app, const Answers& a, Options& o) {
  if (app.count("--parts") > 0 && app.count("--input") > 0)
    throw CLI::ValidationError("--parts and --input exclude each other");
  if (app.count("--pool") > 0) {
    if (a.pool != "ml" && a.pool != "mean") refuse("--pool", a.pool, "is not ml or mean");
    if (app.count("--parts") == 0) throw CLI::ValidationError("--pool: pools the estimates of --parts, which is not given");
    o.pool_mean = a.pool == "mean";
  }
  if (o.bend_parts && app.count("--parts") == 0)
    throw CLI::ValidationError("--bend-parts: bends the parts of --parts, which is not given");
  if (app.count("--export-format") > 0) {
    if (a.export_format != "csv" && a.export_format != "blupf90" && a.export_format != "asreml")
      refuse("--export-format", a.export_format, "is not csv, blupf90 or asreml");
    if (app.count("--export") == 0)
      throw CLI::ValidationError("--export-format: the layout of --export, which is not given");
    o.export_format = a.export_format;
  }
  if (app.count("--coefficient") > 0) {
    if (!read_answer(a.coefficient, o.coefficient))
      refuse("--coefficient", a.coefficient, not_one_number(a.coefficient));
    if (!coefficient_accepted(o.coefficient)) {
      refuse("--coefficient", a.coefficient, "is not greater than 0");
    }
    o.has_coefficient = true;
  }
  if (app.count("--lock-timeout") > 0) {
    if (!read_answer(a.lock_timeout, o.lock_timeout)) refuse("--lock-timeout", a.lock_timeout, "is not one number");
    if (!(o.lock_timeout >= 0.0)) refuse("--lock-timeout", a.lock_timeout, "is not 0 or more seconds");
  }
  if (a.optimized) o.procedure = 1;
  if (a.optimized && app.count("--fixed") > 0) throw CLI::ValidationError("--fixed and --optimized exclude each other");
  if (app.count("--weights") > 0 && app.count("--fixed") > 0) {
    throw CLI::ValidationError("--weights: the fixed procedure takes no trait weights");
  }
  if (app.count("--fixed") > 0) {
    if (!read_answer(a.fixed, o.factor)) refuse("--fixed", a.fixed, not_one_number(a.fixed));
    // The dialogue's two ordered comparisons: both bounds are accepted.
    if (!factor_accepted(o.factor)) refuse("--fixed", a.fixed, "is not between 0 and 1");
    o.procedure = 2;
  }
  if (app.count("--weights") > 0) {
    o.has_weights = true;
    if (a.weights == "equal") {
      o.equal_weights = true;
      return;
    }
    std::string_view list = a.weights;
    for (;;) {
      const std::size_t comma = list.find(',');
      const std::string item(list.substr(0, comma));
      double w = 0.0;
      if (!read_answer(item, w) || !weight_accepted(w)) {
        refuse("--weights", a.weights, "is not \"equal\" or numbers separated by commas");
      }
      o.weights.push_back(w);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
}

}  // namespace

ParsedOptions parse_options(int argc, const char* const* argv, const std::string& version) {
  ParsedOptions r;
  CLI::App app{"Bends an additive genetic (co)variance matrix toward a multiple of the residual matrix.\n"
               "The run asks its questions on the console and writes the report to the file named there.",
               "vcshrink"};
  app.set_help_flag("-h,--help", "show this help and exit");
  app.set_version_flag("--version", "vcshrink " + version, "show the program's version and exit");
  app.footer("See vcshrink(1) for the dialogue, the input file and the exit statuses.");
  Answers answers;
  add_options(app, r.options, answers);
  try {
    app.parse(argc, argv);
    // "--summary=" names no file: an empty name is a missing value too. A value spelled
    // as an option is refused in either spelling; a file really named so is written
    // with its directory: --summary ./--plot.
    for (const CLI::Option* opt : app.get_options()) {
      if (!takes_value(*opt) || opt->count() == 0) continue;
      const std::string value = opt->as<std::string>();
      const bool file = opt->get_type_name() == "FILE";
      if (value.empty())
        throw CLI::ArgumentMismatch(opt->get_name() + (file ? ": the file name is empty" : ": the value is empty"));
      if (is_option(app, value)) {
        throw CLI::ArgumentMismatch(
            opt->get_name() + ": \"" + value + "\" is an option" +
            (file ? "; for a file of that name write ./" + value : std::string(", not a value")));
      }
    }
    read_answers(app, answers, r.options);
  } catch (const CLI::CallForHelp&) {
    r.run = false;
    r.out = app.help();
  } catch (const CLI::CallForVersion&) {
    r.run = false;
    r.out = "vcshrink " + version + "\n";
  } catch (const CLI::ParseError& e) {
    r.run = false;
    r.status = 1;
    r.err = "vcshrink: " + std::string(e.what()) + "\n" + usage_line(app);
  }
  return r;
}

}  // namespace vcshrink
