// Beyond 30 traits the decomposition runs through LAPACK (Cholesky dpotrf, reduction
// dsygst, reduction to tridiagonal form dsytrd, its reflectors applied by dormtr), each
// through its _work entry, which takes the storage sized once here and allocates nothing;
// the tridiagonal matrix's eigenvalues, and its eigenvectors applied to the two vectors the
// search needs, come from the implicit QL iteration here. Up to 30 traits through Eigen's
// solvers on storage inside their objects (small_decomposition.h), since at a few traits
// loading the library and waking its threads costs more than the steps. The library is
// loaded when a workspace beyond 30 traits is first sized, not with the program: loading it
// costs a run several times what a run of up to 30 traits takes.
//
// The library runs on one thread: the same input then gives the same bits whatever thread
// count the environment asks for, no thread is left waiting between calls, and no thread
// has to start where memory is short (OpenBLAS ends the process with SIGINT when one cannot).
#include "bending/canonical.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#ifdef __x86_64__
#include <immintrin.h>
#endif
#include <lapacke.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "bending/small_decomposition.h"
#include "matrix/element_pairs.h"
#include "matrix/kernel_copies.h"
#include "matrix/trait_matrix.h"

#include "run/interrupt.h"

#ifndef VCSHRINK_LAPACKE_LIBRARY
#define VCSHRINK_LAPACKE_LIBRARY "liblapacke.so.3"
#endif

