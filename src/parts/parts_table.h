// The parts table: estimates from part analyses (bivariate or small runs), one row per
// element, read from CSV text in memory into plain values. The reader never opens a file
// and never prints; a table it cannot take comes back as one error with its place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vcshrink::parts {

enum class Component { Genetic, Residual, Prior };

// "genetic", "residual" or "prior".
const char* component_name(Component c);

// s in double quotes, as a diagnostic shows a name or a field.
std::string quoted(std::string_view s);

// One row: the estimate of element (trait_1, trait_2) of one component in one analysis.
// For the prior component a heritability where the traits are the same, else a genetic
// correlation.
struct PartRow {
  std::string analysis;
  Component component = Component::Genetic;
  std::string trait_1;
  std::string trait_2;
  double estimate = 0.0;
  std::optional<double> se;  // standard error; none where the column is absent or the field empty
  double weight = 1.0;       // records, sires or effective degrees of freedom; 1 where not given
  int line = 0;              // where the row stands in its text, counted from 1
};

struct PartsTable {
  std::vector<PartRow> rows;        // in the order of the text
  std::vector<std::string> traits;  // every trait named, in order of first appearance
  bool has_se = false;              // the table has an se column
  bool has_weight = false;          // the table has a weight column
};

enum class TableError {
  None,
  Empty,                // no header row
  InvalidUtf8,          // bytes that do not form UTF-8
  UnterminatedQuote,    // a quoted field that does not close on its line
  BadQuote,             // text after a closing quote, or a quote inside an unquoted field
  UnknownColumn,        // a header name that is not a column of the table
  RepeatedColumn,       // a column named twice in the header
  MissingColumn,        // a required column absent from the header
  FieldCount,           // a row with more or fewer fields than the header
  EmptyField,           // an analysis, component or trait left empty
  UnknownComponent,     // not genetic, residual or prior
  BadNumber,            // an estimate, se or weight that is not one finite number
  BadStandardError,     // a negative standard error
  BadWeight,            // a weight of 0 or below
  NonPositiveVariance,  // a genetic or residual variance of 0 or below
  DuplicateRow,         // a trait pair given twice with the same value in one analysis
  ConflictingRow,       // a trait pair given twice with different values in one analysis
  NoRows,               // a header and nothing else
};

// What reading gave: the table, or the first error with its place (line and column of
// the field, counted from 1; column in characters) and one line saying what is wrong.
struct TableResult {
  PartsTable table;
  TableError error = TableError::None;
  int line = 0;
  int column = 0;
  std::string message;  // "NAME, line L, column C: what is wrong"; empty without error
  bool ok() const { return error == TableError::None; }
};

// Reads a parts table from text; name is the file's name for messages. The header names
// the columns analysis, component, trait_1, trait_2, estimate and optionally se and
// weight, in any order and letter case; fields may be quoted ("a, b" and "" for a quote)
// and are taken without surrounding blanks; blank lines are skipped; a UTF-8 byte-order
// mark is skipped. Components are matched without regard to letter case.
TableResult read_parts_table(std::string_view text, std::string_view name);

}  // namespace vcshrink::parts
