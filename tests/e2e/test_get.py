"""norv get and norv put: one command per download or upload, a summary line
per file, and exit codes that tell the class of failure as curl's do."""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import time

import pytest

from reliability_util import sanitizer_build
from support import servers
from xfer_e2e import listing, refused_url, resolver_env

SUMMARY = r"  \d+(\.\d)? (B|KiB|MiB|GiB)  [\d.:]+ s?  \d+(\.\d)? (B|KiB|MiB|GiB)/s"


def norv_cmd(norv_bin, *args):
    return [norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], *args]


def run(norv_bin, *args, cwd, env=None, timeout=120):
    full_env = dict(os.environ, **(env or {}))
    return subprocess.run(norv_cmd(norv_bin, *args), cwd=cwd, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=timeout, env=full_env)


@pytest.fixture(scope="module")
def files(server_root):
    folder = server_root / "get"
    folder.mkdir(exist_ok=True)
    (folder / "a.txt").write_bytes(b"first file\n")
    (folder / "b.bin").write_bytes(os.urandom(70000))
    return folder


def test_get_one_and_several_urls(norv_bin, http_server, files, tmp_path):
    r = run(norv_bin, "get", http_server.url("get/a.txt"), cwd=tmp_path)
    assert r.returncode == 0, r
    assert r.stdout == ""
    assert (tmp_path / "a.txt").read_bytes() == b"first file\n"
    assert re.fullmatch(re.escape(str(tmp_path / "a.txt")) + SUMMARY, r.stderr.strip()), r.stderr

    out = tmp_path / "several"
    out.mkdir()
    r = run(norv_bin, "get", http_server.url("get/a.txt"), http_server.url("get/b.bin"), "-d", str(out), cwd=tmp_path)
    assert r.returncode == 0, r
    assert listing(out) == ["a.txt", "b.bin"]
    assert (out / "b.bin").read_bytes() == (files / "b.bin").read_bytes()
    lines = r.stderr.splitlines()
    assert len(lines) == 3, r.stderr
    assert re.fullmatch(re.escape(str(out / "b.bin")) + SUMMARY, lines[1]), lines
    assert re.fullmatch("2 files" + SUMMARY, lines[2]), lines  # the total

    r = run(norv_bin, "get", "-q", http_server.url("get/a.txt"), "-o", "renamed.txt", cwd=tmp_path)
    assert r.returncode == 0, r
    assert r.stderr == ""
    assert (tmp_path / "renamed.txt").read_bytes() == b"first file\n"


def test_get_matrix_prints_the_text(norv_bin, http_server, files, tmp_path):
    (files / "lines.txt").write_bytes(b"one\r\ntwo\rthree\n")
    r = run(norv_bin, "get", "--matrix", "-q", http_server.url("get/lines.txt"), cwd=tmp_path)
    assert r.returncode == 0, r
    assert r.stdout == "one\ntwo\nthree\n"
    assert listing(tmp_path) == []


def test_get_with_credentials(norv_bin, fault_server, tmp_path):
    url = fault_server.url("basic/ok")
    user, password = fault_server.user, fault_server.password
    r = run(norv_bin, "get", "-u", f"{user}:{password}", url, "-o", "ok.txt", cwd=tmp_path)
    assert r.returncode == 0, r
    assert (tmp_path / "ok.txt").read_text() == "authorised /basic/ok\n"

    # No password and no terminal to ask on: bad usage, nothing sent.
    r = run(norv_bin, "get", "-u", user, url, cwd=tmp_path)
    assert r.returncode == 2, r
    assert f"-u {user} gives no password and there is no terminal to ask for it" in r.stderr

    # On a terminal it asks, without echo.
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(tmp_path)
        os.execv(norv_bin, norv_cmd(norv_bin, "get", "-q", "-u", user, url, "-o", "asked.txt"))
    seen = b""
    deadline = time.monotonic() + 30
    try:
        while f"password for {user}: ".encode() not in seen:
            assert select.select([fd], [], [], max(0, deadline - time.monotonic()))[0], seen
            seen += os.read(fd, 1024)
        os.write(fd, password.encode() + b"\n")
        while time.monotonic() < deadline and select.select([fd], [], [], deadline - time.monotonic())[0]:
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break  # the terminal closed: norv has ended
            if not chunk:
                break
            seen += chunk
    finally:
        os.close(fd)
        done, status = os.waitpid(pid, os.WNOHANG)
        if not done:
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, seen
    assert password.encode() not in seen
    assert (tmp_path / "asked.txt").read_text() == "authorised /basic/ok\n"


def test_get_sends_headers_and_its_settings(norv_bin, fault_server, tmp_path):
    fault_server.clear_log()
    r = run(norv_bin, "get", "-q", "-H", "X-Token: a b c", "--retries", "2", "--timeout", "5",
            fault_server.url("len/10"), cwd=tmp_path)
    assert r.returncode == 0, r
    headers = [e for e in fault_server.log() if e["path"] == "/len/10"][-1]["headers"]
    assert headers.get("x-token") == "a b c"


