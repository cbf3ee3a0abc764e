#include "parts/pooling.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>

namespace vcshrink::parts {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// out := a b for m x m matrices held row by row, each sum formed from 0 in ascending k.
void multiply(const double* a, const double* b, double* out, int m) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += a[i * m + k] * b[k * m + j];
      out[i * m + j] = s;
    }
}

// In-place Cholesky factor of the m x m matrix a (row by row; the lower triangle is
// used and written); false where it is not positive definite.
bool cholesky(int m, double* a) {
  for (int j = 0; j < m; ++j) {
    double d = a[j * m + j];
    for (int k = 0; k < j; ++k) d -= a[j * m + k] * a[j * m + k];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double l = std::sqrt(d);
    a[j * m + j] = l;
    for (int i = j + 1; i < m; ++i) {
      double s = a[i * m + j];
      for (int k = 0; k < j; ++k) s -= a[i * m + k] * a[j * m + k];
      a[i * m + j] = s / l;
    }
  }
  return true;
}

// From the Cholesky factor l (lower) to the full inverse inv (m x m); work holds m*m.
void inverse_from_cholesky(int m, const double* l, double* inv, double* work) {
  // work := L^-1, lower.
  std::fill(work, work + m * m, 0.0);
  for (int j = 0; j < m; ++j) {
    work[j * m + j] = 1.0 / l[j * m + j];
    for (int i = j + 1; i < m; ++i) {
      double s = 0.0;
      for (int k = j; k < i; ++k) s -= l[i * m + k] * work[k * m + j];
      work[i * m + j] = s / l[i * m + i];
    }
  }
  // inv := L^-T L^-1.
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int k = i; k < m; ++k) s += work[k * m + i] * work[k * m + j];
      inv[i * m + j] = inv[j * m + i] = s;
    }
  }
}

// The log-likelihood at sigma and, where grad is given, its derivative with respect to
// sigma's elements (symmetric, n x n). NaN where a block is not positive definite.
class Likelihood {
 public:
  Likelihood(const std::vector<Part>& parts, int n) : parts_(parts), n_(n) {
    int m = 1;
    for (const Part& p : parts) m = std::max(m, static_cast<int>(p.traits.size()));
    const std::size_t mm = static_cast<std::size_t>(m) * static_cast<std::size_t>(m);
    block_.resize(mm);
    inv_.resize(mm);
    work_.resize(mm);
    prod_.resize(mm);
  }

  double evaluate(const std::vector<double>& sigma, std::vector<double>* grad) {
    if (grad) std::fill(grad->begin(), grad->end(), 0.0);
    double total = 0.0;
    for (const Part& p : parts_) {
      const int m = static_cast<int>(p.traits.size());
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) block_[i * m + j] = sigma[static_cast<std::size_t>(p.traits[i] * n_ + p.traits[j])];
      if (!cholesky(m, block_.data())) return NaN;
      double logdet = 0.0;
      for (int i = 0; i < m; ++i) logdet += std::log(block_[i * m + i]);
      logdet *= 2.0;
      inverse_from_cholesky(m, block_.data(), inv_.data(), work_.data());
      if (keep_inverses_) {
        std::vector<double>& kept = inverses_[static_cast<std::size_t>(&p - parts_.data())];
        kept.assign(inv_.begin(), inv_.begin() + m * m);
      }
      double trace = 0.0;
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) trace += inv_[i * m + j] * p.values[static_cast<std::size_t>(j * m + i)];
      total += p.weight * (logdet + trace);
      if (!grad) continue;
      // prod := S^-1 C S^-1, then the derivative -nu/2 (S^-1 - S^-1 C S^-1).
      multiply(p.values.data(), inv_.data(), work_.data(), m);  // C S^-1
      multiply(inv_.data(), work_.data(), prod_.data(), m);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
          (*grad)[static_cast<std::size_t>(p.traits[i] * n_ + p.traits[j])] +=
              -0.5 * p.weight * (inv_[i * m + j] - prod_[i * m + j]);
    }
    return -0.5 * total;
  }

  // From now on evaluate keeps each block's inverse for apply_information.
  void keep_inverses() {
    keep_inverses_ = true;
    inverses_.resize(parts_.size());
  }

  // out := the expected information applied to v (symmetric n x n) at the sigma of the
  // last evaluation: sum_k nu_k / 2 S_k^-1 V_k S_k^-1, each block in its place. With
  // observed, the observed information, -d2 l: sum_k nu_k (sym(W_k C_k S_k^-1) - W_k / 2),
  // W_k = S_k^-1 V_k S_k^-1.
  void apply_information(const std::vector<double>& v, std::vector<double>& out, bool observed = false) {
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t q = 0; q < parts_.size(); ++q) {
      const Part& p = parts_[q];
      const std::vector<double>& inv = inverses_[q];
      const int m = static_cast<int>(p.traits.size());
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
          double s = 0.0;
          for (int k = 0; k < m; ++k) s += v[static_cast<std::size_t>(p.traits[i] * n_ + p.traits[k])] * inv[k * m + j];
          work_[i * m + j] = s;
        }
      multiply(inv.data(), work_.data(), prod_.data(), m);  // W
      if (!observed) {
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < m; ++j)
            out[static_cast<std::size_t>(p.traits[i] * n_ + p.traits[j])] += 0.5 * p.weight * prod_[i * m + j];
        continue;
      }
      multiply(p.values.data(), inv.data(), block_.data(), m);  // C S^-1
      multiply(prod_.data(), block_.data(), work_.data(), m);  // W C S^-1
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
          out[static_cast<std::size_t>(p.traits[i] * n_ + p.traits[j])] +=
              p.weight * (0.5 * (work_[i * m + j] + work_[j * m + i]) - 0.5 * prod_[i * m + j]);
    }
  }

  // The diagonal of <J d, I J d> over d = e_a e_c' (n x r), I the expected information at
  // the sigma of the last evaluation and J d = d l' + l d': sum over the parts holding
  // trait a of nu (W_aa x'W x + (W x)_a^2), x the part's rows of l's column c, W = S_k^-1.
  void information_diagonal(const Eigen::MatrixXd& l, Eigen::MatrixXd& out) {
    out.setZero(l.rows(), l.cols());
    for (std::size_t q = 0; q < parts_.size(); ++q) {
      const Part& p = parts_[q];
      const std::vector<double>& inv = inverses_[q];
      const int m = static_cast<int>(p.traits.size());
      for (Eigen::Index c = 0; c < l.cols(); ++c) {
        double xwx = 0.0;
        for (int i = 0; i < m; ++i) {
          double s = 0.0;
          for (int k = 0; k < m; ++k) s += inv[i * m + k] * l(p.traits[k], c);
          work_[i] = s;  // W x
          xwx += l(p.traits[i], c) * s;
        }
        for (int i = 0; i < m; ++i) out(p.traits[i], c) += p.weight * (inv[i * m + i] * xwx + work_[i] * work_[i]);
      }
    }
  }

 private:
  const std::vector<Part>& parts_;
  int n_;
  bool keep_inverses_ = false;
  std::vector<std::vector<double>> inverses_;
  std::vector<double> block_, inv_, work_, prod_;
};

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

