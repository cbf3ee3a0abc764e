#include "bending/canonical_basis.h"

#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>  // malloc_trim
#endif

#include "bending/ahead.h"
#include "run/end_run.h"
#include "run/interrupt.h"
#include "run/memory_limits.h"

namespace vcshrink {
namespace {

// From this many traits the decomposition's buffers are given back to the system.
constexpr int TrimTraits = 128;

CanonicalInput input_of(const RunState& s) {
  CanonicalInput in;
  in.n = s.nt;
  in.ld = s.G.ld;
  in.G = s.G.a.data();
  in.R = s.R.a.data();
  in.GFPRIOR = s.GFPRIOR.a.data();
  in.SCALE = s.SCALE.v.data();
  in.cr = s.cr;
  return in;
}

// A readiness that holds for good: what a decomposition left to finish alone may ask.
const std::function<bool()>& always_ready() {
  static const std::function<bool()> ready = [] { return true; };
  return ready;
}

// The run's basis from now on; a residual matrix without a Cholesky factor ends the run.
CanonicalBasis& adopt_basis(RunState& s, std::shared_ptr<CanonicalBasis> basis) {
  if (basis->found.failure == CanonicalFailure::ResidualNotPositiveDefinite) {
    char smallest[64];
    std::snprintf(smallest, sizeof smallest, "%.3g", basis->found.residual_min_eigenvalue);
    end_singular_matrix(std::string("the residual matrix R is not positive definite: its smallest eigenvalue is ") +
                        smallest);
  }
  s.canonical = std::move(basis);
  return *s.canonical;
}

}  // namespace

// The decomposition begun ahead. When it reaches the tridiagonal form it waits until
// canonical_basis says whether the search's inputs will be formed (and waits for them
// where they will), as a decomposition on the run's own thread asks. What the thread
// touches is shared with it, so that a library call may end (an interrupt) and leave it
// to finish alone, on copies of G and R (and of the search's inputs) that it holds.
struct CanonicalAhead {
  struct Shared {
    std::shared_ptr<CanonicalBasis> basis = std::make_shared<CanonicalBasis>();
    CanonicalInput in;
    std::mutex mutex;
    std::condition_variable said;
    enum class Inputs { Unsaid, Asked, Never } inputs = Inputs::Unsaid;  // under mutex
    const std::function<bool()>* ready = nullptr;                       // with Asked
    bool done = false;                                                  // under mutex
    std::function<bool()> search_inputs_ready = [this] {
      const std::function<bool()>* asked = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex);
        said.wait(lock, [this] { return inputs != Inputs::Unsaid; });
        if (inputs == Inputs::Asked) asked = ready;
      }
      return asked != nullptr && (*asked)();
    };
    std::exception_ptr thrown;
    // A library call's own copies of what the decomposition reads; empty in a console run.
    std::vector<double> G, R, GFPRIOR, SCALE;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::thread thread;
  bool left_alone_at_end = false;  // a library call's: not waited for where the call ends first

  // Says whether (and how) the search's inputs will be formed, once.
  void say(const std::function<bool()>* asked) {
    {
      const std::lock_guard<std::mutex> hold(shared->mutex);
      if (shared->inputs == Shared::Inputs::Unsaid) {
        shared->ready = asked;
        shared->inputs = asked != nullptr ? Shared::Inputs::Asked : Shared::Inputs::Never;
      }
    }
    shared->said.notify_all();
  }
  // Says, then waits for the thread.
  void finish(const std::function<bool()>* asked) {
    say(asked);
    if (thread.joinable()) thread.join();
  }
  ~CanonicalAhead() {
    say(nullptr);
    if (thread.joinable()) {
      if (left_alone_at_end)
        thread.detach();
      else
        thread.join();
    }
  }
};

namespace {

// Starts the decomposition of a.shared->in on a's thread; false where no thread can be had.
// A library call's (which may leave it to finish alone) counts among the steps the process
// waits for at its exit.
bool start_ahead(CanonicalAhead& a) {
  const bool counted = a.left_alone_at_end;
  if (counted) StepsInFlight::all().begin();
  try {
    a.thread = std::thread([shared = a.shared, counted] {
      on_step_thread() = true;  // a face's interrupt check is asked from the caller's thread only
      try {
        size_canonical(shared->basis->ws, shared->in.n);
        shared->basis->found = decompose_canonical(shared->basis->ws, shared->in);
      } catch (...) {
        shared->thrown = std::current_exception();
      }
      {
        const std::lock_guard<std::mutex> hold(shared->mutex);
        shared->done = true;
      }
      shared->said.notify_all();
      if (counted) StepsInFlight::all().end();
    });
  } catch (const std::system_error&) {
    if (counted) StepsInFlight::all().end();
    return false;
  }
  return true;
}

// The ahead decomposition's failure as the run says it.
void say_ahead_failure(const CanonicalAhead& ahead) {
  if (ahead.shared->thrown == nullptr) return;
  try {
    std::rethrow_exception(ahead.shared->thrown);
  } catch (const LapackFailure& e) {
    end_run(ExitStatus::InputOutput, e.what());
  }
}

}  // namespace

