// Writing a large file's pieces on a thread of their own: while one piece goes to the
// file system the caller forms the next, so that the two overlap on a machine of more
// than one processor. The order of the pieces and the first failure are kept.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "files/replacement.h"

namespace vcshrink {

// Calls put with each piece handed to it, in order, on a thread of its own; holds one
// piece waiting beside the one being written. Where no thread can be had, put is called
// at once. After a put that fails (returns nonzero) nothing more is written.
class PieceWriter {
 public:
  explicit PieceWriter(const PutPiece& put);
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;
  // Waits for the piece being written (the caller is ending early: what is waiting is
  // dropped).
  ~PieceWriter();

  // Hands piece on (copied); returns the first failure so far, or 0.
  int operator()(std::string_view piece);
  // Waits until every piece handed on is written; returns the first failure, or 0.
  // Rethrows what put threw.
  int finish();

 private:
  void write_pieces();
  void stop();

  const PutPiece& put_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string waiting_;  // handed on, not yet taken by the thread
  bool has_waiting_ = false;
  bool ending_ = false;
  bool busy_ = false;  // the thread is writing a piece
  int error_ = 0;
  std::exception_ptr thrown_;
  std::thread thread_;
};

}  // namespace vcshrink
