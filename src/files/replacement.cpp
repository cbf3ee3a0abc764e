#include "files/replacement.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "files/opening.h"

namespace vcshrink {
namespace {

// Writes all of bytes to fd from where it stands (a temporary file, a device, a pipe).
int write_all(int fd, std::string_view bytes, bool use_seams) {
  const ReplacementSeams& seams = replacement_seams();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = use_seams && seams.write_call != nullptr
                          ? seams.write_call(fd, bytes.data() + done, bytes.size() - done)
                          : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
    if (use_seams && seams.step_done != nullptr) seams.step_done();
  }
  return 0;
}

// Writes bytes over the regular file open on fd from its first byte and cuts it to their
// length. The space is reserved first, so that a full disk is found before any old byte
// is overwritten (where the file system can reserve).
int write_in_place(int fd, std::string_view bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  const auto len = static_cast<off_t>(bytes.size());
  if (len > 0 && ::fallocate(fd, 0, 0, len) != 0 && errno != EOPNOTSUPP) {
    const int error = errno;
    // A reservation that failed part way may have lengthened the file: the old
    // content stays exactly as it was.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size != st.st_size) {
      if (::ftruncate(fd, st.st_size) != 0) {
        // Nothing more can be done; the reservation's failure is what is reported.
      }
    }
    return error;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, len) != 0) return errno;
  // On the disk before the run reports success, as a replaced file is.
  return ::fsync(fd) == 0 ? 0 : errno;
}

// The file that path names once symbolic links in its last component are followed (the
// link's own directory holds a relative target); path itself when it is no link.
int follow_links(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    if (hops == 40) return ELOOP;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) >= link.size()) return ENAMETOOLONG;
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return ENOENT;
    const std::size_t slash = target.rfind('/');
    target = link.front() == '/' || slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
  }
}

// The temporary file of the replacement under way, for the signal handler: its name is
// complete before armed is set, and both change only while the ending signals are blocked.
constexpr std::size_t TemporaryNameCapacity = PATH_MAX + 32;
char temporary_name[TemporaryNameCapacity];
std::atomic<bool> temporary_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Holds back the signals that end a run (their handler removes the temporary file) while
// the temporary file comes into being or goes away together with its record above.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t saved_{};
};

// Six letters from the system's random source (or the process id and a count where it has
// none), so that runs writing into one directory at once never pick the same name.
std::string random_letters() {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[6];
  if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    static unsigned count = 0;
    const unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761UL + ++count * 40503UL;
    for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  std::string out;
  for (const unsigned char c : raw) out.push_back(letters[c % (sizeof letters - 1)]);
  return out;
}

// Why a replacement did not go through a temporary file, when the caller may write in place.
enum class Fallback : unsigned char { None, InPlace };

// The errors by which a directory refuses a new file, and by which a rename refuses to
// replace the file: a mount point of its own, or another user's file in a directory that
// only lets owners remove files (the sticky bit). There, writing in place is what is left.
bool directory_refuses(int error) { return error == EACCES || error == EPERM || error == EROFS; }
bool rename_refuses(int error) { return error == EXDEV || error == EBUSY || error == EPERM || error == EACCES; }

