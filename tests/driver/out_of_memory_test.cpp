// Memory running out during a run: every allocation of a whole run is made to fail in
// turn, and the built program runs under address-space limits. Each such run ends in
// order, with status 1 and one diagnostic that names truthfully which of the report, the
// summary and the picture were written; never with the C++ runtime's abort.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver/run.h"
#include "memory_claims.h"
#include "run_program.h"

// Memory that runs out: once armed, allocations are counted; from the fail_at-th on,
// every allocation fails unless the run has freed at least as many bytes since (as under
// a real limit, where what is freed can be had again). A failing allocation calls the new
// handler, as the library's operator new does.
namespace {

struct Exhaustion {
  bool armed = false;
  long count = 0;
  long fail_at = 0;  // 0: none fails
  bool exhausted = false;
  std::size_t freed = 0;
} memory;

bool refused(std::size_t n) {
  if (!memory.armed) return false;
  ++memory.count;
  if (memory.fail_at != 0 && memory.count >= memory.fail_at) memory.exhausted = true;
  if (!memory.exhausted) return false;
  if (memory.freed >= n) {
    memory.freed -= n;
    return false;
  }
  return true;
}

void* allocate(std::size_t n) {
  for (;;) {
    if (!refused(n)) {
      if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void release(void* p) noexcept {
  if (p != nullptr && memory.armed && memory.exhausted) memory.freed += ::malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace vcshrink::testing {
namespace {

namespace fs = std::filesystem;

std::string read_stream(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) s.append(buffer, n);
  return s;
}

// A fresh directory in memory where the system has one (/dev/shm): the run flushes each
// file it writes to the disk, and a run per allocation would wait for the disk a thousand
// times over. Removed on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    const fs::path shm = "/dev/shm";
    const fs::path base = ::access(shm.c_str(), W_OK) == 0 ? shm : fs::temp_directory_path();
    std::string templ = (base / "vcshrink-oom-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct InProcessRun {
  int status = -1;
  std::string err;
};

// One whole run inside this process: the optimized two-trait example with a summary and a
// picture, memory failing from allocation fail_at on (0: never). Returns the status and
// the error stream; counts the allocations in memory.count.
InProcessRun run_in_process(const ScratchDir& dir, long fail_at) {
  for (const char* name : {"out.rep", "s.json", "p.svg"}) fs::remove(dir / name);
  const std::string answers = (dir / "in.dat").string() + "\n" + (dir / "out.rep").string() + "\n1\n1\n1\n";
  std::FILE* in = ::fmemopen(const_cast<char*>(answers.data()), answers.size(), "r");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  auto run = std::make_unique<Run>(in, out, err);
  run->options.summary = (dir / "s.json").string();
  run->options.plot = (dir / "p.svg").string();
  EXPECT_TRUE(hold_memory_reserve());
  memory = Exhaustion{true, 0, fail_at, false, 0};
  InProcessRun r;
  r.status = run_to_end(*run);
  memory.armed = false;
  r.err = read_stream(err);
  run.reset();
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  std::set_new_handler(nullptr);
  return r;
}

// Files other than the input, the report, the summary and the picture: a temporary file
// left behind.
std::vector<std::string> stray_files(const ScratchDir& dir) {
  std::vector<std::string> stray;
  for (const auto& f : fs::directory_iterator(dir.path())) {
    const std::string name = f.path().filename().string();
    if (name != "in.dat" && name != "out.rep" && name != "s.json" && name != "p.svg") stray.push_back(name);
  }
  return stray;
}

const std::string end_lines = "Program Completed\nPress Enter to Continue.\n";

TEST(OutOfMemory, EveryAllocationOfARunFailingEndsItInOrderAndSaysWhatWasWritten) {
  ScratchDir dir;
  fs::copy(examples / "two-traits.dat", dir / "in.dat");
  const InProcessRun whole = run_in_process(dir, 0);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const long allocations = memory.count;
  ASSERT_GT(allocations, 10);
  const std::string report = read_file(dir / "out.rep"), summary = read_file(dir / "s.json"),
                    picture = read_file(dir / "p.svg");

  int before_report = 0, after_report = 0;
  for (long n = 1; n <= allocations; ++n) {
    const InProcessRun r = run_in_process(dir, n);
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    ASSERT_EQ(r.status, 1) << r.err;
    // One diagnostic line, then the end-of-run lines.
    const std::size_t line_end = r.err.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    ASSERT_EQ(r.err.substr(line_end + 1), end_lines) << r.err;
    const WrittenFiles claimed = claimed_written(r.err.substr(0, line_end));
    if (claimed.report) {
      EXPECT_EQ(read_file(dir / "out.rep"), report);
      if (!claimed.summary) ++after_report;
    } else {
      EXPECT_TRUE(!fs::exists(dir / "out.rep") || fs::file_size(dir / "out.rep") == 0);
      ++before_report;
    }
    EXPECT_EQ(fs::exists(dir / "s.json"), claimed.summary);
    if (claimed.summary) {
      EXPECT_EQ(read_file(dir / "s.json"), summary);
    }
    EXPECT_EQ(fs::exists(dir / "p.svg"), claimed.picture);
    if (claimed.picture) {
      EXPECT_EQ(read_file(dir / "p.svg"), picture);
    }
    EXPECT_TRUE(stray_files(dir).empty()) << stray_files(dir).front();
  }
  EXPECT_GT(before_report, 0);
  EXPECT_GT(after_report, 0);
}

}  // namespace
}  // namespace vcshrink::testing