namespace vcshrink {
namespace {

// Scores at or below this are never chosen; it is where the selection starts.
constexpr double NoScore = -999.0;
// The variance of the aggregate genotype is raised to this before it divides.
constexpr double MinAggregateVariance = 0.001;

using Index = std::size_t;

// The LAPACK entries the decomposition calls, from the library loaded once, and the
// thread count of OpenBLAS where the library is built on it (else null).
struct Lapack {
  decltype(&LAPACKE_dpotrf_work) dpotrf = nullptr;
  decltype(&LAPACKE_dsygst_work) dsygst = nullptr;
  decltype(&LAPACKE_dsytrd_work) dsytrd = nullptr;
  decltype(&LAPACKE_dormtr_work) dormtr = nullptr;
  decltype(&LAPACKE_dgtsv_work) dgtsv = nullptr;
  decltype(&LAPACKE_dstein_work) dstein = nullptr;
  decltype(&LAPACKE_dpocon_work) dpocon = nullptr;
  // Two BLAS products through the library's Fortran entries (the character's length
  // last), for the prior-fit check's Lanczos route; where the library lacks them the
  // check takes the tridiagonal form.
  void (*dsymv)(const char*, const lapack_int*, const double*, const double*, const lapack_int*, const double*,
                const lapack_int*, const double*, double*, const lapack_int*, std::size_t) = nullptr;
  void (*dgemv)(const char*, const lapack_int*, const lapack_int*, const double*, const double*, const lapack_int*,
                const double*, const lapack_int*, const double*, double*, const lapack_int*, std::size_t) = nullptr;
  void (*set_threads)(int) = nullptr;
  int (*get_threads)() = nullptr;
};

template <typename Fn>
void find(void* library, const char* name, Fn& fn) {
  void* const symbol = dlsym(library, name);
  if (symbol == nullptr)
    throw LapackFailure(std::string("the LAPACK library " VCSHRINK_LAPACKE_LIBRARY " lacks ") + name);
  std::memcpy(&fn, &symbol, sizeof fn);
}

template <typename Fn>
void find_optional(void* library, const char* name, Fn& fn) {
  void* const symbol = dlsym(library, name);
  if (symbol != nullptr) std::memcpy(&fn, &symbol, sizeof fn);
}

// The room OpenBLAS maps for its work buffer on its first routine call (128 MiB) and a
// little for what the call needs besides. Where an address-space limit refuses it the
// library retries the mapping for ever.
constexpr std::size_t LibraryRoom = std::size_t{136} << 20;
// Set once a routine has returned: the library holds its buffer from then on.
std::atomic<bool> library_has_room{false};

// Before the library's first routine call under an address-space limit: std::bad_alloc
// unless the room it will map is free now (tried by reserving the addresses, no memory).
void ensure_library_room() {
  if (library_has_room) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  void* const p = mmap(nullptr, LibraryRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  munmap(p, LibraryRoom);
}

// The loader's reason reads as a shortage of memory when a segment could not be mapped.
bool short_of_memory(const char* why) {
  return why != nullptr && (std::strstr(why, "map segment") != nullptr || std::strstr(why, "allocate memory") != nullptr);
}

// Loads the library on the first call (again after a failure); throws LapackFailure
// naming it when it cannot be loaded, std::bad_alloc when memory to load it is short.
// Where the library is not in the process yet, it starts with one thread: OpenBLAS starts
// its threads when it is loaded, as many as OPENBLAS_NUM_THREADS asks for, and a thread
// it cannot start ends the process.
const Lapack& lapack() {
  static const Lapack loaded = [] {
    void* library = dlopen(VCSHRINK_LAPACKE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (library == nullptr) {
      const char* const asked = std::getenv("OPENBLAS_NUM_THREADS");
      const std::string before = asked ? asked : "";
      setenv("OPENBLAS_NUM_THREADS", "1", 1);
      library = dlopen(VCSHRINK_LAPACKE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
      const char* const why = library == nullptr ? dlerror() : nullptr;
      if (asked) {
        setenv("OPENBLAS_NUM_THREADS", before.c_str(), 1);
      } else {
        unsetenv("OPENBLAS_NUM_THREADS");
      }
      if (library == nullptr) {
        if (short_of_memory(why)) throw std::bad_alloc();
        throw LapackFailure(std::string("the LAPACK library " VCSHRINK_LAPACKE_LIBRARY " could not be loaded: ") +
                            (why ? why : "unknown reason"));
      }
    }
    Lapack l;
    find(library, "LAPACKE_dpotrf_work", l.dpotrf);
    find(library, "LAPACKE_dsygst_work", l.dsygst);
    find(library, "LAPACKE_dsytrd_work", l.dsytrd);
    find(library, "LAPACKE_dormtr_work", l.dormtr);
    find(library, "LAPACKE_dgtsv_work", l.dgtsv);
    find(library, "LAPACKE_dstein_work", l.dstein);
    find(library, "LAPACKE_dpocon_work", l.dpocon);
    find_optional(library, "dsymv_", l.dsymv);
    find_optional(library, "dgemv_", l.dgemv);
    find_optional(library, "openblas_set_num_threads", l.set_threads);
    find_optional(library, "openblas_get_num_threads", l.get_threads);
    return l;
  }();
  return loaded;
}

// The library on one thread while it lives; the caller's count is given back after (a
// program that shares the library, an interpreter with its own array routines, keeps it).
// Calls on two threads at once (the prior-fit check's beside the decomposition) share
// it: the first sets one thread, the last gives the count back.
class OneThread {
 public:
  OneThread() : la_(lapack()) {
    const std::lock_guard<std::mutex> hold(users_mutex());
    if (users()++ == 0 && la_.set_threads != nullptr && la_.get_threads != nullptr) {
      before() = la_.get_threads();
      if (before() != 1) la_.set_threads(1);
    }
  }
  ~OneThread() {
    const std::lock_guard<std::mutex> hold(users_mutex());
    if (--users() == 0 && before() > 1) {
      la_.set_threads(before());
      before() = 1;
    }
  }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;
  const Lapack& operator*() const { return la_; }
  const Lapack* operator->() const { return &la_; }

 private:
  static std::mutex& users_mutex() {
    static std::mutex m;
    return m;
  }
  static int& users() {
    static int n = 0;
    return n;
  }
  static int& before() {
    static int n = 1;
    return n;
  }
  const Lapack& la_;
};

// A routine's error code as the run says it: the library failed, not the data.
void check(const char* routine, lapack_int info) {
  if (info == 0) return;
  throw LapackFailure(std::string("the LAPACK library " VCSHRINK_LAPACKE_LIBRARY " failed in ") + routine +
                      " with error code " + std::to_string(info));
}

// Up to this many traits the decomposition runs through Eigen's solvers (small_*).
inline bool small(int n) { return n <= MaxTraits; }

inline Index at(int i, int j, int ld) { return static_cast<Index>(i) + static_cast<Index>(ld) * static_cast<Index>(j); }

// The lower triangle of the n x n block of a (leading dimension ld) into b (leading
// dimension n); false when one of its elements is not finite.
bool copy_lower(const double* a, int ld, int n, double* b) { return copy_lower_triangle(a, ld, n, b, n); }

bool finite_lower(const double* a, int n) { return !any_in_lower_triangle(a, n, n, true, not_finite); }

// x := L^-1 x, L lower triangular of order n (leading dimension n), by columns.
void solve_lower(const double* l, int n, double* x) {
  for (int j = 0; j < n; ++j) {
    const double* const col = l + at(0, j, n);
    const double xj = x[j] / col[j];
    x[j] = xj;
    for (int i = j + 1; i < n; ++i) x[i] = x[i] - col[i] * xj;
  }
}

// x := L^-T x, each unknown from a column of L below its diagonal, last first.
void solve_lower_transposed(const double* l, int n, double* x) {
  for (int j = n - 1; j >= 0; --j) {
    const double* const col = l + at(0, j, n);
    double t = x[j];
    for (int i = j + 1; i < n; ++i) t = t - col[i] * x[i];
    x[j] = t / col[j];
  }
}

// out := Q' v, Q of order n (leading dimension n).
void times_transposed(const double* q, int n, const double* v, double* out) {
  for (int i = 0; i < n; ++i) {
    const double* const col = q + at(0, i, n);
    double t = 0.0;
    for (int k = 0; k < n; ++k) t = t + col[k] * v[k];
    out[i] = t;
  }
}

// sqrt(f^2 + g^2): directly where neither square can overflow or underflow, else
// through hypot, which scales (and costs several times more).
inline double length(double f, double g) {
  const double a = std::max(std::fabs(f), std::fabs(g));
  return a > 1e-150 && a < 1e150 ? std::sqrt(f * f + g * g) : std::hypot(f, g);
}

// The eigenvalues of the symmetric tridiagonal matrix with diagonal d[0..n-1] and
// subdiagonal e[0..n-2] by the implicit QL iteration with Wilkinson's shift, into d in no
// particular order; e is overwritten (e[n-1] too). Each of the iteration's plane rotations
// is applied to u and v (when given) as to the rows of the identity, which leaves Z' u and
// Z' v there, Z the orthonormal eigenvectors by columns in the order of d. The rotations do
// not depend on u and v: with or without them, d gets the same bits. A subdiagonal element
// counts as zero within rounding of the matrix's norm, which keeps every eigenvalue within
// a few rounding errors of that norm (as good as a dense eigensolver), and also converges
// where G of low rank leaves a cluster at zero. False when an eigenvalue is not found
// within 30 sweeps.
bool tridiagonal_ql(int n, double* d, double* e, double* u, double* v) {
  if (n < 1) return true;
  e[n - 1] = 0.0;
  double norm = 0.0;
  for (int i = 0; i < n; ++i) norm = std::max(norm, std::fabs(d[i]) + std::fabs(e[i]) + (i > 0 ? std::fabs(e[i - 1]) : 0.0));
  const double negligible = std::numeric_limits<double>::epsilon() * norm;
  for (int l = 0; l < n; ++l) {
    int sweeps = 0;
    for (;;) {
      // The first negligible subdiagonal element at or after l splits the matrix there.
      int m = l;
      for (; m < n - 1; ++m)
        if (std::fabs(e[m]) <= negligible) break;
      if (m == l) break;
      if (++sweeps > 30) return false;
      double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
      double r = length(g, 1.0);
      g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
      double s = 1.0, c = 1.0, p = 0.0;
      int i = m - 1;
      bool underflow = false;
      for (; i >= l; --i) {
        const double f = s * e[i];
        const double b = c * e[i];
        r = length(f, g);
        e[i + 1] = r;
        if (r == 0.0) {
          // The rotation would divide by zero: the element below deflates instead.
          d[i + 1] = d[i + 1] - p;
          e[m] = 0.0;
          underflow = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2.0 * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
        if (u != nullptr) {
          const double u1 = u[i + 1];
          u[i + 1] = s * u[i] + c * u1;
          u[i] = c * u[i] - s * u1;
          const double v1 = v[i + 1];
          v[i + 1] = s * v[i] + c * v1;
          v[i] = c * v[i] - s * v1;
        }
      }
      if (underflow) continue;
      d[l] = d[l] - p;
      e[l] = g;
      e[m] = 0.0;
    }
  }
  return true;
}

// order := 0..n-1 sorted so that d[order[i]] ascends, equal values by index.
void ascending_order(const double* d, int n, int* order) {
  for (int i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [d](int a, int b) { return d[a] < d[b] || (d[a] == d[b] && a < b); });
}

// An eigenvalue lambda after bending by f, formed as the definiteness check forms it.
inline double bent(double lambda, double f, double eigmean) { return (1.0 - f) * lambda + f * eigmean; }

// Golden-section search for the largest score in [lo, hi]: the score is smooth between
// singular factors, and around the best grid factor this bracket holds at most one peak
// in every case that matters. A NaN score, or one where the adjusted phenotypic matrix is
// singular, counts as lower than any number. Deterministic: a fixed number of shrinking
// steps, ending where the bracket is a few ulps of f wide.
void refine(const CanonicalWorkspace& ws, double lo, double hi, double& f_best, double& rho_best) {
  constexpr double InvPhi = 0.6180339887498949;  // (sqrt(5) - 1) / 2
  constexpr int Steps = 80;                      // 0.002 0.618^80: far below an ulp of f
  const auto value = [&ws](double f) {
    const CanonicalScore s = canonical_score(ws, f);
    return s.singular || std::isnan(s.score) ? -HUGE_VAL : s.score;
  };
  const auto keep = [&](double f, double r) {
    if (r > rho_best) {
      rho_best = r;
      f_best = f;
    }
  };
  double a = lo;
  double b = hi;
  double c = b - InvPhi * (b - a);
  double d = a + InvPhi * (b - a);
  double rc = value(c);
  double rd = value(d);
  for (int step = 0; step < Steps && a < c && c < d && d < b; ++step) {
    if (rc >= rd) {
      b = d;
      d = c;
      rd = rc;
      c = b - InvPhi * (b - a);
      rc = value(c);
    } else {
      a = c;
      c = d;
      rc = rd;
      d = a + InvPhi * (b - a);
      rd = value(d);
    }
  }
  keep(c, rc);
  keep(d, rd);
}

// How many eigenvalues of the symmetric tridiagonal matrix (diagonal d[0..n-1],
// subdiagonal e[0..n-2]) lie below x: the negative pivots of T - x I, a pivot smaller in
// magnitude than pivmin taken as -pivmin so that none divides by zero.
int eigenvalues_below(int n, const double* d, const double* e, double pivmin, double x) {
  int below = 0;
  double q = d[0] - x;
  if (std::fabs(q) < pivmin) q = -pivmin;
  below += q < 0.0;
  for (int i = 1; i < n; ++i) {
    q = d[i] - x - e[i - 1] * (e[i - 1] / q);
    if (std::fabs(q) < pivmin) q = -pivmin;
    below += q < 0.0;
  }
  return below;
}

// The eigenvalues of the symmetric tridiagonal matrix by bisection of the count of
// eigenvalues below a point, from the Gershgorin interval widened by the count's rounding,
// to adjacent numbers or to twice the rounding of the larger end: each within a few
// rounding errors of the matrix's norm, as good as the full iteration and far cheaper
// where a few of n eigenvalues are wanted.
class TridiagonalBisection {
 public:
  TridiagonalBisection(int n, const double* d, const double* e) : n_(n), d_(d), e_(e) {
    constexpr double safe_min = std::numeric_limits<double>::min();
    low_ = high_ = d[0];
    double e2 = 0.0;
    for (int i = 0; i < n; ++i) {
      const double off = (i > 0 ? std::fabs(e[i - 1]) : 0.0) + (i + 1 < n ? std::fabs(e[i]) : 0.0);
      low_ = std::min(low_, d[i] - off);
      high_ = std::max(high_, d[i] + off);
      if (i + 1 < n) e2 = std::max(e2, e[i] * e[i]);
    }
    pivmin_ = safe_min * std::max(1.0, e2);
    const double norm = std::max(std::fabs(low_), std::fabs(high_));
    const double widen = 2.1 * Eps * norm * n + 4.2 * pivmin_;
    low_ -= widen;
    high_ += widen;
  }

  // The (k + 1)-th smallest eigenvalue, 0 <= k < n: the point where the count below
  // reaches k + 1, its bracket narrowed.
  double eigenvalue(int k) const {
    double a = low_, b = high_;  // below(a) <= k < below(b)
    for (;;) {
      const double mid = a + 0.5 * (b - a);
      if (mid <= a || mid >= b || b - a <= 2.0 * Eps * std::max(std::fabs(a), std::fabs(b)) + 2.0 * pivmin_) break;
      if (eigenvalues_below(n_, d_, e_, pivmin_, mid) <= k) {
        a = mid;
      } else {
        b = mid;
      }
    }
    return a + 0.5 * (b - a);
  }

 private:
  static constexpr double Eps = std::numeric_limits<double>::epsilon();
  int n_;
  const double* d_;
  const double* e_;
  double low_ = 0.0, high_ = 0.0, pivmin_ = 0.0;
};

}  // namespace

void size_canonical(CanonicalWorkspace& ws, int n) {
  if (n < 1) throw std::invalid_argument("size_canonical: the number of traits must be at least 1");
  // The library counts the elements of an n x n array in a 32-bit integer.
  if (n > CanonicalMaxTraits) throw std::length_error("size_canonical: too many traits for the eigensolver");
  const Index nn = static_cast<Index>(n) * static_cast<Index>(n);
  const Index nv = static_cast<Index>(n);
  ws.n = 0;  // until every buffer has its size: no other call runs on it meanwhile
  ws.lambda.assign(nv, 0.0);
  // Zeroed by the system, not by a pass over 2 n^2 elements on the decomposition's path.
  for (TraitMatrix::Storage* m : {&ws.Q, &ws.L}) {
    *m = TraitMatrix::Storage();
    m->resize(static_cast<std::size_t>(nn));
  }
  ws.y.assign(nv, 0.0);
  ws.z.assign(nv, 0.0);
  ws.yz.assign(nv, 0.0);
  ws.yy.assign(nv, 0.0);

  // Up to 30 traits Eigen's solvers need none but the search's n. Beyond, the library's
  // storage for the tridiagonal reduction and for applying its reflectors to two vectors,
  // as it asks for it, then six vectors of scratch (scratch_of).
  Index work = nv;
  if (small(n)) {
    for (std::vector<double>* v : {&ws.diag, &ws.off, &ws.tau, &ws.x}) std::vector<double>().swap(*v);
    std::vector<int>().swap(ws.order);
  } else {
    const Lapack& la = lapack();
    double query = 0.0;
    Index library = nv;
    if (la.dsytrd(LAPACK_COL_MAJOR, 'L', n, ws.Q.data(), n, ws.lambda.data(), ws.y.data(), ws.z.data(), &query, -1) ==
        0)
      library = std::max(library, static_cast<Index>(query));
    if (la.dormtr(LAPACK_COL_MAJOR, 'L', 'L', 'T', n, 2, ws.Q.data(), n, ws.z.data(), ws.L.data(), n, &query, -1) == 0)
      library = std::max(library, static_cast<Index>(query));
    work = library + 6 * nv;
    ws.diag.assign(nv, 0.0);
    ws.off.assign(nv, 0.0);
    ws.tau.assign(nv, 0.0);
    ws.x.assign(nv, 0.0);
    ws.order.assign(nv, 0);
  }
  ws.work.assign(work, 0.0);
  ws.iwork.assign(small(n) ? 1 : nv, 0);
  ws.rho.fill(0.0);
  ws.vectors_formed = false;
  ws.n = n;
}

namespace {

// The library's part of the work array beyond 30 traits, and scratch vector k (0..5) after it.
lapack_int library_work(const CanonicalWorkspace& ws) {
  return static_cast<lapack_int>(ws.work.size() - 6 * static_cast<Index>(ws.n));
}
double* scratch_of(CanonicalWorkspace& ws, int k) {
  return ws.work.data() + static_cast<Index>(library_work(ws)) + static_cast<Index>(k) * static_cast<Index>(ws.n);
}

// A routine that returned a result that is not finite from finite data.
[[noreturn]] void not_finite_from(const char* routine) {
  throw LapackFailure(std::string("the LAPACK library " VCSHRINK_LAPACKE_LIBRARY " failed in ") + routine +
                      ": it returned a result that is not a finite number from finite data");
}

// The symmetric matrix whose lower triangle a holds (destroyed) reduced to tridiagonal
// form: a := the reflectors, diag, off (n - 1 elements) and tau the rest.
void tridiagonal(CanonicalWorkspace& ws, const Lapack& la, double* a, double* diag, double* off) {
  const int n = ws.n;
  check("dsytrd", la.dsytrd(LAPACK_COL_MAJOR, 'L', n, a, n, diag, off, ws.tau.data(), ws.work.data(),
                            library_work(ws)));
}

// The eigenvalues of the tridiagonal matrix of ws.diag and ws.off, ascending, into w (and
// their order into ws.order); with u and v, Z' u and Z' v sorted the same way into y and z.
bool tridiagonal_eigenvalues(CanonicalWorkspace& ws, double* w, const double* u, const double* v, double* y,
                             double* z) {
  const int n = ws.n;
  double* const d = scratch_of(ws, 0);
  double* const e = scratch_of(ws, 1);
  double* const uu = scratch_of(ws, 2);
  double* const vv = scratch_of(ws, 3);
  std::copy_n(ws.diag.data(), n, d);
  std::copy_n(ws.off.data(), n, e);
  if (u != nullptr) {
    std::copy_n(u, n, uu);
    std::copy_n(v, n, vv);
  }
  if (!tridiagonal_ql(n, d, e, u != nullptr ? uu : nullptr, u != nullptr ? vv : nullptr)) return false;
  ascending_order(d, n, ws.order.data());
  for (int i = 0; i < n; ++i) {
    const Index k = static_cast<Index>(ws.order[static_cast<Index>(i)]);
    w[i] = d[k];
    if (u != nullptr) {
      y[i] = uu[k];
      z[i] = vv[k];
    }
  }
  return true;
}

bool finite_all(const double* a, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(a[i])) return false;
  return true;
}

// The mean eigenvalue of R^-1 G: the caller's, or the trace of C = L^-1 G L^-T (in ws.Q,
// order in.n) over the number of traits.
double mean_eigenvalue(const CanonicalWorkspace& ws, const CanonicalInput& in) {
  if (in.eigmean) return *in.eigmean;
  const int n = in.n;
  double trace = 0.0;
  for (int k = 0; k < n; ++k) trace = trace + ws.Q[at(k, k, n)];
  return trace / static_cast<double>(n);
}

// var_h = (SCALE' GFPRIOR) SCALE, each sum from 0 in ascending index as the grid search
// forms it; u = GFPRIOR SCALE, its rows summed in the same order, then L^-1 u; ws.h and
// ws.cr.
double aggregate_variance(CanonicalWorkspace& ws, const CanonicalInput& in, double* u) {
  const int n = in.n;
  const double* const s = in.SCALE;
  double var_h = 0.0;
  int j = 0;
  // Four columns at a time: four sums side by side, each in its own order, so that one
  // does not wait for the other's last addition.
  for (; j + 4 <= n; j += 4) {
    const double* const c0 = in.GFPRIOR + at(0, j, in.ld);
    const double* const c1 = c0 + in.ld;
    const double* const c2 = c1 + in.ld;
    const double* const c3 = c2 + in.ld;
    double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
    for (int i = 0; i < n; ++i) {
      t0 = t0 + s[i] * c0[i];
      t1 = t1 + s[i] * c1[i];
      t2 = t2 + s[i] * c2[i];
      t3 = t3 + s[i] * c3[i];
    }
    var_h = var_h + t0 * s[j];
    var_h = var_h + t1 * s[j + 1];
    var_h = var_h + t2 * s[j + 2];
    var_h = var_h + t3 * s[j + 3];
    u[j] = t0;
    u[j + 1] = t1;
    u[j + 2] = t2;
    u[j + 3] = t3;
  }
  for (; j < n; ++j) {
    double t = 0.0;
    for (int i = 0; i < n; ++i) t = t + s[i] * in.GFPRIOR[at(i, j, in.ld)];
    var_h = var_h + t * s[j];
    u[j] = t;
  }
  ws.h = var_h < MinAggregateVariance ? MinAggregateVariance : var_h;
  ws.cr = in.cr;
  solve_lower(ws.L.data(), n, u);
  return var_h;
}

// Beyond 30 traits: L^-1 GFPRIOR SCALE (in u) and L' SCALE side by side through H', into
// the scratch columns 4 and 5 (returned), the second also into ws.x (for the index
// weights). The QL iteration's rotations then make them z and y.
double* through_reflectors(CanonicalWorkspace& ws, const CanonicalInput& in, const double* u) {
  const int n = in.n;
  const double* const s = in.SCALE;
  double* const two = scratch_of(ws, 4);  // columns 4 and 5: L^-1 GFPRIOR SCALE, L' SCALE
  std::copy_n(u, n, two);
  // (L' SCALE)_i, column i of L from its diagonal down: four columns at a time, each sum
  // in its own order from its own diagonal.
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* const c0 = ws.L.data() + at(0, i, n);
    const double* const c1 = c0 + n;
    const double* const c2 = c1 + n;
    const double* const c3 = c2 + n;
    double t0 = 0.0 + c0[i] * s[i];
    t0 = t0 + c0[i + 1] * s[i + 1];
    double t1 = 0.0 + c1[i + 1] * s[i + 1];
    t0 = t0 + c0[i + 2] * s[i + 2];
    t1 = t1 + c1[i + 2] * s[i + 2];
    double t2 = 0.0 + c2[i + 2] * s[i + 2];
    double t3 = 0.0;
    for (int k = i + 3; k < n; ++k) {
      t0 = t0 + c0[k] * s[k];
      t1 = t1 + c1[k] * s[k];
      t2 = t2 + c2[k] * s[k];
      t3 = t3 + c3[k] * s[k];
    }
    two[n + i] = t0;
    two[n + i + 1] = t1;
    two[n + i + 2] = t2;
    two[n + i + 3] = t3;
  }
  for (; i < n; ++i) {
    const double* const col = ws.L.data() + at(0, i, n);
    double t = 0.0;
    for (int k = i; k < n; ++k) t = t + col[k] * s[k];
    two[n + i] = t;
  }
  const OneThread la;
  check("dormtr", la->dormtr(LAPACK_COL_MAJOR, 'L', 'L', 'T', n, 2, ws.Q.data(), n, ws.tau.data(), two, n,
                             ws.work.data(), library_work(ws)));
  std::copy_n(two + n, n, ws.x.data());
  return two;
}

// The decomposition beyond 30 traits; see decompose_canonical.
void decompose_large(CanonicalWorkspace& ws, const CanonicalInput& in, CanonicalDecomposition& d) {
  const int n = in.n;
  const OneThread la;
  // R = L L'. It exists only when R is positive definite; otherwise R's smallest
  // eigenvalue tells the user how far it is from that.
  const bool r_finite = copy_lower(in.R, in.ld, n, ws.L.data());
  lapack_int info = 1;
  if (r_finite) {
    ensure_library_room();
    info = la->dpotrf(LAPACK_COL_MAJOR, 'L', n, ws.L.data(), n);
    library_has_room = true;
    if (info < 0) check("dpotrf", info);
  }
  // A factor of a finite matrix has finite elements.
  if (info == 0 && !finite_lower(ws.L.data(), n)) not_finite_from("dpotrf");
  if (info != 0) {
    d.failure = CanonicalFailure::ResidualNotPositiveDefinite;
    d.residual_min_eigenvalue = NAN;
    if (r_finite) {
      copy_lower(in.R, in.ld, n, ws.Q.data());
      tridiagonal(ws, *la, ws.Q.data(), ws.diag.data(), ws.off.data());
      if (tridiagonal_eigenvalues(ws, ws.lambda.data(), nullptr, nullptr, nullptr, nullptr))
        d.residual_min_eigenvalue = ws.lambda[0];
    }
    return;
  }

  // C = L^-1 G L^-T (lower triangle); its trace over n is the mean eigenvalue of R^-1 G.
  check_interrupt();
  const bool g_finite = copy_lower(in.G, in.ld, n, ws.Q.data());
  check("dsygst", la->dsygst(LAPACK_COL_MAJOR, 1, 'L', n, ws.Q.data(), n, ws.L.data(), n));
  check_interrupt();
  d.eigmean = ws.eigmean = mean_eigenvalue(ws, in);
  if (!g_finite || !finite_lower(ws.Q.data(), n)) {
    d.failure = CanonicalFailure::NotFinite;
    return;
  }

  // C = H S H', S tridiagonal; its eigenvalues, ascending. The reduction is orthogonal:
  // from a matrix whose elements are all far below the overflow threshold nothing but a
  // failing library can make an element that is not finite.
  const double largest = largest_in_lower_triangle(ws.Q.data(), n, n);
  tridiagonal(ws, *la, ws.Q.data(), ws.diag.data(), ws.off.data());
  if (!finite_all(ws.diag.data(), n) || !finite_all(ws.off.data(), n - 1)) {
    if (largest < 1e150) not_finite_from("dsytrd");
    d.failure = CanonicalFailure::NotFinite;
    return;
  }
  // The search's vectors go through the same rotations where its inputs are there now
  // (a decomposition begun ahead is given them when it asks).
  if (in.search_inputs_ready != nullptr && (*in.search_inputs_ready)() && in.GFPRIOR != nullptr &&
      in.SCALE != nullptr) {
    double* const u = ws.work.data();
    const double var_h = aggregate_variance(ws, in, u);
    double* const two = through_reflectors(ws, in, u);
    if (!tridiagonal_eigenvalues(ws, ws.lambda.data(), two + n, two, ws.y.data(), ws.z.data())) {
      d.failure = CanonicalFailure::NoEigenvalues;
      return;
    }
    ws.var_h = var_h;
    ws.vectors_formed = true;
    return;
  }
  if (!tridiagonal_eigenvalues(ws, ws.lambda.data(), nullptr, nullptr, nullptr, nullptr)) {
    d.failure = CanonicalFailure::NoEigenvalues;
  }
}

}  // namespace

double residual_reciprocal_condition(CanonicalWorkspace& ws, const CanonicalInput& in) {
  const int n = in.n;
  if (n <= MaxTraits) return 1.0;
  if (n != ws.n || in.ld < n || in.R == nullptr || ws.L.size() < static_cast<Index>(n) * static_cast<Index>(n))
    throw std::invalid_argument("residual_reciprocal_condition: no factor of R of these traits");
  const OneThread la;
  // From the factor and R's 1-norm (the largest column sum of |R|, R symmetric).
  double norm = 0.0;
  double* const column = scratch_of(ws, 0);
  std::fill_n(column, n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) {
      const double x = std::fabs(in.R[at(i, j, in.ld)]);
      column[j] = column[j] + x;
      if (i != j) column[i] = column[i] + x;
    }
  for (int j = 0; j < n; ++j) norm = std::max(norm, column[j]);
  double rcond = 0.0;
  check("dpocon", la->dpocon(LAPACK_COL_MAJOR, 'L', n, ws.L.data(), n, norm, &rcond, scratch_of(ws, 1),
                             ws.iwork.data()));
  return rcond;
}

CanonicalDecomposition decompose_canonical(CanonicalWorkspace& ws, const CanonicalInput& in) {
  const int n = in.n;
  if (n < 1 || n != ws.n || in.ld < n || in.G == nullptr || in.R == nullptr)
    throw std::invalid_argument("decompose_canonical: the workspace is not sized for these matrices");
  CanonicalDecomposition d;
  ws.vectors_formed = false;
  if (small(n)) {
    // R = L L'; without it, R's smallest eigenvalue.
    const bool r_finite = copy_lower(in.R, in.ld, n, ws.L.data());
    if (!r_finite || !small_cholesky(ws.L.data(), n)) {
      d.failure = CanonicalFailure::ResidualNotPositiveDefinite;
      d.residual_min_eigenvalue = NAN;
      if (r_finite) {
        copy_lower(in.R, in.ld, n, ws.Q.data());
        if (small_eigen(false, ws.Q.data(), n, ws.lambda.data())) d.residual_min_eigenvalue = ws.lambda[0];
      }
      return d;
    }
    // C = L^-1 G L^-T; its trace over n is the mean eigenvalue of R^-1 G.
    const bool g_finite = copy_lower(in.G, in.ld, n, ws.Q.data());
    small_reduce(ws.Q.data(), ws.L.data(), n);
    d.eigmean = ws.eigmean = mean_eigenvalue(ws, in);
    if (!g_finite || !finite_lower(ws.Q.data(), n)) {
      d.failure = CanonicalFailure::NotFinite;
      return d;
    }
    // C = Q diag(lambda) Q', lambda ascending.
    if (!small_eigen(true, ws.Q.data(), n, ws.lambda.data())) {
      d.failure = CanonicalFailure::NoEigenvalues;
      return d;
    }
  } else {
    decompose_large(ws, in, d);
    if (d.failure != CanonicalFailure::None) return d;
  }
  check_interrupt();

  const double l1 = ws.lambda[0];
  const double m = d.eigmean;
  if (l1 > 0.0)
    d.f_pd = 0.0;
  else if (m > 0.0)
    d.f_pd = -l1 / (m - l1);
  else
    d.f_pd = NAN;
  d.kpd = -1;
  for (int k = 0; k < CanonicalGridSize; ++k)
    if (bent(l1, 0.001 * k, m) > 0.0) {
      d.kpd = k;
      break;
    }
  d.p_not_positive_definite = l1 < -1.0;
  ws.singular_scale = CanonicalSingularLimit * (1.0 + std::max(std::fabs(l1), std::fabs(ws.lambda[Index(n - 1)])));
  return d;
}

namespace {

using L4 = Lanes<4>::type;
using Mask4 = long long __attribute__((vector_size(sizeof(long long) * 4)));

// The sums of one factor's score: out[0] = sum w_i yz_i, out[1] = sum w_i^2 yy_i, with
// w_i = d_i / (1 + d_i), d_i = b lambda_i + a, in four lanes (lane l takes the terms
// i = l mod 4 of the leading multiple of four, then the rest one by one), the lanes summed
// pairwise; out[2] = 1 when some |1 + d_i| < limit. Both copies give the same bits.
VCSHRINK_KERNEL_BODY void score_sums_body(const double* __restrict lambda, const double* __restrict yz,
                                          const double* __restrict yy, int n, double a, double b, double limit,
                                          double* __restrict out) {
  L4 cov = {0.0, 0.0, 0.0, 0.0};
  L4 var = {0.0, 0.0, 0.0, 0.0};
  Mask4 near = {0, 0, 0, 0};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    L4 lam, z, y;
    std::memcpy(&lam, lambda + i, sizeof lam);
    std::memcpy(&z, yz + i, sizeof z);
    std::memcpy(&y, yy + i, sizeof y);
    const L4 d = b * lam + a;
    const L4 p = 1.0 + d;  // eigenvalues of R^-1 P_f
    const L4 w = d / p;
    near = near | ((p < limit) & (p > -limit));
    cov = cov + w * z;
    var = var + w * w * y;
  }
  double cov_rest = 0.0;
  double var_rest = 0.0;
  bool near_rest = false;
  for (; i < n; ++i) {
    const double d = b * lambda[i] + a;
    const double p = 1.0 + d;
    const double w = d / p;
    near_rest = near_rest || (p < limit && p > -limit);
    cov_rest = cov_rest + w * yz[i];
    var_rest = var_rest + w * w * yy[i];
  }
  out[0] = ((cov[0] + cov[1]) + (cov[2] + cov[3])) + cov_rest;
  out[1] = ((var[0] + var[1]) + (var[2] + var[3])) + var_rest;
  out[2] = (near[0] | near[1] | near[2] | near[3]) != 0 || near_rest ? 1.0 : 0.0;
}

void score_sums_baseline(const double* lambda, const double* yz, const double* yy, int n, double a, double b,
                         double limit, double* out) {
  score_sums_body(lambda, yz, yy, n, a, b, limit, out);
}
#ifdef VCSHRINK_WIDE_KERNELS
VCSHRINK_WIDE void score_sums_wide(const double* lambda, const double* yz, const double* yy, int n, double a, double b,
                                   double limit, double* out) {
  score_sums_body(lambda, yz, yy, n, a, b, limit, out);
}
#else
constexpr auto score_sums_wide = score_sums_baseline;
#endif

// The arguments of the grid's kernel: the canonical basis's terms and the constants of
// the score.
struct GridArguments {
  const double* lambda;
  const double* yz;
  const double* yy;
  int n;
  double limit, cr, h;
};

// Four factors at once, lane j taking the factor with a = f_j eigmean and b = 1 - f_j:
// every lane adds its terms as score_sums_body adds those of one factor (the partial
// sums of i = l mod 4, then the rest one by one), so each lane's sums have the bits of
// that factor's own; then, as canonical_score forms them, cov = cr (sum w_i yz_i) and
// q = h (cr cr (sum w_i^2 yy_i)), whose score is cov / sqrt(q), and singular[j] 1 where
// some |1 + d_i| < limit, else 0. The grid's divisions, most of a small search's time,
// run four to an instruction.
VCSHRINK_KERNEL_BODY void grid_terms_body(const GridArguments& g, const double* a4, const double* b4, L4& cov,
                                          L4& q, double* singular) {
  L4 a, b;
  std::memcpy(&a, a4, sizeof a);
  std::memcpy(&b, b4, sizeof b);
  const double* __restrict lambda = g.lambda;
  const double* __restrict yz = g.yz;
  const double* __restrict yy = g.yy;
  const double limit = g.limit;
  L4 cs[4] = {{0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}};
  L4 vs[4] = {{0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}};
  L4 c_rest = {0.0, 0.0, 0.0, 0.0};
  L4 v_rest = {0.0, 0.0, 0.0, 0.0};
  Mask4 near = {0, 0, 0, 0};
  const auto term = [&](int i, L4& c, L4& v) {
    const L4 d = b * lambda[i] + a;
    const L4 p = 1.0 + d;
    const L4 w = d / p;
    near = near | ((p < limit) & (p > -limit));
    c = c + w * yz[i];
    v = v + w * w * yy[i];
  };
  int i = 0;
  for (; i + 4 <= g.n; i += 4)
    for (int l = 0; l < 4; ++l) term(i + l, cs[l], vs[l]);
  for (; i < g.n; ++i) term(i, c_rest, v_rest);
  const L4 c = ((cs[0] + cs[1]) + (cs[2] + cs[3])) + c_rest;
  const L4 v = ((vs[0] + vs[1]) + (vs[2] + vs[3])) + v_rest;
  cov = g.cr * c;
  q = g.h * (g.cr * g.cr * v);
  for (int j = 0; j < 4; ++j) singular[j] = near[j] != 0 ? 1.0 : 0.0;
}

// Four factors' scores into score, their singular flags into singular. The square root
// is exact to the last bit in either form, four lanes or one.
void grid_scores_baseline(const GridArguments& g, const double* a4, const double* b4, double* score, double* singular) {
  L4 cov, q;
  grid_terms_body(g, a4, b4, cov, q, singular);
  for (int j = 0; j < 4; ++j) score[j] = cov[j] / std::sqrt(q[j]);
}
#ifdef VCSHRINK_WIDE_KERNELS
VCSHRINK_WIDE void grid_scores_wide(const GridArguments& g, const double* a4, const double* b4, double* score,
                                    double* singular) {
  L4 cov, q;
  grid_terms_body(g, a4, b4, cov, q, singular);
  const L4 s = cov / reinterpret_cast<L4>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(q)));
  std::memcpy(score, &s, sizeof s);
}
#else
constexpr auto grid_scores_wide = grid_scores_baseline;
#endif

// A factor's score from its two sums, as canonical_score forms it.
CanonicalScore score_of(const CanonicalWorkspace& ws, double cov_sum, double var_sum, bool singular) {
  CanonicalScore s;
  s.singular = singular;
  s.cov_ih = ws.cr * cov_sum;
  s.var_i = ws.cr * ws.cr * var_sum;
  s.score = s.cov_ih / std::sqrt(ws.h * s.var_i);
  return s;
}

// The grid's scores into ws.rho in ascending k, four factors at a time; the first singular
// factor's k (its score and those after it not written), or -1 for none.
int grid_scores(CanonicalWorkspace& ws) {
  static const auto scores = choose_copy(grid_scores_baseline, grid_scores_wide);
  const GridArguments g{ws.lambda.data(), ws.yz.data(), ws.yy.data(), ws.n, ws.singular_scale, ws.cr, ws.h};
  int k = 0;
  for (; k + 4 <= CanonicalGridSize; k += 4) {
    double a[4], b[4], score[4], singular[4];
    for (int j = 0; j < 4; ++j) {
      const double f = 0.001 * (k + j);
      a[j] = f * ws.eigmean;
      b[j] = 1.0 - f;
    }
    scores(g, a, b, score, singular);
    for (int j = 0; j < 4; ++j) {
      if (singular[j] != 0.0) return k + j;
      ws.rho[static_cast<Index>(k + j)] = score[j];
    }
  }
  for (; k < CanonicalGridSize; ++k) {
    const CanonicalScore s = canonical_score(ws, 0.001 * k);
    if (s.singular) return k;
    ws.rho[static_cast<Index>(k)] = s.score;
  }
  return -1;
}

}  // namespace