double smallest_eigenvalue(int n, const std::vector<double>& m) {
  if (n == 0) return NaN;
  const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> a(m.data(), n, n);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(a, Eigen::EigenvaluesOnly);
  return es.info() == Eigen::Success ? es.eigenvalues()(0) : NaN;
}

}  // namespace

double log_likelihood(const std::vector<Part>& parts, int n, const std::vector<double>& sigma) {
  Likelihood lik(parts, n);
  return lik.evaluate(sigma, nullptr);
}

std::vector<double> maximise_likelihood(const std::vector<Part>& parts, int n, const PoolOptions& options,
                                        PooledComponent& out, Trace* trace) {
  const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  double total_weight = 0.0;
  for (const Part& p : parts) total_weight += p.weight;
  Likelihood lik(parts, n);
  std::vector<double> sigma(nn, 0.0), grad(nn, 0.0);

  // Every analysis holds every trait: the weighted mean of the estimates is the maximum.
  bool complete = true;
  for (const Part& p : parts) complete = complete && static_cast<int>(p.traits.size()) == n;
  if (complete) {
    for (const Part& p : parts)
      for (std::size_t e = 0; e < nn; ++e) sigma[e] += p.weight * p.values[e];
    for (double& x : sigma) x /= total_weight;
    if (parts.size() == 1) sigma = parts[0].values;
    out.iterations = 0;
    out.log_likelihood = lik.evaluate(sigma, nullptr);
    out.converged = true;
    if (trace) trace->log_likelihoods.push_back(out.log_likelihood);
    return sigma;
  }

  // Start: the weighted mean variance of each trait, no covariances.
  std::vector<double> vsum(static_cast<std::size_t>(n), 0.0), wsum(static_cast<std::size_t>(n), 0.0);
  for (const Part& p : parts) {
    const std::size_t m = p.traits.size();
    for (std::size_t i = 0; i < m; ++i) {
      vsum[static_cast<std::size_t>(p.traits[i])] += p.weight * p.values[i * m + i];
      wsum[static_cast<std::size_t>(p.traits[i])] += p.weight;
    }
  }
  for (int i = 0; i < n; ++i) sigma[static_cast<std::size_t>(i * n + i)] = vsum[i] / wsum[i];
  double ll = lik.evaluate(sigma, &grad);
  if (trace) trace->log_likelihoods.push_back(ll);

  // EM steps to start: sigma + 2 sigma D sigma / sum nu, D the derivative; never lower l.
  const int em_steps = 20;
  std::vector<double> tmp(nn), next(nn);
  int iterations = 0;
  const auto mul = [n](const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& c) {
    std::fill(c.begin(), c.end(), 0.0);
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k) {
        const double aik = a[static_cast<std::size_t>(i * n + k)];
        if (aik == 0.0) continue;
        const double* bk = &b[static_cast<std::size_t>(k * n)];
        double* ci = &c[static_cast<std::size_t>(i * n)];
        for (int j = 0; j < n; ++j) ci[j] += aik * bk[j];
      }
  };
  for (int it = 0; it < em_steps && iterations < options.max_iterations; ++it) {
    mul(grad, sigma, tmp);
    mul(sigma, tmp, next);
    for (std::size_t e = 0; e < nn; ++e) next[e] = sigma[e] + 2.0 * next[e] / total_weight;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < i; ++j) {
        const double s = 0.5 * (next[static_cast<std::size_t>(i * n + j)] + next[static_cast<std::size_t>(j * n + i)]);
        next[static_cast<std::size_t>(i * n + j)] = next[static_cast<std::size_t>(j * n + i)] = s;
      }
    std::vector<double> g2(nn);
    const double l2 = lik.evaluate(next, &g2);
    if (!(l2 >= ll)) break;  // rounding at the maximum: stop here
    sigma.swap(next);
    grad.swap(g2);
    ll = l2;
    ++iterations;
    if (trace) trace->log_likelihoods.push_back(ll);
  }

  // Fisher scoring on sigma itself: the step solves I(sigma) delta = D by conjugate
  // gradients (I applied block by block, never formed), then is halved until sigma stays
  // positive definite and l rises enough. Near a maximum on the boundary the halved steps
  // approach it geometrically.
  lik.keep_inverses();
  ll = lik.evaluate(sigma, &grad);
  int calm = 0;                                              // consecutive steps within the tolerance
  int cut = 0;                                               // consecutive steps cut short
  double last_dl = std::numeric_limits<double>::infinity();  // the change of l by the last step
  bool converged = false;
  {
    std::vector<double> delta(nn), r(nn), pdir(nn), ap(nn), trial_sigma(nn), trial_grad(nn);
    const auto dot = [](const std::vector<double>& a, const std::vector<double>& b) {
      double s = 0.0;
      for (std::size_t e = 0; e < a.size(); ++e) s += a[e] * b[e];
      return s;
    };
    while (iterations < options.max_iterations) {
      // Conjugate gradients from 0 for H delta = grad, H the observed information
      // (Newton); stopped where H shows a negative curvature, and redone with the expected
      // information (scoring) where that happens at once.
      const auto solve = [&](bool observed) {
        std::fill(delta.begin(), delta.end(), 0.0);
        r = grad;
        pdir = r;
        double rr = dot(r, r);
        const double stop = 1e-28 * rr;
        for (int cg = 0; cg < 10 * n + 50 && rr > stop; ++cg) {
          lik.apply_information(pdir, ap, observed);
          const double pap = dot(pdir, ap);
          if (!(pap > 0.0)) return false;
          const double a = rr / pap;
          for (std::size_t e = 0; e < nn; ++e) delta[e] += a * pdir[e], r[e] -= a * ap[e];
          const double rr2 = dot(r, r);
          for (std::size_t e = 0; e < nn; ++e) pdir[e] = r[e] + (rr2 / rr) * pdir[e];
          rr = rr2;
        }
        return true;
      };
      if (!solve(true)) solve(false);
      const double slope = dot(grad, delta);
      // The step itself within the tolerance: at the maximum, whatever rounding does to l.
      if (max_abs(delta) <= options.tolerance * max_abs(sigma) &&
          std::abs(slope) <= options.tolerance * std::max(1.0, std::abs(ll))) {
        converged = true;
        break;
      }
      if (!(slope > 0.0)) break;
      double step = 1.0, l2 = NaN;
      bool accepted = false;
      for (int b = 0; b < 60; ++b) {
        // The lower triangle's step, mirrored: sigma stays exactly symmetric.
        for (int i = 0; i < n; ++i)
          for (int j = 0; j <= i; ++j) {
            const std::size_t e = static_cast<std::size_t>(i * n + j), t = static_cast<std::size_t>(j * n + i);
            trial_sigma[e] = trial_sigma[t] = sigma[e] + step * delta[e];
          }
        l2 = lik.evaluate(trial_sigma, &trial_grad);
        if (!std::isnan(l2) && l2 >= ll + 1e-4 * step * slope && (l2 > ll || step == 1.0)) {
          // Positive definite as a whole, not only block by block.
          Eigen::LLT<Eigen::MatrixXd> check(
              Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                  trial_sigma.data(), n, n));
          if (check.info() == Eigen::Success) {
            accepted = true;
            break;
          }
        }
        step *= 0.5;
      }
      if (!accepted) {
        lik.evaluate(sigma, &grad);  // back to the inverses at sigma
        // No step raises l any more, and the last one changed it within the tolerance:
        // l is at its maximum to the precision it can be computed with.
        converged = last_dl <= options.tolerance * std::max(1.0, std::abs(ll));
        break;
      }
      ++iterations;
      double dsig = 0.0;
      for (std::size_t e = 0; e < nn; ++e) dsig = std::max(dsig, std::abs(trial_sigma[e] - sigma[e]));
      const double dl = std::abs(l2 - ll);
      sigma.swap(trial_sigma);
      grad.swap(trial_grad);
      ll = l2;
      if (trace) trace->log_likelihoods.push_back(ll);
      // Only a whole step tells that sigma stopped changing: a step cut short by the
      // boundary is small for that reason alone. Steps cut again and again mean a maximum
      // on the boundary, which the factor search below reaches.
      const bool l_calm = dl <= options.tolerance * std::max(1.0, std::abs(ll));
      const bool calm_step = step == 1.0 && l_calm && dsig <= options.tolerance * max_abs(sigma);
      calm = calm_step ? calm + 1 : 0;
      cut = step == 1.0 || l_calm ? 0 : cut + 1;
      last_dl = dl;
      if (calm >= 2) {
        converged = true;
        break;
      }
      if (cut >= 8) break;
    }
  }
  if (converged) {
    out.iterations = iterations;
    out.log_likelihood = ll;
    out.converged = true;
    return sigma;
  }

  // Newton steps on a factor L (n x r) of sigma = L L', which keeps sigma positive
  // semidefinite and lets a maximum on the boundary have rank r < n. A full-rank factor
  // meets such a maximum with columns whose effect on l is of fourth order, and its
  // Newton steps crawl there; with r the rank of the maximum, the maximum in L is regular
  // but for turning L into L Q (which leaves sigma alone), and the steps converge fast.
  // With D the derivative of l in sigma and I its observed information, the curvature of
  // -l along d is <J d, I J d> - 2 tr(d' D d), J d = d L' + L d'. The step solves that
  // system by conjugate gradients (stopped at a negative curvature), then is halved until
  // l rises enough. After each step, directions of small eigenvalue along which l falls
  // leave L where that does not lower l; and before the maximum is taken as reached, the
  // eigenvalues of D must show that no direction outside sigma's range raises l beyond
  // the tolerance, or L gains columns along those that do.
  using Mat = Eigen::MatrixXd;
  using MatMap = Eigen::Map<Mat>;
  Mat L;
  {
    Eigen::SelfAdjointEigenSolver<Mat> es(MatMap(sigma.data(), n, n));
    L = es.eigenvectors() * es.eigenvalues().cwiseMax(0.0).cwiseSqrt().asDiagonal();
  }
  std::vector<double> trial_sigma(nn), trial_grad(nn), jd(nn), ijd(nn);
  // s := L L', exactly symmetric.
  const auto form = [n](const Mat& f, std::vector<double>& s) {
    Mat m = Mat::Zero(n, n);
    if (f.cols() > 0) m.selfadjointView<Eigen::Lower>().rankUpdate(f);
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i)
        s[static_cast<std::size_t>(i * n + j)] = s[static_cast<std::size_t>(j * n + i)] = m(i, j);
  };
  form(L, sigma);
  {
    const double f = lik.evaluate(sigma, &grad);
    // sigma as the factor forms it may differ from the last sigma in its last bits.
    ll = std::isnan(f) ? ll : f;
    if (trace && !std::isnan(f) && f < trace->log_likelihoods.back()) trace->log_likelihoods.back() = f;
    if (std::isnan(f)) {
      out.iterations = iterations;
      out.log_likelihood = ll;
      out.converged = false;
      return sigma;
    }
  }
  Mat D(n, n), G, dL, R, Z, P, HP, M, trialL;
  double first_gnorm = 0.0;  // the derivative's size at the first step, for the forcing term
  int unresolved = 0;        // whole steps in a row taken though l could not resolve their gain
  const auto load_derivative = [&] {
    const MatMap g(grad.data(), n, n);
    D = 0.5 * (g + g.transpose());
  };
  // out := the curvature of -l applied to d (n x r).
  const auto curvature = [&](const Mat& d, Mat& out) {
    Mat j = d * L.transpose();
    j += j.transpose().eval();
    MatMap(jd.data(), n, n) = j;
    lik.apply_information(jd, ijd, true);
    const MatMap i(ijd.data(), n, n);
    j = i + i.transpose();  // 2 I(J d), symmetrised
    out.noalias() = j * L;
    out.noalias() -= 2.0 * (D * d);
  };
  const auto scale_l = [&] { return options.tolerance * std::max(1.0, std::abs(ll)); };
  // The smallest gain of l that its evaluation (a sum over the parts) resolves.
  const auto resolution = [&] { return 64.0 * std::numeric_limits<double>::epsilon() * std::abs(ll); };
  bool stale = false;  // the likelihood's kept inverses belong to a rejected trial
  // Accepts the trial factor where l does not fall; the inverses are then at it.
  const auto try_factor = [&](const Mat& f, double at_least) {
    form(f, trial_sigma);
    const double l2 = lik.evaluate(trial_sigma, &trial_grad);
    if (std::isnan(l2) || !(l2 >= at_least)) {
      stale = true;
      return false;
    }
    L = f;
    sigma.swap(trial_sigma);
    grad.swap(trial_grad);
    ll = l2;
    stale = false;
    if (trace) trace->log_likelihoods.push_back(ll);
    return true;
  };
  // Takes the Newton step's trial (trialL, trial_sigma, trial_grad, at l2) as one iteration.
  const auto take_trial = [&](double l2) {
    L.swap(trialL);
    sigma.swap(trial_sigma);
    grad.swap(trial_grad);
    ll = l2;
    stale = false;
    ++iterations;
    if (trace) trace->log_likelihoods.push_back(ll);
  };
  // Whether l is at its maximum outside sigma's range: each positive eigenvalue mu of D,
  // with vector u, gains mu^2 / 2c at most by moving sigma t = mu / c along u u', c the
  // expected information along u u'. Where that gain or move is beyond the tolerance for
  // some of them, L gains the columns sqrt(t) u of all those (scaled by halves until l
  // rises): Added, or Stuck where no such columns raise l though they promise a gain
  // that l resolves.
  enum class Outside { AtMaximum, Added, Stuck };
  const auto check_outside = [&]() {
    if (stale) {
      lik.evaluate(sigma, &grad);
      stale = false;
    }
    load_derivative();
    if (!D.allFinite()) return Outside::Stuck;
    Eigen::SelfAdjointEigenSolver<Mat> es(D);
    if (es.info() != Eigen::Success) return Outside::Stuck;
    std::vector<Eigen::Index> add;
    std::vector<double> move;
    double gain = 0.0;
    for (Eigen::Index j = n - 1; j >= 0 && es.eigenvalues()(j) > 0.0; --j) {
      const double mu = es.eigenvalues()(j);
      const Eigen::VectorXd u = es.eigenvectors().col(j);
      MatMap(jd.data(), n, n) = u * u.transpose();
      lik.apply_information(jd, ijd, false);
      const double c = MatMap(jd.data(), n, n).cwiseProduct(MatMap(ijd.data(), n, n)).sum();
      const double t = c > 0.0 ? mu / c : max_abs(sigma);
      if (t <= options.tolerance * max_abs(sigma) && 0.5 * mu * t <= scale_l()) continue;
      add.push_back(j);
      move.push_back(t);
      gain += 0.5 * mu * t;
    }
    if (add.empty()) return Outside::AtMaximum;
    const Eigen::Index r = L.cols(), extra = static_cast<Eigen::Index>(add.size());
    Mat f(n, r + extra);
    f.leftCols(r) = L;
    for (double s = 1.0; s > 1e-30; s *= 0.5) {
      for (Eigen::Index k = 0; k < extra; ++k)
        f.col(r + k) =
            std::sqrt(s * move[static_cast<std::size_t>(k)]) * es.eigenvectors().col(add[static_cast<std::size_t>(k)]);
      if (try_factor(f, std::nextafter(ll, std::numeric_limits<double>::infinity()))) {
        ++iterations;  // a step like the others: the cap bounds these too
        return Outside::Added;
      }
    }
    // No column raises l: where the gain promised is one that l does not resolve, sigma
    // is at the maximum as closely as l tells.
    return gain <= resolution() ? Outside::AtMaximum : Outside::Stuck;
  };
  // Directions of sigma with an eigenvalue below tau times the largest along which l
  // falls leave the factor where l does not fall, tau from 1e-2 down to 1e-12.
  const auto drop_small = [&]() {
    const int r = static_cast<int>(L.cols());
    if (r < 2) return false;
    Eigen::SelfAdjointEigenSolver<Mat> es(L.transpose() * L);
    const Mat lw = L * es.eigenvectors();  // column j: sqrt(lambda_j) u_j, ascending
    const Eigen::VectorXd lambda = es.eigenvalues();
    load_derivative();
    const Mat dlw = D * lw;
    int last = -1;
    for (double tau = 1e-2; tau >= 1e-12; tau *= 1e-2) {
      std::vector<int> keep;
      for (int j = 0; j < r; ++j)
        if (!(lambda(j) <= tau * lambda(r - 1) && lw.col(j).dot(dlw.col(j)) <= 0.0)) keep.push_back(j);
      const int dropped = r - static_cast<int>(keep.size());
      if (dropped == 0) return false;
      if (dropped == last || keep.empty()) continue;
      last = dropped;
      Mat f(n, static_cast<Eigen::Index>(keep.size()));
      for (std::size_t k = 0; k < keep.size(); ++k) f.col(static_cast<Eigen::Index>(k)) = lw.col(keep[k]);
      if (try_factor(f, ll)) return true;
    }
    return false;
  };
  calm = 0;
  last_dl = std::numeric_limits<double>::infinity();
  while (iterations < options.max_iterations) {
    if (stale) {
      lik.evaluate(sigma, &grad);
      stale = false;
    }
    load_derivative();
    const Eigen::Index r = L.cols();
    // G := the derivative of l in L, 2 D L: the ascent direction.
    G.noalias() = 2.0 * (D * L);
    // Preconditioned by the curvature's diagonal (the expected information's part of it),
    // and solved only as far as the derivative is small (inexact Newton: the closer to
    // the maximum, the closer to the whole Newton step).
    lik.information_diagonal(L, M);
    for (Eigen::Index c = 0; c < r; ++c)
      for (int a = 0; a < n; ++a) {
        const double h = M(a, c) - 2.0 * D(a, a);
        M(a, c) = h > 0.0 && std::isfinite(h) ? 1.0 / h : 0.0;
      }
    {
      const double top = M.maxCoeff();
      for (Eigen::Index e = 0; e < M.size(); ++e)
        M.data()[e] = M.data()[e] > 0.0 ? M.data()[e] : (top > 0.0 ? top : 1.0);
    }
    const double gnorm = G.norm();
    if (!(first_gnorm > 0.0)) first_gnorm = gnorm;
    const double eta = std::min(0.1, gnorm / first_gnorm);
    dL = Mat::Zero(n, r);
    R = G;
    Z = M.cwiseProduct(R);
    P = Z;
    double rz = R.cwiseProduct(Z).sum();
    const double stop = std::max(1e-28, eta * eta) * R.squaredNorm();
    for (int cg = 0; cg < 10 * n + 50 && R.squaredNorm() > stop; ++cg) {
      curvature(P, HP);
      const double php = P.cwiseProduct(HP).sum();
      if (!(php > 0.0)) {
        if (cg == 0) dL = Z;  // no curvature to go by: along the scaled derivative
        break;
      }
      const double a = rz / php;
      dL += a * P;
      R -= a * HP;
      Z = M.cwiseProduct(R);
      const double rz2 = R.cwiseProduct(Z).sum();
      P = Z + (rz2 / rz) * P;
      rz = rz2;
    }
    const double slope = G.cwiseProduct(dL).sum();
    // The whole step's change of sigma (to first order, J dL: turning L into L Q, where
    // rounding leaves the step free, changes nothing) within the tolerance, or no step
    // raises l after a last change of l within it: at the maximum within sigma's range.
    double change = 0.0;
    {
      const Mat j = dL * L.transpose();
      change = (j + j.transpose()).cwiseAbs().maxCoeff();
    }
    // So is a Newton step whose predicted gain, at most the slope, is below what the
    // evaluation of l resolves: no comparison of l could tell it from a step down, and
    // sigma is then known as closely as l determines it.
    bool inside = change <= options.tolerance * max_abs(sigma) && std::abs(slope) <= scale_l();
    trialL = L + dL;
    if (!inside && std::abs(slope) <= resolution()) {
      inside = true;
      // Such a step is still taken whole where l does not fall (a few in a row at most):
      // this close to the maximum it brings sigma nearer by far than l can tell.
      if (slope > 0.0 && unresolved < 3) {
        form(trialL, trial_sigma);
        const double l2 = lik.evaluate(trial_sigma, &trial_grad);
        if (!std::isnan(l2) && l2 >= ll) {
          take_trial(l2);
          ++unresolved;
          continue;
        }
        stale = true;
      }
    }
    bool accepted = false;
    double step = 1.0;
    if (!inside && slope > 0.0) {
      for (int b = 0; b < 60 && !accepted; ++b, step *= 0.5) {
        trialL = L + step * dL;
        form(trialL, trial_sigma);
        const double l2 = lik.evaluate(trial_sigma, &trial_grad);
        accepted = !std::isnan(l2) && l2 >= ll + 1e-4 * step * slope && (l2 > ll || step == 1.0);
        if (accepted) {
          const double dl = std::abs(l2 - ll);
          double dsig = 0.0;
          for (std::size_t e = 0; e < nn; ++e) dsig = std::max(dsig, std::abs(trial_sigma[e] - sigma[e]));
          take_trial(l2);
          unresolved = 0;
          const bool calm_step = step == 1.0 && dl <= scale_l() && dsig <= options.tolerance * max_abs(sigma);
          calm = calm_step ? calm + 1 : 0;
          last_dl = dl;
        }
      }
      if (!accepted) stale = true;
      if (!accepted && last_dl <= scale_l()) inside = true;
    }
    if (accepted && drop_small()) calm = 0;
    if (accepted && calm < 2) continue;
    if (!accepted && !inside) break;  // no ascent from here: not converged
    const Outside o = check_outside();
    if (o == Outside::AtMaximum) {
      converged = true;
      break;
    }
    if (o == Outside::Stuck) break;
    calm = 0;
    last_dl = std::numeric_limits<double>::infinity();
  }
  out.iterations = iterations;
  out.log_likelihood = ll;
  out.converged = converged;
  return sigma;
}

