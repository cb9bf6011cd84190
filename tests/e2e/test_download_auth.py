"""HTTP authentication through norv: Basic and Digest challenges and a 407
answered with the object's username and password, only the authorised body
saved, and rejected credentials ending the download instead of looping."""
import os

import pytest

from support.servers import pattern
from xfer_e2e import dump, errors, listing, matrix_rows, new_object, out, percents, reports, sha256, word


@pytest.fixture(scope="module")
def blob(server_root):
    folder = server_root / "auth"
    folder.mkdir(exist_ok=True)
    (folder / "blob.bin").write_bytes(os.urandom(300000))
    return folder / "blob.bin"


def with_credentials(server, out, password=None, **attrs):
    return new_object(defaultdir=out, username=server.user,
                      password=server.password if password is None else password, **attrs)


def requests_to(fault_server, prefix):
    return [e for e in fault_server.log() if e["path"].startswith(prefix)]


def test_basic_from_nginx_saves_only_the_authorised_body(norv, http_server, blob, out):
    r = norv(with_credentials(http_server, out, percent=1), f"x download {http_server.url('basic/auth/blob.bin')}",
             "wait x download")
    assert reports(r) == [(1, str(out / "blob.bin"))], r
    assert errors(r) == [], r
    assert sha256(out / "blob.bin") == sha256(blob)
    # Progress follows the Content-Length of the authorised response.
    fractions = percents(r)
    assert fractions and fractions == sorted(fractions) and fractions[-1] == 1.0, r


@pytest.mark.parametrize("route", ["basic/ok", "digest/md5", "digest/sha256", "digest/noqop", "digest/stale",
                                   "digest/multi", "proxy/len", "proxy/proxy-digest/len"])
@pytest.mark.parametrize("nobody", [0, 1])
def test_challenges_are_answered(norv, fault_server, out, route, nobody):
    """A 407 comes from the fault server acting as the proxy (of a host that
    does not exist, or, in the HTTP/2 run, as the tunnel to its front)."""
    size = 70000
    env = {}
    if route.startswith("proxy/"):
        url, env = fault_server.through_proxy(f"len/{size}", digest="digest" in route)
    else:
        url = fault_server.url(f"{route}?len={size}")
    if nobody:
        url += ("&" if "?" in url else "?") + "nobody=1"
    r = norv(with_credentials(fault_server, out, percent=1), f"x download {word(url)} body.bin",
             "wait x download", env=env)
    assert reports(r) == [(1, str(out / "body.bin"))], r
    assert errors(r) == [], r
    assert (out / "body.bin").read_bytes() == pattern(0, size)
    assert percents(r)[-1] == 1.0, r


@pytest.mark.parametrize("scheme", ["Basic", "Digest"])
def test_https_through_a_proxy_that_asks_for_credentials(norv, fault_server, https_server, blob, out, scheme):
    """https goes through a proxy by a CONNECT tunnel: the 407 answers the
    CONNECT, and so must the credentials (a Digest answer is computed for
    CONNECT HOST:PORT, not for the GET inside). The fault server's tunnel
    asks for Digest when the host is named localhost, for Basic else."""
    fault_server.clear_log()
    host = "localhost" if scheme == "Digest" else "127.0.0.1"
    url = https_server.url("auth/blob.bin", host=host)
    r = norv(with_credentials(fault_server, out), f"x download {url}", "wait x download",
             env=dict(https_server.env(), https_proxy=fault_server.proxy_url, no_proxy=""))
    assert reports(r) == [(1, str(out / "blob.bin"))], r
    assert sha256(out / "blob.bin") == sha256(blob)
    assert dump(r)[:2] == ["httpstatus 407", "httpstatus 200"], r
    tunnels = [e for e in fault_server.log() if e["method"] == "CONNECT"]
    assert [(e["target"], (e["proxy_authorization"] or {}).get("scheme"), (e["proxy_authorization"] or {}).get("valid"))
            for e in tunnels] == [(f"{host}:{https_server.port}", None, None),
                                  (f"{host}:{https_server.port}", scheme, True)], tunnels


def test_into_the_matrix_only_the_authorised_text(norv, fault_server, out):
    r = norv(with_credentials(fault_server, out), f"x download {fault_server.url('digest/md5/page')} matrix",
             "wait x download", "print x")
    assert dump(r)[-1] == "download 1 matrix", r
    assert matrix_rows(r) == [b"authorised /digest/md5/page"], r


@pytest.mark.parametrize("route, password, code", [
    ("basic/wrong", "not the password", 401),
    ("digest/md5/wrong", "not the password", 401),
    ("digest/never", None, 401),
    ("basic/empty", "", 401),
    ("auth/nochallenge", None, 401),
    ("auth/unknown", None, 401),
])
def test_rejected_credentials_end_the_download(norv, fault_server, out, route, password, code):
    fault_server.clear_log()
    attrs = {"username": "", "password": ""} if password == "" else {}
    obj = new_object(defaultdir=out, **attrs) if attrs else with_credentials(fault_server, out, password=password)
    r = norv(obj, f"x download {fault_server.url(route)} body.bin", "wait x download")
    assert errors(r) == [f"trell.xfer: error {code}"], r
    assert reports(r) == [(0, str(out / "body.bin"))], r
    assert listing(out) == []
    assert 1 <= len(requests_to(fault_server, "/" + route.split("/")[0])) <= 3


def test_a_proxy_that_rejects_the_credentials(norv, fault_server, out):
    url, env = fault_server.through_proxy("len/100")
    r = norv(with_credentials(fault_server, out, password="wrong"), f"x download {url} b.bin", "wait x download",
             env=env)
    assert errors(r) == ["trell.xfer: error 407"], r
    assert reports(r) == [(0, str(out / "b.bin"))], r
    assert listing(out) == []


def test_wrong_basic_credentials_at_nginx(norv, http_server, blob, out):
    r = norv(with_credentials(http_server, out, password="wrong"), f"x download {http_server.url('basic/auth/blob.bin')}",
             "wait x download")
    assert errors(r) == ["trell.xfer: error 401"], r
    assert reports(r) == [(0, str(out / "blob.bin"))], r
    assert listing(out) == []


def test_other_statuses_are_never_retried(norv, fault_server, out):
    fault_server.clear_log()
    r = norv(with_credentials(fault_server, out), f"x download {fault_server.url('status/403')} page.txt",
             "wait x download")
    assert reports(r) == [(0, str(out / "page.txt"))], r
    assert errors(r) == ["trell.xfer: error 403"], r
    assert len(requests_to(fault_server, "/status/403")) == 1
