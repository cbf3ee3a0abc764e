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
    std::string first;  // the first output in it, as named
  };
  std::vector<Directory> dirs;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    const int fd = open_retrying(directory_of(resolved(path)).c_str(), O_RDONLY | O_DIRECTORY);
    struct stat st {};
    if (fd < 0) continue;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      continue;
    }
    const auto same = [&](const Directory& d) { return d.dev == st.st_dev && d.ino == st.st_ino; };
    if (std::find_if(dirs.begin(), dirs.end(), same) != dirs.end()) {
      ::close(fd);
      continue;
    }
    dirs.push_back({st.st_dev, st.st_ino, fd, path});
  }
  std::sort(dirs.begin(), dirs.end(),
            [](const Directory& a, const Directory& b) { return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino); });
  int result = 0;
  for (Directory& d : dirs) {
    if (result == 0) {
      const int error = lock_waiting(d.fd, d.first);
      if (error == ETIMEDOUT) {
        result = error;
        blocked_ = d.first;
      } else if (error == 0) {
        held_.push_back(d.fd);
        continue;
      }
    }
    ::close(d.fd);
  }
  // A file that another program holds: waited for now, before anything is written.
  for (const std::string& path : paths) {
    if (result != 0 || path.empty()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) continue;
    const int error = lock_waiting(fd, path);
    if (error == 0) ::flock(fd, LOCK_UN);
    ::close(fd);
    if (error == ETIMEDOUT) {
      result = error;
      blocked_ = path;
    }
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