CanonicalScore canonical_score(const CanonicalWorkspace& ws, double f) {
  static const auto sums = choose_copy(score_sums_baseline, score_sums_wide);
  double out[3];
  sums(ws.lambda.data(), ws.yz.data(), ws.yy.data(), ws.n, f * ws.eigmean, 1.0 - f, ws.singular_scale, out);
  return score_of(ws, out[0], out[1], out[2] != 0.0);
}

bool select_canonical(const std::array<double, CanonicalGridSize>& rho, int from, int& kbest, double& rho_best) {
  // The largest number above the start (a NaN never compares greater), in four running
  // maxima, which keep no order among themselves; then the first factor holding it, which
  // is the first strictly best.
  const int start = std::max(from, 0);
  double top[4] = {NoScore, NoScore, NoScore, NoScore};
  int k = start;
  for (; k + 4 <= CanonicalGridSize; k += 4)
    for (int j = 0; j < 4; ++j)
      top[j] = rho[static_cast<Index>(k + j)] > top[j] ? rho[static_cast<Index>(k + j)] : top[j];
  for (; k < CanonicalGridSize; ++k) top[0] = rho[static_cast<Index>(k)] > top[0] ? rho[static_cast<Index>(k)] : top[0];
  double best = top[0];
  for (int j = 1; j < 4; ++j) best = top[j] > best ? top[j] : best;
  if (!(best > NoScore)) return false;
  for (k = start; k < CanonicalGridSize; ++k)
    if (rho[static_cast<Index>(k)] == best) break;
  kbest = k;
  rho_best = rho[static_cast<Index>(k)];
  return true;
}

