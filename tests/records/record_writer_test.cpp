/*
 * Checks how a RecordWriter lays out templates made of literals, skips, breaks, single fields and
 * repeated fields. Each test first forms the expected text through a StringSink that ends records
 * with CR LF, then runs the same statements through other sinks and compares. A PieceSink must
 * hand on pieces of at least the asked size that join to that text, and must stop at the first
 * nonzero result of its callback, which finish then returns. A ShareSink splits the text into
 * numbered chunks among sharers that each run every statement but deliver only their own chunks
 * and form only their own rows' values.
 */
#include "records/record_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vcshrink {
namespace {

// Makes n double Values, all equal to x, which is 0.5 unless given.
std::vector<Value> reals(int n, double x = 0.5) { return std::vector<Value>(static_cast<std::size_t>(n), x); }

// Runs one statement through a fresh writer whose sink appends to out; the expected strings show
// the statement closing its last record with CR LF.
std::string write(const Template& t, const std::vector<Value>& values = {}) {
  std::string out;
  StringSink sink(out, "\r\n");
  RecordWriter w(sink);
  w.write(t, values);
  return out;
}

TEST(RecordWriter, LiteralsSkipsAndBreaks) {
  // brk() ends a record, so a break at the end of a statement leaves an empty record after it.
  EXPECT_EQ(write({skip(1), lit("Sel: "), field(fixed(5, 2)), brk()}, {1.0}), " Sel:  1.00\r\n\r\n");
  EXPECT_EQ(write({brk(), skip(1), lit("Input values")}), "\r\n Input values\r\n");
  EXPECT_EQ(write({skip(1), group(12, {lit("=")})}), " ============\r\n");
  // Skipped places become blanks only when something follows them.
  EXPECT_EQ(write({skip(5)}), "\r\n");
  EXPECT_EQ(write({skip(3), lit("a"), skip(4)}), "   a\r\n");
}

TEST(RecordWriter, RepeatedFieldContinuesOnNewRecords) {
  const Template row = {repeat(20, fixed(14, 6))};
  const struct {
    int values;
    std::vector<std::size_t> lengths;
  } cases[] = {{3, {42}}, {20, {280}}, {25, {280, 70}}, {40, {280, 280}}, {41, {280, 280, 14}}};
  for (const auto& c : cases) {
    std::string out = write(row, reals(c.values));
    std::vector<std::size_t> lengths;
    // Splits the output at each CR LF and keeps the length of every record before it.
    for (std::size_t start = 0, end; (end = out.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lengths.push_back(end - start);
    }
    EXPECT_EQ(lengths, c.lengths) << c.values << " values";
  }
}

TEST(RecordWriter, ValuesRunningOutEndTheStatement) {
  const Template weights = {skip(1), lit("Used trait weights: "), repeat(30, fixed(5, 1)), lit("never")};
  // The repeat runs out after three of its 30 fields, so the literal after it never appears.
  EXPECT_EQ(write(weights, {1.0, 0.5, 2.0}), " Used trait weights:   1.0  0.5  2.0\r\n");
  EXPECT_EQ(write({skip(1), lit("no values: "), field(fixed(5, 2)), lit("never")}), " no values: \r\n");
  // Literals after a used-up repeat are written; a template without fields ignores values.
  EXPECT_EQ(write({repeat(2, integer(3)), lit("|")}, {std::int64_t{1}, std::int64_t{2}}), "  1  2|\r\n");
  EXPECT_EQ(write({lit("x")}, reals(3)), "x\r\n");
}

TEST(RecordWriter, EachFieldKindShowsItsOwnKindOfValue) {
  EXPECT_EQ(write({field(integer(3)), field(text(4)), field(fixed(5, 1))},
                  {std::int64_t{7}, std::string_view("ab"), 2.25}),
            "  7  ab  2.3\r\n");
  // A double in an integer field and an integer in a fixed field both come out as asterisks that
  // fill their widths, 3 + 4 = 7 in all.
  EXPECT_EQ(write({field(integer(3)), field(fixed(4, 1))}, {0.5, std::int64_t{1}}), "*******\r\n");
}

// Pieces of at least the asked size (the last one shorter) that join to the text a
// string sink holds; after a failing hand-on nothing more is handed on.
TEST(PieceSink, HandsOnPiecesThatJoinToTheWholeTextAndStopsAtAFailure) {
  const Template row = {repeat(20, fixed(14, 6))};
  std::string whole;
  {
    StringSink sink(whole, "\r\n");
    RecordWriter w(sink);
    // The braces end the writer and the sink before whole is used below.
    for (int k = 0; k < 50; ++k) w.write(row, reals(25, 0.25 * k));
  }
  for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{1000}, std::size_t{1} << 20}) {
    std::vector<std::string> pieces;
    const std::function<int(std::string_view)> put = [&](std::string_view p) {
      pieces.emplace_back(p);
      return 0;
    };
    PieceSink sink(put, piece, 4096, "\r\n");
    RecordWriter w(sink);
    for (int k = 0; k < 50; ++k) w.write(row, reals(25, 0.25 * k));
    EXPECT_EQ(sink.finish(), 0);
    std::string joined;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      joined += pieces[k];
      if (k + 1 < pieces.size()) {
        // Only the last piece is exempt from the size check.
        EXPECT_GE(pieces[k].size(), piece);
      }
    }
    EXPECT_EQ(joined, whole) << piece;
  }
  int calls = 0;
  // The second hand-on returns 28, so finish must pass 28 back, and a call count of 2 shows that
  // no piece follows the failure.
  const std::function<int(std::string_view)> failing = [&](std::string_view) { return ++calls == 2 ? 28 : 0; };
  PieceSink sink(failing, 100, 100, "\r\n");
  RecordWriter w(sink);
  for (int k = 0; k < 50; ++k) w.write(row, reals(25));
  EXPECT_EQ(sink.finish(), 28);
  EXPECT_EQ(calls, 2);
}

