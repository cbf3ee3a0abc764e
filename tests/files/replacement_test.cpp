// Opening an output file without waiting and replacing a file's whole content: old
// content untouched by every failure, permissions and links kept, devices and FIFOs
// written directly, and the in-place write where the directory takes no new file.
#include "files/replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "files/opening.h"
#include "run_program.h"
#include "unprivileged.h"

namespace vcshrink {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::unprivileged;
using testing::write_file;

TEST(OpenFile, FallsBackToReadOnlyAndWriteOnly) {
  TempDir dir;
  write_file(dir / "r", "x");
  write_file(dir / "w", "x");
  fs::permissions(dir / "r", fs::perms::owner_read, fs::perm_options::replace);
  fs::permissions(dir / "w", fs::perms::owner_write, fs::perm_options::replace);
  const std::string access = unprivileged(dir, [&] {
    const OpenedFile r = open_file((dir / "r").string());
    const OpenedFile w = open_file((dir / "w").string());
    ::close(r.fd);
    ::close(w.fd);
    return std::to_string(static_cast<int>(r.access)) + std::to_string(static_cast<int>(w.access));
  });
  EXPECT_EQ(access, std::to_string(static_cast<int>(FileAccess::ReadOnly)) +
                        std::to_string(static_cast<int>(FileAccess::WriteOnly)));
}

TEST(ReportFile, AFifoIsWrittenToItsReaderAndNeverWaitedFor) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ReportFile f;
  f.attach(open_file((dir / "fifo").string()), (dir / "fifo").string());
  EXPECT_EQ(f.replace_content("the report\n"), 0);
  EXPECT_EQ(f.close(), 0);
  char got[64] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 11);
  EXPECT_STREQ(got, "the report\n");
  ::close(reader);

  // One that may only be read: before, opening it for reading waited for a writer forever.
  ASSERT_EQ(::mkfifo((dir / "ro-fifo").c_str(), 0444), 0);
  const std::string got_ro = unprivileged(dir, [&] {
    ::alarm(10);  // a wait ends the test process instead of hanging the suite
    const OpenedFile o = open_file((dir / "ro-fifo").string());
    ::alarm(0);
    if (o.fd >= 0) ::close(o.fd);
    return std::to_string(o.fd) + " " + std::strerror(o.rw_error);
  });
  EXPECT_EQ(got_ro, "-1 Permission denied");
}

// The names in a directory, sorted, separated by blanks.
std::string names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back(' ');
    out.append(n);
  }
  return out;
}

// Why replace_content failed, or "" when it succeeded.
std::string replace(ReportFile& f, std::string_view text) {
  const int error = f.replace_content(text);
  return error == 0 ? "" : std::strerror(error);
}

ReportFile& attach(ReportFile& f, const fs::path& p) {
  f.attach(open_file(p.string()), p.string());
  return f;
}

TEST(ReportFile, HoldsExactlyTheNewTextWhateverWasThereBefore) {
  TempDir dir;
  for (const std::string& old : {std::string(), std::string("short"), std::string(10000, 'o')}) {
    write_file(dir / "r.out", old);
    ReportFile f;
    EXPECT_EQ(replace(attach(f, dir / "r.out"), "line 1\r\nline 2\r\n"), "");
    EXPECT_TRUE(f.written());
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(read_file(dir / "r.out"), "line 1\r\nline 2\r\n");
  }
}

// The pages of the file at p that the system holds in its cache.
std::size_t cached_pages(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const std::size_t size = fs::file_size(p);
  void* const map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size + page - 1) / page);
  std::size_t n = 0;
  if (::mincore(map, size, in.data()) == 0) n = static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
  ::munmap(map, size);
  return n;
}

