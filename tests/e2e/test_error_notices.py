"""Every failure says why: the console errors stay as they are ("trell.xfer:
error N" and the rest), a notice right after them names the cause and its
subject (host and port, file, the server's reply), and failures that had no
console line at all get one before their report."""
import os
import subprocess

import pytest

from xfer_e2e import new_object, out, refused_url, word  # noqa: F401 (out: fixture)

WRONG_PASSWORD = "Wr0ng-Pa55-QxZ"
LONG_NAME = "n" * 300
LOGIN_REFUSED = ("trell.xfer: server said: 530 Authentication failed. Check @username and @password (or the "
                 "user:password@ of the URL)")

# (case, server, source, attributes, message, console errors, notice, report).
# source is a path on the server, or a URL; a URL may hold {tmp}; texts hold
# {port} (the server's), {out} (the download folder), {tmp} (the test's).
# The report is (selector, status, symbol).
CASES = [
    ("host not found", None, "http://no-such-host.invalid/a.txt", {}, "download matrix",
     ["trell.xfer: error -1003"], "trell.xfer: could not resolve host no-such-host.invalid",
     ("download", 0, "matrix")),
    ("connection refused", "refused", "", {}, "download matrix",
     ["trell.xfer: error -1004"], "trell.xfer: connection refused by 127.0.0.1 port {port}",
     ("download", 0, "matrix")),
    ("certificate of another authority", "https untrusted", "f.txt", {}, "download matrix",
     ["trell.xfer: error -1202"],
     "trell.xfer: certificate of 127.0.0.1 not trusted (unable to get local issuer certificate); to trust a "
     "server's own CA, give its certificate file in SSL_CERT_FILE",
     ("download", 0, "matrix")),
    ("certificate for another host", "https wronghost", "f.txt", {}, "download matrix",
     ["trell.xfer: error -1202"], "trell.xfer: certificate of 127.0.0.1 not trusted (it is for another host name); "
     "the URL must name the host the certificate is for",
     ("download", 0, "matrix")),
    ("ftp login refused", "ftp", "f.txt", {"username": "xferuser", "password": WRONG_PASSWORD}, "download matrix",
     ["trell.xfer: error 530"], LOGIN_REFUSED, ("download", 0, "matrix")),
    ("ftp upload login refused", "ftp", "/", {"username": "xferuser", "password": WRONG_PASSWORD}, "upload",
     ["trell.xfer: error 530"], LOGIN_REFUSED, ("upload", 0, "ftp://127.0.0.1:{port}/")),
    ("ftp file missing", "ftp", "missing.txt", {}, "download matrix",
     ["trell.xfer: error 550"], "trell.xfer: server said: 550 No such file or directory.", ("download", 0, "matrix")),
    ("http credentials missing", "fault", "basic/ok", {}, "download matrix",
     ["trell.xfer: error 401"],
     "trell.xfer: 127.0.0.1 asks for a user name and password: set @username and @password (HTTP 401)",
     ("download", 0, "matrix")),
    ("http credentials refused", "fault", "basic/never", {"username": "xferuser", "password": WRONG_PASSWORD},
     "download matrix", ["trell.xfer: error 401"], "trell.xfer: 127.0.0.1 refused the user name and password (HTTP 401): check @username and @password "
     "(or in the URL)",
     ("download", 0, "matrix")),
    ("file missing", None, "file://{tmp}/missing.txt", {}, "download",
     ["trell.xfer: could not open read stream"], "trell.xfer: cannot read {tmp}/missing.txt: No such file or directory",
     ("download", 0, "")),
    ("file is a folder", None, "file://{tmp}", {}, "download matrix",
     ["trell.xfer: could not open read stream"], "trell.xfer: cannot read {tmp}: Is a directory", ("download", 0, "")),
    ("local name holds a slash", None, "file://{tmp}/up.bin", {}, "download sub/dir.txt",
     ["trell.xfer: error 22 creating local file sub/dir.txt"],
     "trell.xfer: cannot create sub/dir.txt in {out}: a file name cannot hold / or be . or ..",
     ("download", 0, "sub/dir.txt")),
    ("local name too long", None, "file://{tmp}/up.bin", {}, f"download {LONG_NAME}",
     [f"trell.xfer: error 36 replacing local file {LONG_NAME}"],
     f"trell.xfer: cannot save {{out}}/{LONG_NAME}: File name too long", ("download", 0, f"{{out}}/{LONG_NAME}")),
    # Failures that said nothing before.
    ("no url", None, None, {}, "download", [], "trell.xfer: no URL to download: give one, or set @url_dl",
     ("download", 0, "")),
    ("a number for the url", None, "12", {}, "download", [], "trell.xfer: download takes a URL, not the number 12",
     ("download", 0, "")),
    ("no scheme", None, "readme.txt", {}, "download", [],
     "trell.xfer: readme.txt is not a URL: it has no scheme (http, https, ftp, ftps, sftp or file)", ("download", 0, "")),
    ("file url escape not utf-8", None, "file://{tmp}/%ff.txt", {}, "download", [],
     "trell.xfer: file://{tmp}/%ff.txt names no local file: its path is empty, or its escapes do not decode to "
     "UTF-8 text without NUL", ("download", 0, "")),
    ("bad escape", None, "http://xferuser:" + WRONG_PASSWORD + "@127.0.0.1:1/a%zz", {}, "download", [],
     "trell.xfer: not a valid URL: http://xferuser@127.0.0.1:1/a%zz", ("download", 0, "")),
    ("a scheme not taken", None, "gopher://127.0.0.1/x", {}, "download",
     ["trell.xfer: bad scheme -- only http, https, ftp and file urls are supported"],
     "trell.xfer: download takes http, https, ftp, ftps, sftp and file URLs, not gopher (gopher://127.0.0.1/x)",
     ("download", 0, "")),
    ("a url that cannot be split", None, "http:no-slashes", {}, "download",
     ["trell.xfer: could not decompose URL; it is not RFC-1808 compliant"],
     "trell.xfer: http:no-slashes cannot be split into its parts: after the scheme it needs // and a host, or a "
     "path that starts with /", ("download", 0, "")),
    ("an ftp folder without dir_list", None, "ftp://127.0.0.1:1/folder/", {}, "download",
     ["trell.xfer: ftp url specifies a directory, but @dir_list is disabled."],
     "trell.xfer: ftp://127.0.0.1:1/folder/ names a folder (it ends in /): set @dir_list 1 for its listing, or "
     "name a file", ("download", 0, "")),
    ("upload without a url", None, None, {}, "upload", [], "trell.xfer: no URL to upload: give one, or set @url_ul",
     ("upload", 0, "up.bin")),
    ("upload url without a scheme", None, "127.0.0.1/in", {}, "upload", [],
     "trell.xfer: 127.0.0.1/in/ is not a URL: it has no scheme (ftp, ftps, sftp, http or https)", ("upload", 0, "up.bin")),
]


