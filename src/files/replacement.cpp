#include "files/replacement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "files/opening.h"
#include "files/output_lock.h"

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

// Writes the content make makes to fd, piece by piece. With start_writeback (a regular
// file that is flushed at the end) the disk is set to work on each piece as soon as it
// is written, while the next ones are formed, so that the flush waits for less; that is
// only advice, and where the system does not take it nothing changes.
int write_made(int fd, const ContentMaker& make, bool use_seams, bool start_writeback = false) {
  off_t offset = 0;
  return make([fd, use_seams, start_writeback, &offset](std::string_view piece) {
    const int error = write_all(fd, piece, use_seams);
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    if (error == 0 && start_writeback && !piece.empty()) {
      ::sync_file_range(fd, offset, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
    }
#endif
    offset += static_cast<off_t>(piece.size());
    return error;
  });
}

// The content make makes, gathered whole into bytes.
int gather(const ContentMaker& make, std::string& bytes) {
  return make([&bytes](std::string_view piece) {
    bytes.append(piece);
    return 0;
  });
}

// The maker of bytes given whole.
ContentMaker whole(std::string_view bytes) {
  return [bytes](const PutPiece& put) { return put(bytes); };
}

// Writes bytes over the regular file open on fd from its first byte and cuts it to their
// length; the caller holds the file. The space is reserved first, so that a full disk is
// found before any old byte is overwritten: where the file system cannot reserve space
// itself, every block of the new length is written once (old bytes written back as they
// were), which finds a full disk just as well.
int write_in_place(int fd, std::string_view bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  const auto len = static_cast<off_t>(bytes.size());
  int reserved = 0;
  if (len > 0) {
    do {
      reserved = ::posix_fallocate(fd, 0, len);
    } while (reserved == EINTR);
  }
  if (reserved != 0) {
    // A reservation that failed part way may have lengthened the file: the old
    // content stays exactly as it was.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size != st.st_size) {
      if (::ftruncate(fd, st.st_size) != 0) {
        // Nothing more can be done; the reservation's failure is what is reported.
      }
    }
    return reserved;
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

// The temporary file of the replacement under way, for the signal handler: its name
// within the directory open on temporary_dir. Both are complete before armed is set, and
// all three change only while the ending signals are blocked.
constexpr std::size_t TemporaryNameCapacity = NAME_MAX + 1;
char temporary_name[TemporaryNameCapacity];
std::atomic<int> temporary_dir{-1};
std::atomic<bool> temporary_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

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

// Where a file is: its directory, open for naming files in it (whatever the length of its
// path), and the file's name there.
struct Place {
  int dir = -1;
  std::string name;

  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (dir >= 0) ::close(dir);
  }
  // 0 or an errno value.
  int open(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return EISDIR;
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    dir = open_retrying(folder.c_str(), O_PATH | O_DIRECTORY);
    return dir >= 0 ? 0 : errno;
  }
};

int open_at(const Place& p, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::openat(p.dir, name, flags | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The regular file at a place, held exclusively (flock) from hold_current until the hold
// ends: runs that replace one file follow one another, whether they rename a new file over
// it or write into it.
struct Hold {
  int fd = -1;       // the held file; -1 when none is held
  bool own = false;  // fd was opened for the hold (else it is the caller's)
  struct stat st {};
  int error = 0;  // why no file is held, when one was there

  Hold() = default;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    if (own) ::close(fd);
  }
  bool writable() const {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
  }
};

// Holds the regular file now at place p: the one open on fd (of status st) when that is
// still the file there, else the file there opened anew. A file replaced while the hold
// was awaited is let go for the one that replaced it. Nothing is held when no regular
// file is there, or it cannot be opened or locked (the reason in h.error).
void hold_current(const Place& p, int fd, const struct stat& st, Hold& h, const std::string& shown) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat now {};
    if (::fstatat(p.dir, p.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      h.error = errno;
      return;
    }
    if (!S_ISREG(now.st_mode)) return;
    int use = fd;
    const bool own = fd < 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino;
    if (own) {
      for (const int mode : {O_RDWR, O_WRONLY, O_RDONLY}) {
        use = open_at(p, p.name.c_str(), mode | O_NONBLOCK | O_NOFOLLOW);
        if (use >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY)) break;
      }
      if (use < 0 && errno == ENOENT) continue;
      if (use < 0) {
        h.error = errno;
        return;
      }
    }
    if (const int locked = lock_waiting(use, shown); locked != 0) {
      h.error = locked;
      if (own) ::close(use);
      return;
    }
    struct stat mine {}, there {};
    if (::fstat(use, &mine) == 0 && ::fstatat(p.dir, p.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
      h.fd = use;
      h.own = own;
      h.st = mine;
      return;
    }
    ::flock(use, LOCK_UN);
    if (own) ::close(use);
  }
  h.error = EAGAIN;
}

// The names of the extended attributes of the file open on fd, each ended by a NUL byte;
// none where the file system keeps none. 0 or an errno value.
int attribute_names(int fd, std::string& names) {
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      names.clear();
      return errno == ENOTSUP ? 0 : errno;
    }
    names.assign(static_cast<std::size_t>(size), '\0');
    const ssize_t n = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;  // grown meanwhile: asked again
  }
}