CanonicalSearch search_canonical(CanonicalWorkspace& ws, const CanonicalInput& in) {
  const int n = in.n;
  if (n != ws.n || in.ld < n || in.GFPRIOR == nullptr || in.SCALE == nullptr)
    throw std::invalid_argument("search_canonical: the workspace is not sized for these matrices");
  CanonicalSearch out;
  const double* const s = in.SCALE;
  double* const u = ws.work.data();  // GFPRIOR SCALE, then L' SCALE

  // z = Q' L^-1 GFPRIOR SCALE; y = Q' L' SCALE: formed with the eigenvalues where the
  // decomposition had the search's inputs, else here.
  if (ws.vectors_formed) {
    out.var_h = ws.var_h;
  } else if (small(n)) {
    out.var_h = aggregate_variance(ws, in, u);
    times_transposed(ws.Q.data(), n, u, ws.z.data());
    for (int i = 0; i < n; ++i) {
      const double* const col = ws.L.data() + at(0, i, n);
      double t = 0.0;
      for (int k = i; k < n; ++k) t = t + col[k] * s[k];
      u[i] = t;
    }
    times_transposed(ws.Q.data(), n, u, ws.y.data());
  } else {
    // Q' v = Z' (H' v): the two vectors side by side through H', then through the
    // rotations of the QL iteration, which gives the eigenvalues again, the same bits.
    out.var_h = aggregate_variance(ws, in, u);
    double* const two = through_reflectors(ws, in, u);
    if (!tridiagonal_eigenvalues(ws, u, two + n, two, ws.y.data(), ws.z.data()))
      throw LapackFailure("the tridiagonal eigenvalues could not be formed again for the search");
  }
  for (Index i = 0; i < static_cast<Index>(n); ++i) {
    ws.yz[i] = ws.y[i] * ws.z[i];
    ws.yy[i] = ws.y[i] * ws.y[i] * (ws.lambda[i] + 1.0);
  }

  const int singular = grid_scores(ws);
  if (singular >= 0) {
    out.failure = CanonicalFailure::SingularAdjusted;
    out.singular_k = singular;
    out.singular_factor = 0.001 * singular;
    return out;
  }

  out.chosen = select_canonical(ws.rho, 0, out.kbest, out.rho_best);
  if (!out.chosen) {
    out.f_opt = NAN;
    out.rho_opt = NAN;
    return out;
  }
  out.f_opt = 0.001 * out.kbest;
  out.rho_opt = out.rho_best;
  const double lo = 0.001 * std::max(out.kbest - 1, 0);
  const double hi = 0.001 * std::min(out.kbest + 1, CanonicalGridSize - 1);
  refine(ws, lo, hi, out.f_opt, out.rho_opt);
  return out;
}