std::vector<Part> component_parts(const PartsTable& table, Component c, const std::vector<std::string>& traits,
                                  const std::string* analysis) {
  std::unordered_map<std::string, int> index;
  for (std::size_t i = 0; i < traits.size(); ++i) index.emplace(traits[i], static_cast<int>(i));
  std::vector<Part> parts;
  std::unordered_map<std::string, std::size_t> by_name;
  std::vector<std::vector<const PartRow*>> rows;
  for (const PartRow& r : table.rows) {
    if (r.component != c) continue;
    if (analysis != nullptr) {
      if (r.analysis != *analysis) continue;
      // A part over other traits than those asked for is not the part sought.
      if (!index.contains(r.trait_1) || !index.contains(r.trait_2)) return {};
    }
    auto [it, added] = by_name.emplace(r.analysis, parts.size());
    if (added) {
      parts.push_back({r.analysis, {}, {}, r.weight});
      rows.emplace_back();
    }
    rows[it->second].push_back(&r);
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    Part& p = parts[k];
    std::vector<int> t;
    for (const PartRow* r : rows[k]) {
      t.push_back(index.at(r->trait_1));
      t.push_back(index.at(r->trait_2));
      if (r->weight != p.weight) {
        throw PoolError("analysis " + quoted(p.analysis) + " gives its " + component_name(c) +
                        " elements different weights (line " + std::to_string(r->line) + ")");
      }
    }
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
    p.traits = t;
    const std::size_t m = t.size();
    p.values.assign(m * m, NaN);
    const auto local = [&](int trait) {
      return static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), trait) - t.begin());
    };
    for (const PartRow* r : rows[k]) {
      const std::size_t i = local(index.at(r->trait_1)), j = local(index.at(r->trait_2));
      p.values[i * m + j] = p.values[j * m + i] = r->estimate;
    }
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j <= i; ++j)
        if (std::isnan(p.values[i * m + j])) {
          throw PoolError("analysis " + quoted(p.analysis) + " gives no " + component_name(c) + " element " +
                          quoted(traits[static_cast<std::size_t>(t[j])]) + ", " +
                          quoted(traits[static_cast<std::size_t>(t[i])]) +
                          " (an analysis gives every pair of its traits)");
        }
  }
  return parts;
}

