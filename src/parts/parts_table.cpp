/*
 * Reads the CSV parts table from memory into rows, checking each field and stopping at the first
 * problem. Reader keeps the text, the name used in messages, the current line number and the
 * result being built. read() removes a leading byte-order mark, cuts the text into lines and skips
 * blank ones. The first remaining line is the header, which maps column names to field positions.
 * Later lines go through split(), number() and the row checks. Every error goes through fail(),
 * and read() returns result_ at once, so only the first error is reported.
 */
#include "parts/parts_table.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <map>
#include <tuple>

namespace vcshrink::parts {

// The switch covers all three enumerators, so the empty string is returned only for a value
// outside them.
const char* component_name(Component c) {
  switch (c) {
    case Component::Genetic:
      return "genetic";
    case Component::Residual:
      return "residual";
    case Component::Prior:
      return "prior";
  }
  return "";
}

namespace {

// The length of the UTF-8 sequence at the start of s, 0 where it is not one.
std::size_t utf8_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  // The caller never passes an empty s (split calls it only with at < line.size()), so reading
  // s[0] is in range.
  if (c < 0x80) return 1;
  // Lead bytes 0x80 to 0xC1 and 0xF5 and above match no branch and give 0. For example, 0xC3
  // followed by 0xA9 gives 2.
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4;
  else
    return 0;
  // A sequence cut off by the end of s is rejected here, before its continuation bytes are read.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if (c == 0xE0 && b(1) < 0xA0) return 0;
  if (c == 0xED && b(1) > 0x9F) return 0;
  if (c == 0xF0 && b(1) < 0x90) return 0;
  if (c == 0xF4 && b(1) > 0x8F) return 0;
  return n;
}

struct Field {
  std::string text;
  int column = 0;  // of its first character, counted from 1
};

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

class Reader {
 public:
  Reader(std::string_view text, std::string_view name) : text_(text), name_(name) {}

  TableResult read();

 private:
  // Splits one line into fields; false (and result_ set) on an error.
  bool split(std::string_view line, std::vector<Field>& fields);
  // Always returns false, so callers can write "return fail(...)". A column of 0 leaves the column
  // out of the message.
  bool fail(TableError e, int line, int column, const std::string& what) {
    result_.error = e;
    result_.line = line;
    result_.column = column;
    result_.message = std::string(name_) + ", line " + std::to_string(line) +
                      (column > 0 ? ", column " + std::to_string(column) : std::string()) + ": " + what;
    return false;
  }
  bool number(const Field& f, std::string_view column_name, double& x);

  std::string_view text_;
  std::string_view name_;
  int line_ = 0;
  TableResult result_;
};

// Each comma ends a field, so a trailing comma adds one empty last field: "a,b," gives three
// fields.
bool Reader::split(std::string_view line, std::vector<Field>& fields) {
  fields.clear();
  std::size_t i = 0;
  // advance() counts one column per UTF-8 sequence, so a two-byte "é" moves the column by one.
  int column = 1;  // in characters
  // Moves over one UTF-8 character (checked), keeping the column.
  const auto advance = [&](std::size_t& at) -> bool {
    const std::size_t n = utf8_length(line.substr(at));
    if (n == 0) return fail(TableError::InvalidUtf8, line_, column, "the bytes here are not UTF-8");
    at += n;
    ++column;
    return true;
  };
  for (;;) {
    Field f;
    while (i < line.size() && blank(line[i])) {
      ++i;
      ++column;
    }
    // Taken after the leading blanks, so the column points at the field's first visible character
    // (or at its opening quote).
    f.column = column;
    if (i < line.size() && line[i] == '"') {
      ++i;
      ++column;
      for (;;) {
        if (i >= line.size())
          return fail(TableError::UnterminatedQuote, line_, f.column, "the quoted field does not end on its line");
        if (line[i] == '"') {
          // A doubled quote inside a quoted field stands for one quote; it is two characters wide
          // in the column count.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            f.text += '"';
            i += 2;
            column += 2;
            continue;
          }
          ++i;
          ++column;
          break;
        }
        const std::size_t at = i;
        if (!advance(i)) return false;
        f.text.append(line.substr(at, i - at));
      }
      // Only blanks may stand between the closing quote and the comma. Blanks inside the quotes
      // are kept, since the trimming below applies only to unquoted fields.
      while (i < line.size() && blank(line[i])) {
        ++i;
        ++column;
      }
      if (i < line.size() && line[i] != ',')
        return fail(TableError::BadQuote, line_, column, "text follows the closing quote of a field");
    } else {
      while (i < line.size() && line[i] != ',') {
        if (line[i] == '"')
          return fail(TableError::BadQuote, line_, column, "a quote inside an unquoted field (quote the whole field)");
        const std::size_t at = i;
        if (!advance(i)) return false;
        f.text.append(line.substr(at, i - at));
      }
      while (!f.text.empty() && blank(f.text.back())) f.text.pop_back();
    }
    fields.push_back(std::move(f));
    // The field that reaches the end of the line is the last one. The comma skipped below always
    // leads into one more field.
    if (i >= line.size()) return true;
    ++i;  // the comma
    ++column;
  }
}

