#!/usr/bin/env python3
"""Bendings of 10-trait sets through the Python module beside whole runs of the console
program on the same sets: the time per bending of each, and the time 10,000 take.
Processor time (the module's in the process, the console program's in its children,
user and system), so that other work on a shared machine counts little; the console
program's wall time beside it.

usage: PYTHONPATH=BUILD/python python3 bench/python_bench.py BUILD [CALLS [RUNS]]
  CALLS module calls per method and procedure (default 10000), RUNS console runs per
  procedure (default 1000; their time for 10,000 is extrapolated from them).
"""

import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import vcshrink

TRAITS = 10


# The true parameters of the simulated population, which are also the prior: heritability
# 0.25, genetic correlations 0.3, phenotypic correlations 0.2, phenotypic variances 1.
PRIOR = np.full((TRAITS, TRAITS), 0.3)
np.fill_diagonal(PRIOR, 0.25)
P_TRUE = np.full((TRAITS, TRAITS), 0.2)
np.fill_diagonal(P_TRUE, 1.0)
G_TRUE = np.sqrt(np.outer(np.diag(PRIOR), np.diag(PRIOR))) * PRIOR
np.fill_diagonal(G_TRUE, np.diag(PRIOR))
R_TRUE = P_TRUE - G_TRUE


def sample(rng, covariance, size):
    """The covariance matrix of size draws from a normal population: an estimate."""
    x = rng.normal(size=(size, TRAITS)) @ np.linalg.cholesky(covariance).T
    return x.T @ x / size


def sets(count, seed=10):
    """Replicates of a simulation study: G estimated from 40 draws (often not positive
    definite after the sampling error), R from 200, around the true parameters."""
    rng = np.random.default_rng(seed)
    return [(sample(rng, G_TRUE, 40), sample(rng, R_TRUE, 200)) for _ in range(count)]


def module_time(data, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.process_time()
        for G, R in data:
            vcshrink.bend(G, R, **kwargs)
        return time.process_time() - start, None


def lower(m):
    return "\n".join(" ".join(repr(float(m[i, j])) for j in range(i + 1)) for i in range(len(m)))


def console_time(exe, data, optimized):
    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        for k, (G, R) in enumerate(data):
            blocks = ["set", str(TRAITS), lower(G), lower(R)] + ([lower(PRIOR)] if optimized else [])
            (d / f"{k}.dat").write_text("\n".join(blocks) + "\n")
        def children():
            u = resource.getrusage(resource.RUSAGE_CHILDREN)
            return u.ru_utime + u.ru_stime

        start, wall = children(), time.perf_counter()
        for k in range(len(data)):
            answers = f"{k}.dat\n{k}.out\n1\n" + ("1\n1\n" if optimized else "2\n0.3\n")
            subprocess.run([exe], cwd=d, input=answers.encode(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
        return children() - start, time.perf_counter() - wall


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    data = sets(calls)
    print(f"{TRAITS} traits, {calls} module calls and {runs} console runs per line")
    module_time(data[:100], prior=PRIOR, method="canonical")  # loading and first calls unmeasured
    rows = [("module, fixed factor 0.3", module_time(data, factor=0.3), calls),
            ("module, optimized, exact", module_time(data, prior=PRIOR, method="exact"), calls),
            ("module, optimized, canonical", module_time(data, prior=PRIOR, method="canonical"), calls)]
    exe = str((build / "vcshrink").resolve())
    rows.append(("console program, fixed factor 0.3", console_time(exe, data[:runs], False), runs))
    rows.append(("console program, optimized", console_time(exe, data[:runs], True), runs))
    for name, (seconds, wall), n in rows:
        print(f"{name}: {seconds / n * 1e6:.1f} us per bending, {seconds / n * 10000:.2f} s for 10,000"
              + ("" if n == 10000 else f" (from {n})")
              + ("" if wall is None else f"; wall {wall / n * 1e6:.0f} us per run"))


if __name__ == "__main__":
    main()
