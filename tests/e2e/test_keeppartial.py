"""`keeppartial 1`: a download that does not finish (a failure, an abort, a
host killed with SIGKILL) leaves its bytes in NAME.part beside the
destination, with its notes (URL, validator, size) in user.trell.*
attributes or NAME.part.meta; the next download of the same URL to the same
name goes on from them (HTTP Range with If-Range, FTP REST), starts over
when the resource changed, and puts the whole file in place. Anything at
NAME.part that is not such a file is left alone. Without keeppartial no
.part is ever left."""
import hashlib
import os
import shutil
import subprocess
import time
import urllib.request

import pytest

from support.servers import pattern
from test_resume import N, requests_of, resumable
from xfer_e2e import errors, lines_of, listing, new_object, out, reports, resolver_env, sha256, word  # noqa: F401

AT = 100000


def fetch(norv, url, out, name="r.bin", env=None, **attrs):
    attrs.setdefault("keeppartial", 1)
    return norv(new_object(defaultdir=out, **attrs), f"x download {word(url)} {name}", "wait x download", env=env)


def notes(path):
    try:
        return {a: os.getxattr(path, a).decode() for a in os.listxattr(path) if a.startswith("user.trell.")}
    except OSError:
        return {}


def wait_for_size(path, size, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.stat().st_size >= size:
            return True
        time.sleep(0.05)
    return False


def test_a_killed_host_leaves_the_part_and_the_next_run_goes_on_from_it(norv, norv_bin, fault_server, out, tmp_path):
    # The first answer stops after AT bytes and holds the connection open:
    # the host is killed while it waits for more.
    url, rid = resumable(fault_server, cuts=1, at=AT, stall=60)
    script = tmp_path / "first.norv"
    script.write_text(new_object(defaultdir=out, keeppartial=1) + f"\nx download {word(url)} r.bin\nwait x download 60\n")
    proc = subprocess.Popen([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], str(script)], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, **resolver_env()))
    try:
        assert wait_for_size(out / "r.bin.part", AT)
    finally:
        proc.kill()  # SIGKILL: nothing of the host runs after it
        proc.wait()
    assert listing(out) == ["r.bin.part"]
    assert (out / "r.bin.part").read_bytes() == pattern(0, AT)
    assert notes(out / "r.bin.part") == {"user.trell.url": url, "user.trell.validator": f'"v0-{N}"',
                                         "user.trell.size": str(N)}

    # The checksum covers the whole file: the bytes kept and the rest.
    whole = pattern(0, N)
    r = fetch(norv, url, out, checksum="sha256:" + hashlib.sha256(whole).hexdigest())
    assert reports(r) == [(1, str(out / "r.bin"))] and errors(r) == [], r
    assert lines_of(r, "post") == [f"trell.xfer: resuming {out / 'r.bin.part'} at byte {AT}"], r
    assert (out / "r.bin").read_bytes() == whole
    second = requests_of(fault_server, rid)[-1]["headers"]
    assert (second.get("range"), second.get("if-range")) == (f"bytes={AT}-", f'"v0-{N}"')
    assert listing(out) == ["r.bin"] and notes(out / "r.bin") == {}


def test_a_changed_resource_starts_over(norv, fault_server, out):
    # change=1: every answer after the first is another version, with
    # another ETag; retries 0 lets the first, cut off, fail.
    url, rid = resumable(fault_server, cuts=1, at=AT, change=1)
    first = fetch(norv, url, out)
    assert reports(first) == [(0, str(out / "r.bin"))], first
    assert (out / "r.bin.part").stat().st_size > 0
    r = fetch(norv, url, out)
    assert reports(r) == [(1, str(out / "r.bin"))], r
    assert lines_of(r, "post")[1:] == ["trell.xfer: the server sent the whole resource again; starting over from byte 0"], r
    assert (out / "r.bin").read_bytes() == pattern(100, N)  # version 1, all of it
    assert requests_of(fault_server, rid)[-1]["headers"].get("if-range") == f'"v0-{N}"'
    assert listing(out) == ["r.bin"]


def test_an_aborted_download_keeps_its_part_and_another_url_empties_it(norv, fault_server, out):
    slow = fault_server.url("/drip?bytes=1000000&delay=50&chunk=1000")
    r = norv(new_object(defaultdir=out, keeppartial=1), f"x download {word(slow)} d.bin", "sleep 0.5", "x abort",
             "wait x download")
    assert reports(r) == [(0, str(out / "d.bin"))], r
    kept = (out / "d.bin.part").stat().st_size
    assert kept > 0 and listing(out) == ["d.bin.part"]
    # The same name from another URL: the .part is ours, so it is reused from byte 0.
    url, _ = resumable(fault_server, cuts=0)
    r = fetch(norv, url, out, name="d.bin")
    assert reports(r) == [(1, str(out / "d.bin"))], r
    assert lines_of(r, "post") == [f"trell.xfer: {out / 'd.bin.part'} holds part of another URL; starting over "
                                   f"from byte 0"], r
    assert (out / "d.bin").read_bytes() == pattern(0, N) and listing(out) == ["d.bin"]


