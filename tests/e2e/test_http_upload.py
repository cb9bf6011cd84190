"""upload to http URLs: a PUT of the file to the folder URL plus its name
(or to the URL as given), stored by nginx's WebDAV module in the test's own
folder; the reports an FTP upload sends; refusals by status; POST with
method POST; a challenge answered and a broken body sent again."""
import hashlib
import os
from pathlib import Path

import pytest

from xfer_e2e import byte_counts, dump, errors, lines_of, new_object, percents, reports, word


def sha256_of(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture
def local(tmp_path):
    folder = tmp_path / "local"
    folder.mkdir()
    (folder / "big.bin").write_bytes(os.urandom(3 << 20) + b"\r\n\x00")
    (folder / "forty.bin").write_bytes(bytes(range(256)) * 156 + b"tail")
    (folder / "empty.bin").write_bytes(b"")
    return folder


@pytest.fixture
def dav(start_web_server, tmp_path):
    root = tmp_path / "stored"
    root.mkdir()
    return start_web_server(root=root)


def test_an_upload_is_put_and_stored_whole(norv, dav, local):
    folder = dav.url("/dav/")
    named = dav.url("/dav/renamed.bin")
    r = norv(new_object(percent=1, report=1), f"x upload big.bin {folder}", "wait x upload",
             "x gettransferred", "x getexpected",
             f"x upload forty.bin {named}", "wait x upload", f"x upload empty.bin {folder}", "wait x upload",
             cwd=local, timeout=120)
    assert reports(r, "upload") == [(1, folder), (1, named), (1, folder)], r
    assert errors(r) == [], r
    root = dav.root
    assert sha256_of(root / "big.bin") == sha256_of(local / "big.bin")
    assert (root / "renamed.bin").read_bytes() == (local / "forty.bin").read_bytes()
    assert (root / "empty.bin").read_bytes() == b""
    size = (local / "big.bin").stat().st_size
    texts = dump(r)
    first = texts[:texts.index(f"upload 1 {folder}")]
    fractions = [float(t.split()[1]) for t in first if t.startswith("percent ")]
    # The stream sends the file on its own: by the open's event part of it
    # (or all, on a busy machine) may have gone already.
    assert fractions and fractions[-1] == 1 and fractions == sorted(fractions), fractions
    assert "ul_status 2" in first and not any(t.startswith("dl_status") for t in texts)
    assert f"transferred {size}" in texts and f"expected {size}" in texts
    assert "httpstatus 201" in first


@pytest.mark.parametrize("where, status, reason", [
    ("/dav-forbidden/", 403, "Forbidden"),
    ("/dav/no-such-folder/", 500, "Internal Server Error"),
])
def test_nginx_refusals_fail_the_upload(norv, dav, local, where, status, reason):
    url = dav.url(where)
    r = norv(new_object(), f"x upload forty.bin {url}", "wait x upload", cwd=local)
    assert reports(r, "upload") == [(0, url)], r
    assert errors(r) == [f"trell.xfer: error {status}"], r
    assert lines_of(r, "post") == [f"trell.xfer: 127.0.0.1 answered HTTP {status} {reason} for {where}forty.bin"], r
    assert sorted(os.listdir(dav.root)) == []


@pytest.mark.parametrize("status, reason", [(404, "Not Found"), (409, "Conflict"), (507, "Insufficient Storage")])
def test_refusals_a_server_gives_fail_the_upload(norv, fault_server, local, status, reason):
    url = fault_server.url(f"/status/{status}/")
    r = norv(new_object(), f"x upload forty.bin {url}", "wait x upload", cwd=local)
    assert reports(r, "upload") == [(0, url)], r
    assert errors(r) == [f"trell.xfer: error {status}"], r
    notice = f"trell.xfer: 127.0.0.1 answered HTTP {status} {reason} for /status/{status}/forty.bin"
    assert lines_of(r, "post") == [notice], r


def test_method_post_posts_the_file(norv, fault_server, local):
    fault_server.clear_log()
    url = fault_server.url("/echo")
    r = norv(new_object(method="POST"), f"x upload forty.bin {url}", "wait x upload", cwd=local)
    assert reports(r, "upload") == [(1, url)], r
    [entry] = fault_server.log()
    assert (entry["method"], entry["path"]) == ("POST", "/echo")
    assert entry["body_sha256"] == sha256_of(local / "forty.bin")
    assert entry["headers"]["content-type"] == "application/octet-stream"


def test_a_challenge_is_answered_with_the_file_again(norv, fault_server, local):
    fault_server.clear_log()
    url = fault_server.url("/basic/ok")
    r = norv(new_object(username=fault_server.user, password=fault_server.password),
             f"x upload forty.bin {url}", "wait x upload", cwd=local)
    assert reports(r, "upload") == [(1, url)], r
    log = fault_server.log()
    assert [e["method"] for e in log] == ["PUT", "PUT"]
    assert [e["body_sha256"] for e in log] == [sha256_of(local / "forty.bin")] * 2
    assert log[1]["authorization"]["valid"]


@pytest.mark.parametrize("direction", ["upload", "download"])
def test_a_broken_body_starts_over_with_retries(norv, fault_server, local, direction):
    fault_server.clear_log()
    url = fault_server.url(f"/cut-body?id={direction}&at=1000")
    if direction == "upload":
        lines = [f"x upload big.bin {word(url)}", "wait x upload"]
    else:
        lines = ["x bodyfile big.bin", f"x download {word(url)} answer.bin", "wait x download"]
    r = norv(new_object(retries=2, defaultdir=local), *lines, cwd=local, timeout=120)
    assert [status for status, _ in reports(r, direction)] == [1], r
    what = "upload" if direction == "upload" else "request with a body"
    assert [p for p in lines_of(r, "post") if "broken off" in p] == [
        f"trell.xfer: {what} broken off (error -1005); starting over, retry 1 of 2 in 0.5 s"], r
    log = fault_server.log()
    assert len(log) == 2 and log[-1]["body_sha256"] == sha256_of(local / "big.bin")
    # Without retries the broken body fails the transfer.
    r = norv(new_object(defaultdir=local), *[l.replace(f"id={direction}", f"id={direction}-once") for l in lines],
             cwd=local, timeout=120)
    assert [status for status, _ in reports(r, direction)] == [0], r
    assert errors(r) == ["trell.xfer: error -1005"], r


def test_abort_ends_an_upload_waiting_to_start_over(norv, fault_server, local):
    url = fault_server.url("/cut-body?id=abort&cuts=100&at=1000")
    r = norv(new_object(retries=50), f"x upload big.bin {word(url)}", "sleep 0.3", "x abort", "wait x upload 5",
             cwd=local, timeout=60)
    assert reports(r, "upload") == [(0, url)], r


def test_uploads_and_bodies_over_https_and_http2(norv, start_server, tmp_path, local):
    root = tmp_path / "stored"
    root.mkdir()
    server = start_server("https", "--http2", root=root)
    folder = server.url("/dav/")
    r = norv(new_object(), f"x upload big.bin {folder}", "wait x upload", "x method PUT", "x body over h2",
             f"x download {server.url('/dav/put.txt')} matrix", "wait x download", env=server.env(), cwd=local,
             timeout=120)
    assert reports(r, "upload") == [(1, folder)] and reports(r) == [(1, "matrix")], r
    assert sha256_of(root / "big.bin") == sha256_of(local / "big.bin")
    assert (root / "put.txt").read_bytes() == b"over h2"
    log = (Path(server.info["access_log"])).read_text().splitlines()
    assert all("proto=HTTP/2.0" in line for line in log) and len({l.split("conn=")[1].split()[0] for l in log}) == 1


def test_a_pipe_is_refused_as_over_ftp(norv, dav, local):
    os.mkfifo(local / "pipe.bin")
    r = norv(new_object(), f"x upload pipe.bin {dav.url('/dav/')}", "wait x upload", cwd=local, timeout=30)
    assert errors(r) == ["trell.xfer: could not open read stream"], r
    assert lines_of(r, "post") == [f"trell.xfer: cannot read {local / 'pipe.bin'}: not a regular file"], r
    assert reports(r, "upload") == [(0, "pipe.bin")], r
    assert os.listdir(dav.root) == []