void canonical_index_weights(CanonicalWorkspace& ws, double f, double* bidx) {
  const int n = ws.n;
  const double a = f * ws.eigmean;
  const double b = 1.0 - f;
  if (!small(n)) {
    // t = (S_f + I)^-1 S_f x, x = H' L' SCALE, by one tridiagonal solve; then
    // bidx = cr L^-T H t.
    const double* const x = ws.x.data();
    const double* const dg = ws.diag.data();
    const double* const of = ws.off.data();
    double* const lower = scratch_of(ws, 0);
    double* const middle = scratch_of(ws, 1);
    double* const upper = scratch_of(ws, 2);
    for (int i = 0; i < n; ++i) {
      double t = (b * dg[i] + a) * x[i];
      if (i > 0) t = t + b * of[i - 1] * x[i - 1];
      if (i + 1 < n) t = t + b * of[i] * x[i + 1];
      bidx[i] = t;
      middle[i] = b * dg[i] + a + 1.0;
      if (i + 1 < n) lower[i] = upper[i] = b * of[i];
    }
    const OneThread la;
    const lapack_int info = la->dgtsv(LAPACK_COL_MAJOR, n, 1, lower, middle, upper, bidx, n);
    if (info < 0) check("dgtsv", info);
    if (info > 0) {
      std::fill_n(bidx, n, NAN);
      return;
    }
    for (int i = 0; i < n; ++i) bidx[i] = ws.cr * bidx[i];
    check("dormtr", la->dormtr(LAPACK_COL_MAJOR, 'L', 'L', 'N', n, 1, ws.Q.data(), n, ws.tau.data(), bidx, n,
                               ws.work.data(), library_work(ws)));
    solve_lower_transposed(ws.L.data(), n, bidx);
    return;
  }
  double* const wy = ws.work.data();
  for (int i = 0; i < n; ++i) {
    const double d = b * ws.lambda[static_cast<Index>(i)] + a;
    wy[i] = ws.cr * (d / (1.0 + d) * ws.y[static_cast<Index>(i)]);
  }
  // bidx := Q wy, then L^-T bidx.
  for (int r = 0; r < n; ++r) bidx[r] = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* const col = ws.Q.data() + at(0, i, n);
    const double c = wy[i];
    for (int r = 0; r < n; ++r) bidx[r] = bidx[r] + col[r] * c;
  }
  solve_lower_transposed(ws.L.data(), n, bidx);
}

