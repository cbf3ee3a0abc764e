// Reading the input file: title, number of traits, the triangles of G, R and PRIOR in
// their layouts, the mirror, and every diagnostic with its exit status.
#include "input/input_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "run/end_run.h"
#include "collected_warnings.h"
#include "memory_input.h"
#include "run_end.h"
#include "same_bits.h"

namespace vcshrink {
namespace {

using testing::CollectedWarnings;
using testing::MemoryInput;

// Reads text in memory named in.dat as a file source, so that diagnostics and warnings read
// "in.dat, line n"; proc chooses the procedure, and the tests below show proc 1 reading the prior
// block and proc 2 ignoring it.
std::unique_ptr<RunState> read(const std::string& file, int proc, Warnings& warnings) {
  auto s = std::make_unique<RunState>();
  s->proc = proc;
  MemoryInput in(file, "in.dat", LineSource::Kind::File);
  read_input_file(*s, in.lines, warnings);
  return s;
}

// Reads with warnings discarded, for tests that look only at the matrices.
std::unique_ptr<RunState> read(const std::string& file, int proc) {
  NoWarnings none;
  return read(file, proc, none);
}

// The diagnostic a file ends the run with; fails the test when the run goes on.
std::string diagnostic(const std::string& file, int proc) {
  // The read runs under run_end_of, which catches a run that ends and hands back its status and
  // diagnostic.
  const auto end = testing::run_end_of([&] { read(file, proc); });
  if (!end) {
    ADD_FAILURE() << "the run went on";
    // An empty string is returned after the failure, so the caller's comparison fails as well.
    return {};
  }
  // Every refused input file ends the run with the input-output status.
  EXPECT_EQ(end->status, ExitStatus::InputOutput);
  return end->diagnostic;
}

using testing::same_bits;

// Title, trait count, then G, R and PRIOR as lower triangles, row by row: row 1 holds one number
// and row 2 holds two, so each block takes 3 numbers for 2 traits.
const std::string two_traits =
    "any text, for example the name of the data set\n2\n0.30\n0.10 0.20\n0.70\n0.15 0.80\n0.30\n0.40 0.25\n";

TEST(InputFile, ReadsAndMirrorsTheTwoTraitExample) {
  const auto s = read(two_traits, 1);
  // The title is padded with blanks to 80 characters: the 46 characters given plus 34 blanks.
  EXPECT_EQ(s->title.size(), 80u);
  EXPECT_EQ(s->title, std::string("any text, for example the name of the data set") + std::string(34, ' '));
  EXPECT_EQ(s->nt, 2);
  // Indices start at 1; G(2,1) is read from the second row and G(1,2) is its mirror.
  EXPECT_EQ(s->G(1, 1), 0.30);
  EXPECT_EQ(s->G(2, 1), 0.10);
  EXPECT_EQ(s->G(1, 2), 0.10);
  EXPECT_EQ(s->G(2, 2), 0.20);
  EXPECT_EQ(s->R(1, 1), 0.70);
  EXPECT_EQ(s->R(1, 2), 0.15);
  EXPECT_EQ(s->R(2, 2), 0.80);
  EXPECT_EQ(s->PRIOR(1, 1), 0.30);
  EXPECT_EQ(s->PRIOR(2, 1), 0.40);
  EXPECT_EQ(s->PRIOR(1, 2), 0.40);
  EXPECT_EQ(s->PRIOR(2, 2), 0.25);
  // Storage reaches past nt, and elements outside the nt by nt corner stay zero.
  EXPECT_EQ(s->G(3, 1), 0.0);  // beyond nt nothing is written
}

TEST(InputFile, EveryLayoutOfTheBlocksGivesTheSameMatrices) {
  const auto ref = read(two_traits, 1);
  // The layouts: one line per block; one number per line; CR LF ends; words after the trait count,
  // a blank line, commas, D exponents, a tab and no final line end; trailing words and numbers
  // after each block.
  const char* layouts[] = {
      "t\n2\n0.30 0.10 0.20\n0.70 0.15 0.80\n0.30 0.40 0.25\n",
      "t\n2\n0.30\n0.10\n0.20\n0.70\n0.15\n0.80\n0.30\n0.40\n0.25\n",
      "t\r\n2\r\n0.30\r\n0.10 0.20\r\n0.70\r\n0.15 0.80\r\n0.30\r\n0.40 0.25\r\n",
      "t\n  2 traits follow\n\n.3,.1,.2\n7d-1 1.5E-1 .8\n\t0.3 0.4 0.25",
      "t\n2\n0.30 0.10 0.20 lost 9 9\n0.70 0.15 0.80 9\n0.30 0.40 0.25 9\n",
  };
  for (const char* file : layouts) {
    const auto s = read(file, 1);
    EXPECT_EQ(s->nt, 2) << file;
    // same_bits compares the whole matrices bit for bit, the unused storage included.
    EXPECT_TRUE(same_bits(s->G, ref->G)) << file;
    EXPECT_TRUE(same_bits(s->R, ref->R)) << file;
    EXPECT_TRUE(same_bits(s->PRIOR, ref->PRIOR)) << file;
  }
}

TEST(InputFile, NumbersAfterABlockAreLostAndTheNextBlockStartsOnTheNextLine) {
  // G and R on one line: R comes from the following line.
  const auto s = read("t\n2\n1 2 3 4 5 6\n7 8 9\n", 2);
  EXPECT_EQ(s->G(2, 2), 3.0);
  EXPECT_EQ(s->R(1, 1), 7.0);
  EXPECT_EQ(s->R(2, 2), 9.0);
}

TEST(InputFile, SlashesSkipsAndRepeatsLeaveOrFillElements) {
  // "0.3 /": the slash ends G after G(1,1), leaving G(2,1) and G(2,2) at zero; ",," leaves R(2,1)
  // at zero; "3*0.5" fills all three elements of PRIOR.
  const auto s = read("t\n2\n0.3 /\n0.7,,0.8\n3*0.5\n", 1);
  EXPECT_EQ(s->G(1, 1), 0.3);
  EXPECT_EQ(s->G(2, 1), 0.0);
  EXPECT_EQ(s->G(2, 2), 0.0);
  EXPECT_EQ(s->R(2, 1), 0.0);
  EXPECT_EQ(s->R(2, 2), 0.8);
  EXPECT_EQ(s->PRIOR(1, 1), 0.5);
  EXPECT_EQ(s->PRIOR(1, 2), 0.5);
  EXPECT_EQ(s->PRIOR(2, 2), 0.5);
}

TEST(InputFile, FixedProcedureIgnoresThePriorBlock) {
  // With proc 2 the text after R is never parsed, so words in place of numbers raise no error and
  // PRIOR keeps its default bits.
  const auto s = read("t\n2\n1 2 3\n4 5 6\nnot read at all\n", 2);
  EXPECT_TRUE(same_bits(s->PRIOR, TraitMatrix{}));
}

TEST(InputFile, TitleKeepsItsFirst79CharactersAndOneBlank) {
  const std::string long_title(79, 'a');
  // 79 'a' plus 21 'b' keep the 79 'a' and a blank as the 80th character; an empty title line
  // becomes 80 blanks.
  EXPECT_EQ(read(long_title + std::string(21, 'b') + "\n1\n1\n1\n", 2)->title, long_title + " ");
  EXPECT_EQ(read("\n1\n1\n1\n", 2)->title, std::string(80, ' '));
}

TEST(InputFile, MirrorsBitForBit) {
  // G's rows are "1", "-0 2" and "1e-320 -3 4": the sign of a negative zero and a subnormal value
  // must both survive the mirror.
  const auto s = read("t\n3\n1\n-0 2\n1e-320 -3 4\n1 0 1 0 0 1\n", 2);
  EXPECT_TRUE(std::signbit(s->G(1, 2)));
  EXPECT_EQ(s->G(1, 3), 1e-320);
  EXPECT_EQ(s->G(2, 3), -3.0);
  for (int i = 1; i <= 3; ++i) {
    // Every pair of mirrored elements is compared byte for byte, which separates 0 from -0.
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(std::memcmp(&s->G(i, j), &s->G(j, i), sizeof(double)), 0);
  }
}

TEST(InputFile, ThirtyTraitsFillTheWholeStorage) {
  // 30 traits need 30*31/2 = 465 numbers per triangle, and each repeat form supplies them all.
  const auto s = read("t\n30\n465*1\n465*2\n465*0.5\n", 1);
  EXPECT_EQ(s->G(30, 30), 1.0);
  EXPECT_EQ(s->G(1, 30), 1.0);
  EXPECT_EQ(s->R(30, 1), 2.0);
  EXPECT_EQ(s->PRIOR(29, 30), 0.5);
}

// Beyond 30 traits the storage is sized for the run when the number is read: every
// element lands at its own place, the last row and column included, and is mirrored.
TEST(InputFile, MoreThanThirtyTraitsAreReadIntoStorageSizedForThem) {
  for (const int nt : {31, 45, 2000}) {
    // k is one less than the triangle's count, so k copies and then one distinct value put the
    // distinct value at (nt, nt); for 31 traits 495 ones then 9 give G(31,31)=9.
    const std::string n = std::to_string(nt), k = std::to_string(nt * (nt + 1) / 2 - 1);
    const auto s = read("t\n" + n + "\n" + k + "*1 9\n" + k + "*2 8\n" + k + "*0.5 0.25\n", 1);
    // The leading dimension of each matrix and the order of W follow nt instead of staying at 30.
    for (const TraitMatrix* m : {&s->G, &s->R, &s->PRIOR}) EXPECT_EQ(m->ld, nt);
    EXPECT_EQ(s->W.order(), nt);
    EXPECT_EQ(s->G(nt, nt), 9.0);
    // G(nt-1, nt) mirrors G(nt, nt-1), the last copy of the repeat form.
    EXPECT_EQ(s->G(nt - 1, nt), 1.0);
    EXPECT_EQ(s->G(1, nt), 1.0);
    EXPECT_EQ(s->R(nt, nt), 8.0);
    EXPECT_EQ(s->R(nt, 1), 2.0);
    EXPECT_EQ(s->PRIOR(nt, nt), 0.25);
    EXPECT_EQ(s->PRIOR(1, nt), 0.5);
  }
}

TEST(InputFile, NumbersTheBlocksDoNotTakeGiveAWarning) {
  // The note ending every warning for 2 traits.
  const std::string layout2 = " (each matrix is a lower triangle, row i holding i numbers: 3 numbers for 2 traits)";
  const struct {
    std::string file;
    int proc;
    std::vector<std::string> warnings;
  } cases[] = {
      // Full square matrices where the lower triangles belong.
      {"t\n2\n0.30 0.10\n0.10 0.20\n0.70 0.15\n0.15 0.80\n0.30 0.40\n0.40 0.25\n", 1,
       {"in.dat, line 4: warning: the numbers after the end of the genetic matrix on this line are ignored: \"0.20\"" +
            layout2,
        "in.dat, line 6: warning: the numbers after the end of the residual matrix on this line are ignored: "
        "\"0.80\"" + layout2,
        "in.dat, line 8: warning: the numbers after the end of the prior matrix on this line are ignored: \"0.25\"" +
            layout2}},
      {"t\n2\n1 2 3 4 5 6\n7 8 9\n", 2,
       {"in.dat, line 3: warning: the numbers after the end of the genetic matrix on this line are ignored: \"4 5 "
        "6\"" + layout2}},
      {"t\n1\n1, 2\n3\n", 2,
       {"in.dat, line 3: warning: the numbers after the end of the genetic matrix on this line are ignored: \", 2\" "
        "(each matrix is a lower triangle, row i holding i numbers: 1 number for 1 trait)"}},
      // A repeat form with more copies than the block has left.
      {"t\n1\n2*0.3\n0.7\n", 2,
       {"in.dat, line 3: warning: the repeat form \"2*0.3\" runs past the end of the genetic matrix; its other "
        "copies are ignored (each matrix is a lower triangle, row i holding i numbers: 1 number for 1 trait)"}},
      {"t\n2 0.3\n0.3\n0.1 0.2\n0.7\n0.15 0.8\n", 2,
       {"in.dat, line 2: warning: the numbers after the number of traits on this line are ignored: \"0.3\" (each "
        "block starts on a new line)"}},
      // Lines after the prior matrix: the first that begins with a number.
      {two_traits + "0.5\n9\n", 1,
       {"in.dat, line 9: warning: numbers after the prior matrix, which ends on line 8, are ignored" + layout2}},
      {two_traits + "\nnotes: from 2019\n  7 8", 1,
       {"in.dat, line 11: warning: numbers after the prior matrix, which ends on line 8, are ignored" + layout2}},
      // Decimal commas: each reads as two numbers, said once for the file, at the first.
      {"t\n2\n0,30\n0,10 0,20\n0,70\n0,15 0,80\n", 2,
       {"in.dat, line 3: warning: decimal commas read as two numbers: \"0,30\" is read as 0 and 30 (decimals are "
        "written with a point, as in 0.30)",
        "in.dat, line 4: warning: the numbers after the end of the genetic matrix on this line are ignored: \",10 "
        "0,20\"" + layout2,
        "in.dat, line 6: warning: the numbers after the end of the residual matrix on this line are ignored: \",15 "
        "0,80\"" + layout2}},
      {"t\n1\n-12,5E-1\n3*0,7\n", 2,
       {"in.dat, line 3: warning: decimal commas read as two numbers: \"-12,5E-1\" is read as -12 and 5E-1 "
        "(decimals are written with a point, as in -12.5E-1)",
        "in.dat, line 3: warning: the numbers after the end of the genetic matrix on this line are ignored: "
        "\",5E-1\" (each matrix is a lower triangle, row i holding i numbers: 1 number for 1 trait)",
        "in.dat, line 4: warning: the repeat form \"3*0\" runs past the end of the residual matrix; its other "
        "copies are ignored (each matrix is a lower triangle, row i holding i numbers: 1 number for 1 trait)",
        "in.dat, line 4: warning: the numbers after the end of the residual matrix on this line are ignored: \",7\" "
        "(each matrix is a lower triangle, row i holding i numbers: 1 number for 1 trait)"}},
      {"t\n2\n0.3\n0.1 3*0,5\n0.7\n0.1 0.8\n", 2,
       {"in.dat, line 4: warning: decimal commas read as two numbers: \"0,5\" is read as 0 and 5 (decimals are "
        "written with a point, as in 0.5)",
        "in.dat, line 4: warning: the repeat form \"3*0\" runs past the end of the genetic matrix; its other copies "
        "are ignored" + layout2,
        "in.dat, line 4: warning: the numbers after the end of the genetic matrix on this line are ignored: \",5\"" +
            layout2}},
      // Commas that separate numbers: after a decimal point, before a blank, in a list.
      {"t\n3\n0.30\n0.10,0.20\n1,2,3\n0.7\n0.1, 0.8\n1 ,2 3\n", 2, {}},
      // The fixed procedure ignores a prior block, and whatever else follows R.
      {two_traits + "0.5\n", 2, {}},
      // As the manual describes: comments after the numbers, a slash's rest, other layouts.
      {two_traits, 1, {}},
      {"t\n  2 traits follow\n0.30 0.10 0.20 lost 9 9\n.7 .15 .8 ! R\n.3\n.4 .25,\nend of the data\n", 1, {}},
      {"t\n2\n0.3 / 9 9\n0.7,,0.8\n3*0.5 / 1\n\n", 1, {}},
      {"t\n2\n0.30\n0.10\n0.20\n0.70\n0.15\n0.80\n0.30\n0.40\n0.25\n", 1, {}},
  };
  for (const auto& c : cases) {
    CollectedWarnings warnings;
    // Warnings are collected as whole lines and compared in the order they were given.
    read(c.file, c.proc, warnings);
    EXPECT_EQ(warnings.lines, c.warnings) << c.file;
  }
}

TEST(InputFile, DiagnosticsNameTheFileTheLineAndTheBlock) {
  const struct {
    std::string file;
    int proc;
    std::string diagnostic;
  } cases[] = {
      {"", 2, "in.dat: the input file is empty"},
      {"title only\n", 2, "in.dat, line 1: the input file ends before the number of traits was read"},
      {"t\n0\n", 2, "in.dat, line 2: the number of traits must be from 1 to 2000, found 0"},
      {"t\n-3\n", 2, "in.dat, line 2: the number of traits must be from 1 to 2000, found -3"},
      {"t\n\n2001\n1\n", 2, "in.dat, line 3: the number of traits must be from 1 to 2000, found 2001"},
      {"t\n99999999999\n", 2, "in.dat, line 2: the number of traits must be from 1 to 2000, found 99999999999"},
      {"t\n/\n", 2, "in.dat, line 2: the number of traits must be from 1 to 2000, found 0"},
      {"t\n2.0\n", 2,
       "in.dat, line 2: expected an integer (digits without a decimal point or exponent), found \"2.0\""},
      {"t\n2\n0.3 0.1 0.2\n0.7 0.15\n", 2,
       "in.dat, line 4: the input file ends before the residual matrix is complete"},
      {"t\n2\n0.3\n", 2, "in.dat, line 3: the input file ends before the genetic matrix is complete"},
      {two_traits.substr(0, two_traits.size() - 5), 1,
       "in.dat, line 8: the input file ends before the prior matrix is complete"},
      {"t\n2\n0.3 0.1x 0.2\n", 2, "in.dat, line 3: expected a number, found \"0.1x\""},
      {"t\n1\n1e400\n", 2,
       "in.dat, line 3: expected a number of magnitude at most 1.7976931348623157e308, found \"1e400\""},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic(c.file, c.proc), c.diagnostic) << c.file;
}

// A regular file too short for the numbers of the traits it declares ends the run before
// their matrices are sized (2000 traits: hundreds of megabytes); one with a repeat form
// may hold them, and is read.
TEST(InputFile, ADeclaredTraitCountTheFileCannotHoldEndsTheRunFirst) {
  struct Case {
    std::string content;
    int proc;
    std::string diagnostic;  // empty: not refused before reading
  };
  // The counts: 3 triangles of 2000*2001/2 = 2001000 give 6003000 numbers; 2 triangles of 31*32/2
  // = 496 give 992; the 4 bytes are "0.3\n".
  const Case cases[] = {
      {"t\n2000\n0.3\n", 1,
       "in.dat, line 2: 2000 traits need 6003000 numbers in the genetic, residual and prior matrices, and the 4 bytes "
       "after this line cannot hold them"},
      {"t\n31\n0.3\n", 2,
       "in.dat, line 2: 31 traits need 992 numbers in the genetic and residual matrices, and the 4 bytes after this "
       "line cannot hold them"},
      {"t\n31\n496*1\n", 2, ""},
  };
  for (const Case& c : cases) {
    // The size check is made on a real regular file, so the content goes to a unique temporary
    // file instead of memory.
    char name[] = "/tmp/vcshrink-room-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
    ::lseek(fd, 0, SEEK_SET);
    std::FILE* f = ::fdopen(fd, "r");
    ASSERT_NE(f, nullptr);
    {
      LineSource lines(f, "in.dat", LineSource::Kind::File);
      auto s = std::make_unique<RunState>();
      s->proc = c.proc;
      NoWarnings none;
      const auto end = testing::run_end_of([&] { read_input_file(*s, lines, none); });
      ASSERT_TRUE(end.has_value());
      if (c.diagnostic.empty()) {
        // Here the run must end for another reason than the size check.
        EXPECT_EQ(end->diagnostic.find("cannot hold them"), std::string::npos) << end->diagnostic;
      } else {
        EXPECT_EQ(end->diagnostic, c.diagnostic);
        EXPECT_EQ(end->status, ExitStatus::InputOutput);
      }
    }
    // Closing the stream also closes the descriptor from mkstemp; the name is then unlinked.
    std::fclose(f);
    ::unlink(name);
  }
}

}  // namespace
}  // namespace vcshrink
