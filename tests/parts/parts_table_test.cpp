// The parts table reader: columns in any order and letter case, quoted fields, UTF-8,
// and every refusal with the line and column it points at.
#include <gtest/gtest.h>

#include <string>

#include "parts/parts_table.h"

namespace vcshrink::parts {
namespace {

// The input packs in a byte-order mark, a header in mixed case with padded names, CRLF endings, a
// blank line, padded numbers, quoted commas, doubled quotes inside quotes and a multi-byte UTF-8
// name; every one must parse.
TEST(PartsTable, ReadsColumnsInAnyOrderWithQuotesAndNames) {
  const std::string text =
      "\xEF\xBB\xBF"
      "Estimate, TRAIT_2 ,trait_1,Component,Analysis,SE,weight\r\n"
      "0.30,milk,milk,genetic,\"run 1, bivariate\",0.02,1000\r\n"
      "\r\n"
      "  0.10 , \"fat, %\",milk,Genetic,\"run 1, bivariate\",,1000\n"
      "0.2,\"fat, %\",\"fat, %\",genetic,\"run 1, bivariate\",0.01,1000\n"
      "-0.5,\"Gr\xC3\xB6\xC3\x9F"
      "e \"\"A\"\"\",milk,prior,x,,\n";
  const TableResult r = read_parts_table(text, "t.csv");
  ASSERT_TRUE(r.ok()) << r.message;
  const PartsTable& t = r.table;
  // Four rows, not five: the blank line yields no row.
  ASSERT_EQ(t.rows.size(), 4u);
  EXPECT_TRUE(t.has_se);
  EXPECT_TRUE(t.has_weight);
  EXPECT_EQ(t.rows[1].analysis, "run 1, bivariate");
  EXPECT_EQ(t.rows[1].trait_2, "fat, %");
  EXPECT_EQ(t.rows[1].estimate, 0.10);
  EXPECT_FALSE(t.rows[1].se.has_value());
  EXPECT_EQ(t.rows[1].line, 4);
  EXPECT_EQ(t.rows[0].se, 0.02);
  EXPECT_EQ(t.rows[0].weight, 1000.0);
  EXPECT_EQ(t.rows[3].component, Component::Prior);
  EXPECT_EQ(t.rows[3].weight, 1.0);  // an empty weight is 1
  EXPECT_EQ(t.rows[3].trait_2,
            "Gr\xC3\xB6\xC3\x9F"
            "e \"A\"");
  // Traits are listed once each, in the order they first appear in the rows.
  EXPECT_EQ(t.traits, (std::vector<std::string>{"milk", "fat, %",
                                                "Gr\xC3\xB6\xC3\x9F"
                                                "e \"A\""}));
}

TEST(PartsTable, RefusesWithFileLineAndColumn) {
  const std::string header = "analysis,component,trait_1,trait_2,estimate\n";
  const struct {
    std::string text;
    TableError error;
    // Columns are 1-based byte offsets into the line, and 0 means the refusal is about the whole
    // line or file. For example, "wieght" is at 45 because the 44 bytes before it are the five
    // known names and their commas.
    int line, column;
    std::string says;
  } cases[] = {
      {"", TableError::Empty, 0, 0, "t.csv: the parts table is empty"},
      {"\n  \n", TableError::Empty, 0, 0, "empty"},
      {header, TableError::NoRows, 1, 0, "no rows"},
      {"analysis,component,trait_1,trait_2\n", TableError::MissingColumn, 1, 0, "no column \"estimate\""},
      {"analysis,component,trait_1,trait_2,estimate,wieght\n", TableError::UnknownColumn, 1, 45,
       "unknown column \"wieght\""},
      {"analysis,component,trait_1,trait_2,estimate,Estimate\n", TableError::RepeatedColumn, 1, 45, "named twice"},
      {header + "a,genetic,x,x,1,7\n", TableError::FieldCount, 2, 0, "6 fields, the header 5"},
      {header + "a,genetic,x,x\n", TableError::FieldCount, 2, 0, "4 fields"},
      {header + "a,genetic,\"x,x,1\n", TableError::UnterminatedQuote, 2, 11, "does not end"},
      {header + "a,genetic,\"x\"y,x,1\n", TableError::BadQuote, 2, 14, "follows the closing quote"},
      {header + "a,genetic,x\"y,x,1\n", TableError::BadQuote, 2, 12, "quote inside"},
      {header + "a,gen,x,x,1\n", TableError::UnknownComponent, 2, 3, "unknown component \"gen\""},
      {header + "a,genetic,x,x,0.3.1\n", TableError::BadNumber, 2, 15, "estimate \"0.3.1\" is not one finite number"},
      {header + "a,genetic,x,x,\n", TableError::BadNumber, 2, 15, "estimate \"\""},
      {header + "a,genetic,x,x,inf\n", TableError::BadNumber, 2, 15, "finite"},
      {header + "a,genetic,x,x,1e999\n", TableError::BadNumber, 2, 15, "finite"},
      {header + "a,genetic,x,x,0\n", TableError::NonPositiveVariance, 2, 15,
       "genetic variance of \"x\" in analysis \"a\""},
      {header + "a,residual,x,x,-2\n", TableError::NonPositiveVariance, 2, 16, "is -2, not above 0"},
      {header + "a,genetic,,x,1\n", TableError::EmptyField, 2, 11, "trait_1 is empty"},
      {header + "a,genetic,x,y,1\na,genetic,y,x,1\n", TableError::DuplicateRow, 3, 11, "first on line 2)"},
      {header + "a,genetic,x,y,1\na,genetic,y,x,2\n", TableError::ConflictingRow, 3, 11, "with another value"},
      {header + "a,genetic,x,\xC3(,1\n", TableError::InvalidUtf8, 2, 13, "not UTF-8"},
      {header + "\xFF,genetic,x,x,1\n", TableError::InvalidUtf8, 2, 1, "not UTF-8"},
      {"analysis,component,trait_1,trait_2,estimate,se\na,genetic,x,x,1,-0.1\n", TableError::BadStandardError, 2, 17,
       "negative"},
      {"analysis,component,trait_1,trait_2,estimate,weight\na,genetic,x,x,1,0\n", TableError::BadWeight, 2, 17,
       "not above 0"},
  };
  // Each case must give the expected error kind, position and a phrase of the message. When a line
  // is known, the message must start with the file name and line, and it must never contain a
  // newline.
  for (const auto& c : cases) {
    const TableResult r = read_parts_table(c.text, "t.csv");
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_EQ(r.line, c.line) << c.text;
    EXPECT_EQ(r.column, c.column) << c.text;
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    if (c.line > 0) {
      EXPECT_EQ(r.message.rfind("t.csv, line " + std::to_string(c.line), 0), 0u) << r.message;
    }
    EXPECT_EQ(r.message.find('\n'), std::string::npos);
  }
}

// A duplicate needs the same analysis, the same component and the same unordered pair; row "y,x"
// in the refusal table matched "x,y". Changing any one of the analysis, component or pair, as
// here, keeps every row.
TEST(PartsTable, SamePairInOtherAnalysesOrComponentsIsNoDuplicate) {
  const TableResult r = read_parts_table(
      "analysis,component,trait_1,trait_2,estimate\n"
      "a,genetic,x,y,1\nb,genetic,x,y,1\na,residual,x,y,1\na,prior,y,x,0.5\n",
      "t.csv");
  EXPECT_TRUE(r.ok()) << r.message;
}

}  // namespace
}  // namespace vcshrink::parts