namespace {

// The traits a component names, in the table's order.
std::vector<std::string> component_traits(const PartsTable& table, Component c) {
  std::map<std::string, bool> named;
  for (const PartRow& r : table.rows)
    if (r.component == c) named[r.trait_1] = named[r.trait_2] = true;
  std::vector<std::string> out;
  for (const std::string& t : table.traits)
    if (named.count(t)) out.push_back(t);
  return out;
}

// Mean, standard errors, spread and unobserved pairs of one component, from its rows.
void element_figures(const PartsTable& table, Component c, PooledComponent& out, std::vector<double>& mean) {
  const int n = out.size;
  const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  std::unordered_map<std::string, int> index;
  for (int i = 0; i < n; ++i) index.emplace(out.traits[static_cast<std::size_t>(i)], i);
  std::vector<double> wsum(nn, 0.0), sum(nn, 0.0), se2(nn, 0.0), lo(nn, NaN), hi(nn, NaN);
  std::vector<char> all_se(nn, 1);
  for (const PartRow& r : table.rows) {
    if (r.component != c) continue;
    const int a = index.at(r.trait_1), b = index.at(r.trait_2);
    for (const std::size_t e : {static_cast<std::size_t>(a * n + b), static_cast<std::size_t>(b * n + a)}) {
      if (a == b && e != static_cast<std::size_t>(a * n + b)) continue;
      wsum[e] += r.weight;
      sum[e] += r.weight * r.estimate;
      if (r.se)
        se2[e] += r.weight * r.weight * *r.se * *r.se;
      else
        all_se[e] = 0;
      lo[e] = std::isnan(lo[e]) ? r.estimate : std::min(lo[e], r.estimate);
      hi[e] = std::isnan(hi[e]) ? r.estimate : std::max(hi[e], r.estimate);
    }
  }
  mean.assign(nn, NaN);
  out.se.assign(nn, NaN);
  out.has_se = false;
  out.largest_spread = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      const std::size_t e = static_cast<std::size_t>(i * n + j), t = static_cast<std::size_t>(j * n + i);
      if (wsum[e] == 0.0) {
        out.unobserved_pairs.push_back(
            {out.traits[static_cast<std::size_t>(j)], out.traits[static_cast<std::size_t>(i)]});
        continue;
      }
      mean[e] = mean[t] = sum[e] / wsum[e];
      if (all_se[e]) {
        out.se[e] = out.se[t] = std::sqrt(se2[e]) / wsum[e];
        out.has_se = true;
      }
      if (hi[e] - lo[e] > out.largest_spread) {
        out.largest_spread = hi[e] - lo[e];
        out.spread_pair = {out.traits[static_cast<std::size_t>(j)], out.traits[static_cast<std::size_t>(i)]};
      }
    }
}