// Giving back the cached pages of a large old report leaves its bytes on the disk: a run
// that then fails leaves the old report, one that succeeds the new one, by a new file or
// in place. A file below the size asked for keeps its pages. The replaced file is closed.
TEST(ReportFile, ReleasingTheOldReportsCachedPagesKeepsItsBytes) {
  TempDir dir;
  std::string old(3 << 20, 'o');
  for (std::size_t k = 0; k < old.size(); k += 1000) old[k] = '\n';
  const auto fresh = [&](const fs::path& p) {
    write_file(p, old);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fsync(fd), 0);  // clean pages, which the system may give back
    ::close(fd);
  };
  struct statfs fs_info {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &fs_info), 0);
  // tmpfs holds a file only in the cache, which nothing gives back.
  const bool cache_backed = fs_info.f_type != 0x01021994;

  fresh(dir / "kept.out");
  const std::size_t before = cached_pages(dir / "kept.out");
  {
    ReportFile f;
    attach(f, dir / "kept.out").release_cached_content(off_t{4} << 20);
    EXPECT_EQ(f.close(), 0);
  }
  EXPECT_EQ(cached_pages(dir / "kept.out"), before) << "below the size asked for";
  {
    ReportFile f;
    attach(f, dir / "kept.out").release_cached_content(off_t{1} << 20);
    EXPECT_EQ(f.close(), 0);  // a run that ends before its report
  }
  if (cache_backed && before > 0) {
    EXPECT_LT(cached_pages(dir / "kept.out"), before / 2) << "the cached pages given back";
  }
  EXPECT_EQ(read_file(dir / "kept.out"), old);

  fresh(dir / "r.out");
  {
    ReportFile f;
    const OpenedFile opened = open_file((dir / "r.out").string());
    f.attach(opened, (dir / "r.out").string());
    f.release_cached_content(off_t{1} << 20);
    EXPECT_EQ(replace(f, "new report"), "");
    // The replaced file's descriptor is closed on a thread of its own: soon, not never.
    EXPECT_EQ(f.close(), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::fcntl(opened.fd, F_GETFD) != -1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(::fcntl(opened.fd, F_GETFD), -1) << "the replaced file is still open";
  }
  EXPECT_EQ(read_file(dir / "r.out"), "new report");

  fs::create_directory(dir / "ro");
  fresh(dir / "ro" / "w.out");
  fs::permissions(dir / "ro", fs::perms(0555), fs::perm_options::replace);
  const std::string got = unprivileged(dir, [&] {
    ReportFile w;
    attach(w, dir / "ro" / "w.out").release_cached_content(off_t{1} << 20);
    return replace(w, "new report, in place");
  });
  EXPECT_EQ(got, "");
  EXPECT_EQ(read_file(dir / "ro" / "w.out"), "new report, in place");
}

TEST(ReportFile, AFullDeviceIsReported) {
  ReportFile f;
  f.attach(open_file("/dev/full"), "/dev/full");
  EXPECT_EQ(replace(f, "report"), "No space left on device");
  ReportFile null;
  EXPECT_EQ(replace(attach(null, "/dev/null"), "report"), "");
}

TEST(ReportFile, NoRoomForTheReportLeavesTheOldReportUntouched) {
  // A limit on the file size stands in for a full disk: the space is reserved before
  // any old byte is overwritten.
  TempDir dir;
  const std::string old = "old report, thirty bytes long.";
  write_file(dir / "r.out", old);
  ReportFile f;
  attach(f, dir / "r.out");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string diag = replace(f, std::string(100, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(diag, "File too large");
  f.close();
  EXPECT_EQ(read_file(dir / "r.out"), old);
  EXPECT_EQ(names_in(dir.path()), "r.out");
}

TEST(ReportFile, TheNewReportKeepsTheOldPermissionsAndReplacesALinksTarget) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "target.out", "old");
  fs::permissions(dir / "sub" / "target.out", fs::perms(0640), fs::perm_options::replace);
  fs::create_symlink("sub/target.out", dir / "link.out");
  fs::create_hard_link(dir / "sub" / "target.out", dir / "hard.out");
  ReportFile f;
  EXPECT_EQ(replace(attach(f, dir / "link.out"), "new report"), "");
  EXPECT_EQ(f.close(), 0);
  EXPECT_TRUE(fs::is_symlink(dir / "link.out"));
  EXPECT_EQ(read_file(dir / "sub" / "target.out"), "new report");
  EXPECT_EQ(fs::status(dir / "sub" / "target.out").permissions(), fs::perms(0640));
  // A hard link is a name of the old file, which the new one replaces under one name only.
  EXPECT_EQ(read_file(dir / "hard.out"), "old");
  EXPECT_EQ(names_in(dir / "sub"), "target.out");
}

