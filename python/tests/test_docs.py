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