std::string pair_list(const std::vector<TraitPair>& pairs) {
  std::string s;
  for (std::size_t i = 0; i < pairs.size() && i < 5; ++i) {
    if (i > 0) s += "; ";
    s += quoted(pairs[i].trait_1) + ", " + quoted(pairs[i].trait_2);
  }
  if (pairs.size() > 5) s += "; and " + std::to_string(pairs.size() - 5) + " more";
  return s;
}

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

double smallest_of(const Part& p) {
  const int m = static_cast<int>(p.traits.size());
  return smallest_eigenvalue(m, p.values);
}

// Whether a part is positive semidefinite, allowing for rounding.
bool semidefinite(const Part& p) {
  const int m = static_cast<int>(p.traits.size());
  const Eigen::Map<const RowMatrix> a(p.values.data(), m, m);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(a, Eigen::EigenvaluesOnly);
  if (es.info() != Eigen::Success) return false;
  const double scale = es.eigenvalues().cwiseAbs().maxCoeff();
  return es.eigenvalues()(0) >= -1e-12 * scale;
}

// Bends a genetic part toward its residual part by the smallest grid factor 0.001 k
// that makes it positive semidefinite; the factor.
double bend_part(Part& g, const Part& r) {
  const int m = static_cast<int>(g.traits.size());
  const Eigen::Map<const RowMatrix> gm(g.values.data(), m, m), rm(r.values.data(), m, m);
  Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> es(gm, rm, Eigen::EigenvaluesOnly);
  if (es.info() != Eigen::Success) {
    throw PoolError("analysis " + quoted(g.analysis) +
                    ": its genetic part cannot be bent, its residual part is not positive definite");
  }
  const Eigen::VectorXd ev = es.eigenvalues();
  const double mean = ev.mean();
  int k = 0;
  for (; k <= 1000; ++k) {
    const double f = 0.001 * k;
    if ((1.0 - f) * ev(0) + f * mean >= 0.0) break;
  }
  if (k > 1000) {
    throw PoolError("analysis " + quoted(g.analysis) +
                    ": no bending factor makes its genetic part positive semidefinite");
  }
  const double f = 0.001 * k;
  for (std::size_t e = 0; e < g.values.size(); ++e) g.values[e] = (1.0 - f) * g.values[e] + f * mean * r.values[e];
  return f;
}

