#include "files/output_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <tuple>

#include "files/opening.h"

namespace vcshrink {
namespace {

LockWait& wait_setting() {
  static LockWait wait;
  return wait;
}

// The directory that path lies in, as a name to open.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file path names once symbolic links are followed, or path itself.
std::string resolved(const std::string& path) {
  char buf[4096];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

}  // namespace

void set_lock_wait(LockWait wait) { wait_setting() = std::move(wait); }
const LockWait& lock_wait() { return wait_setting(); }

int lock_waiting(int fd, const std::string& name) {
  using Clock = std::chrono::steady_clock;
  const LockWait& w = lock_wait();
  const Clock::time_point start = Clock::now();
  bool said = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    if (w.timeout >= 0.0 && waited >= w.timeout) return ETIMEDOUT;
    if (!said && waited >= 1.0) {
      said = true;
      if (w.waiting) w.waiting(name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int OutputLock::acquire(const std::vector<std::string>& paths) {
  release();
  struct Directory {
    dev_t dev;
    ino_t ino;
    int fd;
    const std::string* first;  // the first output in it, as named
  };
  // Every descriptor opened here is in dirs or held_ (room for both made before any is
  // opened), so that a failure anywhere - memory running out, say - closes them all and
  // leaves no lock behind.
  std::vector<Directory> dirs;
  dirs.reserve(paths.size());
  held_.reserve(paths.size());
  const auto close_unheld = [&dirs, this] {
    for (const Directory& d : dirs)
      if (std::find(held_.begin(), held_.end(), d.fd) == held_.end()) ::close(d.fd);
    dirs.clear();
  };
  int result = 0;
  try {
    for (const std::string& path : paths) {
      if (path.empty()) continue;
      const int fd = open_retrying(directory_of(resolved(path)).c_str(), O_RDONLY | O_DIRECTORY);
      struct stat st {};
      if (fd < 0) continue;
      const auto same = [&](const Directory& d) { return d.dev == st.st_dev && d.ino == st.st_ino; };
      if (::fstat(fd, &st) != 0 || std::find_if(dirs.begin(), dirs.end(), same) != dirs.end()) {
        ::close(fd);
        continue;
      }
      dirs.push_back({st.st_dev, st.st_ino, fd, &path});
    }
    std::sort(dirs.begin(), dirs.end(),
              [](const Directory& a, const Directory& b) { return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino); });
    for (const Directory& d : dirs) {
      const int error = lock_waiting(d.fd, *d.first);
      if (error == 0) held_.push_back(d.fd);
      if (error == ETIMEDOUT) {
        result = error;
        blocked_ = *d.first;
        break;
      }
    }
    close_unheld();
    // A file that another program holds: waited for now, before anything is written.
    for (const std::string& path : paths) {
      if (result != 0 || path.empty()) continue;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0) continue;
      int error = 0;
      try {
        error = lock_waiting(fd, path);
      } catch (...) {
        ::close(fd);
        throw;
      }
      if (error == 0) ::flock(fd, LOCK_UN);
      ::close(fd);
      if (error == ETIMEDOUT) {
        result = error;
        blocked_ = path;
      }
    }
  } catch (...) {
    close_unheld();
    release();
    throw;
  }
  if (result != 0) release();
  return result;
}

void OutputLock::release() {
  for (const int fd : held_) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  held_.clear();
}

}  // namespace vcshrink