TEST(ReplaceFileContent, CreatesAMissingFileWithTheUmasksBitsAlsoThroughADanglingLink) {
  TempDir dir;
  fs::create_symlink("made.json", dir / "dangling.json");
  const mode_t saved = ::umask(027);
  const int missing = replace_file_content((dir / "new.svg").string(), "<svg/>");
  const int dangling = replace_file_content((dir / "dangling.json").string(), "{}");
  ::umask(saved);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(dangling, 0);
  EXPECT_EQ(read_file(dir / "new.svg"), "<svg/>");
  EXPECT_EQ(fs::status(dir / "new.svg").permissions(), fs::perms(0640));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
  EXPECT_EQ(read_file(dir / "made.json"), "{}");
}

TEST(ReplaceFileContent, WritesDevicesDirectlyAndRefusesWhatCannotTakeTheBytes) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "adir");
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {"/dev/null", 0},
      {"/dev/full", ENOSPC},
      {(dir / "fifo").string(), ENXIO},  // no reader: refused at once, not waited for
      {(dir / "adir").string(), EISDIR},
      {(dir / "no" / "such.json").string(), ENOENT},
      {"", ENOENT},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_file_content(c.path, "bytes"), c.error) << c.path;
}

// A write seam that writes at most 7 bytes a call and fails the n-th call.
int write_calls = 0, failing_call = 0;
ssize_t short_writes_failing(int fd, const void* bytes, std::size_t n) {
  if (++write_calls == failing_call) {
    errno = EIO;
    return -1;
  }
  return ::write(fd, bytes, std::min<std::size_t>(n, 7));
}

TEST(ReportFile, AWriteThatFailsPartWayLeavesTheOldReportAndNoTemporaryFile) {
  TempDir dir;
  const std::string old = "the old report\r\n";
  const std::string report(100, 'n');  // 15 writes of 7 bytes
  replacement_seams().write_call = short_writes_failing;
  for (const int n : {1, 2, 8, 15}) {
    write_file(dir / "r.out", old);
    write_calls = 0;
    failing_call = n;
    ReportFile f;
    EXPECT_EQ(replace(attach(f, dir / "r.out"), report), std::strerror(EIO)) << n;
    f.close();
    EXPECT_EQ(read_file(dir / "r.out"), old) << n;
    EXPECT_EQ(names_in(dir.path()), "r.out") << n;
  }
  failing_call = 0;
  EXPECT_EQ(replace_file_content((dir / "r.out").string(), report), 0);
  replacement_seams().write_call = nullptr;
  EXPECT_EQ(read_file(dir / "r.out"), report);
}

// A report made piece by piece while it is written: the file holds the pieces in order;
// a maker that fails at a piece (a put that fails, or an exception) leaves the old report
// and no temporary file; where the report is written in place the pieces are gathered first.
TEST(ReportFile, AReportMadeInPiecesIsWholeOrNotWrittenAtAll) {
  TempDir dir;
  const std::string old = "the old report\r\n";
  const auto pieces = [](int fail_at, bool throw_there) -> ContentMaker {
    return [fail_at, throw_there](const PutPiece& put) {
      for (int k = 1; k <= 5; ++k) {
        if (k == fail_at && throw_there) throw std::runtime_error("no memory for the piece");
        if (k == fail_at) return ENOSPC;
        if (const int error = put(std::string(3000, static_cast<char>('a' + k))); error != 0) return error;
      }
      return 0;
    };
  };
  std::string whole;
  for (int k = 1; k <= 5; ++k) whole += std::string(3000, static_cast<char>('a' + k));
  for (const int fail_at : {1, 3, 5}) {
    write_file(dir / "r.out", old);
    ReportFile f;
    EXPECT_EQ(attach(f, dir / "r.out").replace_content(pieces(fail_at, false)), ENOSPC) << fail_at;
    EXPECT_THROW((void)f.replace_content(pieces(fail_at, true)), std::runtime_error) << fail_at;
    f.close();
    EXPECT_EQ(read_file(dir / "r.out"), old) << fail_at;
    EXPECT_EQ(names_in(dir.path()), "r.out") << fail_at;
  }
  ReportFile f;
  EXPECT_EQ(attach(f, dir / "r.out").replace_content(pieces(0, false)), 0);
  f.close();
  EXPECT_EQ(read_file(dir / "r.out"), whole);

  fs::create_directory(dir / "ro");
  write_file(dir / "ro" / "w.out", old);
  fs::permissions(dir / "ro", fs::perms(0555), fs::perm_options::replace);
  const std::string got = unprivileged(dir, [&] {
    ReportFile w;
    attach(w, dir / "ro" / "w.out");
    const std::string failed = std::to_string(w.replace_content(pieces(4, false)));
    const std::string between = read_file(dir / "ro" / "w.out");
    return failed + "|" + between + "|" + std::to_string(w.replace_content(pieces(0, false)));
  });
  EXPECT_EQ(got, std::to_string(ENOSPC) + "|" + old + "|0");
  EXPECT_EQ(read_file(dir / "ro" / "w.out"), whole);
}