// from_chars does not accept a leading '+', so one is skipped by hand: "+1.5" reads as 1.5. The
// text is rejected if it is empty, if it is "+" alone, if characters follow the number ("1.5x"),
// if it is out of range, or if it is "inf" or "nan".
bool Reader::number(const Field& f, std::string_view column_name, double& x) {
  const std::string& t = f.text;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (first != last && *first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, last, x);
  if (t.empty() || ec != std::errc() || end != last || !std::isfinite(x)) {
    return fail(TableError::BadNumber, line_, f.column,
                std::string(column_name) + " " + quoted(t) + " is not one finite number");
  }
  return true;
}

TableResult Reader::read() {
  // The order matters: every enumerator before Se is a required column (see the check below).
  enum Col { Analysis, ComponentCol, Trait1, Trait2, Estimate, Se, Weight, NCols };
  static constexpr std::array<const char*, NCols> names{"analysis", "component", "trait_1", "trait_2",
                                                        "estimate", "se",        "weight"};
  // at[c] is the header field index of column c, or -1 where the header does not name it.
  std::array<int, NCols> at{};
  at.fill(-1);
  std::size_t header_fields = 0;
  bool header = false;
  std::vector<Field> fields;
  // Per analysis, component and trait pair (the smaller name first): the row's index.
  std::map<std::tuple<std::string, int, std::string, std::string>, std::size_t> seen;
  // Records the traits already added to table.traits, which keeps them in the order they first
  // appear across the rows.
  std::map<std::string, bool> known_trait;

  std::string_view rest = text_;
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline (npos) uses up the rest of the text.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    ++line_;
    // Handles CRLF line endings. Lines holding only blanks or carriage returns are skipped below,
    // but line_ has already counted them, so messages give the true line number.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t k = 0;
    while (k < line.size() && (blank(line[k]) || line[k] == '\r')) ++k;
    if (k == line.size()) continue;
    if (!split(line, fields)) return std::move(result_);

    if (!header) {
      header = true;
      header_fields = fields.size();
      for (std::size_t c = 0; c < fields.size(); ++c) {
        // Names match in any letter case, but the message quotes the field as written.
        const std::string n = lower(fields[c].text);
        std::size_t which = NCols;
        for (std::size_t w = 0; w < NCols; ++w)
          if (n == names[w]) which = w;
        if (which == NCols) {
          fail(TableError::UnknownColumn, line_, fields[c].column,
               "unknown column " + quoted(fields[c].text) +
                   " (the columns are analysis, component, trait_1, trait_2, estimate, se and weight)");
          return std::move(result_);
        }
        if (at[which] >= 0) {
          fail(TableError::RepeatedColumn, line_, fields[c].column, "column " + quoted(n) + " is named twice");
          return std::move(result_);
        }
        at[which] = static_cast<int>(c);
      }
      // Se comes after the five required columns, so this checks analysis through estimate.
      for (std::size_t w = 0; w < Se; ++w) {
        if (at[w] < 0) {
          fail(TableError::MissingColumn, line_, 0, "the header has no column " + quoted(names[w]));
          return std::move(result_);
        }
      }
      result_.table.has_se = at[Se] >= 0;
      result_.table.has_weight = at[Weight] >= 0;
      continue;
    }

    if (fields.size() != header_fields) {
      fail(TableError::FieldCount, line_, 0,
           "the row has " + std::to_string(fields.size()) + " fields, the header " + std::to_string(header_fields));
      return std::move(result_);
    }
    // Only valid where at[c] >= 0. That holds for the required columns; se and weight are tested
    // for it before each use.
    const auto field = [&](Col c) -> const Field& { return fields[static_cast<std::size_t>(at[c])]; };
    PartRow row;
    row.line = line_;
    for (Col c : {Analysis, ComponentCol, Trait1, Trait2}) {
      if (field(c).text.empty()) {
        fail(TableError::EmptyField, line_, field(c).column, std::string(names[c]) + " is empty");
        return std::move(result_);
      }
    }
    row.analysis = field(Analysis).text;
    const std::string comp = lower(field(ComponentCol).text);
    if (comp == "genetic")
      row.component = Component::Genetic;
    else if (comp == "residual")
      row.component = Component::Residual;
    else if (comp == "prior")
      row.component = Component::Prior;
    else {
      fail(TableError::UnknownComponent, line_, field(ComponentCol).column,
           "unknown component " + quoted(field(ComponentCol).text) + " (genetic, residual or prior)");
      return std::move(result_);
    }
    row.trait_1 = field(Trait1).text;
    row.trait_2 = field(Trait2).text;
    if (!number(field(Estimate), "estimate", row.estimate)) return std::move(result_);
    // An empty se field leaves row.se unset. An empty weight field leaves the weight at its
    // default of 1.
    if (at[Se] >= 0 && !field(Se).text.empty()) {
      double se = 0.0;
      if (!number(field(Se), "se", se)) return std::move(result_);
      if (se < 0.0) {
        fail(TableError::BadStandardError, line_, field(Se).column, "se " + quoted(field(Se).text) + " is negative");
        return std::move(result_);
      }
      row.se = se;
    }
    if (at[Weight] >= 0 && !field(Weight).text.empty()) {
      if (!number(field(Weight), "weight", row.weight)) return std::move(result_);
      // !(x > 0) rejects 0 and negative weights. NaN never gets here, because number() rejects it.
      if (!(row.weight > 0.0)) {
        fail(TableError::BadWeight, line_, field(Weight).column,
             "weight " + quoted(field(Weight).text) + " is not above 0");
        return std::move(result_);
      }
    }
    // A diagonal element of the genetic or residual component must be above 0. Prior rows are
    // exempt.
    if (row.component != Component::Prior && row.trait_1 == row.trait_2 && !(row.estimate > 0.0)) {
      fail(TableError::NonPositiveVariance, line_, field(Estimate).column,
           std::string("the ") + component_name(row.component) + " variance of " + quoted(row.trait_1) +
               " in analysis " + quoted(row.analysis) + " is " + field(Estimate).text + ", not above 0");
      return std::move(result_);
    }
    // The trait names go into the key in sorted order, so "y, x" and "x, y" in the same analysis
    // and component give the same key and count as one element.
    const bool swap = row.trait_2 < row.trait_1;
    auto key = std::make_tuple(row.analysis, static_cast<int>(row.component), swap ? row.trait_2 : row.trait_1,
                               swap ? row.trait_1 : row.trait_2);
    if (const auto it = seen.find(key); it != seen.end()) {
      const PartRow& first = result_.table.rows[it->second];
      // Exact equality of the two estimates decides whether the repeat is reported as a duplicate
      // or as a conflict.
      const bool same = first.estimate == row.estimate;
      fail(same ? TableError::DuplicateRow : TableError::ConflictingRow, line_, field(Trait1).column,
           std::string("the ") + component_name(row.component) + " element " + quoted(row.trait_1) + ", " +
               quoted(row.trait_2) + " of analysis " + quoted(row.analysis) + " is given again (first on line " +
               std::to_string(first.line) + (same ? ")" : ", with another value)"));
      return std::move(result_);
    }
    // The stored index is the row's position once the push_back below has run.
    seen.emplace(std::move(key), result_.table.rows.size());
    for (const std::string* t : {&row.trait_1, &row.trait_2}) {
      if (known_trait.emplace(*t, true).second) result_.table.traits.push_back(*t);
    }
    result_.table.rows.push_back(std::move(row));
  }
  if (!header) {
    fail(TableError::Empty, 0, 0, "the parts table is empty (it needs a header row)");
    result_.message = std::string(name_) + ": the parts table is empty (it needs a header row)";
  } else if (result_.table.rows.empty()) {
    fail(TableError::NoRows, line_, 0, "the parts table has a header but no rows");
  }
  return std::move(result_);
}

}  // namespace

// Reader keeps views into text and name only for this call; the returned table owns copies of
// every string.
TableResult read_parts_table(std::string_view text, std::string_view name) { return Reader(text, name).read(); }

// s is copied unchanged between the two quotes; quotes inside it are not doubled.
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

}  // namespace vcshrink::parts