PooledComponent pool_component(const PartsTable& table, Component c, const PoolOptions& options,
                               std::vector<BentPart>* bent) {
  PooledComponent out;
  out.traits = component_traits(table, c);
  out.size = static_cast<int>(out.traits.size());
  const int n = out.size;
  if (n == 0) throw PoolError(std::string("the parts table has no ") + component_name(c) + " rows");
  std::vector<double> mean;
  element_figures(table, c, out, mean);
  std::vector<Part> parts = component_parts(table, c, out.traits);
  out.analyses = static_cast<int>(parts.size());
  if (options.method == PoolMethod::Mean || c == Component::Prior) {
    if (!out.unobserved_pairs.empty()) {
      throw PoolError(std::string("no analysis estimates the ") + component_name(c) + " element" +
                      (out.unobserved_pairs.size() > 1 ? "s " : " ") + pair_list(out.unobserved_pairs) +
                      (c == Component::Prior ? "" : " (the mean cannot fill them; --pool ml can)"));
    }
    out.matrix = mean;
    out.iterations = 0;
    out.log_likelihood = NaN;
    out.converged = false;
    if (c != Component::Prior) {
      Likelihood lik(parts, n);
      out.log_likelihood = lik.evaluate(out.matrix, nullptr);
    }
    out.smallest_eigenvalue = smallest_eigenvalue(n, out.matrix);
    return out;
  }
  for (Part& p : parts) {
    if (semidefinite(p)) continue;
    if (c == Component::Genetic && bent) {
      const std::vector<std::string> ptraits = [&] {
        std::vector<std::string> v;
        for (int t : p.traits) v.push_back(out.traits[static_cast<std::size_t>(t)]);
        return v;
      }();
      // The residual part of the same analysis (the table's other analyses may name other traits).
      std::vector<Part> rparts = component_parts(table, Component::Residual, ptraits, &p.analysis);
      const auto it =
          std::find_if(rparts.begin(), rparts.end(), [&](const Part& r) { return r.analysis == p.analysis; });
      if (it == rparts.end() || it->traits.size() != p.traits.size()) {
        throw PoolError("analysis " + quoted(p.analysis) +
                        ": its genetic part is not positive semidefinite and it has no residual part of the same "
                        "traits to bend it toward");
      }
      bent->push_back({p.analysis, bend_part(p, *it)});
      continue;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", smallest_of(p));
    throw PoolError("analysis " + quoted(p.analysis) + ": its " + component_name(c) +
                    " part is not positive semidefinite (smallest eigenvalue " + buf + ")" +
                    (c == Component::Genetic ? "; --bend-parts bends such parts first" : ""));
  }
  out.matrix = maximise_likelihood(parts, n, options, out);
  out.smallest_eigenvalue = smallest_eigenvalue(n, out.matrix);
  return out;
}

}  // namespace

PoolResult pool_parts(const PartsTable& table, const PoolOptions& options) {
  PoolResult r;
  r.method = options.method;
  {
    std::map<std::string, bool> names;
    for (const PartRow& row : table.rows) names[row.analysis] = true;
    r.analyses = static_cast<int>(names.size());
  }
  r.residual = pool_component(table, Component::Residual, options, nullptr);
  r.genetic = pool_component(table, Component::Genetic, options, options.bend_parts ? &r.bent_parts : nullptr);
  bool has_prior = false;
  for (const PartRow& row : table.rows) has_prior = has_prior || row.component == Component::Prior;
  if (has_prior) r.prior = pool_component(table, Component::Prior, options, nullptr);
  for (const std::string& t : r.genetic.traits)
    if (std::find(r.residual.traits.begin(), r.residual.traits.end(), t) == r.residual.traits.end())
      r.genetic_only.push_back(t);
  for (const std::string& t : r.residual.traits)
    if (std::find(r.genetic.traits.begin(), r.genetic.traits.end(), t) == r.genetic.traits.end())
      r.residual_only.push_back(t);
  return r;
}

}  // namespace vcshrink::parts
