"""Requests that carry a method and a body, seen byte for byte by the fault
server's echo (which answers with the request as it arrived): each method,
text, file and matrix bodies, binary bytes; redirects and a challenge
after a POST; maxredirs; values refused before anything is sent; and the
memory of a large body file, which is streamed, never read whole."""
import hashlib
import os
import subprocess
import time

import pytest

from xfer_e2e import dump, errors, lines_of, new_object, reports, run_watching_memory, word

ALL_BYTES = bytes(range(256)) * 4 + b"\r\n\x00end"


def echoed(path):
    """(request line, {lower-case field name: value}, body) of an echo answer."""
    data = path.read_bytes()
    head, _, body = data.partition(b"\r\n\r\n")
    line, *fields = head.decode("latin-1").split("\r\n")
    return line, {k.lower(): v.strip() for k, _, v in (f.partition(":") for f in fields)}, body


@pytest.fixture
def body_file(tmp_path):
    path = tmp_path / "body.bin"
    path.write_bytes(ALL_BYTES)
    return path


# (setup lines, request line, Content-Type or None, body)
@pytest.mark.parametrize("setup, line, content_type, body", [
    ([], "GET /echo HTTP/1.1", None, b""),
    (["x body a  b c"], "POST /echo HTTP/1.1", "text/plain; charset=utf-8", b"a b c"),
    (["x method PUT", "x bodyfile body.bin"], "PUT /echo HTTP/1.1", "application/octet-stream", ALL_BYTES),
    (["x bodyfile body.bin"], "POST /echo HTTP/1.1", "application/octet-stream", ALL_BYTES),
    (["x method PATCH", "x contenttype application/json", "x body " + word('{"n": 1}')],
     "PATCH /echo HTTP/1.1", "application/json", b'{"n": 1}'),
    (["x method DELETE"], "DELETE /echo HTTP/1.1", None, b""),
    (["x method OPTIONS"], "OPTIONS /echo HTTP/1.1", None, b""),
    (["x method PROPFIND", "x body <x/>"], "PROPFIND /echo HTTP/1.1", "text/plain; charset=utf-8", b"<x/>"),
    (["x method POST"], "POST /echo HTTP/1.1", None, b""),
])
def test_each_method_goes_as_set(norv, fault_server, tmp_path, body_file, setup, line, content_type, body):
    r = norv(new_object(defaultdir=tmp_path), *setup, f"x download {fault_server.url('/echo')} echo.bin",
             "wait x download", cwd=tmp_path)
    assert reports(r) == [(1, str(tmp_path / "echo.bin"))], r
    got_line, fields, got_body = echoed(tmp_path / "echo.bin")
    assert got_line == line
    assert got_body == body
    assert fields.get("content-type") == content_type
    expect_length = body != b"" or line.startswith(("POST", "PUT"))
    assert fields.get("content-length") == (str(len(body)) if expect_length else None), fields


def test_head_gives_an_empty_file_and_matrix_and_the_status(norv, fault_server, tmp_path):
    r = norv(new_object(defaultdir=tmp_path, method="HEAD"),
             f"x download {fault_server.url('/len/5000')} head.bin", "wait x download",
             f"x download {fault_server.url('/len/5000')} matrix", "wait x download", "print x", cwd=tmp_path)
    assert reports(r) == [(1, str(tmp_path / "head.bin")), (1, "matrix")], r
    assert dump(r).count("httpstatus 200") == 2
    assert (tmp_path / "head.bin").read_bytes() == b""
    assert "x matrix: char 1 1 1" in r.lines
    assert [e["method"] for e in fault_server.log()[-2:]] == ["HEAD", "HEAD"]


@pytest.mark.parametrize("code, line, body", [
    (301, "GET /echo HTTP/1.1", b""),
    (302, "GET /echo HTTP/1.1", b""),
    (303, "GET /echo HTTP/1.1", b""),
    (307, "POST /echo HTTP/1.1", ALL_BYTES),
    (308, "POST /echo HTTP/1.1", ALL_BYTES),
])
@pytest.mark.parametrize("source", ["file", "text"])
def test_redirects_after_a_post(norv, fault_server, tmp_path, body_file, code, line, body, source):
    setup = ["x bodyfile body.bin"] if source == "file" else ["x body binary-free text"]
    if source == "text":
        body = b"binary-free text" if body else b""
    r = norv(new_object(defaultdir=tmp_path), *setup,
             f"x download {word(fault_server.url(f'/redirect-to?code={code}&url=/echo'))} echo.bin",
             "wait x download", cwd=tmp_path)
    assert reports(r) == [(1, str(tmp_path / "echo.bin"))], r
    got_line, fields, got_body = echoed(tmp_path / "echo.bin")
    assert (got_line, got_body) == (line, body)
    # The body went to the redirecting URL in full, each time.
    first = [e for e in fault_server.log() if e["path"] == "/redirect-to"][-1]
    assert first["method"] == "POST" and first["body_sha256"] == hashlib.sha256(
        ALL_BYTES if source == "file" else b"binary-free text").hexdigest()


