/*
 * Converts parts tables and poolings between the public vcshrink types and the internal parts
 * types, and turns every failure into a BendError with InvalidInput. Caller-built rows go through
 * to_parts, which writes them as CSV text and reads them back with the same parser a file would
 * use, so both paths apply the same checks. pool hands the checked table to parts::pool_parts and
 * maps its components back. pooled_input and pooling_record take a PoolResult onward, into a
 * bending input and into a run's record of the pooling.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "core/pooling.h"
#include "export/export.h"
#include "parts/parts_table.h"
#include "parts/pooling.h"
#include "run/run_state.h"
#include "vcshrink/vcshrink.h"

namespace vcshrink {
namespace {

[[noreturn]] void refuse(const std::string& diagnostic) { throw BendError(BendStatus::InvalidInput, diagnostic); }

// Copies each row field by field, turning the internal component value into its name with
// parts::component_name.
PartsTable from_parts(const parts::PartsTable& t) {
  PartsTable out;
  out.traits = t.traits;
  out.has_se = t.has_se;
  out.has_weight = t.has_weight;
  out.rows.reserve(t.rows.size());
  for (const parts::PartRow& r : t.rows)
    out.rows.push_back(
        {r.analysis, parts::component_name(r.component), r.trait_1, r.trait_2, r.estimate, r.se, r.weight, r.line});
  return out;
}

// std::to_chars with no precision writes the shortest text that reads back to the same double, so
// the parser sees exactly the caller's numbers.
std::string number(double x) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
  return std::string(buf, end);
}

// Quotes the field and doubles each inner quote, so a"b becomes "a""b" and commas or quotes in
// names survive the parse.
std::string csv_field(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The caller's rows as the parser would read them from a file: every check the same,
// and the numbers back bit for bit (shortest round-trip form).
parts::PartsTable to_parts(const PartsTable& t, std::string_view name) {
  std::string text = "analysis,component,trait_1,trait_2,estimate,se,weight\n";
  for (const PartsRow& r : t.rows) {
    for (const std::string* f : {&r.analysis, &r.component, &r.trait_1, &r.trait_2}) {
      // A quoted field could still hold a line break, so it is refused here before any text is
      // built.
      if (f->find_first_of("\r\n") != std::string::npos) refuse(std::string(name) + ": a name holds a line break");
      text += csv_field(*f) + ",";
    }
    // A row with no se leaves that field empty, so the text always carries all seven columns.
    text += number(r.estimate) + "," + (r.se ? number(*r.se) : std::string()) + "," + number(r.weight) + "\n";
  }
  parts::TableResult read = parts::read_parts_table(text, name);
  if (!read.ok()) refuse(read.message);
  // Puts back the caller's line numbers on the parsed rows, taken by matching position. The has_se
  // and has_weight flags also come from the caller, because the text always has both columns.
  for (std::size_t i = 0; i < read.table.rows.size(); ++i) read.table.rows[i].line = t.rows[i].line;
  read.table.has_se = t.has_se;
  read.table.has_weight = t.has_weight;
  return read.table;
}

Matrix square(int n, const std::vector<double>& v) {
  Matrix m(n, n);
  m.values = v;
  return m;
}

PooledComponent from_pooled(const parts::PooledComponent& c) {
  PooledComponent out;
  out.traits = c.traits;
  out.matrix = square(c.size, c.matrix);
  out.se = square(c.size, c.se);
  out.analyses = c.analyses;
  out.iterations = c.iterations;
  out.log_likelihood = c.log_likelihood;
  out.converged = c.converged;
  out.smallest_eigenvalue = c.smallest_eigenvalue;
  for (const parts::TraitPair& p : c.unobserved_pairs) out.unobserved_pairs.emplace_back(p.trait_1, p.trait_2);
  out.spread_pair = {c.spread_pair.trait_1, c.spread_pair.trait_2};
  out.largest_spread = c.largest_spread;
  return out;
}

PooledFigures figures(const PooledComponent& c) {
  PooledFigures f;
  f.iterations = c.iterations;
  f.log_likelihood = c.log_likelihood;
  f.converged = c.converged;
  f.smallest_eigenvalue = c.smallest_eigenvalue;
  f.unobserved_pairs = c.unobserved_pairs;
  f.spread_pair = c.spread_pair;
  f.largest_spread = c.largest_spread;
  f.analyses = c.analyses;
  return f;
}

}  // namespace

PartsTable read_parts(std::string_view text, std::string_view name) {
  const parts::TableResult r = parts::read_parts_table(text, name);
  if (!r.ok()) refuse(r.message);
  return from_parts(r.table);
}

PartsTable parts_table(std::vector<PartsRow> rows, std::string_view name) {
  PartsTable t;
  t.rows = std::move(rows);
  for (std::size_t i = 0; i < t.rows.size(); ++i) t.rows[i].line = static_cast<int>(i) + 2;
  return from_parts(to_parts(t, name));
}

PoolResult pool(const PartsTable& table, PoolMethod method, bool bend_parts) {
  // This name is what diagnostics from the parse use to refer to the table.
  const parts::PartsTable t = to_parts(table, "the parts table");
  parts::PoolOptions options;
  options.method = method == PoolMethod::Mean ? parts::PoolMethod::Mean : parts::PoolMethod::MaximumLikelihood;
  options.bend_parts = bend_parts;
  parts::PoolResult p;
  try {
    p = parts::pool_parts(t, options);
  } catch (const parts::PoolError& e) {
    refuse(e.what());
  }
  PoolResult out;
  out.method = method;
  out.analyses = p.analyses;
  out.genetic = from_pooled(p.genetic);
  out.residual = from_pooled(p.residual);
  if (p.prior) out.prior = from_pooled(*p.prior);
  out.genetic_only = p.genetic_only;
  out.residual_only = p.residual_only;
  for (const parts::BentPart& b : p.bent_parts) out.bent_parts.emplace_back(b.analysis, b.factor);
  return out;
}

BendInput pooled_input(const PoolResult& pooled) {
  // Refuses when any trait appears in only one component, or when the two trait lists differ in
  // content or order. The message then lists the names, for example: ...; only the genetic: "a"
  // "b".
  if (!pooled.genetic_only.empty() || !pooled.residual_only.empty() ||
      pooled.genetic.traits != pooled.residual.traits) {
    std::string why = "the genetic and the residual component name different traits";
    const auto list = [&](const std::vector<std::string>& names, const char* which) {
      if (names.empty()) return;
      why += std::string("; only the ") + which + ":";
      for (const std::string& n : names) why += " \"" + n + "\"";
    };
    list(pooled.genetic_only, "genetic");
    list(pooled.residual_only, "residual");
    refuse(why);
  }
  BendInput in;
  in.genetic = pooled.genetic.matrix;
  in.residual = pooled.residual.matrix;
  in.trait_names = pooled.genetic.traits;
  if (pooled.prior) {
    if (pooled.prior->traits != pooled.genetic.traits)
      refuse("the prior component does not name the traits of the genetic one");
    in.prior = pooled.prior->matrix;
  }
  // The bending input keeps its own shared copy of the whole pooling.
  in.pooling = std::make_shared<PoolResult>(pooled);
  return in;
}

std::shared_ptr<const PoolingRecord> pooling_record(const PoolResult& pooled) {
  auto r = std::make_shared<PoolingRecord>();
  // The record stores the method as text, either "mean" or "ml".
  r->method = pooled.method == PoolMethod::Mean ? "mean" : "ml";
  r->analyses = pooled.analyses;
  r->genetic = figures(pooled.genetic);
  r->residual = figures(pooled.residual);
  r->genetic_only = pooled.genetic_only;
  r->residual_only = pooled.residual_only;
  r->bent_parts = pooled.bent_parts;
  bool any_se = false;
  // Genetic standard errors are recorded only if at least one is not NaN. An all-NaN or empty
  // array is left out.
  for (double x : pooled.genetic.se.values) any_se = any_se || !std::isnan(x);
  if (any_se) r->genetic_se = pooled.genetic.se.values;
  return r;
}

std::string export_matrices(const BendResult& result, std::string_view format) {
  const std::optional<ExportFormat> f = export_format(format);
  if (!f) refuse("export format \"" + std::string(format) + "\" is not csv, blupf90 or asreml");
  // A result whose matrices were left to be formed on request forms these two here.
  Matrix formed[2];
  // Uses the result's stored matrix when it has values. Otherwise it forms a traits x traits
  // matrix in room through result_matrix. Each room is an element of formed, which lives until
  // export_text returns, so the reference it returns stays valid.
  const auto values = [&result](ResultMatrix which, const Matrix& held, Matrix& room) -> const std::vector<double>& {
    if (!held.values.empty()) return held.values;
    room = Matrix(result.traits, result.traits);
    // This is hit when result_matrix cannot form the matrix because the result holds no bending.
    if (!result_matrix(result, which, room.values.data())) refuse("the result holds no bending");
    return room.values;
  };
  return export_text(*f, result.traits, result.trait_names,
                     values(ResultMatrix::GeneticBent, result.genetic_bent, formed[0]),
                     values(ResultMatrix::Residual, result.residual, formed[1]));
}

}  // namespace vcshrink
