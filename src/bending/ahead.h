// The work of a bending that needs only the matrices as read - SCALE, P and GF, GFPRIOR,
// the prior-fit check's eigenvalue problem and the parameters before bending - done on a
// thread of its own while the decomposition runs, where that is safe, else in its turn.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "bending/canonical.h"
#include "run/run_state.h"
#include "run/warnings.h"

namespace vcshrink {

// Whether element-wise work on the matrices of nt traits is worth sharing with a second
// thread: a console run (no face's interrupt check) of at least 256 traits on more than
// one processor.
bool worth_sharing(int nt);

// work(from, to) for from..to a part of 0..n: the part cut..n on a thread of its own and
// 0..cut here where sharing is worth it for nt traits, else (or where no thread can be
// had) all of it here, allocating nothing; waits for both and rethrows what the thread
// threw. The two parts must write apart.
template <class Work>
void in_two_parts(int nt, int n, int cut, Work&& work) {
  if (!worth_sharing(nt) || cut <= 0 || cut >= n) {
    work(0, n);
    return;
  }
  std::exception_ptr thrown;
  std::thread second;
  try {
    second = std::thread([&] {
      try {
        work(cut, n);
      } catch (...) {
        thrown = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    work(0, n);
    return;
  }
  try {
    work(0, cut);
  } catch (...) {
    second.join();
    throw;
  }
  second.join();
  if (thrown != nullptr) std::rethrow_exception(thrown);
}

// Loads the LAPACK library on a thread of its own while a console run on more than one
// processor, with no limit on its memory, reads a large input file, so that the
// decomposition beyond 30 traits need not wait for it. Where the library cannot be loaded,
// its absence is said where the run first needs it, as without the thread. Nothing else
// may read the environment meanwhile (loading sets the library's thread count there).
class LibraryAhead {
 public:
  LibraryAhead() = default;
  LibraryAhead(const LibraryAhead&) = delete;
  LibraryAhead& operator=(const LibraryAhead&) = delete;
  ~LibraryAhead() { finish(); }
  // Starts loading for an input file of input_bytes (nothing for a small or unknown one).
  void start(long long input_bytes);
  // Waits until the loading has ended.
  void finish();

 private:
  std::thread thread_;
};

// The smallest input file (bytes) for which LibraryAhead loads: about 270 traits.
inline constexpr long long LibraryAheadBytes = 1LL << 20;

// Ahead on a thread where the run is a console run (no face's interrupt check) of at
// least 100 traits on more than one processor, with no limit on its address space or data
// (the LAPACK library takes a buffer for each thread that calls it). In a library call
// whose decomposition was begun beside it (begin_interruptible_canonical_basis), all of it
// here and now, the interrupt check asked between the steps. The thread writes
// SCALE, P, GF, GFPRIOR, PAR and nzero: nothing else may read them before covariances()
// (the first four) and parameters_before() (the last two), and G, R, PRIOR, W, cr and proc
// must not change; it takes the pages of PARADJ before room_for_bending().
// Ending early waits for the thread.
class BendingAhead {
 public:
  // Forms SCALE, P, GF and (optimized procedure) GFPRIOR, now or on the thread; where PAR
  // and nzero are formed on the thread, parameters_formed (if given) is called there once
  // they are.
  explicit BendingAhead(RunState& s, const std::function<void()>* parameters_formed = nullptr);
  BendingAhead(const BendingAhead&) = delete;
  BendingAhead& operator=(const BendingAhead&) = delete;
  ~BendingAhead();

  // Waits until SCALE, P, GF and GFPRIOR are formed.
  void covariances();
  // The same without rethrowing: whether they were formed (a failure is rethrown by
  // covariances()).
  bool covariances_formed();
  // Waits until the pages of the parameters after bending are taken (where the run is
  // small enough that taking them early costs no memory at its peak): PARADJ must not be
  // written before.
  void room_for_bending();
  // check_prior_fit, with its eigenvalue problem solved ahead where it was.
  void check_prior_fit(const RunState& s, Warnings& warnings);
  // PAR and nzero from GF and P (PAR from all zeros), derived ahead or now.
  void parameters_before(RunState& s);

 private:
  enum Stage { Started, Formed, RoomTaken, PriorSolved, Done };
  void wait_for(Stage stage);
  void work_here_meanwhile(RunState& s);

  bool here_ = false;  // everything was done by the constructor, on the caller's thread

  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Stage stage_ = Started;
  bool prior_solved_ = false;
  SmallestEigenvalue prior_;
  std::exception_ptr failure_;        // from forming the covariances or the parameters
  std::exception_ptr prior_failure_;  // from the eigenvalue problem
};

}  // namespace vcshrink