void load_lapack() { lapack(); }

namespace {

// From this many traits the prior-fit check takes the Lanczos route first: its products
// cost O(n^2) each, against the O(n^3) reduction to tridiagonal form.
constexpr int LanczosTraits = 400;
// The route's steps at most; one that has not settled by then gives way to the
// tridiagonal form.
constexpr int LanczosSteps = 160;

// A start vector with no pattern a covariance matrix shares: components from a
// fixed-seed splitmix64 sequence, uniform in [-1, 1). The same on every run.
void lanczos_start(int n, double* q) {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < n; ++i) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    q[i] = static_cast<double>(z >> 11) * 0x1p-52 - 1.0;
  }
}

double dot(const double* x, const double* y, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

// The smallest eigenvalue of the symmetric A (lower triangle of a, leading dimension n),
// and its vector, by the Lanczos iteration with full reorthogonalization from `start`.
// What it returns is `formed` only where it settles the check as the tridiagonal form
// would:
//   - the Ritz pair's residual |A x - theta x| is at most 1e-10 |A| (|A| the largest
//     absolute Ritz value), so an eigenvalue lies that close to theta;
//   - theta is below zero by at least 1e-6 |A| and 1e-9 of A's Frobenius norm, so
//     whether it lies beyond rounding of the largest absolute eigenvalue is decided
//     whatever that eigenvalue is between the two;
//   - the three largest components of x, and the fourth, stand apart by more than twice
//     the bound on x's error (residual over the gap to the next Ritz value), so the
//     traits the warning names, and their order, are those of the true vector;
//   - a Cholesky factor of A - (theta - delta) I exists (delta 1e-10 |A|, far above the
//     factor's rounding): no eigenvalue lies below theta - delta, which a start vector
//     blind to the smallest eigenvalue would otherwise hide.
// a's lower triangle is overwritten by that factor. `largest` is the largest absolute
// Ritz value, at most the largest absolute eigenvalue.
SmallestEigenvalue lanczos_smallest(const Lapack& la, double* a, int n, const double* start) {
  SmallestEigenvalue out;
  if (la.dsymv == nullptr || la.dgemv == nullptr || n < 4) return out;
  const Index nv = static_cast<Index>(n);
  const int steps = std::min(n, LanczosSteps);
  std::vector<double> basis((static_cast<Index>(steps) + 1) * nv);
  std::vector<double> alpha(static_cast<Index>(steps)), beta(static_cast<Index>(steps));
  std::vector<double> coef(static_cast<Index>(steps) + 1), u(nv), ritz(static_cast<Index>(steps));
  std::vector<double> stein_work(5 * static_cast<Index>(steps));
  std::vector<lapack_int> stein_iwork(static_cast<Index>(steps));

  double frobenius = 0.0;
  for (int j = 0; j < n; ++j) {
    frobenius += a[at(j, j, n)] * a[at(j, j, n)];
    for (int i = j + 1; i < n; ++i) frobenius += 2.0 * a[at(i, j, n)] * a[at(i, j, n)];
  }
  frobenius = std::sqrt(frobenius);
  if (!std::isfinite(frobenius) || frobenius == 0.0) return out;

  if (start != nullptr) {
    std::copy(start, start + n, basis.begin());
  } else {
    lanczos_start(n, basis.data());
  }
  {
    const double length = std::sqrt(dot(basis.data(), basis.data(), n));
    if (!(length > 0.0) || !std::isfinite(length)) return out;
    for (int i = 0; i < n; ++i) basis[static_cast<Index>(i)] /= length;
  }

  const lapack_int ln = n, one = 1;
  const double unit = 1.0, none = 0.0, minus = -1.0;
  const auto product = [&](const double* x, double* y) { la.dsymv("L", &ln, &unit, a, &ln, x, &one, &none, y, &one, 1); };
  int used = 0;  // the size of the tridiagonal matrix whose pair settled
  double theta = 0.0, second = 0.0, norm = 0.0;
  for (int j = 0; j < steps; ++j) {
    const double* q = basis.data() + static_cast<Index>(j) * nv;
    product(q, u.data());
    alpha[static_cast<Index>(j)] = dot(q, u.data(), n);
    // Everything along the basis so far taken out, twice: the three-term recurrence's
    // own terms among it, and what rounding lets back in.
    const lapack_int columns = j + 1;
    for (int pass = 0; pass < 2; ++pass) {
      la.dgemv("T", &ln, &columns, &unit, basis.data(), &ln, u.data(), &one, &none, coef.data(), &one, 1);
      la.dgemv("N", &ln, &columns, &minus, basis.data(), &ln, coef.data(), &one, &unit, u.data(), &one, 1);
    }
    const double b = std::sqrt(dot(u.data(), u.data(), n));
    beta[static_cast<Index>(j)] = b;
    if (!std::isfinite(b) || !std::isfinite(alpha[static_cast<Index>(j)])) return out;

    const int size = j + 1;
    const bool last = size == steps;
    if (b <= 1e-14 * frobenius || (size >= 8 && (size % 8 == 0 || last))) {
      const TridiagonalBisection bisection(size, alpha.data(), beta.data());
      theta = bisection.eigenvalue(0);
      second = size > 1 ? bisection.eigenvalue(1) : std::numeric_limits<double>::infinity();
      const double top = bisection.eigenvalue(size - 1);
      norm = std::max(std::fabs(theta), std::fabs(top));
      lapack_int block = 1, split = size, failed = 0;
      const lapack_int found =
          la.dstein(LAPACK_COL_MAJOR, size, alpha.data(), beta.data(), 1, &theta, &block, &split, ritz.data(), size,
                    stein_work.data(), stein_iwork.data(), &failed);
      if (found != 0) return out;
      // The residual of the Ritz pair: beta_j times the last component of its vector.
      if (b * std::fabs(ritz[static_cast<Index>(j)]) <= 1e-11 * norm || b <= 1e-14 * frobenius) {
        used = size;
        break;
      }
      if (last) return out;
    }
    std::copy(u.begin(), u.end(), basis.begin() + static_cast<Index>(j + 1) * static_cast<Index>(nv));
    double* next = basis.data() + static_cast<Index>(j + 1) * nv;
    for (int i = 0; i < n; ++i) next[i] /= b;
  }
  if (used == 0 || !(norm > 0.0)) return out;

  // The Ritz vector x = Q s, its length made one, and its true residual.
  std::vector<double> x(nv);
  const lapack_int columns = used;
  la.dgemv("N", &ln, &columns, &unit, basis.data(), &ln, ritz.data(), &one, &none, x.data(), &one, 1);
  const double length = std::sqrt(dot(x.data(), x.data(), n));
  if (!(length > 0.0) || !std::isfinite(length)) return out;
  for (double& v : x) v /= length;
  product(x.data(), u.data());
  double residual = 0.0;
  for (int i = 0; i < n; ++i) {
    const double r = u[static_cast<Index>(i)] - theta * x[static_cast<Index>(i)];
    residual += r * r;
  }
  residual = std::sqrt(residual);
  const double gap = second - theta;
  if (!(residual <= 1e-10 * norm) || !(gap > 0.0)) return out;
  if (!(theta <= -1e-6 * norm && theta <= -1e-9 * frobenius)) return out;
  // The four largest components apart by more than twice the bound on their error.
  const double error = 2.0 * residual / gap + 1e-12;
  std::array<double, 4> largest{};
  for (const double v : x) {
    double m = std::fabs(v);
    for (double& l : largest)
      if (m > l) std::swap(m, l);
  }
  const int named = std::min(n - 1, 3);
  for (int k = 0; k < named; ++k)
    if (!(largest[static_cast<std::size_t>(k)] - largest[static_cast<std::size_t>(k + 1)] > 2.0 * error)) return out;

  // No eigenvalue below theta - delta.
  const double shift = theta - 1e-10 * norm;
  for (int i = 0; i < n; ++i) a[at(i, i, n)] -= shift;
  ensure_library_room();
  const lapack_int info = la.dpotrf(LAPACK_COL_MAJOR, 'L', n, a, n);
  library_has_room = true;
  if (info < 0) check("dpotrf", info);
  if (info != 0) return out;

  out.smallest = theta;
  out.largest = norm;
  out.vector = std::move(x);
  out.formed = true;
  return out;
}

}  // namespace

