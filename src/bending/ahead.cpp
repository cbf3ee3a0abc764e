#include "bending/ahead.h"

#include <system_error>
#include <utility>

#include "bending/bending.h"
#include "bending/definiteness.h"
#include "bending/parameters.h"
#include "run/end_run.h"
#include "run/interrupt.h"
#include "run/memory_limits.h"

namespace vcshrink {
namespace {

// From this many traits the work is worth a thread of its own.
constexpr int AheadTraits = 100;

void form_covariances_of(RunState& s) {
  form_covariances(s);
  if (s.proc == 1) build_prior_covariance(s);
}

void form_parameters_before(RunState& s) {
  // The parameters before bending, derived as those after it; PAR expects all zeros.
  s.PAR.resize(s.nt);
  s.nzero = derive_parameters(s.GF, s.P, s.nt, s.PAR);
}

}  // namespace

bool worth_sharing(int nt) {
  constexpr int SharedTraits = 256;
  return nt >= SharedTraits && interrupt_check_slot().load() == nullptr && std::thread::hardware_concurrency() >= 2;
}

void LibraryAhead::start(long long input_bytes) {
  finish();
  if (input_bytes < LibraryAheadBytes || interrupt_check_slot().load() != nullptr ||
      std::thread::hardware_concurrency() < 2 || !memory_unlimited()) {
    return;
  }
  try {
    thread_ = std::thread([] {
      try {
        load_lapack();
      } catch (...) {
        // Said where the run first needs the library.
      }
    });
  } catch (const std::exception&) {
    // No thread to be had: loaded where the run first needs it.
  }
}

void LibraryAhead::finish() {
  if (thread_.joinable()) thread_.join();
}

BendingAhead::BendingAhead(RunState& s) {
  if (s.nt < AheadTraits || interrupt_check_slot().load() != nullptr || std::thread::hardware_concurrency() < 2 ||
      !memory_unlimited()) {
    form_covariances_of(s);
    return;
  }
  // The library is loaded here, not on two threads at once; where it cannot be, its
  // absence is said where the run first needs it, as without the thread.
  bool solve_prior = s.proc == 1;
  try {
    if (solve_prior) load_lapack();
  } catch (const LapackFailure&) {
    solve_prior = false;
  }
  try {
    worker_ = std::thread([this, &s, solve_prior] {
      try {
        form_covariances_of(s);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(mutex_);
        failure_ = std::current_exception();
        stage_ = Done;
        changed_.notify_all();
        return;
      }
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        stage_ = Formed;
      }
      changed_.notify_all();
      if (solve_prior && finite_block(s.P, s.nt) && finite_block(s.GFPRIOR, s.nt)) {
        SmallestEigenvalue solved;
        std::exception_ptr failed;
        try {
          solved = smallest_eigenvalue_of_difference(s.P.a.data(), s.GFPRIOR.a.data(), s.P.ld, s.nt);
        } catch (...) {
          failed = std::current_exception();
        }
        const std::lock_guard<std::mutex> hold(mutex_);
        prior_ = std::move(solved);
        prior_solved_ = failed == nullptr;
        prior_failure_ = failed;
      }
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        stage_ = PriorSolved;
      }
      changed_.notify_all();
      std::exception_ptr failed;
      try {
        form_parameters_before(s);
      } catch (...) {
        failed = std::current_exception();
      }
      const std::lock_guard<std::mutex> hold(mutex_);
      failure_ = failed;
      stage_ = Done;
      changed_.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: everything in its turn.
    form_covariances_of(s);
  }
}

BendingAhead::~BendingAhead() {
  if (worker_.joinable()) worker_.join();
}

void BendingAhead::wait_for(Stage stage) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stage_ >= stage; });
  if (failure_ != nullptr) {
    const std::exception_ptr failed = failure_;
    lock.unlock();
    std::rethrow_exception(failed);
  }
}

void BendingAhead::covariances() {
  if (worker_.joinable()) wait_for(Formed);
}

bool BendingAhead::covariances_formed() {
  if (!worker_.joinable()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stage_ >= Formed; });
  return failure_ == nullptr;
}

void BendingAhead::check_prior_fit(const RunState& s, Warnings& warnings) {
  if (!worker_.joinable()) {
    vcshrink::check_prior_fit(s, warnings);
    return;
  }
  wait_for(PriorSolved);
  if (prior_failure_ != nullptr) {
    try {
      std::rethrow_exception(prior_failure_);
    } catch (const LapackFailure& failure) {
      end_run(ExitStatus::InputOutput, failure.what());
    }
  }
  if (prior_solved_) {
    check_prior_fit_solved(s, warnings, prior_);
  } else {
    vcshrink::check_prior_fit(s, warnings);
  }
}

void BendingAhead::parameters_before(RunState& s) {
  if (!worker_.joinable()) {
    form_parameters_before(s);
    return;
  }
  worker_.join();
  if (failure_ != nullptr) std::rethrow_exception(failure_);
}

}  // namespace vcshrink
