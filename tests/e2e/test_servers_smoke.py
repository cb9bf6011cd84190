"""The loopback test servers themselves, checked with the system curl, so a
broken server shows up here rather than as a mysterious failure of the
object's tests."""
import hashlib
import os
import subprocess
import time
import urllib.parse

import pytest

from support import servers
from support.servers import pattern

CURL = "/usr/bin/curl"


def curl(*args, env=None, timeout=30):
    """Runs curl quietly; returns (exit code, body bytes, http/ftp code)."""
    full_env = dict(os.environ)
    full_env.pop("SSL_CERT_FILE", None)
    full_env.pop("CURL_CA_BUNDLE", None)
    full_env.update(env or {})
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"):
        full_env.pop(name, None)
    proc = subprocess.run([CURL, "-s", "-o", "-", "-w", "\n%{response_code}", *args],
                          capture_output=True, env=full_env, timeout=timeout)
    body, _, code = proc.stdout.rpartition(b"\n")
    return proc.returncode, body, int(code or 0)


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="module")
def files(server_root):
    """Fixture files in the shared root: empty, text, 1 MiB binary, a UTF-8 name with blanks."""
    blob = os.urandom(1 << 20)
    contents = {"empty.txt": b"", "small.txt": b"hello, loopback\n", "blob.bin": blob,
                "name with blanks \u00fc.txt": b"blank name\n", "sub/inner.txt": b"inner\n"}
    for name, data in contents.items():
        path = server_root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return contents


def quoted(name):
    return urllib.parse.quote(name)


# ---------------------------------------------------------------------------
# http and https (nginx)


@pytest.mark.parametrize("name", ["empty.txt", "small.txt", "blob.bin", "name with blanks \u00fc.txt"])
def test_http_serves_files_byte_for_byte(http_server, files, name):
    rc, body, code = curl(http_server.url(quoted(name)))
    assert (rc, code, sha(body)) == (0, 200, sha(files[name]))


def test_http_locations(http_server, files):
    user, pw = http_server.user, http_server.password
    assert curl(http_server.url("missing.txt"))[2] == 404
    assert curl(http_server.url("basic/small.txt"))[2] == 401
    assert curl("-u", f"{user}:wrong", http_server.url("basic/small.txt"))[2] == 401
    rc, body, code = curl("-u", f"{user}:{pw}", http_server.url("basic/blob.bin"))
    assert (rc, code, sha(body)) == (0, 200, sha(files["blob.bin"]))
    rc, body, code = curl("-L", http_server.url("redirect/4/sub/inner.txt"))
    assert (rc, code, body) == (0, 200, b"inner\n")
    assert curl("-L", "--max-redirs", "3", http_server.url("redirect/4/sub/inner.txt"))[0] == 47


def test_http_slow_location_is_rate_limited(http_server, files):
    start = time.monotonic()
    rc, body, _ = curl("-m", "1", http_server.url("slow/blob.bin"))
    assert rc == 28 and 0 < len(body) < len(files["blob.bin"])
    assert time.monotonic() - start < 5


def test_https_verifies_against_the_test_ca(https_server, files):
    rc, body, code = curl(https_server.url("blob.bin"), env=https_server.env())
    assert (rc, code, sha(body)) == (0, 200, sha(files["blob.bin"]))
    rc, body, code = curl(https_server.url("small.txt", host="localhost"), env=https_server.env())
    assert (rc, body) == (0, files["small.txt"])
    assert curl(https_server.url("small.txt"))[0] == 60  # the system store does not know the CA


@pytest.mark.parametrize("mode", ["untrusted", "wronghost"])
def test_https_bad_certificates_fail_verification(start_server, files, server_root, mode):
    s = start_server("https", "--cert", mode, root=server_root)
    assert curl(s.url("small.txt"), env=s.env())[0] == 60


# ---------------------------------------------------------------------------
# ftp (pyftpdlib)


@pytest.mark.parametrize("mode", [[], ["--disable-epsv"], ["-P", "-"], ["-P", "-", "--disable-eprt"]],
                         ids=["epsv", "pasv", "eprt", "port"])
def test_ftp_download_every_mode(ftp_server, files, mode):
    for name in ("empty.txt", "blob.bin", "name with blanks \u00fc.txt"):
        rc, body, _ = curl(*mode, ftp_server.url(quoted(name)))
        assert (rc, sha(body)) == (0, sha(files[name])), name