bool has_name(std::string_view names, std::string_view name) {
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    if (names.substr(at, end - at) == name) return true;
    at = end == std::string_view::npos ? names.size() : end + 1;
  }
  return false;
}

// Gives the new file open on to the access of the old file open on from: its permission
// bits, then exactly its extended attributes, the access control list among them (one the
// new file took from its directory's default is removed). 0 or an errno value.
int copy_access(int from, int to, mode_t mode) {
  std::string old_names, new_names;
  if (const int error = attribute_names(from, old_names); error != 0) return error;
  if (const int error = attribute_names(to, new_names); error != 0) return error;
  for (std::size_t at = 0; at < new_names.size(); at = new_names.find('\0', at) + 1) {
    const char* name = new_names.c_str() + at;
    if (!has_name(old_names, name) && ::fremovexattr(to, name) != 0) return errno;
  }
  if (::fchmod(to, mode & 07777) != 0) return errno;
  std::string value;
  for (std::size_t at = 0; at < old_names.size(); at = old_names.find('\0', at) + 1) {
    const char* name = old_names.c_str() + at;
    ssize_t n = -1;
    for (int tries = 0; tries < 10 && n < 0; ++tries) {
      const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
      if (size < 0) return errno;
      value.assign(static_cast<std::size_t>(size), '\0');
      n = size == 0 ? 0 : ::fgetxattr(from, name, value.data(), value.size());
      if (n < 0 && errno != ERANGE) return errno;
    }
    if (n < 0) return ERANGE;
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(n), 0) != 0) return errno;
  }
  return 0;
}