void begin_canonical_basis(RunState& s) {
  // Beyond this many traits the decomposition's workspace, taken while the reading's
  // buffers are still held, would raise the run's largest memory (at 2000 traits, held
  // under 350 MB); the decomposition is then most of the run anyway.
  constexpr int AheadMaxTraits = 1500;
  if (s.canonical || s.canonical_ahead || exact_order(s) || !worth_sharing(s.nt) || s.nt > AheadMaxTraits ||
      !memory_unlimited()) {
    return;
  }
  // The library is loaded here, on the run's own thread, as the reading's loader thread
  // leaves it (loading sets the library's thread count in the environment). Where it
  // cannot be, the basis is formed in its turn, which says so.
  try {
    load_lapack();
  } catch (const LapackFailure&) {
    return;
  }
  auto ahead = std::make_shared<CanonicalAhead>();
  ahead->shared->in = input_of(s);
  ahead->shared->in.search_inputs_ready = &ahead->shared->search_inputs_ready;
  if (!start_ahead(*ahead)) return;  // no thread to be had: formed in its turn
  s.canonical_ahead = std::move(ahead);
}

void begin_interruptible_canonical_basis(RunState& s) {
  if (s.canonical || s.canonical_ahead || exact_order(s) || interrupt_check_slot().load() == nullptr ||
      s.nt <= TrimTraits || !memory_unlimited()) {
    return;
  }
  try {
    load_lapack();
  } catch (const LapackFailure&) {
    return;  // said where the basis is formed in its turn
  }
  auto ahead = std::make_shared<CanonicalAhead>();
  ahead->left_alone_at_end = true;
  CanonicalAhead::Shared& sh = *ahead->shared;
  const std::size_t count = static_cast<std::size_t>(s.G.ld) * static_cast<std::size_t>(s.nt);
  sh.G.assign(s.G.a.begin(), s.G.a.begin() + static_cast<std::ptrdiff_t>(count));
  sh.R.assign(s.R.a.begin(), s.R.a.begin() + static_cast<std::ptrdiff_t>(count));
  sh.in = input_of(s);
  sh.in.G = sh.G.data();
  sh.in.R = sh.R.data();
  sh.in.GFPRIOR = nullptr;  // given with the search's inputs, where they are formed
  sh.in.SCALE = nullptr;
  sh.in.search_inputs_ready = &sh.search_inputs_ready;
  if (!start_ahead(*ahead)) return;  // no thread to be had: formed in its turn
  s.canonical_ahead = std::move(ahead);
}

CanonicalBasis& canonical_basis(RunState& s, const std::function<bool()>* search_inputs_ready) {
  if (s.canonical) return *s.canonical;
  if (s.canonical_ahead) {
    const std::shared_ptr<CanonicalAhead> ahead = std::move(s.canonical_ahead);
    CanonicalAhead::Shared& sh = *ahead->shared;
    if (!ahead->left_alone_at_end) {
      {
        // The coefficient as the run has it now: the search's vectors are formed with it.
        const std::lock_guard<std::mutex> hold(sh.mutex);
        sh.in.cr = s.cr;
      }
      ahead->finish(search_inputs_ready);
    } else {
      // A library call: the search's inputs, where formed, go to the decomposition as copies
      // of its own; the call asks its interrupt check while it waits.
      const bool ready = search_inputs_ready != nullptr && (*search_inputs_ready)();
      {
        const std::lock_guard<std::mutex> hold(sh.mutex);
        sh.in.cr = s.cr;
        if (ready && sh.inputs == CanonicalAhead::Shared::Inputs::Unsaid) {
          const std::size_t count = static_cast<std::size_t>(s.GFPRIOR.ld) * static_cast<std::size_t>(s.nt);
          sh.GFPRIOR.assign(s.GFPRIOR.a.begin(), s.GFPRIOR.a.begin() + static_cast<std::ptrdiff_t>(count));
          sh.SCALE = s.SCALE.v;
          sh.in.GFPRIOR = sh.GFPRIOR.data();
          sh.in.SCALE = sh.SCALE.data();
        }
      }
      ahead->say(ready ? &always_ready() : nullptr);
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(sh.mutex);
          if (sh.said.wait_for(lock, std::chrono::milliseconds(50), [&sh] { return sh.done; })) break;
        }
        check_interrupt();  // an interrupt leaves the thread to finish alone (~CanonicalAhead)
      }
      ahead->finish(nullptr);
    }
    say_ahead_failure(*ahead);
    return adopt_basis(s, sh.basis);
  }
  auto basis = std::make_shared<CanonicalBasis>();
  try {
    size_canonical(basis->ws, s.nt);
    if (interrupt_check_slot().load() == nullptr || s.nt <= TrimTraits) {
      CanonicalInput in = input_of(s);
      in.search_inputs_ready = search_inputs_ready;
      basis->found = decompose_canonical(basis->ws, in);
    } else {
      // A large library call that an interrupt may end: the decomposition, seconds at a
      // thousand traits, runs on copies of G and R that it holds itself, so that the call can
      // end at once while it finishes alone.
      const int n = s.nt;
      const std::size_t ld = static_cast<std::size_t>(s.G.ld);
      const auto copy = [&](const TraitMatrix& m) {
        return std::make_shared<std::vector<double>>(m.a.begin(), m.a.begin() + static_cast<std::ptrdiff_t>(ld * n));
      };
      auto g = copy(s.G);
      auto r = copy(s.R);
      CanonicalInput in = input_of(s);
      in.G = g->data();
      in.R = r->data();
      // Where the search's inputs are formed already, copies of them too, so that the
      // search's vectors come along with the eigenvalues (one QL iteration, not two).
      std::shared_ptr<std::vector<double>> prior, scale;
      if (search_inputs_ready != nullptr && (*search_inputs_ready)()) {
        prior = copy(s.GFPRIOR);
        scale = std::make_shared<std::vector<double>>(s.SCALE.v);
        in.GFPRIOR = prior->data();
        in.SCALE = scale->data();
        in.search_inputs_ready = &always_ready();
      }
      run_interruptibly([basis, g, r, prior, scale, in] { basis->found = decompose_canonical(basis->ws, in); });
    }
  } catch (const LapackFailure& e) {
    end_run(ExitStatus::InputOutput, e.what());
  }
  return adopt_basis(s, std::move(basis));
}