TEST(ReportFile, WhereTheDirectoryTakesNoNewFileAWritableReportIsWrittenInPlace) {
  TempDir dir;
  fs::create_directory(dir / "ro");
  write_file(dir / "ro" / "w.out", "an old report, longer than the new one");
  write_file(dir / "ro" / "r.out", "old");
  fs::permissions(dir / "ro" / "r.out", fs::perms(0444), fs::perm_options::replace);
  fs::permissions(dir / "ro", fs::perms(0555), fs::perm_options::replace);
  const std::string got = unprivileged(dir, [&] {
    ReportFile w, r;
    const std::string a = replace(attach(w, dir / "ro" / "w.out"), "new report");
    const std::string b = replace(attach(r, dir / "ro" / "r.out"), "new report");
    return a + "|" + b;
  });
  EXPECT_EQ(got, "|Permission denied");
  EXPECT_EQ(read_file(dir / "ro" / "w.out"), "new report");
  EXPECT_EQ(read_file(dir / "ro" / "r.out"), "old");
  EXPECT_EQ(names_in(dir / "ro"), "r.out w.out");
}

// In a shared directory with the sticky bit (like /tmp) a user may write another user's
// report but not rename a new file over it: the report is written in place.
TEST(ReportFile, AnotherUsersWritableReportInASharedDirectoryIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser, to own a report that another user writes";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
  fs::create_directory(dir / "shared");
  fs::permissions(dir / "shared", fs::perms(01777), fs::perm_options::replace);
  write_file(dir / "shared" / "r.out", "an old report, longer than the new one");
  fs::permissions(dir / "shared" / "r.out", fs::perms(0666), fs::perm_options::replace);
  const std::string got = unprivileged(
      dir,
      [&] {
        ReportFile f;
        return replace(attach(f, dir / "shared" / "r.out"), "new report");
      },
      true);
  EXPECT_EQ(got, "");
  EXPECT_EQ(read_file(dir / "shared" / "r.out"), "new report");
  EXPECT_EQ(names_in(dir / "shared"), "r.out");
}

