#include "bending/canonical_basis.h"

#include <cmath>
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
// where they will), as a decomposition on the run's own thread asks.
struct CanonicalAhead {
  std::shared_ptr<CanonicalBasis> basis = std::make_shared<CanonicalBasis>();
  CanonicalInput in;
  std::mutex mutex;
  std::condition_variable said;
  enum class Inputs { Unsaid, Asked, Never } inputs = Inputs::Unsaid;  // under mutex
  const std::function<bool()>* ready = nullptr;                       // with Asked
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
  std::thread thread;

  // Says whether (and how) the search's inputs will be formed, then waits for the thread.
  void finish(const std::function<bool()>* asked) {
    {
      const std::lock_guard<std::mutex> hold(mutex);
      if (inputs == Inputs::Unsaid) {
        ready = asked;
        inputs = asked != nullptr ? Inputs::Asked : Inputs::Never;
      }
    }
    said.notify_all();
    if (thread.joinable()) thread.join();
  }
  ~CanonicalAhead() { finish(nullptr); }
};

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
  ahead->in = input_of(s);
  ahead->in.search_inputs_ready = &ahead->search_inputs_ready;
  CanonicalAhead& a = *ahead;
  try {
    a.thread = std::thread([&a] {
      try {
        size_canonical(a.basis->ws, a.in.n);
        a.basis->found = decompose_canonical(a.basis->ws, a.in);
      } catch (...) {
        a.thrown = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    return;  // no thread to be had: formed in its turn
  }
  s.canonical_ahead = std::move(ahead);
}

CanonicalBasis& canonical_basis(RunState& s, const std::function<bool()>* search_inputs_ready) {
  if (s.canonical) return *s.canonical;
  if (s.canonical_ahead) {
    const std::shared_ptr<CanonicalAhead> ahead = std::move(s.canonical_ahead);
    {
      // The coefficient as the run has it now: the search's vectors are formed with it.
      const std::lock_guard<std::mutex> hold(ahead->mutex);
      ahead->in.cr = s.cr;
    }
    ahead->finish(search_inputs_ready);
    if (ahead->thrown != nullptr) {
      try {
        std::rethrow_exception(ahead->thrown);
      } catch (const LapackFailure& e) {
        end_run(ExitStatus::InputOutput, e.what());
      }
    }
    return adopt_basis(s, ahead->basis);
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
