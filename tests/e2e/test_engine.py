"""The transfer engines: a transfer still looking up its host holds up no
other, its connect timeout counts the lookup and names the step that ran
out, norv exits at once while one runs, and an engine whose set-up met a
process without descriptors is set up by the next transfer. Every name goes to the test resolver
(tests/support/test_resolver.cpp), never to the machine's DNS server."""
import os
import re
import resource
import socket
import subprocess
import time

import pytest

from reliability_util import LiveNorv, sanitizer_build
from test_request_settings import silent_server  # noqa: F401 (a fixture)
from xfer_e2e import dump, lines_of, new_object, resolver_env, word


@pytest.fixture
def small_file(server_root):
    (server_root / "engine-small.bin").write_bytes(b"x" * 4096)
    return "engine-small.bin"


def slow_url(server, name):
    return f"http://slow.test:{server.port}/{name}"


@pytest.mark.parametrize("ends", ["abort", "timeout"])
def test_a_slow_lookup_holds_up_no_other_transfer(norv_bin, http_server, small_file, tmp_path, ends):
    """x looks up its host for 5 s and ends meanwhile (aborted, or by its
    1 s connect timeout); y, on the same engine, then downloads from
    loopback in well under a second."""
    live = LiveNorv(norv_bin, cwd=tmp_path, env=resolver_env({"slow.test": 5}))
    try:
        live.send(new_object("x", defaultdir=tmp_path, timeout=1), new_object("y", defaultdir=tmp_path),
                  f"x download {word(slow_url(http_server, small_file))} a.bin", "sleep 0.3")
        live.send("x abort" if ends == "abort" else "wait x download 3")
        live.send(f"y download {word(http_server.url('/' + small_file))} b.bin", "echo asked",
                  "wait y download 10")
        live.read_until(lambda line: line == "asked", 10)
        asked = live.times[-1]
        live.read_until(lambda line: line.startswith("y dumpout: download "), 10)
        took = live.times[-1] - asked
        assert live.lines[-1] == f"y dumpout: download 1 {tmp_path / 'b.bin'}", live.lines
        assert took < 0.5, f"y took {took:.3f} s behind x's lookup"
    finally:
        r = live.close()
    assert r.returncode == 0, r
    assert f"x dumpout: download 0 {tmp_path / 'a.bin'}" in r.lines, r


@pytest.mark.parametrize("how", ["attribute", "environment"])
def test_the_connect_timeout_counts_the_lookup(norv_bin, http_server, small_file, tmp_path, how):
    """A 1 s connect timeout fires within 1.2 s although the lookup alone
    takes 5 s, whether the object's timeout or CF_CONNECT_TIMEOUT sets it."""
    attrs = {"timeout": 1} if how == "attribute" else {}
    extra = {} if how == "attribute" else {"CF_CONNECT_TIMEOUT": "1"}
    live = LiveNorv(norv_bin, cwd=tmp_path, env=resolver_env({"slow.test": 5}, **extra))
    try:
        live.send(new_object("x", defaultdir=tmp_path, **attrs),
                  f"x download {word(slow_url(http_server, small_file))} a.bin", "echo asked",
                  "wait x download 10")
        live.read_until(lambda line: line == "asked", 10)
        asked = live.times[-1]
        live.read_until(lambda line: line.startswith("x dumpout: download "), 10)
        took = live.times[-1] - asked
        assert 0.9 <= took <= 1.2, f"the 1 s connect timeout fired after {took:.3f} s"
    finally:
        r = live.close()
    assert "x error: trell.xfer: error -1001" in r.lines, r


