// Beyond 30 traits the decomposition runs through LAPACK (Cholesky dpotrf, reduction
// dsygst, divide-and-conquer eigensolver dsyevd), each through its _work entry, which takes
// the storage sized once here and allocates nothing; up to 30 through Eigen's solvers on
// storage inside their objects (small_decomposition.h), since at a few traits loading the
// library and waking its threads costs more than the steps. The rest is plain loops. The
// library is loaded when a workspace beyond 30 traits is first sized, not with the
// program: loading it and starting its threads costs a run several times what a run of up
// to 30 traits takes.
#include "bending/canonical.h"

#include <dlfcn.h>
#ifdef __x86_64__
#include <immintrin.h>
#endif
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bending/small_decomposition.h"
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

// The three LAPACK entries the decomposition calls, from the library loaded once.
struct Lapack {
  decltype(&LAPACKE_dpotrf_work) dpotrf = nullptr;
  decltype(&LAPACKE_dsygst_work) dsygst = nullptr;
  decltype(&LAPACKE_dsyevd_work) dsyevd = nullptr;
};

template <typename Fn>
void find(void* library, const char* name, Fn& fn) {
  void* const symbol = dlsym(library, name);
  if (symbol == nullptr)
    throw std::runtime_error(std::string("the LAPACK library " VCSHRINK_LAPACKE_LIBRARY " lacks ") + name);
  std::memcpy(&fn, &symbol, sizeof fn);
}

// Loads the library on the first call (again after a failure); throws std::runtime_error
// naming it when it cannot be loaded.
const Lapack& lapack() {
  static const Lapack loaded = [] {
    void* const library = dlopen(VCSHRINK_LAPACKE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* const why = dlerror();
      throw std::runtime_error(std::string("the LAPACK library " VCSHRINK_LAPACKE_LIBRARY " could not be loaded: ") +
                               (why ? why : "unknown reason"));
    }
    Lapack l;
    find(library, "LAPACKE_dpotrf_work", l.dpotrf);
    find(library, "LAPACKE_dsygst_work", l.dsygst);
    find(library, "LAPACKE_dsyevd_work", l.dsyevd);
    return l;
  }();
  return loaded;
}

// Up to this many traits the decomposition runs through Eigen's solvers (small_*).
inline bool small(int n) { return n <= MaxTraits; }

inline Index at(int i, int j, int ld) { return static_cast<Index>(i) + static_cast<Index>(ld) * static_cast<Index>(j); }

// The lower triangle of the n x n block of a (leading dimension ld) into b (leading
// dimension n); false when one of its elements is not finite.
bool copy_lower(const double* a, int ld, int n, double* b) {
  bool finite = true;
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) {
      const double x = a[at(i, j, ld)];
      b[at(i, j, n)] = x;
      if (!std::isfinite(x)) finite = false;
    }
  return finite;
}

bool finite_lower(const double* a, int n) {
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i)
      if (!std::isfinite(a[at(i, j, n)])) return false;
  return true;
}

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

}  // namespace

void size_canonical(CanonicalWorkspace& ws, int n) {
  if (n < 1) throw std::invalid_argument("size_canonical: the number of traits must be at least 1");
  // The eigensolver counts its storage, 1 + 6 n + 2 n^2 doubles, in a 32-bit integer.
  if (n > CanonicalMaxTraits) throw std::length_error("size_canonical: too many traits for the eigensolver");
  const Index nn = static_cast<Index>(n) * static_cast<Index>(n);
  ws.n = 0;  // until every buffer has its size: no other call runs on it meanwhile
  ws.lambda.assign(static_cast<Index>(n), 0.0);
  ws.Q.assign(nn, 0.0);
  ws.L.assign(nn, 0.0);
  ws.y.assign(static_cast<Index>(n), 0.0);
  ws.z.assign(static_cast<Index>(n), 0.0);
  ws.yz.assign(static_cast<Index>(n), 0.0);
  ws.yy.assign(static_cast<Index>(n), 0.0);

  // The eigensolver's own storage, as it asks for it (at least what the smaller steps need);
  // Eigen's solvers for a few traits need none but the search's n.
  Index work = static_cast<Index>(n);
  Index iwork = 1;
  if (!small(n)) {
    const Lapack& la = lapack();
    double lwork = 0.0;
    lapack_int liwork = 0;
    const lapack_int info =
        la.dsyevd(LAPACK_COL_MAJOR, 'V', 'L', n, ws.Q.data(), n, ws.lambda.data(), &lwork, -1, &liwork, -1);
    work = 1 + 6 * static_cast<Index>(n) + 2 * nn;  // what it documents for vectors
    iwork = 3 + 5 * static_cast<Index>(n);
    if (info == 0) {
      work = std::max(work, static_cast<Index>(lwork));
      iwork = std::max(iwork, static_cast<Index>(liwork));
    }
  }
  ws.work.assign(work, 0.0);
  ws.iwork.assign(iwork, 0);
  ws.rho.fill(0.0);
  ws.n = n;
}

