"""The transfer engines under a slow name lookup: a transfer still looking
up its host holds up no other, its connect timeout counts the lookup, and
norv exits at once while one runs. Every name goes to the test resolver
(tests/support/test_resolver.cpp), never to the machine's DNS server."""
import os
import subprocess
import time

import pytest

from reliability_util import LiveNorv, sanitizer_build
from xfer_e2e import new_object, word


def resolver_env(slow, **extra):
    """The environment that preloads the test resolver, with the names in
    slow ({name: seconds}) answered late. A sanitizer's runtime has to be
    the first library loaded, so it comes first when norv uses one."""
    preload = [os.environ["TEST_RESOLVER"]]
    ldd = subprocess.run(["ldd", os.environ["NORV_BIN"]], capture_output=True, text=True).stdout
    for line in ldd.splitlines():
        if "libasan" in line or "libtsan" in line:
            preload.insert(0, line.split("=>")[1].split()[0])
    env = {"LD_PRELOAD": " ".join(preload),
           "TEST_RESOLVER_SLOW": ",".join(f"{name}={s}" for name, s in slow.items())}
    env.update(extra)
    return env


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
