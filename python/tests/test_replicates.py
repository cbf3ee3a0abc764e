"""Results that travel between processes: every result type pickled and read back bit
for bit, damaged bytes refused, and many replicates bent in a process pool and on a Dask
cluster of processes giving what a plain loop gives."""

import concurrent.futures
import functools
import pickle
import struct
import warnings

import numpy as np
import pytest

import vcshrink

TRAITS = 10
# The true parameters of the simulated population, also the prior: heritabilities 0.25,
# genetic correlations 0.3, phenotypic correlations 0.2.
PRIOR = np.full((TRAITS, TRAITS), 0.3)
np.fill_diagonal(PRIOR, 0.25)
P_TRUE = np.full((TRAITS, TRAITS), 0.2)
np.fill_diagonal(P_TRUE, 1.0)
G_TRUE = 0.25 * PRIOR
np.fill_diagonal(G_TRUE, 0.25)
R_TRUE = P_TRUE - G_TRUE


def replicates(count, seed=29):
    """(G, R) of each replicate: R estimated from 200 draws, G as the difference of two
    estimates, as variance components are, so that many are not positive definite."""
    rng = np.random.default_rng(seed)

    def estimate(covariance, size):
        x = rng.normal(size=(size, TRAITS)) @ np.linalg.cholesky(covariance).T
        return x.T @ x / size

    out = []
    for _ in range(count):
        R = estimate(R_TRUE, 200)
        out.append((estimate(P_TRUE, 80) - estimate(R_TRUE, 200), R))
    return out


def properties(value):
    return [n for n in dir(type(value)) if isinstance(getattr(type(value), n), property)]


def differences(a, b, path="result"):
    """Where a and b differ: every property, arrays and floats compared by their bits."""
    assert type(a) is type(b), path
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for name in properties(a):
            x, y = getattr(a, name), getattr(b, name)
            where = f"{path}.{name}"
            if isinstance(x, (vcshrink.Parameters, vcshrink.Deviation)):
                out += differences(x, y, where)
            elif isinstance(x, np.ndarray):
                if not (isinstance(y, np.ndarray) and x.dtype == y.dtype and x.shape == y.shape
                        and x.tobytes() == y.tobytes()):
                    out.append(where)
            elif isinstance(x, float):
                if not (isinstance(y, float) and struct.pack("<d", x) == struct.pack("<d", y)):
                    out.append(where)
            elif type(x) is not type(y) or x != y:
                out.append(where)
    if isinstance(a, vcshrink.Result) and a.to_json() != b.to_json():
        out.append(path + ".to_json()")
    return out


def test_the_comparison_sees_a_changed_bit():
    G, R = replicates(2)[0]
    a = vcshrink.bend(G, R, prior=PRIOR, warn=False)
    b = vcshrink.bend(G, R * (1 + 2 ** -52), prior=PRIOR, warn=False)
    assert "result.residual" in differences(a, b)


def bent_cases():
    rng = np.random.default_rng(7)
    G, R = replicates(1)[0]
    A = rng.normal(size=(40, 40))
    big_R = A @ A.T / 40 + np.eye(40)
    big_G = 0.3 * big_R - 0.05 * np.eye(40)
    yield "fixed", vcshrink.bend(G, R, coefficient=0.25, factor=0.3, warn=False)
    yield "exact search", vcshrink.bend(G, R, prior=PRIOR, weights=np.arange(1.0, 11.0), warn=False)
    yield "canonical search", vcshrink.bend(G, R, prior=PRIOR, method="canonical", warn=False)
    yield "positive definite only", vcshrink.bend(G, R, prior=PRIOR, positive_definite=True, warn=False)
    yield "40 traits", vcshrink.bend(big_G, big_R, prior=np.full((40, 40), 0.2), title="big", warn=False)
    # Beyond 128 traits the decomposition runs beside the work on the matrices as read.
    B = rng.normal(size=(150, 150))
    many_R = B @ B.T / 150 + np.eye(150)
    yield "150 traits", vcshrink.bend(0.3 * many_R - 0.05 * np.eye(150), many_R, prior=np.full((150, 150), 0.2),
                                      warn=False)
    yield "one trait, zeroed", vcshrink.bend([[0.0]], [[1.0]], factor=0.5, warn=False)
    yield "warnings", vcshrink.bend(G, R, prior=PRIOR * np.where(np.eye(TRAITS) > 0, 5.0, 1.0), warn=False)


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_every_result_type_pickles_bit_for_bit(protocol):
    for name, r in bent_cases():
        back = pickle.loads(pickle.dumps(r, protocol=protocol))
        assert differences(r, back) == [], name
        assert back.to_dict() == r.to_dict(), name
        # A copy of a copy too (its summary came with it), and the parts on their own.
        assert differences(r, pickle.loads(pickle.dumps(back, protocol=protocol))) == [], name
        for part in ("parameters_before", "parameters_after", "deviation_covariance", "deviation_correlation"):
            value = getattr(r, part)
            assert differences(value, pickle.loads(pickle.dumps(value, protocol=protocol)), part) == [], name
    assert any(r.warnings for _, r in bent_cases())


@pytest.mark.parametrize("damage", [
    lambda b: b[:-1],
    lambda b: b + b"\0",
    lambda b: bytes([b[0] + 1]) + b[1:],  # another layout
    lambda b: b[:4] + b"\xff" * 8 + b[12:],   # a count beyond the bytes
    lambda b: b"",
])
def test_damaged_result_bytes_are_refused(damage):
    r = vcshrink.bend(*replicates(1)[0], prior=PRIOR, warn=False)
    state = r.__getstate__()
    with pytest.raises(ValueError):
        vcshrink.Result.__new__(vcshrink.Result).__setstate__((damage(state[0]), state[1]))


def loop(data):
    return [vcshrink.bend(G, R, prior=PRIOR, warn=False) for G, R in data]


def test_process_pool_bends_1000_replicates_as_a_loop():
    data = replicates(1000)
    expected = loop(data)
    one = functools.partial(vcshrink.bend, prior=PRIOR, warn=False)
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        got = list(pool.map(one, [G for G, _ in data], [R for _, R in data], chunksize=50))
    assert [i for i, (a, b) in enumerate(zip(expected, got)) if differences(a, b)] == []
    assert any(r.warnings for r in got)   # the warnings travelled too


def test_dask_cluster_of_processes_bends_1000_replicates_as_a_loop():
    distributed = pytest.importorskip("distributed")
    data = replicates(1000, seed=30)
    expected = loop(data)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        futures = client.map(vcshrink.bend, [G for G, _ in data], [R for _, R in data], prior=PRIOR, warn=False,
                             pure=False)
        got = client.gather(futures)
    assert [i for i, (a, b) in enumerate(zip(expected, got)) if differences(a, b)] == []


def test_a_result_that_this_build_would_not_give_has_no_summary_here():
    # A bit of the last warning's text changed: the result reads back, but bending its input here
    # gives another result, so its summary cannot be formed from this build.
    r = vcshrink.bend(*replicates(1)[0], prior=PRIOR * np.where(np.eye(TRAITS) > 0, 5.0, 1.0), warn=False)
    assert r.warnings
    result, given = r.__getstate__()
    text = r.warnings[-1][1].encode()
    at = result.rfind(text) + len(text) - 1
    assert at >= len(text) - 1
    changed = result[:at] + bytes([result[at] ^ 1]) + result[at + 1:]
    back = vcshrink.Result.__new__(vcshrink.Result)
    back.__setstate__((changed, given))
    assert back.bending_factor == r.bending_factor
    with pytest.raises(RuntimeError, match="another build"):
        back.to_dict()
