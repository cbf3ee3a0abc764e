/*
 * Turns two n x n matrices, genetic and residual, stored row by row, into text in one of three
 * layouts chosen by name through export_format. export_text first supplies default trait names
 * when none are given. It also builds one blank-separated trait list for comment lines. Then, per
 * format, it writes CSV with a header and one labelled line per matrix row; or full rows of
 * residual, then genetic, under keywords; or lower triangles of genetic, then residual, each under
 * a comment line.
 */
#include "export/export.h"

#include <charconv>
#include <cstddef>

namespace vcshrink {
namespace {

std::string number(double x) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
  return std::string(buf, end);
}

// A CSV field: quoted where it holds a comma, a quote, a line break or outer blanks.
std::string csv_field(const std::string& s) {
  // For example, "a,b" and " x" are quoted, while "a b" is left bare.
  const bool quote = s.find_first_of(",\"\r\n") != std::string::npos ||
                     (!s.empty() && (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t'));
  if (!quote) return s;
  std::string out(1, '"');
  for (char c : s) {
    // An inner quote is doubled, so a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A name for a comment line: line breaks as blanks.
std::string comment_name(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

std::optional<ExportFormat> export_format(std::string_view name) {
  if (name == "csv") return ExportFormat::Csv;
  if (name == "blupf90") return ExportFormat::Blupf90;
  if (name == "asreml") return ExportFormat::Asreml;
  return std::nullopt;
}

std::string export_text(ExportFormat format, int n, const std::vector<std::string>& given_names,
                        const std::vector<double>& genetic, const std::vector<double>& residual) {
  std::vector<std::string> names = given_names;
  // Default names are made only when none are given; with n = 2 they are trait_1 and trait_2.
  if (names.empty())
    for (int i = 1; i <= n; ++i) names.push_back(std::string("trait_").append(std::to_string(i)));
  // Row-major index i*n + j, worked out in size_t so the product cannot overflow int; with n = 3,
  // (2, 1) is element 7.
  const auto at = [n](const std::vector<double>& m, int i, int j) {
    return m[static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(j)];
  };
  std::string out;
  std::string trait_list;
  // Used only on comment lines, so line breaks in the names become blanks to keep each comment on
  // one line.
  for (int i = 0; i < n; ++i) {
    if (i > 0) trait_list += ' ';
    trait_list += comment_name(names[static_cast<std::size_t>(i)]);
  }
  // Values separated by blanks or commas.
  const auto put = [&out](char sep, bool first, double x) {
    if (!first) out += sep;
    out += number(x);
  };
  switch (format) {
    case ExportFormat::Csv:
      out += "matrix,trait";
      for (const std::string& name : names) {
        out += ',';
        out += csv_field(name);
      }
      out += "\n";
      // Genetic rows come first, then residual, each line starting with its matrix label and trait
      // name.
      for (const auto& [label, m] : {std::pair{"genetic", &genetic}, std::pair{"residual", &residual}}) {
        for (int i = 0; i < n; ++i) {
          out += label;
          out += ',';
          out += csv_field(names[static_cast<std::size_t>(i)]);
          for (int j = 0; j < n; ++j) put(',', false, at(*m, i, j));
          out += "\n";
        }
      }
      break;
    case ExportFormat::Blupf90:
      // Full rows, as the parameter file takes them after its keywords.
      out += "# traits: ";
      out += trait_list;
      out += '\n';
      out += "RANDOM_RESIDUAL VALUES\n";
      for (int i = 0; i < n; ++i) {
        // In this layout the residual matrix is written before the genetic one.
        for (int j = 0; j < n; ++j) put(' ', j == 0, at(residual, i, j));
        out += "\n";
      }
      out += "(CO)VARIANCES\n";
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) put(' ', j == 0, at(genetic, i, j));
        out += "\n";
      }
      break;
    case ExportFormat::Asreml:
      // The lower triangle row by row, as us() starting values take it.
      for (const auto& [label, m] : {std::pair{"genetic", &genetic}, std::pair{"residual", &residual}}) {
        out += "!";
        out += label;
        out += " us() starting values, lower triangle by rows: ";
        out += trait_list;
        out += '\n';
        for (int i = 0; i < n; ++i) {
          // j runs only to i, so row i holds i+1 values; with n = 3 that is 1, 2 and 3 values, 6
          // in all.
          for (int j = 0; j <= i; ++j) put(' ', j == 0, at(*m, i, j));
          out += "\n";
        }
      }
      break;
  }
  return out;
}

}  // namespace vcshrink