def test_a_challenged_post_sends_its_body_again(norv, fault_server, tmp_path, body_file):
    fault_server.clear_log()
    r = norv(new_object(defaultdir=tmp_path, username=fault_server.user, password=fault_server.password),
             "x bodyfile body.bin", f"x download {word(fault_server.url('/digest/md5?echo=1'))} echo.bin",
             "wait x download", cwd=tmp_path)
    assert reports(r) == [(1, str(tmp_path / "echo.bin"))], r
    got_line, fields, got_body = echoed(tmp_path / "echo.bin")
    assert got_line.startswith("POST /digest/md5") and got_body == ALL_BYTES
    assert fields["authorization"].startswith("Digest ")
    log = fault_server.log()
    assert [e["method"] for e in log] == ["POST", "POST"]
    assert {e["body_sha256"] for e in log} == {hashlib.sha256(ALL_BYTES).hexdigest()}
    assert dump(r).count("httpstatus 401") == 1


def test_maxredirs(norv, fault_server, tmp_path):
    url = fault_server.url("/redirect/3")  # four hops: /redirect/3, 2, 1, 0
    r = norv(new_object(defaultdir=tmp_path, maxredirs=0), f"x download {url} hop.bin", "wait x download",
             "x maxredirs 4", f"x download {url} all.bin", "wait x download",
             "x maxredirs 3", f"x download {url} over.bin", "wait x download",
             "x maxredirs -1", "x getmaxredirs", cwd=tmp_path)
    assert reports(r) == [(1, str(tmp_path / "hop.bin")), (1, str(tmp_path / "all.bin")),
                          (0, str(tmp_path / "over.bin"))], r
    assert (tmp_path / "hop.bin").read_bytes() == b"redirecting\n"
    assert len((tmp_path / "all.bin").read_bytes()) == 100
    assert "httpstatus 302" in dump(r) and "maxredirs 3" in dump(r)
    assert errors(r) == ["trell.xfer: error -1007"], r
    assert "x post: trell.xfer: maxredirs takes a whole number from 0 (follow none) to 1000, not -1; it stays 3" in r.lines


def make_fifo(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    return "pipe"


# (setup lines, console error, notice or None)
@pytest.mark.parametrize("setup, error, notice", [
    (["x bodyfile missing.bin"], "trell.xfer: bodyfile not found: missing.bin",
     "trell.xfer: no file missing.bin on the search path (the patch's folder and the host's search folders); give "
     "its full path"),
    (["x bodyfile {tmp}/sub"], "trell.xfer: bodyfile refused: {tmp}/sub is a folder",
     "trell.xfer: a body is the bytes of one file: name a file"),
    (["x bodyfile {tmp}/pipe"], "trell.xfer: bodyfile refused: {tmp}/pipe is not a regular file (a pipe, socket or "
     "device)", "trell.xfer: reading it could block the host: send a regular file"),
    (["x bodyfile /dev/zero"], "trell.xfer: bodyfile refused: /dev/zero is not a regular file (a pipe, socket or "
     "device)", "trell.xfer: reading it could block the host: send a regular file"),
    (["x bodyfile ../body.bin"], "trell.xfer: bodyfile refused: ../body.bin holds a .. component",
     "trell.xfer: a .. component could lead out of the folder meant; give the file's path without it"),
    (["x method " + word("GET\r\nX-Injected: 1")], "trell.xfer: method refused: CR and LF are not allowed in it",
     "trell.xfer: a method is one word such as GET, POST, PUT or DELETE"),
    (["x method " + word("GE T")], "trell.xfer: method refused: GE T is not an HTTP method name",
     "trell.xfer: a method holds only letters, digits and !#$%&'*+-.^_`|~ (GET, POST, PUT, DELETE...)"),
    (["x body x", "x contenttype " + word("text/plain\nX-Injected: 1")],
     "trell.xfer: contenttype refused: CR, LF and other control bytes are not allowed in it", None),
])
def test_bad_values_are_refused_before_anything_is_sent(norv, fault_server, tmp_path, body_file, setup, error,
                                                         notice):
    (tmp_path / "sub").mkdir()
    make_fifo(tmp_path)
    fault_server.clear_log()
    setup = [line.replace("{tmp}", str(tmp_path)) for line in setup]
    r = norv(new_object(defaultdir=tmp_path), *setup, f"x download {fault_server.url('/echo')} echo.bin",
             "wait x download", cwd=tmp_path / "sub", timeout=30)
    assert errors(r) == [error.replace("{tmp}", str(tmp_path))], r
    posts = [p for p in lines_of(r, "post") if "refused" not in p or notice is None]
    assert posts == ([] if notice is None else [notice]), r
    assert reports(r) == [(0, "")], r
    assert fault_server.log() == []
    assert not (tmp_path / "echo.bin").exists()


def test_a_matrix_sent_in_becomes_the_next_body(norv_bin, fault_server, tmp_path):
    """Two objects in one norv, fed line by line: y's matrix goes into x."""
    proc = subprocess.Popen([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], "-"], cwd=tmp_path,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            bufsize=1)
    try:
        def send(line):
            proc.stdin.write(line + "\n")
            proc.stdin.flush()

        send("new y trell.xfer")
        send(new_object(defaultdir=tmp_path, bodymatrix=1))
        send(f"y download {word(fault_server.url('/crlf-text?lines=3&breaks=crlf'))} matrix")
        send("wait y download")
        name = None
        deadline = time.monotonic() + 30
        while name is None and time.monotonic() < deadline:
            line = proc.stdout.readline()
            assert line, "norv ended early"
            if line.startswith("y outlet 0: trell_matrix "):
                name = line.split()[-1]
        assert name
        send(f"x trell_matrix {name}")
        send(f"x download {fault_server.url('/echo')} first.bin")
        send("wait x download")
        # Taken once: the next request goes without it.
        send(f"x download {fault_server.url('/echo')} second.bin")
        send("wait x download")
        send("x bodymatrix 0")
        send(f"x trell_matrix {name}")
        send("quit")
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, out
    line, fields, body = echoed(tmp_path / "first.bin")
    assert (line, body, fields["content-type"]) == ("POST /echo HTTP/1.1", b"line 1\nline 2\nline 3",
                                                   "text/plain; charset=utf-8")
    assert echoed(tmp_path / "second.bin")[0] == "GET /echo HTTP/1.1"
    assert f"x post: trell.xfer: a matrix came in while bodymatrix is 0: {name} ignored (bodymatrix 1 makes it the " \
           "next body)" in out


