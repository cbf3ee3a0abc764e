// The work of a bending that needs only the matrices as read - SCALE, P and GF, GFPRIOR,
// the prior-fit check's eigenvalue problem and the parameters before bending - done on a
// thread of its own while the decomposition runs, where that is safe, else in its turn.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "bending/canonical.h"
#include "run/run_state.h"
#include "run/warnings.h"

namespace vcshrink {

// Ahead on a thread where the run is a console run (no face's interrupt check) of at
// least 100 traits on more than one processor, with no limit on its address space or data
// (the LAPACK library takes a buffer for each thread that calls it). The thread writes
// SCALE, P, GF, GFPRIOR, PAR and nzero: nothing else may read them before covariances()
// (the first four) and parameters_before() (the last two), and G, R, PRIOR, W, cr and proc
// must not change. Ending early waits for the thread.
class BendingAhead {
 public:
  // Forms SCALE, P, GF and (optimized procedure) GFPRIOR, now or on the thread.
  explicit BendingAhead(RunState& s);
  BendingAhead(const BendingAhead&) = delete;
  BendingAhead& operator=(const BendingAhead&) = delete;
  ~BendingAhead();

  // Waits until SCALE, P, GF and GFPRIOR are formed.
  void covariances();
  // check_prior_fit, with its eigenvalue problem solved ahead where it was.
  void check_prior_fit(const RunState& s, Warnings& warnings);
  // PAR and nzero from GF and P (PAR from all zeros), derived ahead or now.
  void parameters_before(RunState& s);

 private:
  enum Stage { Started, Formed, PriorSolved, Done };
  void wait_for(Stage stage);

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
