"""The Python examples of the README's quick start and of docs/python.md, each run word
for word as a script."""

import os
import pathlib
import subprocess
import sys

import pytest

import vcshrink
from conftest import EXAMPLES, SOURCE, console_exe


def python_blocks(path, heading):
    """The python blocks of the section of the file path that starts with the line heading
    and ends at the next heading of its level or above."""
    level = heading.split(" ", 1)[0]
    blocks, block, inside, fence = [], None, False, False
    for line in (SOURCE / path).read_text().split("\n"):
        if line.startswith("```"):
            fence = not fence
            if inside and line == "```python":
                block = []
            elif inside and block is not None:
                blocks.append("".join(block))
                block = None
            continue
        if not fence and line.startswith("#"):
            hashes = line.split(" ", 1)[0]
            if line == heading:
                inside = True
            elif inside and set(hashes) == {"#"} and len(hashes) <= len(level):
                break
        elif block is not None:
            block.append(line + "\n")
    return blocks


def run_script(tmp_path, code):
    script = tmp_path / "example.py"
    script.write_text(code)
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(vcshrink.__file__).parent.parent))
    p = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert p.returncode == 0, p.stderr
    return p.stdout


@pytest.mark.parametrize("path, heading, shown", [
    ("README.md", "### Python", ["0.46\n"]),
    ("docs/python.md", "# Python", ["not symmetric",
                                    "[('prior_heritability_range', [1]), ('prior_does_not_fit', [1])]"]),
])
def test_documented_example_runs_and_shows_what_it_says(tmp_path, path, heading, shown):
    blocks = python_blocks(path, heading)
    assert len(blocks) == 1, f"the section {heading} of {path} holds one example"
    out = run_script(tmp_path, blocks[0])
    for text in shown:
        assert text in out


def test_summary_page_reads_a_summary_in_python(tmp_path):
    """docs/summary.md's Python lines on the summary of the two-trait optimized example."""
    exe = console_exe()
    for f in EXAMPLES.glob("two-traits*"):
        (tmp_path / f.name).write_bytes(f.read_bytes())
    with open(tmp_path / "two-traits-optimized.answers") as answers:
        subprocess.run([exe, "--summary", "run.json"], cwd=tmp_path, stdin=answers, capture_output=True, check=True)
    blocks = python_blocks("docs/summary.md", "# The summary")
    assert len(blocks) == 1
    assert run_script(tmp_path, blocks[0]).split("\n")[:2] == ["0.514", "0.514"]


def test_many_replicates_page_runs_its_loop_pool_dask_and_slurm_task(tmp_path):
    """docs/many-replicates.md: the Python example whole; then its SLURM task script run
    as the job script's line runs it, for one task of the array."""
    blocks = python_blocks("docs/many-replicates.md", "# Many replicates")
    assert len(blocks) == 2
    out = run_script(tmp_path, blocks[0])
    assert "of 1000 bent G positive definite" in out

    import numpy as np
    import pickle
    rng = np.random.default_rng(3)
    A = rng.normal(size=(12, 4, 4))
    G = A @ A.transpose(0, 2, 1) / 4 - 0.1 * np.eye(4)
    R = A.transpose(0, 2, 1) @ A / 4 + np.eye(4)
    prior = np.full((4, 4), 0.2)
    np.savez(tmp_path / "replicates.npz", G=G, R=R, prior=prior)
    (tmp_path / "bend_replicates.py").write_text(blocks[1])
    text = (SOURCE / "docs/many-replicates.md").read_text()
    job = text.split("```sh\n", 1)[1].split("```", 1)[0].strip().split("\n")[-1]
    home = tmp_path / "home"
    (home / "vcshrink-env" / "bin").mkdir(parents=True)
    (home / "vcshrink-env" / "bin" / "python").symlink_to(sys.executable)
    env = dict(os.environ, HOME=str(home), SLURM_ARRAY_TASK_ID="3",
               PYTHONPATH=str(pathlib.Path(vcshrink.__file__).parent.parent))
    subprocess.run(["bash", "-euc", job], cwd=tmp_path, env=env, check=True)
    with open(tmp_path / "results-3.pickle", "rb") as f:
        got = pickle.load(f)
    expected = [vcshrink.bend(G[i], R[i], prior=prior, warn=False) for i in (3,)]
    assert [r.to_dict() for r in got] == [r.to_dict() for r in expected]
