"""Part analyses in Python: the documented example, pooling against the console program
bit for bit and against a direct numerical maximisation, and trait names through bend."""

import json
import subprocess

import numpy as np
import pandas as pd
import pytest

import vcshrink
from conftest import EXAMPLES, console_exe
from test_docs import python_blocks, run_script

TABLE = EXAMPLES / "dairy-ten-traits.parts.csv"


def test_documented_example_runs(tmp_path):
    (tmp_path / "examples").symlink_to(EXAMPLES)
    blocks = python_blocks("docs/parts.md", "## Python")
    assert len(blocks) == 1
    out = run_script(tmp_path, blocks[0])
    assert "# traits: milk fat protein" in out


def test_pooled_matrices_are_the_console_programs(tmp_path):
    run = subprocess.run([console_exe(), "--parts", str(TABLE), "--report", "r.txt", "--coefficient", "1", "--fixed",
                          "0", "--summary", "s.json"], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    summary = json.loads((tmp_path / "s.json").read_text())
    pooled = vcshrink.pool(vcshrink.read_parts(TABLE))
    for name in ("genetic", "residual"):
        assert np.array_equal(np.array(summary["matrices"][name]), getattr(pooled, name).to_numpy())
    assert summary["trait_names"] == list(pooled.genetic.index)
    assert summary["pooling"]["genetic"]["log_likelihood"] == pooled.log_likelihood["genetic"]


def wishart_table(rng, sigma, subsets, nu):
    rows = []
    for k, sub in enumerate(subsets):
        x = rng.multivariate_normal(np.zeros(len(sub)), sigma[np.ix_(sub, sub)], size=nu)
        s = x.T @ x / nu
        for i in range(len(sub)):
            for j in range(i + 1):
                rows.append((f"a{k}", "genetic", f"t{sub[j]}", f"t{sub[i]}", float(s[i, j]), np.nan, float(nu)))
                rows.append((f"a{k}", "residual", f"t{sub[j]}", f"t{sub[i]}", float(sigma[sub[i], sub[j]]), np.nan,
                             float(nu)))
    return pd.DataFrame(rows, columns=["analysis", "component", "trait_1", "trait_2", "estimate", "se", "weight"])


def log_likelihood(table, names, s):
    index = {t: i for i, t in enumerate(names)}
    total = 0.0
    for _, part in table[table.component == "genetic"].groupby("analysis", sort=False):
        traits = sorted({index[t] for t in part.trait_1} | {index[t] for t in part.trait_2})
        local = {t: i for i, t in enumerate(traits)}
        c = np.zeros((len(traits), len(traits)))
        for r in part.itertuples():
            i, j = local[index[r.trait_1]], local[index[r.trait_2]]
            c[i, j] = c[j, i] = r.estimate
        block = s[np.ix_(traits, traits)]
        sign, logdet = np.linalg.slogdet(block)
        if sign <= 0:
            return -np.inf
        total += part.weight.iloc[0] * (logdet + np.trace(np.linalg.solve(block, c)))
    return -0.5 * total


@pytest.mark.parametrize("seed, nu", [(1, 40), (2, 15), (3, 200)])
def test_ml_agrees_with_a_direct_maximisation(seed, nu):
    scipy_optimize = pytest.importorskip("scipy.optimize")
    rng = np.random.default_rng(seed)
    n = 4
    sigma = 0.5 * np.eye(n) + 0.5 * np.ones((n, n))
    table = wishart_table(rng, sigma, [[0, 1], [1, 2], [2, 3], [0, 3], [0, 2], [1, 3]], nu)
    pooled = vcshrink.pool(table)
    names = list(pooled.genetic.index)
    ours = pooled.genetic.to_numpy()
    assert pooled.converged["genetic"]
    assert pooled.log_likelihood["genetic"] == pytest.approx(log_likelihood(table, names, ours), rel=1e-12)

    # Over the Cholesky factor (positive semidefinite, boundary included), from two starts.
    tril = np.tril_indices(n)

    def minus_l(theta):
        f = np.zeros((n, n))
        f[tril] = theta
        return -log_likelihood(table, names, f @ f.T)

    best = None
    for start in (np.eye(n), np.linalg.cholesky(np.diag(np.diag(ours)) + 0.1)):
        fit = scipy_optimize.minimize(minus_l, start[tril], method="BFGS", options={"gtol": 1e-9, "maxiter": 20000})
        best = fit if best is None or fit.fun < best.fun else best
    # Ours is at least as high, and the matrices agree to what the direct search reaches.
    assert pooled.log_likelihood["genetic"] >= -best.fun - 1e-7 * abs(best.fun)
    f = np.zeros((n, n))
    f[tril] = best.x
    assert np.max(np.abs(f @ f.T - ours)) < 1e-3 * np.max(np.abs(ours))


def test_complete_analysis_and_mean():
    g = [[0.3, 0.1], [0.1, 0.2]]
    rows = [("a", "genetic", "x", "x", 0.3), ("a", "genetic", "y", "x", 0.1), ("a", "genetic", "y", "y", 0.2),
            ("a", "residual", "x", "x", 0.7), ("a", "residual", "x", "y", 0.15), ("a", "residual", "y", "y", 0.8)]
    table = pd.DataFrame(rows, columns=["analysis", "component", "trait_1", "trait_2", "estimate"])
    for method in ("ml", "mean"):
        assert np.array_equal(vcshrink.pool(table, method=method).genetic.to_numpy(), np.array(g))
    more = pd.concat([table, pd.DataFrame([("b", "genetic", "x", "x", 0.5), ("b", "residual", "x", "x", 0.9)],
                                          columns=table.columns)])
    assert vcshrink.pool(more, method="mean").genetic.loc["x", "x"] == (0.3 + 0.5) / 2


def test_bad_tables_name_the_place(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("analysis,component,trait_1,trait_2,estimate\na,genetic,x,x,1\na,genetic,x,x,2\n")
    with pytest.raises(vcshrink.BendingError, match=r"t\.csv, line 3, column 11: .* another value"):
        vcshrink.read_parts(path)


def test_data_frames_are_aligned_by_name():
    names = ["milk", "fat", "protein"]
    g = np.array([[0.30, 0.10, 0.05], [0.10, 0.20, 0.02], [0.05, 0.02, 0.40]])
    r = np.array([[0.70, 0.15, 0.10], [0.15, 0.80, 0.05], [0.10, 0.05, 0.60]])
    plain = vcshrink.bend(g, r, factor=0.3)
    G = pd.DataFrame(g, index=names, columns=names)
    order = ["protein", "milk", "fat"]
    R = pd.DataFrame(r, index=names, columns=names).loc[order, order]
    labelled = vcshrink.bend(G, R, factor=0.3)
    assert np.array_equal(labelled.genetic_bent.to_numpy(), plain.genetic_bent)
    assert list(labelled.genetic_bent.index) == names
    assert labelled.to_dict()["trait_names"] == names
    assert plain.to_dict()["trait_names"] is None
    other = R.rename(index={"fat": "fat%"}, columns={"fat": "fat%"})
    with pytest.raises(vcshrink.BendingError, match=r"only in R: \['fat%'\]; only in G: \['fat'\]"):
        vcshrink.bend(G, other, factor=0.3)