// Replaces the regular file at place p (old: its status, or null when it does not exist;
// old_fd: the old file open, or -1) by a new file in its directory holding bytes, with the
// old file's owner where the system allows it, and its permissions and extended attributes.
// On any failure the temporary file is removed and the old file is left as it was;
// fallback says when writing in place is left (also where the old file's access could not
// be given to the new one).
int replace_through_temporary(const Place& p, const struct stat* old, int old_fd, const ContentMaker& make,
                              Fallback& fallback) {
  fallback = Fallback::None;
  // A hidden name made from the report's own, short enough for any file system.
  std::string stem(1, '.');
  stem.append(p.name, 0, 200).push_back('.');

  int fd = -1;
  {
    const EndingSignalsHeld held;
    for (int attempt = 0; fd < 0; ++attempt) {
      const std::string name = stem + random_letters();
      fd = open_at(p, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) {
        std::memcpy(temporary_name, name.c_str(), name.size() + 1);
        temporary_dir.store(p.dir);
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
    if (fd >= 0) ::close(fd);
    const EndingSignalsHeld held;
    ::unlinkat(p.dir, temporary_name, 0);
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
    if (old_fd < 0) {
      if (::fchmod(fd, old->st_mode & 07777) != 0) return discard(errno);
    } else if (const int error = copy_access(old_fd, fd, old->st_mode); error != 0) {
      // A new file with other access than the old one would open or close the report to
      // others unasked: the old file is written in place instead.
      fallback = Fallback::InPlace;
      return discard(error);
    }
  }
  int written = 0;
  try {
    written = write_made(fd, make, true, true);
  } catch (...) {
    discard(0);
    throw;
  }
  if (written != 0) return discard(written);
  if (::fsync(fd) != 0) return discard(errno);
  if (seams.step_done != nullptr) seams.step_done();
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return discard(errno);
  {
    const EndingSignalsHeld held;
    if (::renameat(p.dir, temporary_name, p.dir, p.name.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(p.dir, temporary_name, 0);
      temporary_armed.store(false);
      if (rename_refuses(error)) fallback = Fallback::InPlace;
      return error;
    }
    temporary_armed.store(false);
  }
  if (seams.step_done != nullptr) seams.step_done();
  // The new name is made durable too; a directory that cannot be flushed loses nothing.
  const int dir_fd = open_at(p, ".", O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    if (::fsync(dir_fd) != 0) {
      // Some file systems do not flush directories; the rename itself has been made.
    }
    ::close(dir_fd);
  }
  return 0;
}

// Replaces the content of the file open for writing on fd (a regular file when st says
// so) that path names. The file there is held for the whole replacement; a file without
// any write permission is refused, for the superuser too.
int replace_open_file(const std::string& path, int fd, const struct stat& st, const ContentMaker& make) {
  if (!S_ISREG(st.st_mode)) return write_made(fd, make, false);
  std::string target;
  if (const int error = follow_links(path, target); error != 0) return error;
  Place place;
  if (const int error = place.open(target); error != 0) return error;
  Hold hold;
  hold_current(place, fd, st, hold, path);
  // A file another process holds past the run's lock timeout is left as it is.
  if (hold.error == ETIMEDOUT) return ETIMEDOUT;
  const struct stat& old = hold.fd >= 0 ? hold.st : st;
  if ((old.st_mode & 0222) == 0) return EACCES;
  Fallback fallback = Fallback::None;
  const int error = replace_through_temporary(place, &old, hold.fd >= 0 ? hold.fd : fd, make, fallback);
  if (fallback != Fallback::InPlace) return error;
  // Written in place only while held, so that runs writing at once follow one another.
  if (hold.fd < 0) return hold.error != 0 ? hold.error : error;
  if (!hold.writable()) return error;
  std::string bytes;
  if (const int made = gather(make, bytes); made != 0) return made;
  return write_in_place(hold.fd, bytes);
}

}  // namespace

ReplacementSeams& replacement_seams() {
  static ReplacementSeams seams;
  return seams;
}

void remove_unfinished_replacement() noexcept {
  if (temporary_armed.load()) ::unlinkat(temporary_dir.load(), temporary_name, 0);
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
    Place place;
    if (const int error = place.open(target); error != 0) return error;
    Fallback fallback = Fallback::None;
    return replace_through_temporary(place, nullptr, -1, whole(bytes), fallback);
  }
  struct stat st {};
  int error = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (error == 0) error = restore_waiting(fd);
  if (error == 0) error = replace_open_file(path, fd, st, whole(bytes));
  if (::close(fd) != 0 && error == 0 && !S_ISREG(st.st_mode)) error = errno;
  return error;
}

int ReportFile::replace_content(std::string_view text) { return replace_content(whole(text)); }

int ReportFile::replace_content(const ContentMaker& make) {
  finish_releasing();
  if (fd_ < 0) return EBADF;
  // Opened for reading only: the reason is why the read-write attempt failed. A report
  // the user has made read-only is not replaced by a new file either.
  if (access_ == FileAccess::ReadOnly) return rw_error_ != 0 ? rw_error_ : EBADF;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno;
  if (const int error = replace_open_file(name_, fd_, st, make); error != 0) return error;
  written_ = true;
  return 0;
}

ReportFile::~ReportFile() {
  finish_releasing();
  if (fd_ >= 0) ::close(fd_);
}

void ReportFile::attach(const OpenedFile& f, const std::string& name) {
  finish_releasing();
  if (fd_ >= 0) ::close(fd_);
  fd_ = f.fd;
  access_ = f.access;
  rw_error_ = f.rw_error;
  name_ = name;
  written_ = false;
}

void ReportFile::release_cached_content(off_t min_size) {
  finish_releasing();
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < min_size) return;
  try {
    releasing_ = std::thread([fd = fd_] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      // Only advice: pages the system cannot give back now simply stay.
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    });
  } catch (const std::exception&) {
    // No thread to be had: the pages are freed when the replaced file is closed.
  }
}

void ReportFile::finish_releasing() {
  if (releasing_.joinable()) releasing_.join();
}

int ReportFile::close() {
  finish_releasing();
  if (fd_ < 0) return 0;
  // After a replacement by a new file, the descriptor is the old file's, no longer linked:
  // its last close frees its blocks (with a discard to the disk, where the file system is
  // mounted so, which waits for the disk). That needs nothing of the run and says nothing
  // of the new report, and is left to a thread of its own while the run ends.
  constexpr off_t ClosedAside = off_t{1} << 20;  // a smaller file frees its blocks at once
  struct stat st {};
  if (written_ && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 && st.st_size >= ClosedAside) {
    try {
      std::thread([fd = fd_] { ::close(fd); }).detach();
      fd_ = -1;
      return 0;
    } catch (const std::exception&) {
      // No thread to be had: closed here.
    }
  }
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
