#include "input/line_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vcshrink {

LineSource::Status LineSource::next_line() {
  line_.clear();
  if (ended_ || file_ == nullptr) {
    ended_ = true;
    return Status::End;
  }
  bool any = false;
  for (;;) {
#ifdef __GLIBC__
    // What the stream holds in its buffer already is taken a run at a time, up to the
    // line end: the same bytes as one at a time below, without a call per byte. Nothing
    // is read from the system here, so a console is never waited for.
    if (file_->_IO_read_ptr < file_->_IO_read_end) {
      char* const begin = file_->_IO_read_ptr;
      const std::size_t held = static_cast<std::size_t>(file_->_IO_read_end - begin);
      const void* const found = std::memchr(begin, '\n', held);
      const std::size_t run = found ? static_cast<std::size_t>(static_cast<const char*>(found) - begin) : held;
      any = true;
      // As below: one character more than the limit is kept.
      if (line_.size() + run > MaxLineLength + 1) {
        file_->_IO_read_ptr = begin + (MaxLineLength + 2 - line_.size());
        ended_ = true;
        ++line_number_;
        line_.clear();
        return Status::TooLong;
      }
      line_.append(begin, run);
      file_->_IO_read_ptr = begin + run + (found ? 1 : 0);
      if (found) break;
      continue;
    }
#endif
    errno = 0;
    // Only this source reads its stream, from one thread: the unlocked form takes the
    // character straight from the stream's buffer instead of a library call per byte.
    const int c = getc_unlocked(file_);
    if (c == EOF) {
      if (std::ferror(file_)) {
        os_error_ = errno != 0 ? errno : EIO;
        ended_ = true;
        ++line_number_;
        return Status::Failed;
      }
      ended_ = true;
      if (!any) return Status::End;
      break;  // a last line without its line end
    }
    any = true;
    if (c == '\n') break;
    if (line_.size() >= MaxLineLength + 1) {
      // One character more than the limit is kept so that a line of exactly the
      // limit followed by its CR is still accepted below.
      ended_ = true;
      ++line_number_;
      line_.clear();
      return Status::TooLong;
    }
    line_.push_back(static_cast<char>(c));
  }
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  ++line_number_;
  if (line_.size() > MaxLineLength) {
    ended_ = true;
    line_.clear();
    return Status::TooLong;
  }
  return Status::Line;
}

}  // namespace vcshrink
