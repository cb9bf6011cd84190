"""The documents of the repository: every example marked to run (a fenced
block ```sh example``` or ```norv example```) runs as written and succeeds,
every script in examples/ runs, and no link leaves the repository."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import SOURCE_DIR

DOCUMENTS = sorted([SOURCE_DIR / "README.md", SOURCE_DIR / "cli" / "README.md",
                    *(SOURCE_DIR / "docs").glob("*.md")])
FENCE = re.compile(r"^```(sh|norv) example\n(.*?)^```$", re.M | re.S)
LINK = re.compile(r"\]\(([^)\s]+)\)")


def examples():
    found = []
    for doc in DOCUMENTS:
        text = doc.read_text()
        for n, m in enumerate(FENCE.finditer(text), 1):
            line = text.count("\n", 0, m.start()) + 1
            found.append(pytest.param(m.group(1), m.group(2), id=f"{doc.relative_to(SOURCE_DIR)}:{line}"))
    return found


def environment(tmp_path):
    """The documents name build/default/bin/norv; the build under test stands in for it."""
    env = dict(os.environ, NORV_DEMO_DIR=str(tmp_path / "demo"))
    return env


def as_built(text):
    return text.replace("build/default/bin/norv", os.environ["NORV_BIN"])


def test_the_documents_hold_examples():
    kinds = {p.values[0] for p in examples()}
    assert kinds == {"sh", "norv"}


@pytest.mark.parametrize("kind,body", examples())
def test_an_example_runs_as_written(kind, body, tmp_path):
    env = environment(tmp_path)
    if kind == "sh":
        cmd = ["bash", "-euo", "pipefail", "-c", as_built(body)]
    else:
        script = tmp_path / "example.norv"
        script.write_text(body)
        cmd = [os.environ["NORV_BIN"], str(script)]
    try:
        proc = subprocess.run(cmd, cwd=SOURCE_DIR, env=env, capture_output=True, text=True,
                              timeout=120, stdin=subprocess.DEVNULL)
    finally:
        # A server an example leaves running is stopped by its PID.
        subprocess.run(["bash", "scripts/demo.sh", "--stop"], cwd=SOURCE_DIR, env=env,
                       capture_output=True, timeout=30)
    assert proc.returncode == 0, proc
    assert " error: " not in proc.stdout, proc.stdout


@pytest.mark.parametrize("script", sorted((SOURCE_DIR / "examples").glob("*.norv")), ids=lambda p: p.name)
def test_an_example_script_runs(script, tmp_path):
    proc = subprocess.run([os.environ["NORV_BIN"], str(script)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc
    assert " error: " not in proc.stdout, proc.stdout


@pytest.mark.parametrize("doc", DOCUMENTS + sorted(SOURCE_DIR.glob("*/**/README.md")),
                         ids=lambda p: str(p.relative_to(SOURCE_DIR)))
def test_links_stay_in_the_repository(doc):
    text = doc.read_text()
    assert "../shared" not in text
    for target in LINK.findall(text):
        assert not re.match(r"[a-z]+:", target), f"{doc}: {target} leaves the repository"
        path = (doc.parent / target.split("#")[0]).resolve()
        assert path.exists(), f"{doc}: {target} names nothing"
        assert SOURCE_DIR.resolve() in path.parents or path == SOURCE_DIR.resolve(), f"{doc}: {target}"
