"""The documents of the repository: every example marked to run (a fenced
block ```sh example``` or ```norv example```) runs as written and succeeds,
and prints what the document shows under it; every script in examples/
runs, and no link leaves the repository."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import SOURCE_DIR


def repository_documents(root):
    """The Markdown files of the repository at root: those git tracks in a
    checkout, else every one outside build/ and hidden folders (a copy of
    the sources exported under build/ holds documents that are no part of it)."""
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--", "*.md"],
                                capture_output=True, check=True, timeout=30).stdout.decode()
        return sorted(root / name for name in listed.split("\0") if name)
    except (OSError, subprocess.SubprocessError):
        pass
    found = []
    for path in root.rglob("*.md"):
        folders = path.relative_to(root).parts[:-1]
        if not any(f == "build" or f.startswith(".") for f in folders):
            found.append(path)
    return sorted(found)


ALL_DOCUMENTS = repository_documents(SOURCE_DIR)
# The documents whose examples run: the README, the host's and the reference.
DOCUMENTS = [d for d in ALL_DOCUMENTS
             if d.relative_to(SOURCE_DIR).parts in (("README.md",), ("cli", "README.md"))
             or d.parent == SOURCE_DIR / "docs"]
FENCE = re.compile(r"^```(sh|norv) example\n(.*?)^```$", re.M | re.S)
LINK = re.compile(r"\]\(([^)\s]+)\)")


# The output a document shows for an example: a short paragraph ending in
# ":" right after the example, then an indented block; "..." stands for any
# lines.
SHOWN = re.compile(r"\A\n\n[^\n`]*:\n\n((?:    [^\n]*\n)+)")


def shown_output(text, end):
    m = SHOWN.match(text[end:])
    return [line[4:] for line in m.group(1).splitlines()] if m else None


def examples():
    found = []
    for doc in DOCUMENTS:
        text = doc.read_text()
        for n, m in enumerate(FENCE.finditer(text), 1):
            line = text.count("\n", 0, m.start()) + 1
            found.append(pytest.param(m.group(1), m.group(2), shown_output(text, m.end()),
                                      id=f"{doc.relative_to(SOURCE_DIR)}:{line}"))
    return found


def matches_shown(shown, output):
    """Whether the output holds the shown lines in order, from its first
    line: "..." skips any lines, a matrix's generated name (u and digits)
    may differ."""
    def same(want, got):
        return re.fullmatch(re.sub(r"u\\d\+|u[0-9]+", r"u[0-9]+", re.escape(want)), got) is not None
    at = 0
    skipping = False
    for want in shown:
        if want == "...":
            skipping = True
            continue
        while skipping and at < len(output) and not same(want, output[at]):
            at += 1
        if at >= len(output) or not same(want, output[at]):
            return False
        at += 1
        skipping = False
    return skipping or at == len(output)


def environment(tmp_path):
    """The documents name build/default/bin/norv; the build under test stands in for it."""
    env = dict(os.environ, NORV_DEMO_DIR=str(tmp_path / "demo"))
    return env


def as_built(text):
    return text.replace("build/default/bin/norv", os.environ["NORV_BIN"])


def test_the_documents_hold_examples():
    kinds = {p.values[0] for p in examples()}
    assert kinds == {"sh", "norv"}
    # The README's demo shows what it prints.
    assert any(p.values[2] for p in examples())


@pytest.mark.parametrize("shown, output, fits", [
    (["a", "...", "d"], ["a", "b", "c", "d"], True),
    (["a", "..."], ["a", "b"], True),
    (["a", "b"], ["a", "b", "c"], False),
    (["x outlet 0: trell_matrix u267000001"], ["x outlet 0: trell_matrix u759000001"], True),
    (["a", "c"], ["a", "b", "c"], False),
])
def test_shown_output_is_compared_line_by_line(shown, output, fits):
    assert matches_shown(shown, output) == fits


@pytest.mark.parametrize("kind,body,shown", examples())
def test_an_example_runs_as_written(kind, body, shown, tmp_path):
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
    if shown is not None:
        assert matches_shown(shown, proc.stdout.splitlines()), (shown, proc.stdout)


@pytest.mark.parametrize("script", sorted((SOURCE_DIR / "examples").glob("*.norv")), ids=lambda p: p.name)
def test_an_example_script_runs(script, tmp_path):
    proc = subprocess.run([os.environ["NORV_BIN"], str(script)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc
    assert " error: " not in proc.stdout, proc.stdout


@pytest.mark.parametrize("checkout", [True, False], ids=["git checkout", "plain copy"])
def test_documents_under_build_or_hidden_folders_are_not_the_repositorys(tmp_path, checkout):
    root = tmp_path / "src"
    own = ["README.md", "docs/guide.md", "tools/README.md"]
    foreign = ["build/export/README.md", "build/default/docs/guide.md", ".cache/README.md"]
    for name in own + foreign:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text("# x\n")
    if checkout:
        (root / ".gitignore").write_text("/build/\n.cache/\n")
        subprocess.run(["git", "init", "-q", str(root)], check=True)
        subprocess.run(["git", "-C", str(root), "add", "."], check=True)
    assert repository_documents(root) == sorted(root / name for name in own)
    assert SOURCE_DIR / "README.md" in DOCUMENTS and SOURCE_DIR / "docs" / "trell.xfer.md" in DOCUMENTS


@pytest.mark.parametrize("doc", ALL_DOCUMENTS, ids=lambda p: str(p.relative_to(SOURCE_DIR)))
def test_links_stay_in_the_repository(doc):
    text = doc.read_text()
    assert "../shared" not in text
    for target in LINK.findall(text):
        assert not re.match(r"[a-z]+:", target), f"{doc}: {target} leaves the repository"
        path = (doc.parent / target.split("#")[0]).resolve()
        assert path.exists(), f"{doc}: {target} names nothing"
        assert SOURCE_DIR.resolve() in path.parents or path == SOURCE_DIR.resolve(), f"{doc}: {target}"


# The error table (platform/cf/include/cf_stream_errors.h) and the two
# documents that show it.
ERROR_TABLE = SOURCE_DIR / "platform" / "cf" / "include" / "cf_stream_errors.h"
ERROR_COLUMNS = ("name", "domain", "number", "retryable", "exit", "curl", "text", "meaning", "advice")


def macro_arguments(text, start):
    """The arguments of the call whose "(" is at start, split at top-level
    commas; adjacent string literals joined into one string."""
    args, depth, current, i = [], 0, [], start + 1
    while True:
        ch = text[i]
        if ch == '"':
            end = i + 1
            while text[end] != '"':
                end += 2 if text[end] == "\\" else 1
            current.append(text[i:end + 1])
            i = end + 1
            continue
        if ch in "(":
            depth += 1
        elif ch == ")":
            if depth == 0:
                args.append("".join(current).strip())
                return args, i + 1
            depth -= 1
        elif ch == "," and depth == 0:
            args.append("".join(current).strip())
            current = []
            i += 1
            continue
        current.append(ch)
        i += 1


def string_value(arg):
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', arg)
    return "".join(parts)


def error_rows():
    source = ERROR_TABLE.read_text()
    body = source[source.index("#define CF_STREAM_ERRORS(X)"):].replace("\\\n", "\n")
    body = body[:body.index("// clang-format on")]
    rows, at = [], body.index("(X)") + 3
    for m in re.finditer(r"\bX\(", body[at:]):
        args, _ = macro_arguments(body, at + m.end() - 1)
        row = dict(zip(ERROR_COLUMNS, args))
        row["number"] = int(row["number"])
        row["retryable"] = row["retryable"] == "1"
        for key in ("text", "meaning", "advice"):
            row[key] = string_value(row[key])
        rows.append(row)
    return rows


def markdown_rows(text, header):
    """The cells of each row of the Markdown table under the header line."""
    lines = text[text.index(header):].splitlines()[2:]
    rows = []
    for line in lines:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip().strip("|").split(" | ")])
    return rows


def numbers_in(cell):
    return {int(n) for n in re.findall(r"-?\d+", cell)}


def test_the_error_table_is_whole():
    rows = error_rows()
    names = [r["name"] for r in rows]
    assert len(names) == len(set(names)) and len(rows) >= 20, names
    assert {r["domain"] for r in rows} == {"Network", "FTP"}
    assert all(r["text"] for r in rows if r["domain"] == "Network")


def test_the_exit_status_table_follows_the_error_table():
    """Each error number in the command line's exit status table sits in the
    row of its code; every network error with a code of its own is there."""
    text = (SOURCE_DIR / "cli" / "README.md").read_text()
    documented = {}
    for cells in markdown_rows(text, "| failure | error | norv | curl |"):
        for number in re.findall(r"`(-?\d+)`", cells[1]):
            documented.setdefault(int(number), set()).add(int(cells[2]))
    for r in error_rows():
        code = int(r["exit"])
        if r["domain"] == "Network" and code != 0:
            assert documented.get(r["number"]) == {code}, r["name"]
        elif r["domain"] == "FTP" and r["number"] in documented:
            # 550 also has the row of a refused upload (25).
            assert code in documented[r["number"]], r["name"]


def test_errors_md_lists_every_error_of_the_table():
    text = (SOURCE_DIR / "platform" / "cf" / "ERRORS.md").read_text()
    rows = error_rows()
    numbers = markdown_rows(text, "| domain | number | meaning |")
    network = {int(cells[1]) for cells in numbers if cells[0].startswith("Network")}
    assert network == {r["number"] for r in rows if r["domain"] == "Network"}
    ftp_cell = next(cells[2] for cells in numbers if cells[0].startswith("FTP"))
    for r in rows:
        if r["domain"] == "FTP":
            assert str(r["number"]) in ftp_cell, r["name"]
    # Each description, its placeholders written as the document writes them.
    described = markdown_rows(text, "| error | description |")
    shown = {"where": "HOST port P", "host": "HOST", "peer": "HOST", "path": "PATH", "scheme": "SCHEME ",
             "errno": "ERRNO TEXT", "detail": ""}
    for r in rows:
        if r["domain"] != "Network":
            continue
        cells = [c for c in described if r["number"] in numbers_in(c[0])]
        assert cells, f"{r['name']} has no description"
        rendered = re.sub(r"\{(\w+)\}", lambda m: shown[m.group(1)], r["text"])
        assert rendered in cells[0][1], (r["name"], rendered, cells[0][1])


def test_the_reference_explains_every_error_of_the_table():
    text = (SOURCE_DIR / "docs" / "trell.xfer.md").read_text()
    reference = markdown_rows(text, "| N | meaning | what you can do |")
    rows = error_rows()
    known = {r["number"] for r in rows}
    for r in rows:
        if not r["meaning"]:
            continue
        cells = [c for c in reference if r["number"] in numbers_in(c[0])]
        assert cells, f"{r['name']} ({r['number']}) is not in the reference"
        assert cells[0][1:] == [r["meaning"], r["advice"]], r["name"]
    # Rows that are no stream error: HTTP statuses and system errors.
    for cells in reference:
        if cells[0] in ("400 ... 599", "401", "407", "errno"):
            continue
        assert numbers_in(cells[0]) <= known, cells
    # The retries attribute names the errors a download resumes after.
    retries = next(line for line in text.splitlines() if line.startswith("| `retries` |"))
    named = re.search(r"\((`error .*?)\)", retries).group(1)
    assert numbers_in(named) == {r["number"] for r in rows if r["retryable"]}, named
