#!/usr/bin/env python3
"""Many replicates bent in Python: a plain loop, a process pool and a Dask cluster of
processes (as docs/many-replicates.md shows them), each the whole job's wall time from
the replicates in hand to the results in hand, workers' start-up included; the time one
replicate takes in each; and the bytes a pickled result takes.

usage: PYTHONPATH=BUILD/python python3 bench/replicates_bench.py [REPLICATES [WORKERS]]
  (defaults 10000 and 2)
"""

import concurrent.futures
import functools
import os
import pickle
import sys
import time

import numpy as np

import vcshrink

TRAITS = 10
PRIOR = np.full((TRAITS, TRAITS), 0.3)
np.fill_diagonal(PRIOR, 0.25)
P_TRUE = np.full((TRAITS, TRAITS), 0.2)
np.fill_diagonal(P_TRUE, 1.0)
G_TRUE = 0.25 * PRIOR
np.fill_diagonal(G_TRUE, 0.25)
R_TRUE = P_TRUE - G_TRUE


def replicates(count, seed=29):
    """G as the difference of two estimates, as variance components are (often not
    positive definite), R from 200 draws."""
    rng = np.random.default_rng(seed)

    def estimate(covariance, size):
        x = rng.normal(size=(size, TRAITS)) @ np.linalg.cholesky(covariance).T
        return x.T @ x / size

    return [(estimate(P_TRUE, 80) - estimate(R_TRUE, 200), estimate(R_TRUE, 200)) for _ in range(count)]


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    data = replicates(count)
    Gs, Rs = [g for g, _ in data], [r for _, r in data]
    print(f"{count} replicates of {TRAITS} traits, {workers} workers, {os.cpu_count()} processors, "
          f"load {os.getloadavg()[0]:.1f}")
    for method in ("exact", "canonical"):
        one = functools.partial(vcshrink.bend, prior=PRIOR, method=method, warn=False)
        start = time.perf_counter()
        looped = [one(G, R) for G, R in data]
        loop = time.perf_counter() - start
        start = time.perf_counter()
        with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
            pooled = list(pool.map(one, Gs, Rs, chunksize=max(1, count // (8 * workers))))
        pool_time = time.perf_counter() - start
        try:
            import distributed
            start = time.perf_counter()
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                          dashboard_address=None, silence_logs=40) as cluster, \
                    distributed.Client(cluster) as client:
                # Tasks of 100 replicates each: a task costs the scheduler about a millisecond.
                chunks = [data[i:i + 100] for i in range(0, count, 100)]
                futures = client.map(lambda chunk, m=method: [vcshrink.bend(G, R, prior=PRIOR, method=m, warn=False)
                                                              for G, R in chunk], chunks, pure=False)
                dasked = [r for chunk in client.gather(futures) for r in chunk]
            dask_time = time.perf_counter() - start
            assert [r.to_json() for r in dasked] == [r.to_json() for r in looped]
        except ImportError:
            dask_time = float("nan")
        assert [r.to_json() for r in pooled] == [r.to_json() for r in looped]
        print(f"{method:9s} loop {loop:7.2f} s ({1e6 * loop / count:6.0f} us each)   "
              f"process pool {pool_time:7.2f} s   Dask {dask_time:7.2f} s")
    print(f"a pickled result: {len(pickle.dumps(looped[0]))} bytes")


if __name__ == "__main__":
    main()
