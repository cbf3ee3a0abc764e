// Holding a run's output files (the report, the summary, the picture) together for the
// whole of their writing, so that runs naming the same files at once leave all of them
// from one run; and how long a run waits for a file another process holds.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vcshrink {

// How a run waits for a lock: after about a second it is said once (waiting is given the
// file's name as typed); with a timeout (seconds, 0 or more) the wait then ends with
// ETIMEDOUT. No timeout: the wait lasts until the lock is free.
struct LockWait {
  double timeout = -1.0;  // below 0: none
  std::function<void(const std::string& name)> waiting;
};

// The wait of every lock this process takes on an output file (here and in the
// replacement of a file's content).
void set_lock_wait(LockWait wait);
const LockWait& lock_wait();

// Takes the exclusive lock (flock) of the file open on fd, waiting as lock_wait says,
// retried when a signal interrupts it. name is the file as the user named it. 0 or an
// errno value (ETIMEDOUT when the timeout ran out).
int lock_waiting(int fd, const std::string& name);

// The locks of a run's outputs. acquire takes, in one order for every run (by device and
// inode), the lock of each directory that an output lies in, and holds them until
// release or destruction; it then waits, as lock_wait says, until no other process holds
// an output file that already exists. A directory that cannot be opened or locked (no
// read permission, a file system without locks) is passed over, its files then held one
// by one as they are written.
class OutputLock {
 public:
  OutputLock() = default;
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;
  ~OutputLock() { release(); }

  // 0, or ETIMEDOUT with blocked() naming the file waited for (then nothing is held).
  int acquire(const std::vector<std::string>& paths);
  void release();
  const std::string& blocked() const { return blocked_; }

 private:
  std::vector<int> held_;
  std::string blocked_;
};

}  // namespace vcshrink