# (case, how to make the URL, curl's arguments beside the URL, norv's extra
# arguments, the exit status of both). norv's status is curl's for the same
# failure (curl with -f, so that an HTTP status of 400 or more fails too).
GET_FAILURES = [
    ("host not found", lambda s: "http://no-such-host.invalid/a.txt", [], [], 6),
    ("connection refused", lambda s: refused_url(), [], [], 7),
    ("HTTP 404", lambda s: s["fault"].url("status/404"), [], [], 22),
    ("HTTP 401", lambda s: s["fault"].url("basic/ok"), [], [], 22),
    ("stalled", lambda s: s["fault"].url("stall?len=100000&after=1000&hold=8"), ["-y", "1", "-Y", "1"],
     ["--timeout", "1"], 28),
    ("connection lost", lambda s: s["fault"].url("close-mid-body?len=200000&at=100000"), [], [], 18),
    ("too many redirects", lambda s: s["fault"].url("redirect-loop"), ["-L"], [], 47),
    ("certificate not trusted", lambda s: s["untrusted"].url("get/a.txt"), [], [], 60),
    ("ftp file missing", lambda s: s["ftp"].url("get/missing.txt"), [], [], 78),
    ("ftp login refused", lambda s: s["ftp"].url("get/a.txt", user="xferuser", password="wrong"), [], [], 67),
    ("local file missing", lambda s: "file:///nonexistent/a.txt", [], [], 37),
    ("unsupported scheme", lambda s: "gopherx://127.0.0.1/a", [], [], 1),
    ("cannot save", lambda s: s["fault"].url("len/10"), ["-o", "/nonexistent/f"], ["-o", "/nonexistent/f"], 23),
]


@pytest.fixture(scope="module")
def untrusted_server(server_root):
    with servers.start("https", "--cert", "untrusted", root=server_root) as s:
        yield s


@pytest.mark.parametrize("case,url,curl_args,norv_args,code", GET_FAILURES, ids=[c[0] for c in GET_FAILURES])
def test_get_failures_exit_as_curl_does(norv_bin, fault_server, ftp_server, untrusted_server, files, tmp_path,
                                        case, url, curl_args, norv_args, code):
    url = url({"fault": fault_server, "ftp": ftp_server, "untrusted": untrusted_server})
    env = untrusted_server.env() if case == "certificate not trusted" else {}
    if case == "host not found":  # no lookup reaches the machine's name servers
        env = resolver_env()
    r = run(norv_bin, "get", url, *norv_args, cwd=tmp_path, env=env)
    assert r.returncode == code, r
    # The object's error and notice say why, then which URL failed.
    assert r.stderr.splitlines()[-1] == f"norv: {url}: not downloaded (exit status {code})", r.stderr
    assert len(r.stderr.splitlines()) >= 2, r.stderr
    assert listing(tmp_path) == []
    if case == "host not found":
        # The resolver of a sanitizer build cannot be loaded into curl.
        env = resolver_env(binary=shutil.which("curl") or "curl")
        if sanitizer_build():
            return
    if shutil.which("curl"):
        out = [] if "-o" in curl_args else ["-o", "/dev/null"]
        c = subprocess.run(["curl", "-sS", "-f", *out, *curl_args, url], capture_output=True, timeout=60,
                           env=dict(os.environ, **env))
        # Over HTTP/2 curl names a stream broken off 92; norv keeps 18, its code over HTTP/1.1.
        h2_lost = case == "connection lost" and servers.http2_run()
        assert c.returncode == (92 if h2_lost else code), (case, c.stderr)


def test_get_over_tls_and_ssh_exits_as_curl_does(norv_bin, ftps_implicit_server, sshd_server, files, tmp_path):
    ftps = ftps_implicit_server
    r = run(norv_bin, "get", "-q", ftps.url("get/a.txt", user=ftps.user, password="wrong"), cwd=tmp_path,
            env=ftps.env())
    assert r.returncode == 67, r
    # SFTP with ~/.ssh of a home of the test's: its key, and a known_hosts
    # that knows the server, or names another key for it.
    s = sshd_server
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    shutil.copy(s.info["key"], home / ".ssh" / "id_ed25519")
    os.chmod(home / ".ssh" / "id_ed25519", 0o600)
    url = s.url(str(files / "a.txt"))
    got = tmp_path / "got"
    got.mkdir()
    for known, code in ((s.info["known_hosts"], 0), (s.info["other_known_hosts"], 60)):
        shutil.copy(known, home / ".ssh" / "known_hosts")
        r = run(norv_bin, "get", "-q", url, cwd=got, env={"HOME": str(home)})
        assert r.returncode == code, r
        assert listing(got) == (["a.txt"] if code == 0 else []), r
        shutil.rmtree(got)
        got.mkdir()