def test_an_engine_first_started_without_descriptors_starts_once_they_are_back(norv_bin, http_server, small_file,
                                                                                tmp_path):
    """The first download meets a process with no descriptor left: the
    engine cannot make its eventfd, the download fails saying so, and the
    downloads after it, with descriptors back, set the engine up and end."""
    if sanitizer_build():
        # The sanitizer's type check of an object it meets for the first
        # time opens a pipe of its own, fails without descriptors and takes
        # that for a bad object; a warm-up download would start the engine.
        pytest.skip("the sanitizer's own checks need descriptors")
    url = http_server.url("/" + small_file)
    live = LiveNorv(norv_bin, cwd=tmp_path)
    try:
        live.send(new_object("x"), new_object("y"), "echo ready")
        live.read_until(lambda line: line == "ready", 10)
        soft, hard = resource.prlimit(live.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(live.pid, resource.RLIMIT_NOFILE, (len(os.listdir(f"/proc/{live.pid}/fd")), hard))
        live.send(f"x download {word(url)} matrix", "wait x download 10", "echo starved")
        live.read_until(lambda line: line == "starved", 20)
        resource.prlimit(live.pid, resource.RLIMIT_NOFILE, (soft, hard))
        live.send(f"x download {word(url)} matrix", f"y download {word(url)} matrix",
                  "wait x download 10", "wait y download 10")
    finally:
        r = live.close()
    assert r.returncode == 0, r
    assert lines_of(r, "error") == ["trell.xfer: could not open read stream"], r
    assert lines_of(r, "post") == ["trell.xfer: the network engine could not start: Too many open files"], r
    assert [t for t in dump(r, "x") if t.startswith("download")] == ['download 0 ""', "download 1 matrix"], r
    assert [t for t in dump(r, "y") if t.startswith("download")] == ["download 1 matrix"], r


def test_norv_exits_at_once_while_a_lookup_runs(norv_bin, http_server, small_file, tmp_path):
    """`quit` while a download is still looking up its host: norv exits
    within 0.2 s (the engines leave curl before the exit handlers run), in
    a sanitizer build within the time its own checks at exit take."""
    live = LiveNorv(norv_bin, cwd=tmp_path, env=resolver_env({"slow.test": 5}))
    live.send(new_object("x", defaultdir=tmp_path), f"x download {word(slow_url(http_server, small_file))} a.bin",
              "sleep 0.2", "echo quitting")
    live.read_until(lambda line: line == "quitting", 10)
    asked = live.times[-1]
    live.send("quit")
    r = live.close(timeout=10)
    took = time.monotonic() - asked
    assert r.returncode == 0, r
    assert took < (1.5 if sanitizer_build() else 0.2), f"norv took {took:.3f} s to exit"


@pytest.fixture
def unanswered_port():
    """A loopback port whose TCP handshake never completes: its listener's
    queue is kept full and never accepted from."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(2):  # one fills the queue, the other waits behind it
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(("127.0.0.1", port))
        fillers.append(f)
    yield port
    for f in fillers:
        f.close()
    listener.close()


@pytest.mark.parametrize("step", ["lookup", "connect", "tls", "ftp greeting"])
def test_a_connect_timeout_names_the_step_that_ran_out(norv, unanswered_port, silent_server, step):
    """The engine's connect timeout says what curl says of the step it ends:
    the lookup, the TCP handshake, the TLS handshake, an FTP server's
    greeting."""
    url, detail = {
        "lookup": (f"http://slow.test:{silent_server}/f.bin", r"Resolving timed out after \d+ milliseconds"),
        "connect": (f"http://127.0.0.1:{unanswered_port}/f.bin",
                    rf"Failed to connect to 127\.0\.0\.1 port {unanswered_port} after \d+ ms: Timeout was reached"),
        "tls": (f"https://127.0.0.1:{silent_server}/f.bin", r"SSL connection timeout"),
        "ftp greeting": (f"ftp://127.0.0.1:{silent_server}/f.bin", r"server response timeout"),
    }[step]
    host = "slow.test" if step == "lookup" else "127.0.0.1"
    port = unanswered_port if step == "connect" else silent_server
    r = norv(new_object("x", timeout=1), f"x download {url} matrix", "wait x download 10",
             env=resolver_env({"slow.test": 5}))
    assert lines_of(r, "error") == ["trell.xfer: error -1001"], r
    notices = lines_of(r, "post")
    assert len(notices) == 1, r
    assert re.fullmatch(rf"trell\.xfer: timed out waiting for {re.escape(host)} port {port} \({detail}\)",
                        notices[0]), notices