def server_for(request, kind):
    """The server of a case (None when it needs none) and the variables for norv."""
    if kind is None:
        return None, {}
    if kind == "refused":
        return None, {}
    if kind.startswith("https "):
        root = request.getfixturevalue("server_root")
        s = request.getfixturevalue("start_server")("https", "--cert", kind.split()[1], root=root)
        return s, s.env()
    s = request.getfixturevalue({"ftp": "ftp_server", "fault": "fault_server"}[kind])
    return s, s.env()


@pytest.mark.parametrize("case, kind, source, attrs, message, errs, notice, report", CASES,
                         ids=[c[0] for c in CASES])
def test_a_failure_is_followed_by_its_cause(norv, request, tmp_path, server_root, out, case, kind, source, attrs,
                                            message, errs, notice, report):
    (server_root / "f.txt").write_bytes(b"hello\n")
    (tmp_path / "up.bin").write_bytes(b"upload me\n")
    server, env = server_for(request, kind)
    if kind == "refused":
        source = refused_url()
    elif server is not None:
        source = server.url(source)
    port = source.split("://127.0.0.1:")[1].split("/")[0] if source and "://127.0.0.1:" in source else ""
    texts = {"port": port, "out": out, "tmp": tmp_path}
    selector, *destination = message.split(" ", 1)
    args = [] if source is None else [word(source.format(**texts))]
    if selector == "upload":
        args = ["up.bin"] + args
    r = norv(new_object(defaultdir=out, **attrs), f"x {selector} {' '.join(args + destination)}",
             f"wait x {selector}", env=env, cwd=tmp_path)
    assert r.returncode == 0, r
    status, symbol = report[1], report[2].format(**texts)
    expected = [f"x error: {e.format(**texts)}" for e in errs] + [f"x post: {notice.format(**texts)}",
                                                                  f"x dumpout: {report[0]} {status} {word(symbol)}"]
    # Every HTTP response's status goes out too; it is not what is compared here.
    lines = [line for line in r.lines if line.startswith("x ") and not line.startswith("x dumpout: httpstatus ")]
    assert lines == expected, r
    assert WRONG_PASSWORD not in r.stdout + r.stderr, r
    assert os.listdir(out) == [], "a failed download left a file"


def test_a_folder_gone_before_the_download_is_named(norv_bin, tmp_path):
    """The download folder is removed between setting it and the download:
    the host's errno comes with the path it concerns."""
    folder = tmp_path / "gone"
    folder.mkdir()
    (tmp_path / "data.txt").write_text("data\n")
    proc = subprocess.Popen([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"]], cwd=tmp_path, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        proc.stdin.write(f"{new_object(defaultdir=folder)}\necho set\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == "set\n"
        folder.rmdir()
        stdout, stderr = proc.communicate(f"x download file://{tmp_path}/data.txt\nwait x download\n", timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, stderr
    assert stdout.splitlines() == [
        "x error: trell.xfer: error 2 creating local file data.txt",
        f"x post: trell.xfer: cannot create {folder}/data.txt: No such file or directory",
        "x dumpout: download 0 data.txt",
    ], stdout


def test_a_proxy_that_closes_the_connection_is_named(norv, out):
    """ftp through ftp_proxy: the proxy closed the connection, not the origin."""
    import socket
    import threading
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(20)
    port = listener.getsockname()[1]

    def close_one():
        try:
            conn, _ = listener.accept()
            conn.recv(4096)
            conn.close()
        except OSError:
            pass

    closer = threading.Thread(target=close_one)
    closer.start()
    try:
        r = norv(new_object(defaultdir=out), "x download ftp://127.0.0.1:1/f.txt", "wait x download 20",
                 env={"ftp_proxy": f"http://127.0.0.1:{port}"}, timeout=40)
    finally:
        closer.join(30)
        listener.close()
    posts = [line for line in r.lines if line.startswith("x post: ")]
    assert len(posts) == 1 and f"the proxy 127.0.0.1 port {port}" in posts[0], r