def test_get_over_sftp_with_a_password(norv_bin, sshd_password_server, files, tmp_path):
    # -u USER:PASSWORD with no key in ~/.ssh: the password is the login. A
    # refused login exits 67, the exit column of -1213, as curl's does.
    s = sshd_password_server
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    shutil.copy(s.info["known_hosts"], home / ".ssh" / "known_hosts")
    url = s.url(str(files / "b.bin"))
    for password, code in ((s.password, 0), ("Wr0ng-pw-9Xq", 67)):
        got = tmp_path / f"got{code}"
        got.mkdir()
        login = f"{s.user}:{password}"
        r = run(norv_bin, "get", "-v", url, "-u", login, cwd=got, env={"HOME": str(home)})
        assert r.returncode == code, r
        assert password not in r.stdout + r.stderr, r  # the wire trace (-v) included
        if code == 0:
            assert (got / "b.bin").read_bytes() == (files / "b.bin").read_bytes()
        else:
            assert listing(got) == [], r
            assert "error -1213" in r.stderr and f"refused the SSH login (as {s.user}, with a password" in r.stderr, r
            assert r.stderr.splitlines()[-1] == f"norv: {url}: not downloaded (exit status 67)", r.stderr
        if shutil.which("curl"):
            c = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-u", login, url], capture_output=True,
                               timeout=60, env=dict(os.environ, HOME=str(home)))
            assert c.returncode == code, c.stderr


def test_get_goes_on_after_a_failure_and_exits_with_the_first(norv_bin, http_server, files, tmp_path):
    r = run(norv_bin, "get", refused_url(), "file:///nonexistent/x", http_server.url("get/a.txt"), cwd=tmp_path)
    assert r.returncode == 7, r
    assert listing(tmp_path) == ["a.txt"]
    assert re.fullmatch("1 of 3 files" + SUMMARY, r.stderr.splitlines()[-1]), r.stderr


@pytest.mark.parametrize("args,reason", [
    (["get"], "norv get needs a URL"),
    (["get", "-o", "f", "http://a/1", "http://a/2"], "-o names the file of one URL"),
    (["get", "--retries", "many", "http://a/1"], "--retries needs a count"),
    (["get", "-H", "NoColon", "http://a/1"], "-H needs 'Name: value'"),
    (["get", "--bogus", "http://a/1"], "unknown option --bogus for norv get"),
    (["put", "ftp://a/"], "norv put needs a FILE and the folder URL"),
    (["get", "-d", "/nonexistent/folder", "http://a/1"], "-d /nonexistent/folder: no such folder"),
])
def test_get_bad_usage_exits_2(norv_bin, tmp_path, args, reason):
    r = run(norv_bin, *args, cwd=tmp_path)
    assert r.returncode == 2, r
    assert reason in r.stderr


def test_put_uploads_each_file(norv_bin, ftp_server, server_root, tmp_path):
    (server_root / "put").mkdir(exist_ok=True)
    for name in ("one.txt", "two.bin"):
        (tmp_path / name).write_bytes(os.urandom(5000))
    url = ftp_server.url("put/", user=ftp_server.user, password=ftp_server.password)
    r = run(norv_bin, "put", "one.txt", "two.bin", url, cwd=tmp_path)
    assert r.returncode == 0, r
    for name in ("one.txt", "two.bin"):
        assert (server_root / "put" / name).read_bytes() == (tmp_path / name).read_bytes()
    assert re.fullmatch("2 files" + SUMMARY, r.stderr.splitlines()[-1]), r.stderr


@pytest.mark.parametrize("case,code", [("storage exceeded", 70), ("no such local file", 26),
                                       ("folder read-only", 25)])
def test_put_failures_exit_as_curl_does(norv_bin, start_server, ftp_server, tmp_path, case, code):
    (tmp_path / "up.txt").write_text("data\n")
    if case == "storage exceeded":
        server = start_server("ftp", "--fail-stor-end", "552")
        url = server.url("/", user=server.user, password=server.password)
    else:
        url = ftp_server.url("readonly/" if case == "folder read-only" else "/", user=ftp_server.user,
                             password=ftp_server.password)
    source = "missing.txt" if case == "no such local file" else "up.txt"
    r = run(norv_bin, "put", source, url, cwd=tmp_path)
    assert r.returncode == code, r
    if shutil.which("curl"):
        c = subprocess.run(["curl", "-sS", "-T", source, url], cwd=tmp_path, capture_output=True, timeout=60)
        assert c.returncode == code, (case, c.stderr)


def test_get_a_gibibyte(norv_bin, http_server, server_root, tmp_path):
    big = server_root / "get" / "big.bin"
    big.parent.mkdir(exist_ok=True)
    with open(big, "wb") as f:
        f.truncate(1 << 30)  # sparse: made at once, served as zeros
    try:
        r = run(norv_bin, "get", http_server.url("get/big.bin"), cwd=tmp_path)
        assert r.returncode == 0, r
        assert (tmp_path / "big.bin").stat().st_size == 1 << 30
        assert re.fullmatch(re.escape(str(tmp_path / "big.bin")) + r"  1\.0 GiB  [\d.]+ s  \d+\.\d (MiB|GiB)/s",
                            r.stderr.strip()), r.stderr
    finally:
        big.unlink()
