#!/usr/bin/env python3
"""A canonical call of N traits (default 1000) from the Python module beside one LAPACK
dsyevd of the same order (numpy.linalg.eigh of a random symmetric matrix, values and
vectors), both on one OpenBLAS
thread unless OPENBLAS_NUM_THREADS is set, each the fastest of CALLS (default 5), for the
two inputs of the many-traits yardstick: G with the prior that generated it, and a G
with sampling noise whose prior overstates the heritabilities (the prior-fit warning's
path). Prints each call's time and its multiple of one dsyevd.

usage: PYTHONPATH=BUILD/python /usr/bin/python3 bench/python_many_traits.py [N [CALLS]]
"""

import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # read when the libraries load

import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

import vcshrink  # noqa: E402


def inputs(n, seed=20261213):
    """The yardstick's matrices: correlations of rank n/3 (genetic) and full rank
    (residual), standard deviations over two orders of magnitude, heritabilities
    0.05-0.6."""
    rng = np.random.default_rng(seed)

    def corr(rank, noise):
        L = rng.standard_normal((n, rank))
        C = L @ L.T + noise * np.eye(n)
        d = np.sqrt(np.diag(C))
        return C / np.outer(d, d)

    sd = 10 ** rng.uniform(-0.5, 1.5, n)
    h2 = rng.uniform(0.05, 0.6, n)
    rg, re = corr(max(2, n // 3), 0.3), corr(n, 2.0)
    E = np.tril(rng.normal(0, 0.002, (n, n)), -1)
    E = E + E.T
    a, e = np.sqrt(h2) * sd, np.sqrt(1 - h2) * sd
    fits = rg.copy()
    np.fill_diagonal(fits, h2)
    misfit = rg.copy()
    np.fill_diagonal(misfit, np.minimum(h2 * 1.6, 0.95))
    R = np.outer(e, e) * re
    return [("fits", np.outer(a, a) * rg, R, fits), ("misfit", np.outer(a, a) * (rg + E), R, misfit)]


def fastest(calls, f):
    best = float("inf")
    for _ in range(calls):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cases = inputs(n)
    # Symmetric to the last bit, as the module checks.
    cases = [(name, *(np.tril(m) + np.tril(m, -1).T for m in ms)) for name, *ms in cases]
    # One dsyevd of a random symmetric matrix, as the yardstick times it.
    A = np.random.default_rng(1).standard_normal((n, n))
    A = A + A.T
    dsyevd = fastest(calls, lambda: np.linalg.eigh(A))
    for name, G, R, prior in cases:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t = fastest(calls, lambda: vcshrink.bend(G, R, prior=prior, method="canonical"))
        print("%d traits, prior %s: canonical call %.3f s = %.2fx one dsyevd (%.3f s)" % (n, name, t, t / dsyevd, dsyevd))


if __name__ == "__main__":
    main()