// Replaces the regular file target (old: its status, or null when it does not exist) by a
// new file in its directory holding bytes. On any failure the temporary file is removed
// and the old file is left as it was; fallback says when writing in place is left.
int replace_through_temporary(const std::string& target, const struct stat* old, std::string_view bytes,
                              Fallback& fallback) {
  fallback = Fallback::None;
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // A hidden name made from the report's own, short enough for any file system.
  const std::string stem = dir + "." + base.substr(0, 200) + ".";
  if (stem.size() + 7 > TemporaryNameCapacity) return ENAMETOOLONG;

  int fd = -1;
  {
    const EndingSignalsHeld held;
    for (int attempt = 0; fd < 0; ++attempt) {
      const std::string name = stem + random_letters();
      fd = open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL);
      if (fd >= 0) {
        std::memcpy(temporary_name, name.c_str(), name.size() + 1);
        temporary_armed.store(true);
      } else if (errno != EEXIST || attempt == 100) {
        const int error = errno;
        if (directory_refuses(error)) fallback = Fallback::InPlace;
        return error;
      }
    }
  }
  const ReplacementSeams& seams = replacement_seams();
  if (seams.step_done != nullptr) seams.step_done();

  const auto discard = [&](int error) {
    ::close(fd);
    const EndingSignalsHeld held;
    ::unlink(temporary_name);
    temporary_armed.store(false);
    return error;
  };
  if (old != nullptr) {
    // The new file keeps the old one's owner where it may, and its permission bits.
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
      if (::fchown(fd, old->st_uid, old->st_gid) != 0) {
        // Only the superuser may give a file away: the new report is the runner's own.
      }
    }
    if (::fchmod(fd, old->st_mode & 07777) != 0) return discard(errno);
  }
  if (const int error = write_all(fd, bytes, true); error != 0) return discard(error);
  if (::fsync(fd) != 0) return discard(errno);
  if (seams.step_done != nullptr) seams.step_done();
  if (::close(fd) != 0) {
    fd = -1;
    const int error = errno;
    const EndingSignalsHeld held;
    ::unlink(temporary_name);
    temporary_armed.store(false);
    return error;
  }
  {
    const EndingSignalsHeld held;
    if (::rename(temporary_name, target.c_str()) != 0) {
      const int error = errno;
      ::unlink(temporary_name);
      temporary_armed.store(false);
      if (rename_refuses(error)) fallback = Fallback::InPlace;
      return error;
    }
    temporary_armed.store(false);
  }
  if (seams.step_done != nullptr) seams.step_done();
  // The new name is made durable too; a directory that cannot be flushed loses nothing.
  const int dir_fd = open_retrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    if (::fsync(dir_fd) != 0) {
      // Some file systems do not flush directories; the rename itself has been made.
    }
    ::close(dir_fd);
  }
  return 0;
}

// Replaces the content of the file open for writing on fd (a regular file when st says
// so) that path names.
int replace_open_file(const std::string& path, int fd, const struct stat& st, std::string_view bytes) {
  if (!S_ISREG(st.st_mode)) return write_all(fd, bytes, false);
  std::string target;
  if (const int error = follow_links(path, target); error != 0) return error;
  Fallback fallback = Fallback::None;
  const int error = replace_through_temporary(target, &st, bytes, fallback);
  return fallback == Fallback::InPlace ? write_in_place(fd, bytes) : error;
}

}  // namespace

ReplacementSeams& replacement_seams() {
  static ReplacementSeams seams;
  return seams;
}

void remove_unfinished_replacement() noexcept {
  if (temporary_armed.load()) ::unlink(temporary_name);
}

int replace_file_content(const std::string& path, std::string_view bytes) {
  if (path.empty()) return ENOENT;
  if (path.find('\0') != std::string::npos) return EINVAL;
  // Opened without waiting: a FIFO that no one reads is refused (ENXIO), not waited for.
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0 && errno != ENOENT) return errno;
  if (fd < 0) {
    std::string target;
    if (const int error = follow_links(path, target); error != 0) return error;
    Fallback fallback = Fallback::None;
    return replace_through_temporary(target, nullptr, bytes, fallback);
  }
  struct stat st {};
  int error = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (error == 0) error = restore_waiting(fd);
  if (error == 0) error = replace_open_file(path, fd, st, bytes);
  if (::close(fd) != 0 && error == 0 && !S_ISREG(st.st_mode)) error = errno;
  return error;
}

int ReportFile::replace_content(std::string_view text) {
  if (fd_ < 0) return EBADF;
  // Opened for reading only: the reason is why the read-write attempt failed. A report
  // the user has made read-only is not replaced by a new file either.
  if (access_ == FileAccess::ReadOnly) return rw_error_ != 0 ? rw_error_ : EBADF;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno;
  if (const int error = replace_open_file(name_, fd_, st, text); error != 0) return error;
  written_ = true;
  return 0;
}

ReportFile::~ReportFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ReportFile::attach(const OpenedFile& f, const std::string& name) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = f.fd;
  access_ = f.access;
  rw_error_ = f.rw_error;
  name_ = name;
  written_ = false;
}

int ReportFile::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  // Linux releases the descriptor also when close fails, even on EINTR: never retry.
  return rc == 0 ? 0 : errno;
}

const KeptFile* kept_file_named(const std::string& path, const std::vector<KeptFile>& kept) {
  struct stat a {};
  if (::stat(path.c_str(), &a) != 0 || !S_ISREG(a.st_mode)) return nullptr;
  for (const KeptFile& k : kept) {
    struct stat b {};
    const int found = k.name.empty() ? ::fstat(k.fd, &b) : ::stat(k.name.c_str(), &b);
    if (found == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return &k;
  }
  return nullptr;
}

}  // namespace vcshrink