def test_ftp_listing_and_upload(ftp_server, files, tmp_path):
    rc, listing, _ = curl(ftp_server.url("/"))
    assert rc == 0 and b"blob.bin" in listing and b"name with blanks" in listing
    data = os.urandom(40000)
    (tmp_path / "up.bin").write_bytes(data)
    creds = f"{ftp_server.user}:{ftp_server.password}"
    for mode in ([], ["-P", "-"]):
        name = f"uploaded {len(mode)}.bin"
        rc, _, code = curl(*mode, "-u", creds, "-T", str(tmp_path / "up.bin"), ftp_server.url(quoted(name)))
        assert (rc, code) == (0, 226)
        assert (ftp_server.root / name).read_bytes() == data
    # Anonymous users and the read-only folder may not store; a bad password may not log in.
    assert curl("-T", str(tmp_path / "up.bin"), ftp_server.url("anon.bin"))[0] == 25
    assert curl("-u", creds, "-T", str(tmp_path / "up.bin"), ftp_server.url("readonly/x.bin"))[0] == 25
    assert curl("-u", f"{ftp_server.user}:wrong", ftp_server.url("small.txt"))[0] == 67


@pytest.mark.parametrize("options, action, expected_rc", [
    (["--fail-stor-end", "552"], "upload", {70}),
    (["--max-upload-bytes", "1000"], "upload", {55, 70}),
    (["--fail-retr", "451"], "download", {18}),
    (["--fail-retr", "426", "--fail-retr-after", "10"], "download", {18}),
    (["--close-control-after-150"], "download", {18, 56}),
    (["--close-control-after-150"], "upload", {55, 56}),
])
def test_ftp_faults(start_server, tmp_path, options, action, expected_rc):
    root = tmp_path / "root"
    root.mkdir()
    data = os.urandom(100000)
    (root / "file.bin").write_bytes(data)
    (tmp_path / "up.bin").write_bytes(data)
    s = start_server("ftp", *options, root=root)
    if action == "upload":
        rc, _, _ = curl("-u", f"{s.user}:{s.password}", "-T", str(tmp_path / "up.bin"), s.url("stored.bin"))
        assert not (root / "stored.bin").exists() or "--close-control-after-150" in options
    else:
        rc, body, _ = curl(s.url("file.bin"))
        assert len(body) < len(data)
    assert rc in expected_rc


# ---------------------------------------------------------------------------
# the fault server


def test_fault_server_data_paths(fault_server):
    assert curl(fault_server.url("len/100000"))[1] == pattern(0, 100000)
    assert curl(fault_server.url("nolen/5000"))[1] == pattern(0, 5000)
    assert curl(fault_server.url("chunked?len=70000&chunk=999"))[1] == pattern(0, 70000)
    assert curl(fault_server.url("status/503"))[2] == 503
    assert curl(fault_server.url("crlf-text?breaks=mixed&last=0"))[1] == b"line 1\nline 2\r\nline 3"
    assert curl(fault_server.url("drip?bytes=4&delay=20"))[1] == pattern(0, 4)


@pytest.mark.parametrize("path, expected_rc", [
    ("close-before-status", 52),
    ("reset-before-status", 56),
    ("close-mid-body?len=100000&at=5000", 18),
    ("close-mid-body?len=100000&at=5000&reset=1", 56),
    ("length-longer?len=1000&sent=10", 18),
    ("chunked-cut?len=10000&at=3000", 18),
    ("stall?after=100&hold=5", 28),
    ("huge-header?size=300000", 27),
    ("malformed-header?kind=badstatus", 1),
    ("redirect-loop", 47),
])
def test_fault_server_breaks_responses(fault_server, path, expected_rc):
    assert curl("-L", "-m", "2", "--max-redirs", "5", fault_server.url(path))[0] == expected_rc


def test_fault_server_complete_bodies_despite_close(fault_server):
    # The body is whole by its Content-Length; the connection ends afterwards.
    assert curl(fault_server.url("close-after-body?len=3000"))[:2] == (0, pattern(0, 3000))
    assert curl(fault_server.url("length-shorter?len=700"))[:2] == (0, pattern(0, 700))


@pytest.mark.parametrize("route", ["md5", "sha256", "md5-sess", "sha256-sess", "noqop", "auth-int",
                                   "stale", "multi"])
def test_fault_server_digest_routes_accept_right_credentials(fault_server, route):
    s = fault_server
    good = curl("--digest", "-u", f"{s.user}:{s.password}", s.url(f"digest/{route}?len=1234"))
    assert good[1:] == (pattern(0, 1234), 200)
    assert curl("--digest", "-u", f"{s.user}:wrong", s.url(f"digest/{route}"))[2] == 401


def test_fault_server_auth_that_never_accepts(fault_server):
    s = fault_server
    assert curl("--digest", "-u", f"{s.user}:{s.password}", s.url("digest/never"))[2] == 401
    assert curl("-u", f"{s.user}:{s.password}", s.url("basic/never"))[2] == 401
    assert curl("-u", f"{s.user}:{s.password}", s.url("basic/ok"))[1:] == (b"authorised /basic/ok\n", 200)


