// Running a piece of a test where file permissions bind: as the user nobody in a child
// process when the tests run as the superuser.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "run_program.h"

namespace vcshrink::testing {

inline constexpr uid_t nobody = 65534;

// Runs fn where file permissions bind: as the user nobody in a child process when the
// tests run as the superuser, the files in dir then given to nobody unless keep_owners.
// Returns what fn returns.
inline std::string unprivileged(const TempDir& dir, const std::function<std::string()>& fn, bool keep_owners = false) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) return fn();
  if (!keep_owners) {
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (::chown(e.path().c_str(), nobody, nobody) != 0) return "chown failed";
    }
    if (::chown(dir.path().c_str(), nobody, nobody) != 0) return "chown failed";
  }
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string r = ::setgid(nobody) == 0 && ::setuid(nobody) == 0 ? fn() : "setuid failed";
    if (::write(fds[1], r.data(), r.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string r;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace vcshrink::testing