@pytest.mark.parametrize("kind", ["link", "folder", "foreign file", "other user"])
def test_what_is_not_our_part_is_left_alone(norv, fault_server, out, tmp_path, kind):
    victim = tmp_path / "victim"
    victim.write_bytes(b"not yours\n")
    part = out / "r.bin.part"
    why = {"link": "is a link", "folder": "is a folder", "foreign file": "is no partial download of trell.xfer",
           "other user": "is another user's file, or a file with other names"}[kind]
    if kind == "link":
        part.symlink_to(victim)
    elif kind == "folder":
        part.mkdir()
    elif kind == "foreign file":
        shutil.copy(victim, part)  # another program's partial download: no notes of ours
    else:
        if os.geteuid() != 0:
            pytest.skip("needs root to give the file to another user")
        shutil.copy(victim, part)
        os.chown(part, 65534, 65534)
    url, _ = resumable(fault_server, cuts=1, at=AT)
    r = fetch(norv, url, out)  # cut off: fails, and keeps nothing
    assert reports(r) == [(0, str(out / "r.bin"))], r
    assert lines_of(r, "post")[0] == f"trell.xfer: {part} {why}: left as it is; downloading without resuming", r
    r = fetch(norv, url, out)
    assert reports(r) == [(1, str(out / "r.bin"))], r
    assert (out / "r.bin").read_bytes() == pattern(0, N)
    assert victim.read_bytes() == b"not yours\n"
    if kind == "link":
        assert os.readlink(part) == str(victim)
    elif kind == "folder":
        assert part.is_dir() and not any(part.iterdir())
    else:
        assert part.read_bytes() == b"not yours\n" and notes(part) == {}
    assert listing(out) == ["r.bin", "r.bin.part"]


@pytest.fixture(scope="module")
def ftp_file(tmp_path_factory):
    root = tmp_path_factory.mktemp("ftp-keep")
    (root / "big.bin").write_bytes(os.urandom(4 << 20))
    return root


@pytest.mark.parametrize("keep", [1, 0])
def test_ftp_goes_on_with_rest_and_without_keeppartial_nothing_is_left(norv, start_server, ftp_file, out, tmp_path,
                                                                       keep):
    commands = tmp_path / "commands.log"
    server = start_server("ftp", "--cut-retr", "1", "--cut-retr-at", "1500000", "--command-log", str(commands),
                          root=str(ftp_file))
    url = server.url("big.bin")
    first = fetch(norv, url, out, name="big.bin", keeppartial=keep)
    assert reports(first) == [(0, str(out / "big.bin"))], first
    if not keep:
        assert listing(out) == []
        return
    kept = (out / "big.bin.part").stat().st_size
    assert 0 < kept <= 1500000 and notes(out / "big.bin.part")["user.trell.size"] == str(4 << 20)
    r = fetch(norv, url, out, name="big.bin")
    assert reports(r) == [(1, str(out / "big.bin"))] and errors(r) == [], r
    assert sha256(out / "big.bin") == sha256(ftp_file / "big.bin")
    assert [line for line in commands.read_text().splitlines() if line.startswith("REST ")] == [f"REST {kept}"]
    assert listing(out) == ["big.bin"]


def test_without_extended_attributes_the_notes_are_in_a_meta_file(norv, fault_server, out):
    env = {"LD_PRELOAD": resolver_env()["LD_PRELOAD"] + " " + os.environ["TEST_NO_XATTRS"]}
    url, rid = resumable(fault_server, cuts=1, at=AT)
    first = fetch(norv, url, out, env=env)
    assert reports(first) == [(0, str(out / "r.bin"))], first
    assert listing(out) == ["r.bin.part", "r.bin.part.meta"]
    assert (out / "r.bin.part.meta").read_text() == f'trell.xfer partial\nurl {url}\nvalidator "v0-{N}"\nsize {N}\n'
    r = fetch(norv, url, out, env=env)
    assert reports(r) == [(1, str(out / "r.bin"))], r
    assert (out / "r.bin").read_bytes() == pattern(0, N)
    assert requests_of(fault_server, rid)[-1]["headers"].get("range", "").startswith("bytes=")
    assert listing(out) == ["r.bin"]


def test_a_host_that_quits_mid_download_leaves_the_part(norv, fault_server, out):
    # The script ends while the download runs: the object is destroyed
    # with its transfer, and the .part keeps what had arrived.
    slow = fault_server.url("/drip?bytes=1000000&delay=50&chunk=1000")
    r = norv(new_object(defaultdir=out, keeppartial=1), f"x download {word(slow)} q.bin", "sleep 0.5", "quit")
    assert r.returncode == 0, r
    assert listing(out) == ["q.bin.part"] and (out / "q.bin.part").stat().st_size > 0
    assert notes(out / "q.bin.part")["user.trell.url"] == slow


