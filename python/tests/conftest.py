"""Shared helpers of the Python module's tests: the console program run on the same
matrices and answers, and random sets of matrices."""

import json
import os
import pathlib
import subprocess
import tempfile

import numpy as np
import pytest

SOURCE = pathlib.Path(os.environ.get("VCSHRINK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
EXAMPLES = SOURCE / "examples"


def console_exe():
    exe = os.environ.get("VCSHRINK_EXE")
    if not exe:
        pytest.skip("VCSHRINK_EXE names no console program (run the tests through ctest)")
    return exe


def lower_rows(m):
    """The lower triangle of m as the input file holds it, each value in the text that
    reads back to the same double."""
    n = len(m)
    return "\n".join(" ".join(repr(float(m[i][j])) for j in range(i + 1)) for i in range(n))


def console_summary(G, R, coefficient=1.0, factor=None, prior=None, weights=None, positive_definite=False,
                    title="random set"):
    """(status, summary text or None, stderr) of the console program for the same matrices and
    answers, the values written so that they read back as the same doubles."""
    n = len(G)
    blocks = [title, str(n), lower_rows(G), lower_rows(R)]
    if factor is None:
        blocks.append(lower_rows(prior))
    answers = ["in.dat", "out.txt", repr(float(coefficient))]
    if factor is None:
        answers.append("1")
        if weights is None:
            answers.append("1")
        else:
            answers.append("2")
            answers.extend(repr(float(w)) for w in weights)
    else:
        answers += ["2", repr(float(factor))]
    args = [console_exe(), "--summary", "run.json"] + (["--positive-definite"] if positive_definite else [])
    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        (d / "in.dat").write_text("\n".join(blocks) + "\n")
        p = subprocess.run(args, cwd=d, input="\n".join(answers) + "\n", capture_output=True, text=True)
        summary = (d / "run.json").read_text() if (d / "run.json").exists() else None
    return p.returncode, summary, p.stderr


def random_set(rng, n=None):
    """A random set of matrices and answers, 1 to 12 traits: G and R from random factors
    (now and then G indefinite or R not positive definite), a prior of heritabilities
    and correlations, any coefficient, a fixed factor or the optimized search."""
    n = n or int(rng.integers(1, 13))
    scale = 10.0 ** rng.uniform(-2, 3, size=n)
    A = rng.normal(size=(n, n))
    B = rng.normal(size=(n, n))
    G = (A @ A.T) / n * 0.3 + (rng.uniform(-0.5, 0.2) * np.eye(n) if rng.random() < 0.3 else 0)
    R = (B @ B.T) / n + 0.5 * np.eye(n)
    if rng.random() < 0.05:
        R[0, 0] = -R[0, 0]
    G = G * np.sqrt(np.outer(scale, scale))
    R = R * np.sqrt(np.outer(scale, scale))
    G = (G + G.T) / 2
    R = (R + R.T) / 2
    case = dict(G=G, R=R, coefficient=float(rng.choice([0.25, 0.5, 1.0, rng.uniform(0.1, 1.5)])))
    if rng.random() < 0.4:
        case["factor"] = float(np.round(rng.uniform(0, 1), int(rng.integers(1, 6))))
    else:
        h2 = rng.uniform(0.05, 0.6, size=n)
        C = rng.normal(size=(n, n))
        C = C @ C.T
        d = np.sqrt(np.diag(C))
        prior = C / np.outer(d, d)
        np.fill_diagonal(prior, h2)
        case["prior"] = prior
        if rng.random() < 0.5:
            case["weights"] = rng.uniform(0, 3, size=n)
    case["positive_definite"] = bool(rng.random() < 0.15)
    return case


def read_example(stem):
    """The bundled example stem as bend()'s arguments: its input file's title and
    matrices, its answers' coefficient, procedure, factor and weights."""
    answers = (EXAMPLES / f"{stem}.answers").read_text().split("\n")
    data = (EXAMPLES / answers[0].strip()).read_text().split("\n")
    title = data[0][:79].rstrip()
    values = [float(x.replace("d", "e").replace("D", "e")) for line in data[1:] for x in line.split()]
    n = int(values[0])
    pos = 1

    def triangle():
        nonlocal pos
        rows = []
        for i in range(n):
            rows.append(values[pos:pos + i + 1])
            pos += i + 1
        return rows

    case = dict(G=triangle(), R=triangle(), coefficient=float(answers[2]), title=title)
    if answers[3].strip() == "2":
        case["factor"] = float(answers[4])
    else:
        case["prior"] = triangle()
        if answers[4].strip() == "2":
            case["weights"] = [float(answers[5 + i]) for i in range(n)]
    return case


def example_stems():
    return sorted(p.stem for p in EXAMPLES.glob("*.answers"))


def console_on_example(stem, positive_definite=False):
    """The console program's summary of the bundled example, run on its own files."""
    args = [console_exe(), "--summary", "run.json"] + (["--positive-definite"] if positive_definite else [])
    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        for f in EXAMPLES.glob("*.dat"):
            (d / f.name).write_bytes(f.read_bytes())
        p = subprocess.run(args, cwd=d, stdin=open(EXAMPLES / f"{stem}.answers"), capture_output=True, text=True)
        assert p.returncode == 0, p.stderr
        return (d / "run.json").read_text(), p.stderr


def pytest_configure(config):
    """Under VCSHRINK_INSTALLED the tests are of the copy installed there, never of another
    that happens to be on the path."""
    installed = os.environ.get("VCSHRINK_INSTALLED")
    if installed:
        import vcshrink
        assert vcshrink.__file__.startswith(installed), f"vcshrink imported from {vcshrink.__file__}, not {installed}"
