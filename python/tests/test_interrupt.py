"""Ctrl-C during a long call: KeyboardInterrupt within about a second, nothing returned,
and the module as usable as before."""

import os
import signal
import threading
import time
import warnings

import numpy as np
import pytest

import vcshrink


def large_set(n, seed=7):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, n)) / np.sqrt(n)
    b = rng.standard_normal((n, n)) / np.sqrt(n)
    prior = np.full((n, n), 0.2)
    np.fill_diagonal(prior, 0.3)
    return a @ a.T * 0.3 + 0.1 * np.eye(n), b @ b.T * 0.7 + 0.3 * np.eye(n), prior


@pytest.fixture(autouse=True)
def ctrl_c_raises():
    """Ctrl-C as an interactive Python has it: a process started in the background of a
    shell without job control inherits SIGINT ignored, and Python then leaves it so."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, before)


@pytest.fixture(scope="module")
def whole_call():
    """The 2000-trait set and how long one whole call of it takes here: the faster of two,
    since the first also loads the LAPACK library."""
    G, R, prior = large_set(2000)
    seconds = []
    for _ in range(2):
        start = time.monotonic()
        vcshrink.bend(G, R, prior=prior, warn=False)
        seconds.append(time.monotonic() - start)
    return G, R, prior, min(seconds)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals reach the main thread")
@pytest.mark.parametrize("share", [0.2, 0.6])
def test_ctrl_c_ends_a_2000_trait_call_within_a_second(whole_call, share):
    # Ctrl-C early in the call (the decomposition) and late in it, as a share of its time
    # here. A call that ends before the Ctrl-C comes (the machine busier when it was timed)
    # is tried again with the Ctrl-C sooner; one that comes just after such a call is taken.
    G, R, prior, seconds = whole_call
    interrupted = False
    tried = []  # each attempt: (Ctrl-C after, call's length) in seconds from its start
    for attempt in range(6):
        sent = []

        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(share * seconds / 2**attempt, interrupt)
        result = None
        started = time.monotonic()
        ended = None
        timer.start()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = vcshrink.bend(G, R, prior=prior)
            ended = time.monotonic()
        except KeyboardInterrupt:
            interrupted = True
            latency = time.monotonic() - sent[0]
        finally:
            try:
                timer.cancel()
                timer.join()
                if not interrupted and sent:
                    time.sleep(0.2)  # the Ctrl-C that came after the call is taken here
            except KeyboardInterrupt:
                pass
        if interrupted:
            break
        tried.append((round(sent[0] - started, 3) if sent else None, round(ended - started, 3) if ended else None))
    assert interrupted, f"every call ended before its Ctrl-C (Ctrl-C after, call's length): {tried}"
    assert result is None
    assert latency < 1.0, f"acted on {latency:.2f} s after Ctrl-C"
    # The next call is whole.
    r = vcshrink.bend([[0.3, 0.1], [0.1, 0.2]], [[0.7, 0.15], [0.15, 0.8]], factor=0.2)
    assert r.bending_factor == 0.2


EXIT_AFTER_CTRL_C = """
import os, signal, sys, threading, warnings
sys.path.insert(0, {path!r})
sys.path.insert(0, {tests!r})
import vcshrink
from test_interrupt import large_set
signal.signal(signal.SIGINT, signal.default_int_handler)
G, R, prior = large_set(1500)
threading.Timer(0.15, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        vcshrink.bend(G, R, prior=prior)
    print("whole")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_python_ending_just_after_a_ctrl_c_waits_for_the_decomposition_left_alone():
    # The interrupted call's decomposition goes on alone; the interpreter's exit, right
    # after, waits for it before the LAPACK library gives back its memory (it crashed there).
    import pathlib
    import subprocess
    import sys

    here = pathlib.Path(__file__).parent
    script = EXIT_AFTER_CTRL_C.format(path=str(pathlib.Path(vcshrink.__file__).parent.parent), tests=str(here))
    outcomes = []
    for _ in range(4):
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
        assert "BLAS" not in run.stderr, run.stderr[-2000:]
        outcomes.append(run.stdout.strip())
    assert "interrupted" in outcomes, outcomes