def test_a_large_body_file_is_streamed(norv_bin, fault_server, tmp_path):
    """The memory a POST takes does not grow with its body file."""
    peaks = {}
    for size in (64 << 10, 10 << 20):
        body = tmp_path / f"body-{size}.bin"
        with open(body, "wb") as f:
            f.write(os.urandom(1 << 16) * (size >> 16))
        lines, peaks[size] = run_watching_memory(norv_bin, tmp_path, [
            new_object(defaultdir=tmp_path), f"x bodyfile {body}",
            f"x download {fault_server.url('/len/10')} answer.bin", "wait x download", "sleep 0.3"])
        assert f"x dumpout: download 1 {tmp_path / 'answer.bin'}" in lines, lines
        entry = fault_server.log()[-1]
        assert entry["body_length"] == size
        assert entry["body_sha256"] == hashlib.sha256(body.read_bytes()).hexdigest()
    assert peaks[10 << 20] - peaks[64 << 10] < 4, peaks


def test_a_request_with_a_body_is_never_conditional(norv, fault_server, tmp_path):
    """ifnewer asks about an older copy of a resource: the answer to a
    request with a body is that request's own."""
    (tmp_path / "e.bin").write_bytes(b"older copy\n")
    r = norv(new_object(defaultdir=tmp_path, ifnewer=1), "x body hi",
             f"x download {fault_server.url('/echo')} e.bin", "wait x download", cwd=tmp_path)
    assert reports(r) == [(1, str(tmp_path / "e.bin"))], r
    line, fields, body = echoed(tmp_path / "e.bin")
    assert (line, body) == ("POST /echo HTTP/1.1", b"hi")
    assert not {"if-modified-since", "if-none-match", "range", "if-range"} & set(fields), fields


def test_a_proxy_challenge_sends_the_body_again(norv, fault_server, tmp_path, body_file):
    # The forward proxy in both runs: through a tunnel the 407 comes before
    # any request, so there would be no body to send again.
    fault_server.clear_log()
    r = norv(new_object(defaultdir=tmp_path, username=fault_server.user, password=fault_server.password),
             "x bodyfile body.bin", "x download http://example.invalid/echo echo.bin", "wait x download",
             env={"http_proxy": fault_server.proxy_url, "no_proxy": ""}, cwd=tmp_path)
    assert reports(r) == [(1, str(tmp_path / "echo.bin"))], r
    line, fields, body = echoed(tmp_path / "echo.bin")
    assert (line, body) == ("POST http://example.invalid/echo HTTP/1.1", ALL_BYTES)
    assert fields["proxy-authorization"] == "Basic <redacted>"
    assert [e["body_sha256"] for e in fault_server.log()] == [hashlib.sha256(ALL_BYTES).hexdigest()] * 2
    assert dump(r)[:2] == ["httpstatus 407", "httpstatus 200"]
