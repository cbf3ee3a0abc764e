#include "bending/ahead.h"

#include <cstdint>
#include <system_error>
#include <utility>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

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

// The pages of the parameters after bending (PARADJ), taken from the system beside the
// decomposition instead of one fault at a time while the run waits for the bending, where
// the matrix is at most RoomBytes (up to 1448 traits): a larger run's peak of memory
// stays where it was. Its zeros are kept. (The bent matrices themselves take over the
// storage of matrices given back just before them: see bend_state.)
constexpr std::size_t RoomBytes = std::size_t{16} << 20;

void take_room_for_bending(RunState& s) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const TraitMatrix& m = s.PARADJ;
  if (page_size <= 0 || m.a.size() * sizeof(double) > RoomBytes) return;
  // Whole pages inside the storage only; a failure (an older system) leaves the pages
  // to be taken as they are written.
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto begin = reinterpret_cast<std::uintptr_t>(m.a.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + m.a.size() * sizeof(double)) / page * page;
  if (last > first && ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) != 0) return;
#else
  (void)s;
#endif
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

BendingAhead::BendingAhead(RunState& s, const std::function<void()>* parameters_formed) {
  if (s.canonical_ahead && interrupt_check_slot().load() != nullptr) {
    work_here_meanwhile(s);
    return;
  }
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
    worker_ = std::thread([this, &s, solve_prior, parameters_formed] {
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
      take_room_for_bending(s);
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        stage_ = RoomTaken;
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
      if (failed == nullptr && parameters_formed != nullptr && *parameters_formed) {
        try {
          (*parameters_formed)();
        } catch (...) {
          // Only news for work that waits on it, which then goes without.
        }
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

void BendingAhead::work_here_meanwhile(RunState& s) {
  here_ = true;
  form_covariances_of(s);
  check_interrupt();
  if (s.proc == 1 && finite_block(s.P, s.nt) && finite_block(s.GFPRIOR, s.nt)) {
    try {
      prior_ = smallest_eigenvalue_of_difference(s.P.a.data(), s.GFPRIOR.a.data(), s.P.ld, s.nt);
      prior_solved_ = true;
    } catch (const InterruptedRun&) {
      throw;
    } catch (...) {
      prior_failure_ = std::current_exception();
    }
    check_interrupt();
  }
  take_room_for_bending(s);
  try {
    form_parameters_before(s);
  } catch (const InterruptedRun&) {
    throw;
  } catch (...) {
    failure_ = std::current_exception();
  }
  check_interrupt();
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

void BendingAhead::room_for_bending() {
  if (worker_.joinable()) wait_for(RoomTaken);
}

void BendingAhead::check_prior_fit(const RunState& s, Warnings& warnings) {
  if (!worker_.joinable() && !here_) {
    vcshrink::check_prior_fit(s, warnings);
    return;
  }
  if (worker_.joinable()) wait_for(PriorSolved);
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
  if (here_) {
    if (failure_ != nullptr) std::rethrow_exception(failure_);
    return;
  }
  if (!worker_.joinable()) {
    form_parameters_before(s);
    return;
  }
  worker_.join();
  if (failure_ != nullptr) std::rethrow_exception(failure_);
}

}  // namespace vcshrink
