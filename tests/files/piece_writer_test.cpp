// Pieces written on a thread of their own: in order, none after a failure, what the
// writer throws passed on at the end, and an early end that waits for the thread.
#include "files/piece_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vcshrink {
namespace {

TEST(PieceWriter, WritesEveryPieceInOrderOnAnotherThread) {
  std::vector<std::string> written;
  std::thread::id writer;
  const PutPiece put = [&](std::string_view piece) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // slower than handing on
    written.emplace_back(piece);
    writer = std::this_thread::get_id();
    return 0;
  };
  PieceWriter pieces(put);
  std::string expected;
  for (int k = 0; k < 200; ++k) {
    std::string piece(static_cast<std::size_t>(k % 7 + 1), static_cast<char>('a' + k % 26));
    expected += piece;
    ASSERT_EQ(pieces(piece), 0);
  }
  EXPECT_EQ(pieces.finish(), 0);
  std::string joined;
  for (const std::string& p : written) joined += p;
  EXPECT_EQ(joined, expected);
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_NE(writer, std::this_thread::get_id());
  }
}

TEST(PieceWriter, StopsAtTheFirstFailureAndPassesOnWhatWasThrown) {
  for (const bool throws : {false, true}) {
    int calls = 0;
    const PutPiece put = [&](std::string_view) {
      if (++calls < 3) return 0;
      if (throws) throw std::runtime_error("the disk went away");
      return 28;
    };
    PieceWriter pieces(put);
    int refused = 0;
    for (int k = 0; k < 50; ++k) {
      if (pieces("piece") != 0) ++refused;
    }
    if (throws) {
      EXPECT_THROW((void)pieces.finish(), std::runtime_error);
    } else {
      EXPECT_EQ(pieces.finish(), 28);
    }
    EXPECT_EQ(calls, 3) << throws;
    EXPECT_GT(refused, 0) << throws;
  }
}

TEST(PieceWriter, AnEarlyEndWaitsForThePieceBeingWritten) {
  int calls = 0;
  const PutPiece put = [&](std::string_view) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++calls;
    return 0;
  };
  {
    PieceWriter pieces(put);
    for (int k = 0; k < 5; ++k) (void)pieces("piece");
  }  // no finish: the caller ended with an exception, say
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 5);
}

}  // namespace
}  // namespace vcshrink