const CanonicalSearch& canonical_search(RunState& s) {
  CanonicalBasis& b = canonical_basis(s);
  if (b.searched) return b.search;
  CanonicalInput in = input_of(s);
  in.eigmean = s.eigmean;
  if (b.found.failure == CanonicalFailure::None) {
    try {
      b.search = search_canonical(b.ws, in);
    } catch (const LapackFailure& e) {
      end_run(ExitStatus::InputOutput, e.what());
    }
  } else {
    // Without the eigenvalues no factor has a score.
    b.search = CanonicalSearch{};
    b.search.failure = b.found.failure;
    b.ws.rho.fill(std::numeric_limits<double>::quiet_NaN());
  }
  b.searched = true;
  // The eigenvalues of R^-1 G rest on R's inverse: where R is that near singular, it is
  // the cause, not the factor where the search first meets it.
  double rcond = 1.0;
  if (b.search.failure == CanonicalFailure::SingularAdjusted) {
    try {
      rcond = residual_reciprocal_condition(b.ws, input_of(s));
    } catch (const LapackFailure& e) {
      end_run(ExitStatus::InputOutput, e.what());
    }
  }
  if (b.search.failure == CanonicalFailure::SingularAdjusted && rcond < CanonicalSingularLimit) {
    char why[320];
    std::snprintf(why, sizeof why,
                  "the residual matrix R is ill-conditioned: its condition number is about %.1e (an estimate), so "
                  "R^-1 G cannot be formed reliably and the adjusted phenotypic matrix at bending factor %.3f of the "
                  "search cannot be inverted",
                  1.0 / rcond, b.search.singular_factor);
    end_singular_matrix(why);
  }
  if (b.search.failure == CanonicalFailure::SingularAdjusted) {
    char where[256];
    std::snprintf(where, sizeof where,
                  "the adjusted phenotypic matrix at bending factor %.3f of the search cannot be inverted: an "
                  "eigenvalue of R^-1 (G + R) bent by it is within %.0e of zero, relative to the largest",
                  b.search.singular_factor, CanonicalSingularLimit);
    end_singular_matrix(where);
  }
  for (int k = 0; k < GridSize; ++k) s.RHO[static_cast<std::size_t>(k)] = b.ws.rho[static_cast<std::size_t>(k)];
  s.f_opt = b.search.chosen ? b.search.f_opt : std::numeric_limits<double>::quiet_NaN();
  s.rho_opt = b.search.chosen ? b.search.rho_opt : std::numeric_limits<double>::quiet_NaN();
  return b.search;
}

void release_decomposition_into(RunState& s, TraitMatrix& a, TraitMatrix& b) {
  if (s.canonical) {
    CanonicalWorkspace& ws = s.canonical->ws;
    if (a.a.size() == ws.Q.size() && b.a.size() == ws.L.size() && &a != &b) {
      a.a.swap(ws.Q);
      b.a.swap(ws.L);
    }
  }
  release_decomposition(s);
}

void release_decomposition(RunState& s) {
  if (!s.canonical) return;
  CanonicalWorkspace& ws = s.canonical->ws;
  TraitMatrix::Storage().swap(ws.Q);
  TraitMatrix::Storage().swap(ws.L);
  std::vector<double>().swap(ws.work);
  std::vector<int>().swap(ws.iwork);
  std::vector<int>().swap(ws.order);
#ifdef __GLIBC__
  // Buffers of a few MB can come from the heap, whose freed pages the C library keeps
  // until asked: given back here, before the report takes its room. A small basis (a
  // library caller's canonical search of a few traits) is not worth the walk of the heap.
  if (s.nt > TrimTraits) malloc_trim(0);
#endif
}

}  // namespace vcshrink