CanonicalDecomposition decompose_canonical(CanonicalWorkspace& ws, const CanonicalInput& in) {
  const int n = in.n;
  if (n < 1 || n != ws.n || in.ld < n || in.G == nullptr || in.R == nullptr)
    throw std::invalid_argument("decompose_canonical: the workspace is not sized for these matrices");
  CanonicalDecomposition d;
  const lapack_int lwork = static_cast<lapack_int>(ws.work.size());
  const lapack_int liwork = static_cast<lapack_int>(ws.iwork.size());
  // The three steps: Eigen's for a few traits, LAPACK's beyond.
  const auto cholesky = [&](double* a) {
    return small(n) ? small_cholesky(a, n) : lapack().dpotrf(LAPACK_COL_MAJOR, 'L', n, a, n) == 0;
  };
  const auto reduce = [&](double* a, const double* l) {
    if (small(n)) {
      small_reduce(a, l, n);
    } else {
      lapack().dsygst(LAPACK_COL_MAJOR, 1, 'L', n, a, n, l, n);
    }
  };
  const auto eigen = [&](bool vectors, double* a, double* w) {
    return small(n) ? small_eigen(vectors, a, n, w)
                    : lapack().dsyevd(LAPACK_COL_MAJOR, vectors ? 'V' : 'N', 'L', n, a, n, w, ws.work.data(), lwork,
                                      ws.iwork.data(), liwork) == 0;
  };

  // R = L L'. It exists only when R is positive definite; otherwise R's smallest
  // eigenvalue tells the user how far it is from that.
  const bool r_finite = copy_lower(in.R, in.ld, n, ws.L.data());
  if (!r_finite || !cholesky(ws.L.data())) {
    d.failure = CanonicalFailure::ResidualNotPositiveDefinite;
    d.residual_min_eigenvalue = NAN;
    if (r_finite) {
      copy_lower(in.R, in.ld, n, ws.Q.data());
      if (eigen(false, ws.Q.data(), ws.lambda.data())) d.residual_min_eigenvalue = ws.lambda[0];
    }
    return d;
  }

  // C = L^-1 G L^-T (lower triangle); its trace over n is the mean eigenvalue of R^-1 G.
  check_interrupt();
  const bool g_finite = copy_lower(in.G, in.ld, n, ws.Q.data());
  reduce(ws.Q.data(), ws.L.data());
  check_interrupt();
  if (in.eigmean) {
    d.eigmean = *in.eigmean;
  } else {
    double trace = 0.0;
    for (int k = 0; k < n; ++k) trace = trace + ws.Q[at(k, k, n)];
    d.eigmean = trace / static_cast<double>(n);
  }
  ws.eigmean = d.eigmean;
  if (!g_finite || !finite_lower(ws.Q.data(), n)) {
    d.failure = CanonicalFailure::NotFinite;
    return d;
  }

  // C = Q diag(lambda) Q', lambda ascending.
  if (!eigen(true, ws.Q.data(), ws.lambda.data())) {
    d.failure = CanonicalFailure::NoEigenvalues;
    return d;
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

  // var_h = (SCALE' GFPRIOR) SCALE, each sum from 0 in ascending index as the grid search
  // forms it; u = GFPRIOR SCALE, its rows summed in the same order.
  double var_h = 0.0;
  for (int j = 0; j < n; ++j) {
    double t = 0.0;
    for (int i = 0; i < n; ++i) t = t + s[i] * in.GFPRIOR[at(i, j, in.ld)];
    var_h = var_h + t * s[j];
    u[j] = t;
  }
  out.var_h = var_h;
  ws.h = var_h < MinAggregateVariance ? MinAggregateVariance : var_h;
  ws.cr = in.cr;

  // z = Q' L^-1 GFPRIOR SCALE; y = Q' L' SCALE.
  solve_lower(ws.L.data(), n, u);
  times_transposed(ws.Q.data(), n, u, ws.z.data());
  for (int i = 0; i < n; ++i) {
    const double* const col = ws.L.data() + at(0, i, n);
    double t = 0.0;
    for (int k = i; k < n; ++k) t = t + col[k] * s[k];
    u[i] = t;
  }
  times_transposed(ws.Q.data(), n, u, ws.y.data());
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

}  // namespace vcshrink