def test_fault_server_proxy_asks_for_credentials(fault_server):
    s = fault_server
    target = "http://example.invalid/len/300"
    assert curl("-x", s.proxy_url, target)[2] == 407
    assert curl("-x", s.proxy_url, "-U", f"{s.user}:{s.password}", target)[1:] == (pattern(0, 300), 200)
    digest_target = "http://example.invalid/proxy-digest/len/30"
    assert curl("-x", s.proxy_url, "--proxy-digest", "-U", f"{s.user}:{s.password}",
                digest_target)[1:] == (pattern(0, 30), 200)
    # The same exchange without a proxy, for clients that answer 407 from any server.
    assert curl(s.url("proxy407/len/10"))[2] == 407
    assert curl("--proxy-user", "x:y", s.url("proxy407/len/10"))[2] == 407


def test_fault_server_log_shows_credentials_without_secrets(fault_server):
    s = fault_server
    s.clear_log()
    curl("-L", "-u", f"{s.user}:{s.password}", s.url("basic/ok?redirect=other-host"))
    log = s.log()
    first, landing = log[0], log[-1]
    assert first["authorization"]["user"] == s.user and first["authorization"]["valid"]
    assert landing["host"] == f"localhost:{s.port}" and landing["authorization"] is None
    assert s.password not in str(log)


def test_server_stop_leaves_nothing_behind(server_root):
    for kind, how in (("http", "kill"), ("http", "stop"), ("fault", "kill"), ("ftp", "stop")):
        s = servers.start(kind, root=server_root)
        pid, workdir = s.info["pid"], s.info["workdir"]
        if how == "kill":  # even a killed launcher takes nginx and its folder with it
            s.proc.kill()
            s.proc.wait()
        s.stop()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and (_running(pid) or os.path.exists(workdir)):
            time.sleep(0.05)
        assert not _running(pid) and not os.path.exists(workdir), (kind, how)
    assert server_root.exists()


def _running(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return not any(line.startswith("State:") and "Z" in line for line in f)
    except OSError:
        return False


# ---------------------------------------------------------------------------
# HTTP/2, FTPS and SFTP


def access_log(server):
    with open(server.info["access_log"]) as f:
        return f.read().splitlines()


def test_https2_offers_http2_and_http11(https2_server, files):
    rc, body, _ = curl("--http2", https2_server.url("blob.bin"), env=https2_server.env())
    assert (rc, sha(body)) == (0, sha(files["blob.bin"]))
    assert curl("--http1.1", https2_server.url("small.txt"), env=https2_server.env())[:2] == (0, files["small.txt"])
    protocols = [line.rsplit("proto=", 1)[1] for line in access_log(https2_server)[-2:]]
    assert protocols == ["HTTP/2.0", "HTTP/1.1"]


@pytest.mark.parametrize("server", ["ftps_server", "ftps_implicit_server"])
def test_ftps_files_listings_uploads(request, server, files, tmp_path):
    s = request.getfixturevalue(server)
    creds = ["-u", f"{s.user}:{s.password}", "--ssl-reqd"]
    rc, body, _ = curl(*creds, s.url("blob.bin"), env=s.env())
    assert (rc, sha(body)) == (0, sha(files["blob.bin"]))
    rc, listing, _ = curl(*creds, s.url("/"), env=s.env())
    assert rc == 0 and b"blob.bin" in listing
    (tmp_path / "up.bin").write_bytes(b"over tls\n")
    name = f"tls-{server}.bin"
    assert curl(*creds, "-T", str(tmp_path / "up.bin"), s.url(name), env=s.env())[0] == 0
    assert (s.root / name).read_bytes() == b"over tls\n"
    # Without the test CA the certificate is not trusted.
    assert curl(*creds, s.url("small.txt"))[0] == 60


def test_ftps_required_refuses_a_plain_login(ftps_server, files):
    s = ftps_server
    assert curl("-u", f"{s.user}:{s.password}", s.url("small.txt"))[0] == 67


def test_sshd_serves_sftp_by_key_only(sshd_server, files):
    s = sshd_server
    path = str(s.root / "blob.bin")
    key = ["--key", s.info["key"], "--pubkey", s.info["key"] + ".pub"]
    pin = ["--hostpubsha256", s.info["host_key_sha256"][len("SHA256:"):]]
    rc, body, _ = curl(*key, *pin, "-u", f"{s.user}:", s.url(path))
    assert (rc, sha(body)) == (0, sha(files["blob.bin"]))
    # Another host key pinned: the client refuses the server before any login.
    with open(s.info["log"]) as f:
        before = f.read().count("userauth-request")
    assert curl(*key, "--hostpubsha256", "A" * 43, "-u", f"{s.user}:", s.url(path))[0] == 60
    time.sleep(0.3)
    with open(s.info["log"]) as f:
        assert f.read().count("userauth-request") == before
    # A password is no way in.
    assert curl(*pin, "-u", f"{s.user}:{s.password}", s.url(path))[0] == 67