// What a shell command prints on its standard output, and whether it succeeded.
bool shell(const std::string& command, std::string* out = nullptr) {
  std::FILE* p = ::popen((command + (out == nullptr ? " >/dev/null" : "") + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return false;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    if (out != nullptr) out->append(buf, n);
  }
  return ::pclose(p) == 0;
}

std::string in_quotes(const fs::path& p) {
  std::string q(1, '\'');
  q += p.string();
  q += '\'';
  return q;
}

// A replaced file keeps the access its old file gave: the access control list and other
// extended attributes are carried over, and a default list of the directory that the
// old file did not have is not taken on.
TEST(ReplaceFileContent, KeepsTheOldFilesAccessControlListAndExtendedAttributes) {
  TempDir dir;
  write_file(dir / "probe", "");
  if (!shell("setfacl -m u:nobody:r " + in_quotes(dir / "probe"))) {
    GTEST_SKIP() << "setfacl is missing or the file system of " << dir.path() << " keeps no access control lists";
  }
  const struct {
    std::string name, acl, default_acl;  // setfacl entries for the old file and the directory
  } cases[] = {
      {"named.out", "u:nobody:rw,g::r,m::rw", ""},
      {"plain.out", "", "u:nobody:rwx"},  // the default would give nobody access the old file did not
  };
  for (const auto& c : cases) {
    TempDir d;
    const fs::path f = d / c.name;
    write_file(f, "old");
    fs::permissions(f, fs::perms(0640), fs::perm_options::replace);
    if (!c.acl.empty()) {
      ASSERT_TRUE(shell("setfacl -m " + c.acl + " " + in_quotes(f)));
    }
    if (!c.default_acl.empty()) {
      ASSERT_TRUE(shell("setfacl -d -m " + c.default_acl + " " + in_quotes(d.path())));
    }
    ASSERT_EQ(::setxattr(f.c_str(), "user.origin", "lab 3", 5, 0), 0) << std::strerror(errno);
    std::string before, after;
    ASSERT_TRUE(shell("getfacl -c " + in_quotes(f), &before));
    ASSERT_EQ(replace_file_content(f.string(), "new"), 0) << c.name;
    ASSERT_TRUE(shell("getfacl -c " + in_quotes(f), &after));
    EXPECT_EQ(after, before) << c.name;
    EXPECT_EQ(read_file(f), "new") << c.name;
    char value[16] = {};
    EXPECT_EQ(::getxattr(f.c_str(), "user.origin", value, sizeof value), 5) << c.name;
    EXPECT_STREQ(value, "lab 3") << c.name;
  }
}

// The temporary file is named within the report's directory: any path the system can
// open, up to 4,095 bytes, can be replaced.
TEST(ReplaceFileContent, ReplacesAFileWhosePathIsAsLongAsTheSystemAllows) {
  for (const std::size_t length : {4093u, 4094u, 4095u}) {
    TempDir dir;
    // Directories of up to 200 bytes, then a short file name: a temporary file named by
    // its whole path would be longer than the system allows.
    const std::string name = "/report.out";
    std::string path = dir.path().string();
    while (path.size() + name.size() < length) {
      path += '/';
      path.append(std::min<std::size_t>(200, length - name.size() - path.size()), 'd');
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << std::strerror(errno);
    }
    path += name;
    ASSERT_EQ(path.size(), length);
    write_file(path, "an old report");
    ReportFile f;
    f.attach(open_file(path), path);
    EXPECT_EQ(replace(f, "a new report"), "") << length;
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(read_file(path), "a new report") << length;
    EXPECT_EQ(replace_file_content(path, "a summary"), 0) << length;
    EXPECT_EQ(read_file(path), "a summary") << length;
  }
}

// A file without any write permission is kept, for the superuser too.
TEST(ReportFile, AFileWithoutAWriteBitIsRefusedForEveryUser) {
  TempDir dir;
  for (const auto mode : {fs::perms(0444), fs::perms(0400), fs::perms(0555)}) {
    write_file(dir / "r.out", "old");
    fs::permissions(dir / "r.out", mode, fs::perm_options::replace);
    ReportFile f;
    EXPECT_EQ(replace(attach(f, dir / "r.out"), "new"), "Permission denied");
    f.close();
    EXPECT_EQ(replace_file_content((dir / "r.out").string(), "new"), EACCES);
    EXPECT_EQ(read_file(dir / "r.out"), "old");
    EXPECT_EQ(names_in(dir.path()), "r.out");
    fs::remove(dir / "r.out");
  }
}

// Runs fn in a child process as the user nobody (or as the user the tests run as), and
// returns that process's id; the child's exit status is what fn returns.
pid_t start_unprivileged(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(testing::nobody) != 0 || ::setuid(testing::nobody) != 0)) ::_exit(126);
    ::_exit(fn());
  }
  return pid;
}

// A directory that takes no new file, for the user of start_unprivileged, holding r.out
// (mode 0666) with content old.
struct InPlaceDir {
  TempDir top;
  fs::path dir = top / "ro";
  fs::path report = dir / "r.out";
  explicit InPlaceDir(const std::string& old, const fs::path& within = {}) {
    if (!within.empty()) dir = within / "ro";
    report = dir / "r.out";
    fs::permissions(top.path(), fs::perms(0755), fs::perm_options::replace);
    fs::create_directory(dir);
    write_file(report, old);
    fs::permissions(report, fs::perms(0666), fs::perm_options::replace);
    fs::permissions(dir, fs::perms(0555), fs::perm_options::replace);
  }
};

