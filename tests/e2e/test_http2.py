"""HTTP/2 through norv: negotiated by ALPN on https, HTTP/1.1 when asked for
(httpversion 1.1) or when the server offers nothing else, and many
downloads of one process to one host multiplexed on one connection. The
other HTTP modules run over HTTP/2 as a whole in the suite's HTTP/2 run
(e2e.h2.*)."""
import os
import re

import pytest

from xfer_e2e import dump, lines_of, new_object, out, reports, sha256  # noqa: F401 (out: fixture)

# The most downloads at once below. Past 100 (curl's own limit of streams
# on a connection) and past 32 (from there a download has a smaller buffer
# of its own, made for many at once).
CONCURRENT = 150


@pytest.fixture(scope="module")
def h2_files(server_root):
    folder = server_root / "h2"
    folder.mkdir(exist_ok=True)
    for i in range(CONCURRENT):
        (folder / f"f{i:02d}.bin").write_bytes(os.urandom(30000 + 977 * i))
    return folder


def log_entries(server, marker):
    """(path, connection, protocol) of the access-log lines whose request holds marker."""
    entries = []
    with open(server.info["access_log"]) as f:
        for line in f:
            m = re.search(r'"GET (\S+) [^"]*".* conn=(\d+) proto=(\S+)$', line)
            if m and marker in m.group(1):
                entries.append((m.group(1), int(m.group(2)), m.group(3)))
    return entries


@pytest.mark.parametrize("count", [50, CONCURRENT])
def test_concurrent_downloads_to_one_host_share_one_connection(norv, https2_server, h2_files, out, count):
    marker = f"?run=shared-{count}"
    lines = [new_object(f"o{i}", defaultdir=out) for i in range(count)]
    lines += [f"o{i} download {https2_server.url(f'h2/f{i:02d}.bin')}{marker}" for i in range(count)]
    lines.append("wait all 120")
    r = norv(*lines, script=True, env=https2_server.env(), timeout=180)
    assert r.returncode == 0, r
    for i in range(count):
        name = f"f{i:02d}.bin"
        assert reports(r, name=f"o{i}") == [(1, str(out / name))], r
        assert sha256(out / name) == sha256(h2_files / name)
    entries = log_entries(https2_server, marker)
    assert len(entries) == count
    assert {e[2] for e in entries} == {"HTTP/2.0"}
    assert len({e[1] for e in entries}) == 1, entries


@pytest.mark.parametrize("setting, protocol", [(None, "HTTP/2.0"), ("2", "HTTP/2.0"), ("1.1", "HTTP/1.1")])
def test_httpversion_chooses_the_protocol(norv, https2_server, h2_files, out, setting, protocol):
    marker = f"?run=version-{setting}"
    attrs = {"defaultdir": out} if setting is None else {"defaultdir": out, "httpversion": setting}
    r = norv(new_object(**attrs), f"x download {https2_server.url('h2/f01.bin')}{marker}", "wait x download",
             "x gethttpversion", env=https2_server.env())
    assert reports(r) == [(1, str(out / "f01.bin"))], r
    assert sha256(out / "f01.bin") == sha256(h2_files / "f01.bin")
    assert [e[2] for e in log_entries(https2_server, marker)] == [protocol]
    assert f"httpversion {setting or '2'}" in dump(r)


def test_a_server_without_http2_is_spoken_to_in_http11(norv, https_server, h2_files, out, request):
    if https_server.info.get("http2"):
        pytest.skip("this run's https server offers HTTP/2")
    marker = "?run=fallback"
    r = norv(new_object(defaultdir=out), f"x download {https_server.url('h2/f02.bin')}{marker}", "wait x download",
             env=https_server.env())
    assert reports(r) == [(1, str(out / "f02.bin"))], r
    assert [e[2] for e in log_entries(https_server, marker)] == ["HTTP/1.1"]


@pytest.mark.parametrize("value", ["3", "1", "h2"])
def test_httpversion_refuses_other_values(norv, value):
    r = norv(new_object(), f"x httpversion {value}", "x gethttpversion")
    assert r.returncode == 0, r
    assert lines_of(r, "post") == [f"trell.xfer: httpversion takes 2 (HTTP/2 where the server offers it) or 1.1, "
                                   f"not {value}; it stays 2"]
    assert "httpversion 2" in dump(r)


def test_plain_http_stays_http11(norv, http_server, h2_files, out):
    if http_server.scheme != "http":
        pytest.skip("this run's http server is an https one")
    marker = "?run=plain"
    r = norv(new_object(defaultdir=out), f"x download {http_server.url('h2/f03.bin')}{marker}", "wait x download")
    assert reports(r) == [(1, str(out / "f03.bin"))], r
    assert [e[2] for e in log_entries(http_server, marker)] == ["HTTP/1.1"]


@pytest.mark.parametrize("server", ["http_server", "https_server"])
def test_the_suite_servers_speak_what_the_run_asks_for(request, norv, server, h2_files, out):
    s = request.getfixturevalue(server)
    marker = f"?run=suite-{server}"
    r = norv(new_object(defaultdir=out), f"x download {s.url('h2/f04.bin')}{marker}", "wait x download", env=s.env())
    assert reports(r) == [(1, str(out / "f04.bin"))], r
    expected = "HTTP/2.0" if os.environ.get("XFER_E2E_HTTP") == "2" else "HTTP/1.1"
    assert [e[2] for e in log_entries(s, marker)] == [expected]
