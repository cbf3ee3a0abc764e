// Opening an output file without waiting and replacing a file's whole content: old
// content untouched by every failure, permissions and links kept, devices and FIFOs
// written directly, and the in-place write where the directory takes no new file.
#include "files/replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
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

}  // namespace
}  // namespace vcshrink