def test_ftp_starts_over_when_the_file_has_another_time_and_the_same_size(norv, start_server, out, tmp_path):
    root = tmp_path / "ftp-root"
    root.mkdir()
    (root / "big.bin").write_bytes(os.urandom(4 << 20))
    os.utime(root / "big.bin", (1500000000, 1500000000))
    server = start_server("ftp", "--cut-retr", "1", "--cut-retr-at", "1500000", root=str(root))
    url = server.url("big.bin")
    first = fetch(norv, url, out, name="big.bin")
    assert reports(first) == [(0, str(out / "big.bin"))], first
    assert notes(out / "big.bin.part")["user.trell.validator"] == "1500000000"
    # Another file of the same size: its time tells it apart.
    (root / "big.bin").write_bytes(os.urandom(4 << 20))
    os.utime(root / "big.bin", (1600000000, 1600000000))
    r = fetch(norv, url, out, name="big.bin")
    assert reports(r) == [(1, str(out / "big.bin"))], r
    assert "trell.xfer: the file changed (it has another time); starting over from byte 0" in lines_of(r, "post"), r
    assert sha256(out / "big.bin") == sha256(root / "big.bin")
    assert listing(out) == ["big.bin"]


def timed_lines(norv_bin, tmp_path, lines, timeout=120):
    """Runs norv on a script of lines; its output lines, each with the
    monotonic time it arrived."""
    script = tmp_path / "timed.norv"
    script.write_text("\n".join(lines) + "\n")
    proc = subprocess.Popen([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], str(script)], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, **resolver_env()))
    timed = []
    try:
        for line in proc.stdout:  # ends with norv, which waits at most 60 s
            timed.append((time.monotonic(), line.rstrip("\n")))
        assert proc.wait(timeout=timeout) == 0, (timed, proc.stderr.read())
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return timed


BIG = 512 << 20  # the bytes kept: sparse, so they cost no disk, but 512 MiB to hash
TAIL = 1000


def test_the_host_answers_while_a_large_part_is_hashed(norv_bin, http_server, server_root, out, tmp_path):
    # A resource of BIG zero bytes and a tail, and a .part of its first BIG
    # bytes with our notes, as a killed run would have left it.
    name = f"big-{os.getpid()}.bin"
    with open(server_root / name, "wb") as f:
        f.truncate(BIG)
        f.seek(BIG)
        f.write(pattern(0, TAIL))
    url = http_server.url("/" + name)
    etag = urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=10).headers["ETag"]
    whole = hashlib.sha256()
    zeros = bytes(1 << 20)
    for _ in range(BIG >> 20):
        whole.update(zeros)
    whole.update(pattern(0, TAIL))
    right = "sha256:" + whole.hexdigest()
    wrong = "sha256:" + hashlib.sha256(b"another file").hexdigest()
    part = out / "r.bin.part"

    for checksum in (right, wrong):
        with open(part, "wb") as f:
            f.truncate(BIG)
        for note, value in (("url", url), ("validator", etag), ("size", str(BIG + TAIL))):
            os.setxattr(part, f"user.trell.{note}", value.encode())
        # The host echoes a line every 20 ms until the download's report
        # (at most 20 s).
        ticks = ["sleep 0.02", "echo tick"] * 1000
        timed = timed_lines(norv_bin, tmp_path, [new_object(defaultdir=out, keeppartial=1, checksum=checksum),
                                                 "on x download quit", "echo before", f"x download {word(url)} r.bin",
                                                 "echo after", *ticks])
        texts = [t for _, t in timed]
        end = next(i for i, t in enumerate(texts) if t.startswith("x dumpout: download "))
        start = texts.index("before")
        # Starting the download does not wait for the bytes kept to be read,
        # and the run loop goes on answering while they are hashed (a second
        # or more here; the main thread read them before the first stream).
        gaps = [b[0] - a[0] for a, b in zip(timed[start:end], timed[start + 1:end + 1])]
        assert texts[start + 1:start + 3] == [f"x post: trell.xfer: resuming {part} at byte {BIG}", "after"], texts
        assert texts.count("tick") > 1 and max(gaps) < 0.25, (max(gaps), timed[end][0] - timed[start][0])
        if checksum == right:
            assert texts[end] == f"x dumpout: download 1 {out / 'r.bin'}", texts
            assert (out / "r.bin").stat().st_size == BIG + TAIL and listing(out) == ["r.bin"]
            with open(out / "r.bin", "rb") as f:
                f.seek(BIG)
                assert f.read() == pattern(0, TAIL)
            (out / "r.bin").unlink()
        else:
            assert texts[end] == f"x dumpout: download 0 {out / 'r.bin'}", texts
            assert f"x post: trell.xfer: checksum mismatch for {url}: expected {wrong}, computed {right}; " \
                   f"nothing was replaced" in texts, texts
            assert listing(out) == []  # bytes that fail the checksum are not kept for another try
    (server_root / name).unlink()
