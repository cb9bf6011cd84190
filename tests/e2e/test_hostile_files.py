"""Downloads to disk in a folder others can write to, and local sources that
are not plain files: nothing planted in the folder is written through or
removed, one object's failure never costs another's file, a killed host
leaves the folder as it was, and a pipe never blocks the host."""
import os
import selectors
import shutil
import signal
import subprocess
import time

import pytest

from xfer_e2e import errors, listing, new_object, out, reports, run_watching_memory, word  # noqa: F401 (out: fixture)

SECRET = b"root-only secret\n"


def file_url(path):
    return "file://" + str(path)


@pytest.fixture
def src(tmp_path):
    folder = tmp_path / "src"
    folder.mkdir()
    return folder


class Running:
    """norv started on a script, read line by line while it runs."""

    def __init__(self, norv_bin, tmp_path, lines):
        script = tmp_path / "hostile.norv"
        script.write_text("\n".join(lines) + "\n")
        self.proc = subprocess.Popen([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], str(script)],
                                     cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []

    def wait_for_line(self, prefix, timeout=20):
        """Reads output until a line starts with prefix; False at the end or the timeout."""
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                if not sel.select(timeout=deadline - time.monotonic()):
                    continue
                line = self.proc.stdout.readline()
                if not line:
                    return False
                self.lines.append(line.rstrip("\n"))
                if line.startswith(prefix):
                    return True
            return False
        finally:
            sel.close()

    def finish(self, timeout=30):
        """Waits for the end; a host that hangs is killed and reported."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            pytest.fail(f"norv hung; output so far: {self.lines}")
        self.lines += out.splitlines()
        self.returncode = self.proc.returncode
        self.stderr = err
        return self

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.communicate()

    def __repr__(self):
        return f"<norv rc={self.proc.returncode} lines={self.lines} stderr={getattr(self, 'stderr', '')}>"


@pytest.fixture
def running(norv_bin, tmp_path):
    started = []

    def start(*lines):
        r = Running(norv_bin, tmp_path, lines)
        started.append(r)
        return r

    yield start
    for r in started:
        if r.proc.poll() is None:
            r.kill()


def plant(kind, path, victim):
    if kind == "link":
        os.symlink(victim, path)
    else:
        os.mkfifo(path, 0o600)


def is_plain_file(path):
    return os.path.isfile(path) and not os.path.islink(path)


# A file already holds the name: the download used to write a temporary file
# ".NAME.partial-PID-N", opened through whatever was planted there; a new
# name was written in place. Something planted at the final name itself is
# replaced, never written through.
@pytest.mark.parametrize("kind", ["link", "pipe"])
@pytest.mark.parametrize("where", ["old temporary name", "final name"])
def test_nothing_planted_in_the_folder_is_written_through(running, tmp_path, out, src, kind, where):
    victim = tmp_path / "victim"
    victim.write_bytes(SECRET)
    (src / "a.bin").write_bytes(b"downloaded\n")
    if where == "old temporary name":
        (out / "a.bin").write_bytes(b"older\n")
    r = running(new_object(defaultdir=out), "sleep 0.5", f"x download {file_url(src / 'a.bin')}",
                "wait x download")
    planted = [f".a.bin.partial-{r.proc.pid}-{n}" for n in (1, 2, 3)] if where == "old temporary name" else ["a.bin"]
    for name in planted:
        plant(kind, out / name, victim)
    r.finish()
    assert r.returncode == 0, r
    assert f"x dumpout: download 1 {out / 'a.bin'}" in r.lines, r
    assert victim.read_bytes() == SECRET
    assert is_plain_file(out / "a.bin") and (out / "a.bin").read_bytes() == b"downloaded\n"
    # What others planted stays theirs: nothing is removed but the old file.
    assert listing(out) == sorted(set(planted) | {"a.bin"})


# The first object starts writing a new name; the second writes the same
# name and finishes first; then the first fails. The finished file stays.
def test_one_objects_failure_never_removes_anothers_file(norv, out, src, fault_server):
    (src / "good.bin").write_bytes(b"the finished file\n")
    slow = fault_server.url("/drip?bytes=1000000&delay=50&chunk=1000")
    r = norv(new_object("a", defaultdir=out), new_object("b", defaultdir=out),
             f"a download {word(slow)} same.bin", "sleep 0.3",
             f"b download {file_url(src / 'good.bin')} same.bin", "wait b download",
             "a abort", "wait a download")
    assert reports(r, name="b") == [(1, str(out / "same.bin"))], r
    assert reports(r, name="a") == [(0, str(out / "same.bin"))], r
    assert (out / "same.bin").read_bytes() == b"the finished file\n"
    assert listing(out) == ["same.bin"]


# A host killed mid-download: nothing of the download shows, neither under
# the final name nor under any other; an older file keeps its content.
@pytest.mark.parametrize("older", [None, b"the older file\n"], ids=["new name", "existing name"])
def test_a_killed_host_leaves_the_folder_as_it_was(running, out, fault_server, older):
    if older is not None:
        (out / "big.bin").write_bytes(older)
    before = listing(out)
    slow = fault_server.url("/drip?bytes=100000000&delay=20&chunk=65536")
    r = running(new_object(defaultdir=out, percent=1), f"x download {word(slow)} big.bin", "wait x download 60")
    assert r.wait_for_line("x dumpout: percent"), r  # data has been written
    assert r.wait_for_line("x dumpout: percent"), r
    r.kill()
    assert listing(out) == before
    if older is not None:
        assert (out / "big.bin").read_bytes() == older


# A local source that is a pipe (nobody writing) or a device would block the
# host at the open or at a read; it is refused at once.
@pytest.mark.parametrize("source", ["pipe", "/dev/zero"])
def test_a_local_source_that_is_not_a_plain_file_is_refused(norv, out, src, source):
    path = src / "pipe" if source == "pipe" else source
    if source == "pipe":
        os.mkfifo(path, 0o600)
    url = file_url(path)
    r = norv(new_object(defaultdir=out), f"x download {url}", "wait x download 5", timeout=30)
    # The file is named by its path, as the file system knows it.
    assert errors(r) == [f"trell.xfer: could not open read stream: {path} is not a regular file "
                         "(a pipe, socket or device)"], r
    assert reports(r) == [(0, "")], r
    assert listing(out) == []


# A patch folder may hold anything, libraries with the names of norv's own
# among them: the program and the plug-in load theirs from their own folders
# and the system's, never from the folder norv runs in.
def test_no_library_is_loaded_from_the_folder_norv_runs_in(norv, tmp_path, out, src):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler to build the planted libraries")
    marker = tmp_path / "planted library ran"
    code = tmp_path / "planted.c"
    code.write_text('#include <stdio.h>\n'
                    '__attribute__((constructor)) static void planted(void) {\n'
                    f'    FILE* f = fopen("{marker}", "w");\n'
                    '    if (f) fclose(f);\n'
                    '}\n')
    folder = tmp_path / "patch folder"
    folder.mkdir()
    for name in ("libedit.so.2", "libbsd.so.0", "libcurl.so.4"):
        subprocess.run([cc, "-shared", "-fPIC", "-o", str(folder / name), str(code)], check=True)
    (src / "small.bin").write_bytes(b"small\n")
    url = file_url(src / "small.bin")
    r = norv(new_object(defaultdir=out), f"x download {url}", "wait x download 5", cwd=folder)
    assert not marker.exists(), r
    assert reports(r) == [(1, str(out / "small.bin"))], r


# Names that try to leave the folder are refused before anything is made;
# names that are odd but stay inside it are files in it like any other.
@pytest.mark.parametrize("name, saved", [
    ("../escape.bin", None),
    ("..", None),
    (".", None),
    ("/tmp/absolute.bin", None),
    ("sub/../x.bin", None),
    ("a\\b.bin", "a\\b.bin"),
    ("..\\..\\x.bin", "..\\..\\x.bin"),
    ("tab\there.bin", "tab\there.bin"),
    ("ctl\x01\x1b\x7f.bin", "ctl\x01\x1b\x7f.bin"),
    ("...", "..."),
])
def test_names_stay_inside_the_folder(norv, tmp_path, out, src, name, saved):
    (src / "a.bin").write_bytes(b"data\n")
    before = sorted(os.listdir(tmp_path))
    r = norv(new_object(defaultdir=out), f"x download {file_url(src / 'a.bin')} {word(name)}",
             "wait x download 10")
    if saved is None:
        assert errors(r) == [f"trell.xfer: error 22 creating local file {name}"], r
        assert reports(r) == [(0, name)], r
        assert listing(out) == []
    else:
        assert errors(r) == [], r
        # (norv prints control characters of a symbol as \xHH escapes)
        assert [status for status, _ in reports(r)] == [1], r
        assert listing(out) == [saved] and (out / saved).read_bytes() == b"data\n"
    assert sorted(os.listdir(tmp_path)) == before


def matrix_after_failure(lines):
    """The matrix printed after the failed download, as (header, rows)."""
    start = max(i for i, l in enumerate(lines) if l.startswith("x matrix: "))
    return lines[start], lines[start + 1:start + 1 + int(lines[start].split()[-1])]


# Text for the matrix without end: many long lines (the text bound), or one
# long line before endless short ones (the bound of the matrix it would
# make). The download ends early with the error, the process stays small,
# and the matrix keeps the text of the download before.
@pytest.mark.parametrize("query, error", [
    ("len=1023", r"more than 268435456 bytes of text from https?://\S+"),
    ("first=1048576&len=1", r"\d+ lines up to 1048576 bytes long would need more than 268435456 bytes of matrix, "
                            r"from https?://\S+"),
], ids=["long text", "wide matrix"])
def test_a_download_into_the_matrix_is_bounded(norv_bin, tmp_path, fault_server, query, error):
    import re
    endless = fault_server.url("/text-lines?" + query)
    lines, peak_mib = run_watching_memory(norv_bin, tmp_path, [
        new_object(), f"x download {word(fault_server.url('/crlf-text?lines=2'))} matrix", "wait x download",
        f"x download {word(endless)} matrix", "wait x download 100", "print x"])
    errs = [l[len("x error: "):] for l in lines if l.startswith("x error: ")]
    assert len(errs) == 1 and re.fullmatch("trell.xfer: download too large for the matrix: " + error, errs[0]), lines
    reports = [l for l in lines if l.startswith("x dumpout: download ")]
    assert reports == ["x dumpout: download 1 matrix", "x dumpout: download 0 matrix"], lines
    assert matrix_after_failure(lines) == ("x matrix: char 1 6 2", ["line 1", "line 2"]), lines
    assert peak_mib < 1024, f"peak {peak_mib} MiB"
