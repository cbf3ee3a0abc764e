/*
 * Hands pieces to a background thread that calls put_ on each one, in order, with room for one
 * piece waiting beside the one being written. mutex_ guards the slot, its flags and the first
 * failure. changed_ is notified on every change, waking either side. Without a thread, put_ runs
 * at once in the caller.
 */
#include "files/piece_writer.h"

#include <system_error>
#include <utility>

namespace vcshrink {

PieceWriter::PieceWriter(const PutPiece& put) : put_(put) {
  try {
    thread_ = std::thread([this] { write_pieces(); });
  } catch (const std::system_error&) {
    // No thread to be had: every piece is written as it is handed on.
  }
}

PieceWriter::~PieceWriter() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    // Clearing the slot first makes the thread return at its next wake instead of writing the
    // dropped piece.
    has_waiting_ = false;
  }
  stop();
}

void PieceWriter::stop() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void PieceWriter::write_pieces() {
  std::string writing;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return has_waiting_ || ending_; });
    // The thread leaves only when nothing waits, so a piece handed on before ending is still
    // taken.
    if (!has_waiting_) return;
    // swap takes the piece without copying, and the old buffer's storage is reused by the next
    // assign.
    writing.swap(waiting_);
    has_waiting_ = false;
    busy_ = true;
    // After a failure, pieces are still taken off the slot but not written, so a caller blocked in
    // operator() is released.
    const bool failed = error_ != 0 || thrown_ != nullptr;
    lock.unlock();
    changed_.notify_all();
    int error = 0;
    std::exception_ptr thrown;
    if (!failed) {
      try {
        error = put_(writing);
      } catch (...) {
        thrown = std::current_exception();
      }
    }
    lock.lock();
    busy_ = false;
    // Only the first failure is kept, error and exception alike.
    if (error_ == 0) error_ = error;
    if (thrown_ == nullptr) thrown_ = std::move(thrown);
    changed_.notify_all();
  }
}

int PieceWriter::operator()(std::string_view piece) {
  if (!thread_.joinable()) {
    if (error_ == 0) error_ = put_(piece);
    return error_;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !has_waiting_; });
  // -1 stands for a thrown exception, which finish rethrows.
  if (error_ != 0 || thrown_ != nullptr) return error_ != 0 ? error_ : -1;
  waiting_.assign(piece);
  has_waiting_ = true;
  lock.unlock();
  changed_.notify_all();
  return 0;
}

int PieceWriter::finish() {
  if (thread_.joinable()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // busy_ covers a piece the thread has taken from the slot but not yet finished writing.
      changed_.wait(lock, [this] { return !has_waiting_ && !busy_; });
    }
    stop();
  }
  if (thrown_ != nullptr) std::rethrow_exception(thrown_);
  return error_;
}

}  // namespace vcshrink
