"""-v / --verbose: what goes over the wire, on standard error, never a
password; standard output stays as it is."""
import base64
import os
import subprocess

from support.servers import http2_run
from xfer_e2e import out  # noqa: F401 (out is a fixture)


def wire(line):
    """A trace line of HTTP/1.1 as the run's HTTP version writes it: over
    HTTP/2 curl writes "HTTP/2" and the field names in lower case."""
    if not http2_run():
        return line
    line = line.replace("HTTP/1.1 200 OK", "HTTP/2 200 ").replace(" HTTP/1.1", " HTTP/2")
    if ": " in line:
        name, value = line.split(": ", 1)
        line = name.lower() + ": " + value
    return line


def run(norv_bin, *args, cwd, env=None):
    return subprocess.run([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], *args], cwd=cwd,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60,
                          env=dict(os.environ, **(env or {})))


def test_http_request_and_response_headers(norv_bin, fault_server, tmp_path):
    r = run(norv_bin, "get", "-v", "-H", "X-Token: abc", fault_server.url("len/10"), cwd=tmp_path)
    assert r.returncode == 0, r
    lines = r.stderr.splitlines()
    for want in ("> GET /len/10 HTTP/1.1", "> X-Token: abc", "< HTTP/1.1 200 OK", "< Content-Length: 10"):
        assert wire(want) in lines, r.stderr
    assert any(line.startswith("* ") for line in lines), r.stderr
    assert r.stdout == ""


def test_no_password_reaches_the_trace(norv_bin, fault_server, ftp_server, server_root, tmp_path):
    (server_root / "traced.txt").write_text("traced\n")
    user, password = ftp_server.user, ftp_server.password
    r = run(norv_bin, "get", "-v", "-u", f"{user}:{password}", ftp_server.url("traced.txt"), cwd=tmp_path)
    assert r.returncode == 0, r
    lines = r.stderr.splitlines()
    assert f"> USER {user}" in lines and "> PASS ****" in lines, r.stderr
    assert any(line.startswith("< 230") for line in lines), r.stderr
    assert password not in r.stderr

    # HTTP: the credentials answering a challenge, neither plain nor encoded.
    user, password = fault_server.user, fault_server.password
    r = run(norv_bin, "get", "-v", "-u", f"{user}:{password}", fault_server.url("basic/ok"), cwd=tmp_path)
    assert r.returncode == 0, r
    assert wire("> Authorization: Basic ****") in r.stderr.splitlines(), r.stderr
    encoded = base64.b64encode(f"{user}:{password}".encode()).decode()
    assert password not in r.stderr and encoded not in r.stderr


def test_tls_version_and_certificate_subject(norv_bin, https_server, server_root, tmp_path):
    (server_root / "tls.txt").write_text("secure\n")
    r = run(norv_bin, "get", "-v", https_server.url("tls.txt"), cwd=tmp_path, env=https_server.env())
    assert r.returncode == 0, r
    assert any(line.startswith("* SSL connection using TLSv1.") for line in r.stderr.splitlines()), r.stderr
    assert any(line.startswith("*  subject: ") for line in r.stderr.splitlines()), r.stderr


def test_a_script_keeps_its_output_with_verbose(norv_bin, fault_server, out):
    r = run(norv_bin, "--verbose", "-e", f"new x trell.xfer @defaultdir {out}", "-e",
            f"x download {fault_server.url('len/10')} ten.bin", "-e", "wait x download", cwd=out)
    assert r.returncode == 0, r
    assert r.stdout.splitlines() == ["x dumpout: httpstatus 200", f"x dumpout: download 1 {out}/ten.bin"]
    assert wire("> GET /len/10 HTTP/1.1") in r.stderr.splitlines()


def test_no_credential_reaches_the_trace_over_http2(norv_bin, start_server, tmp_path):
    # curl notes each field of an HTTP/2 request as "h2h3 [name: value]".
    s = start_server("fault", "--h2-front", tmp_path / "ca")
    user, password = s.user, s.password
    r = run(norv_bin, "get", "-v", "-u", f"{user}:{password}", s.url("basic/ok"), cwd=tmp_path, env=s.env())
    assert r.returncode == 0, r
    lines = r.stderr.splitlines()
    assert "* ALPN: server accepted h2" in lines, r.stderr
    assert "* h2h3 [authorization: Basic ****]" in lines and "> authorization: Basic ****" in lines, r.stderr
    encoded = base64.b64encode(f"{user}:{password}".encode()).decode()
    assert password not in r.stderr and encoded not in r.stderr
