"""One engine: the Python result and the console program's --summary hold the same
doubles, bit for bit, on the bundled examples and on random sets; where the console
program refuses a set, the module raises with the same status and diagnostic."""

import json
import math
import warnings

import numpy as np
import pytest

import vcshrink
from conftest import console_on_example, console_summary, example_stems, random_set, read_example


def bits(values):
    """The doubles of a JSON value (None as NaN) as 64-bit patterns."""
    a = np.array(values, dtype=float) if values is not None else np.array([], dtype=float)
    return np.where(np.isfinite(a), a, np.nan).view(np.uint64)


def assert_arrays_hold_the_summary(r, summary):
    """The numpy arrays and numbers of the result are the summary's doubles."""
    s = json.loads(summary)
    m = s["matrices"]
    for name in ("genetic", "residual", "genetic_full", "phenotypic", "genetic_bent", "genetic_full_bent",
                 "phenotypic_bent"):
        assert np.array_equal(bits(getattr(r, name)), bits(m[name])), name
    for when in ("before", "after"):
        p = getattr(r, f"parameters_{when}")
        for part in ("heritabilities", "genetic_correlations", "phenotypic_correlations"):
            assert np.array_equal(bits(getattr(p, part)), bits(s[f"parameters_{when}"][part])), part
    assert np.array_equal(bits(r.eigenvalues_before), bits(s["eigenvalues"]["before"]))
    assert math.copysign(1, r.bending_factor) == math.copysign(1, s["bending_factor"])
    assert r.bending_factor == s["bending_factor"]
    if s["search"] is not None:
        assert np.array_equal(bits(r.scores), bits(s["search"]["scores"]))
    d = s["deviation"]["covariance"]
    assert bits(r.deviation_covariance.root_mean_square_change) == bits(d["root_mean_square_change"])


def warning_texts(stderr):
    return [line[len("warning: "):] for line in stderr.splitlines() if line.startswith("warning: ")]


@pytest.mark.parametrize("stem", example_stems())
def test_bundled_examples_agree_bit_for_bit(stem):
    case = read_example(stem)
    for positive_definite in (False, True):
        summary, stderr = console_on_example(stem, positive_definite)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", vcshrink.BendingWarning)
            r = vcshrink.bend(**case, positive_definite=positive_definite)
        assert r.to_json() == summary
        assert r.to_dict() == json.loads(summary)
        assert_arrays_hold_the_summary(r, summary)
        assert [w[1] for w in r.warnings] == warning_texts(stderr)


def agree_on_random_sets(rng, sets, traits=None):
    """Runs each random set through the console program and the module; returns how
    many ended with each status."""
    outcomes = {0: 0, 1: 0, 2: 0, 3: 0}
    for k in range(sets):
        case = random_set(rng, traits(rng) if traits else None)
        status, summary, stderr = console_summary(**case)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                r = vcshrink.bend(**case, title="random set")
            except vcshrink.BendingError as e:
                assert e.status == status, (k, str(e), stderr)
                # A fixed factor refused for positive definiteness is asked again at the
                # console, whose answers then run out; every other refusal says the same,
                # after the same warnings.
                if status != 1:
                    assert str(e) in stderr.splitlines(), (k, str(e), stderr)
                    assert [str(w.message) for w in caught] == warning_texts(stderr), k
                outcomes[status] += 1
                continue
        assert status == 0, (k, stderr)
        assert r.to_json() == summary, k
        assert_arrays_hold_the_summary(r, summary)
        assert [w[1] for w in r.warnings] == warning_texts(stderr), k
        assert [str(w.message) for w in caught] == warning_texts(stderr), k
        outcomes[0] += 1
    return outcomes


def test_random_sets_agree_bit_for_bit():
    outcomes = agree_on_random_sets(np.random.default_rng(20261213), 240)
    # Most sets are bent; the comparison has not degenerated into refusals.
    assert outcomes[0] >= 200, outcomes


def test_random_sets_of_more_than_30_traits_agree_bit_for_bit():
    # The console program and the module's default both search in the canonical basis.
    outcomes = agree_on_random_sets(np.random.default_rng(3160), 16, lambda rng: int(rng.integers(31, 61)))
    assert outcomes[0] >= 12, outcomes
