"""The README's Python example, run word for word."""

import os
import pathlib
import re
import subprocess
import sys

import vcshrink
from conftest import SOURCE


def readme_example():
    text = (SOURCE / "README.md").read_text()
    section = text.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, flags=re.S | re.M)
    assert len(blocks) == 1, "the README's Python section holds one example"
    return blocks[0]


def test_readme_example_runs(tmp_path):
    script = tmp_path / "example.py"
    script.write_text(readme_example())
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(vcshrink.__file__).parent.parent))
    p = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert p.returncode == 0, p.stderr
    assert "not symmetric" in p.stdout
    assert "[('prior_heritability_range', [1]), ('prior_does_not_fit', [1])]" in p.stdout