int exit_status(pid_t pid) {
  int ws = 0;
  return ::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// A run holds the report for the whole replacement, whether it writes in place or renames
// a new file over it: a run that finds it held waits, and writes only once the holder is
// done, so that one writing in place and one renaming never mix either.
TEST(ReportFile, AReplacementWaitsWhileAnotherRunHoldsTheReport) {
  for (const bool in_place : {true, false}) {
    InPlaceDir d("an old report");
    if (!in_place) fs::permissions(d.dir, fs::perms(0777), fs::perm_options::replace);
    const int held = ::open(d.report.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const pid_t pid = start_unprivileged([&] {
      ReportFile f;
      f.attach(open_file(d.report.string()), d.report.string());
      return f.replace_content("a new report");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(d.report), "an old report") << "replaced while another held the report; in place " << in_place;
    ASSERT_EQ(::flock(held, LOCK_UN), 0);
    EXPECT_EQ(exit_status(pid), 0);
    EXPECT_EQ(read_file(d.report), "a new report");
    EXPECT_EQ(names_in(d.dir), "r.out");
    ::close(held);
  }
}

// Attributes of the old file that the run may not read cannot be carried over: the old
// file is written in place instead, and keeps them.
TEST(ReplaceFileContent, AnOldFileWhoseAttributesCannotBeReadIsWrittenInPlace) {
  TempDir dir;
  write_file(dir / "r.out", "an old report");
  if (::setxattr((dir / "r.out").c_str(), "user.origin", "lab 3", 5, 0) != 0) {
    GTEST_SKIP() << "the file system of " << dir.path() << " keeps no extended attributes";
  }
  fs::permissions(dir / "r.out", fs::perms(0222), fs::perm_options::replace);
  struct stat before {};
  ASSERT_EQ(::stat((dir / "r.out").c_str(), &before), 0);
  const std::string got =
      unprivileged(dir, [&] { return std::to_string(replace_file_content((dir / "r.out").string(), "new")); });
  EXPECT_EQ(got, "0");
  fs::permissions(dir / "r.out", fs::perms(0644), fs::perm_options::replace);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "r.out").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a new file took the old one's place";
  EXPECT_EQ(read_file(dir / "r.out"), "new");
  char value[16] = {};
  EXPECT_EQ(::getxattr((dir / "r.out").c_str(), "user.origin", value, sizeof value), 5);
  EXPECT_EQ(names_in(dir.path()), "r.out");
}

// A small file system that is full: writing in place fails before any old byte is
// overwritten, also where the file system reserves no space of its own (ext2).
TEST(ReportFile, AFullFileSystemLeavesAReportWrittenInPlaceAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs the superuser";
  const std::string old(3000, 'o'), report(200000, 'n');
  struct Fs {
    std::string name, make, options;
  };
  const Fs systems[] = {{"tmpfs", "", "-t tmpfs -o size=256k"}, {"ext2", "mkfs.ext2 -q -F -m 0", "-o loop"}};
  int mounted = 0;
  for (const Fs& s : systems) {
    TempDir top;
    fs::permissions(top.path(), fs::perms(0755), fs::perm_options::replace);
    const fs::path mnt = top / "mnt";
    fs::create_directory(mnt);
    std::string source = s.name;
    if (!s.make.empty()) {
      source = (top / "image").string();
      write_file(source, std::string(1 << 20, '\0'));
      if (!shell(s.make + " " + in_quotes(source))) {
        std::printf("skipped %s: %s is not installed or failed\n", s.name.c_str(), s.make.c_str());
        continue;
      }
    }
    if (!shell("mount " + s.options + " " + in_quotes(source) + " " + in_quotes(mnt))) {
      std::printf("skipped %s: it cannot be mounted here\n", s.name.c_str());
      continue;
    }
    ++mounted;
    {
      InPlaceDir d(old, mnt);
      // Everything else filled, as the superuser, who may use every last block.
      const int filler = ::open((mnt / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
      const std::string block(4096, 'f');
      while (::write(filler, block.data(), block.size()) > 0) {
      }
      ::close(filler);
      const pid_t pid = start_unprivileged([&] {
        ReportFile f;
        f.attach(open_file(d.report.string()), d.report.string());
        return f.replace_content(report);
      });
      EXPECT_EQ(exit_status(pid), ENOSPC) << s.name;
      const std::string now = read_file(d.report);
      EXPECT_TRUE(now == old) << s.name << ": " << now.size() << " bytes, " << std::count(now.begin(), now.end(), 'o')
                              << " of them old";
      EXPECT_EQ(names_in(d.dir), "r.out") << s.name;
    }
    EXPECT_TRUE(shell("umount " + in_quotes(mnt))) << s.name;
  }
  if (mounted == 0) GTEST_SKIP() << "no small file system could be mounted";
}

}  // namespace
}  // namespace vcshrink
