"""A LAPACK library that cannot serve a call of more than 30 traits - one that lacks the
routines the module calls - raises BendingError with status 1 naming it, not a plain
RuntimeError. The stand-in library of the build's tests is loaded in place of the real one
through LD_LIBRARY_PATH, in a fresh interpreter."""

import os
import pathlib
import subprocess
import sys

import pytest

import vcshrink

# The build folder's stand-ins, found upwards from the module as the build lays it out.
FAKE = next((d / "fake-lapack" / "lacking" for d in pathlib.Path(vcshrink.__file__).resolve().parents
             if (d / "fake-lapack" / "lacking").is_dir()), pathlib.Path("/nonexistent"))

CALL = """
import numpy as np, vcshrink
n = 31
try:
    vcshrink.bend(0.3 * np.eye(n) + 0.01, 0.7 * np.eye(n) + 0.01, factor=0.5)
except vcshrink.BendingError as e:
    print(type(e).__name__, e.status, e)
"""


@pytest.mark.skipif(not FAKE.is_dir(), reason="the build's stand-in LAPACK libraries are not there")
def test_a_library_that_cannot_serve_raises_bending_error_with_status_1():
    env = dict(os.environ, LD_LIBRARY_PATH=str(FAKE))
    p = subprocess.run([sys.executable, "-c", CALL], capture_output=True, text=True, env=env)
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith("BendingError 1 the LAPACK library liblapacke.so.3 lacks LAPACKE_dpotrf_work"), p.stdout