// Every deliver hands back a buffer still holding an earlier chunk's text, as the writer's
// spent buffers come back: a sharer that formed on without emptying it would show it. The
// rows' values are formed only by the sharer that takes them.
TEST(ShareSink, SharersFormEveryOtherChunkAndTheChunksJoinToTheWholeText) {
  const Template row = {repeat(20, fixed(14, 6))};
  const Template heading = {skip(1), lit("heading")};
  int rows_formed = 0;
  const auto statements = [&](RecordWriter& w) {
    for (int k = 0; k < 60; ++k) {
      if (k % 7 == 0) w.write(heading);
      std::vector<Value> values;
      // The writer gets the row's value count k up front and calls the former only for rows that
      // fall to this sharer, so rows_formed totals 60 over all sharers.
      w.write_formed(row, static_cast<std::size_t>(k), [&] {
        ++rows_formed;
        values = reals(k, 0.25 * k);
        return std::span<const Value>(values);
      });
    }
  };
  std::string whole;
  {
    StringSink sink(whole, "\r\n");
    RecordWriter w(sink);
    statements(w);
  }
  for (const std::size_t formers : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{500}, std::size_t{4000}, std::size_t{1} << 20}) {
      std::vector<std::string> chunks;
      std::vector<std::size_t> counts;
      rows_formed = 0;
      for (std::size_t k = 0; k < formers; ++k) {
        std::size_t last = 0;
        const ShareSink::Deliver deliver = [&](std::size_t c, std::string& text) {
          EXPECT_EQ(c % formers, k) << "a chunk of another sharer";
          // A sharer's chunk numbers run k, k + formers and so on, in rising order.
          EXPECT_TRUE(c == k || c > last) << "chunks out of order";
          last = c;
          if (chunks.size() <= c) chunks.resize(c + 1);
          chunks[c] = text;
          // Fills the returned buffer like a spent one; the next chunk's text must not carry it.
          text.append("a spent chunk's text");
        };
        ShareSink sink(k, formers, chunk, deliver);
        RecordWriter w(sink);
        statements(w);
        counts.push_back(sink.finish());
      }
      std::string joined;
      for (const std::string& c : chunks) joined += c;
      EXPECT_EQ(joined, whole) << formers << " sharers, chunks of " << chunk;
      // finish returns the total chunk count, and that count is the same for every sharer.
      for (const std::size_t n : counts) EXPECT_EQ(n, chunks.size()) << "every sharer counts the same chunks";
      EXPECT_EQ(rows_formed, 60) << "each row formed once, by its own sharer";
      if (chunk == 1) {
        // With one-byte chunks, each statement is its own chunk: 60 rows plus 9 headings, written
        // at k = 0, 7, …, 56.
        EXPECT_EQ(chunks.size(), 69u) << "one chunk to a statement";
      }
    }
  }
}

}  // namespace
}  // namespace vcshrink