SmallestEigenvalue smallest_eigenvalue_by_lanczos(double* a, int n, const double* start) {
  if (n < 1 || n > CanonicalMaxTraits)
    throw std::invalid_argument("smallest_eigenvalue_by_lanczos: not a matrix the eigensolver takes");
  const OneThread la;
  return lanczos_smallest(*la, a, n, start);
}

SmallestEigenvalue smallest_eigenvalue_of_difference(const double* p, const double* g, int ld, int n) {
  if (n <= MaxTraits || n > CanonicalMaxTraits || ld < n)
    throw std::invalid_argument("smallest_eigenvalue_of_difference: not a matrix of more than 30 traits");
  SmallestEigenvalue out;
  const Index nv = static_cast<Index>(n);
  std::vector<double> a(nv * nv);
  const auto difference = [&] {
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i) a[at(i, j, n)] = p[at(i, j, ld)] - g[at(i, j, ld)];
  };
  const OneThread la;
  difference();
  ensure_library_room();
  const lapack_int info = la->dpotrf(LAPACK_COL_MAJOR, 'L', n, a.data(), n);
  library_has_room = true;
  if (info < 0) check("dpotrf", info);
  if (info == 0) {
    out.positive_definite = true;
    return out;
  }

  // Many traits: the Lanczos route, where it settles the check.
  if (n >= LanczosTraits) {
    difference();
    SmallestEigenvalue settled = lanczos_smallest(*la, a.data(), n, nullptr);
    if (settled.formed) return settled;
  }

  // The tridiagonal form H S H', S's smallest and largest eigenvalues, and the smallest
  // one's eigenvector z of S, then H z.
  difference();
  std::vector<double> diag(nv), off(nv), tau(nv);
  double query = 0.0;
  Index lwork = 5 * nv;
  if (la->dsytrd(LAPACK_COL_MAJOR, 'L', n, a.data(), n, diag.data(), off.data(), tau.data(), &query, -1) == 0)
    lwork = std::max(lwork, static_cast<Index>(query));
  if (la->dormtr(LAPACK_COL_MAJOR, 'L', 'L', 'N', n, 1, a.data(), n, tau.data(), diag.data(), n, &query, -1) == 0)
    lwork = std::max(lwork, static_cast<Index>(query));
  std::vector<double> work(lwork);
  check("dsytrd", la->dsytrd(LAPACK_COL_MAJOR, 'L', n, a.data(), n, diag.data(), off.data(), tau.data(), work.data(),
                             static_cast<lapack_int>(lwork)));
  if (!finite_all(diag.data(), n) || !finite_all(off.data(), n - 1)) return out;
  // Two eigenvalues of n by bisection, not all of them.
  double smallest = 0.0, top = 0.0;
  {
    const TridiagonalBisection bisection(n, diag.data(), off.data());
    smallest = bisection.eigenvalue(0);
    top = bisection.eigenvalue(n - 1);
  }
  const double largest = std::max(std::fabs(smallest), std::fabs(top));
  out.vector.assign(nv, 0.0);
  lapack_int one_block = 1;
  lapack_int split = n;
  lapack_int failed = 0;
  std::vector<lapack_int> iwork(nv);
  const lapack_int found = la->dstein(LAPACK_COL_MAJOR, n, diag.data(), off.data(), 1, &smallest, &one_block, &split,
                                      out.vector.data(), n, work.data(), iwork.data(), &failed);
  if (found < 0) check("dstein", found);
  if (found > 0) return out;  // inverse iteration did not converge
  check("dormtr", la->dormtr(LAPACK_COL_MAJOR, 'L', 'L', 'N', n, 1, a.data(), n, tau.data(), out.vector.data(), n,
                             work.data(), static_cast<lapack_int>(lwork)));
  out.smallest = smallest;
  out.largest = largest;
  out.formed = true;
  return out;
}

}  // namespace vcshrink
