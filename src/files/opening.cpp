#include "files/opening.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vcshrink {

int open_retrying(const char* name, int flags) {
  for (;;) {
    const int fd = ::open(name, flags | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int restore_waiting(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1 ? 0 : errno;
}

bool same_file(const struct stat& x, const struct stat& y) {
  return (x.st_dev == y.st_dev && x.st_ino == y.st_ino) ||
         (S_ISBLK(x.st_mode) && S_ISBLK(y.st_mode) && x.st_rdev == y.st_rdev);
}

namespace {

bool is_directory(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// A file opened for reading: a directory is closed again and refused (EISDIR), since
// it holds no lines; anything else is kept, readable only.
OpenedFile read_only_unless_directory(OpenedFile f) {
  if (is_directory(f.fd)) {
    ::close(f.fd);
    f.fd = -1;
    f.rw_error = EISDIR;
    return f;
  }
  f.access = FileAccess::ReadOnly;
  return f;
}

// The file open on f.fd, opened without waiting, with waiting restored; closed, with the
// reason in rw_error, when that cannot be done.
OpenedFile waiting_again(OpenedFile f) {
  if (const int error = restore_waiting(f.fd); error != 0) {
    f.rw_error = error;
    ::close(f.fd);
    f.fd = -1;
    f.access = FileAccess::None;
  }
  return f;
}

}  // namespace

OpenedFile open_file(const std::string& name) {
  OpenedFile f;
  // A FIFO is opened for writing only, and only while a reader has it open: opened for
  // reading too, the run would be a reader of its own, and the report would be lost
  // unread. A FIFO that no one reads is refused (ENXIO), not waited for.
  if (struct stat st {}; ::stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    f.fd = open_retrying(name.c_str(), O_WRONLY | O_NONBLOCK);
    if (f.fd < 0) {
      f.rw_error = errno;
      return f;
    }
    f.access = FileAccess::WriteOnly;
    return waiting_again(f);
  }
  // No attempt waits, for a device either (a terminal line without a carrier, say).
  f.fd = open_retrying(name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK);
  if (f.fd >= 0) {
    f.access = FileAccess::ReadWrite;
    return waiting_again(f);
  }
  f.rw_error = errno;
  f.fd = open_retrying(name.c_str(), O_RDONLY | O_NONBLOCK);
  if (f.fd >= 0) {
    f = waiting_again(f);
    return f.fd >= 0 ? read_only_unless_directory(f) : f;
  }
  f.fd = open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK);
  if (f.fd >= 0) {
    f.access = FileAccess::WriteOnly;
    return waiting_again(f);
  }
  return f;
}

OpenedFile open_input_file(const std::string& name) {
  OpenedFile f;
  f.fd = open_retrying(name.c_str(), O_RDONLY);
  if (f.fd < 0) {
    f.rw_error = errno;
    return f;
  }
  return read_only_unless_directory(f);
}

}  // namespace vcshrink
