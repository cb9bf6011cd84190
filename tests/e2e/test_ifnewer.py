"""`ifnewer 1`: a download onto a file that is already there asks whether
the resource changed since (HTTP If-Modified-Since, and If-None-Match with
the ETag kept in the file's user.trell.etag attribute; FTP MDTM and SIZE
before RETR). An unchanged resource keeps the file untouched: "not
modified; kept PATH", `httpstatus 304` for HTTP, and `download 1 PATH`."""
import email.utils
import json
import os
import time

import pytest

from xfer_e2e import dump, errors, lines_of, new_object, out, reports, word  # noqa: F401

PAST = 1500000000


def fetch(norv, url, out, name="f.bin", **attrs):
    return norv(new_object(defaultdir=out, ifnewer=1, **attrs), f"x download {word(url)} {name}", "wait x download")


def kept(r, path):
    return (reports(r) == [(1, str(path))] and lines_of(r, "post") == [f"trell.xfer: not modified; kept {path}"]
            and errors(r) == [])


@pytest.fixture
def served(server_root, request):
    """A file of its own on the session's servers, with a time in the past."""
    path = server_root / f"ifnewer-{request.node.name.replace('[', '-').replace(']', '')}.bin"
    path.write_bytes(b"version one\n")
    os.utime(path, (PAST, PAST))
    return path


@pytest.mark.parametrize("etag", [None, b'"abc-1"'], ids=["date", "etag"])
def test_http_asks_with_the_etag_kept_else_with_the_files_time(norv, fault_server, out, etag):
    target = out / "h.json"
    target.write_bytes(b"older")
    os.utime(target, (PAST, PAST))
    if etag:
        os.setxattr(target, "user.trell.etag", etag)
    r = fetch(norv, fault_server.url("headers"), out, "h.json")
    assert reports(r) == [(1, str(target))], r
    sent = json.loads(target.read_text())["headers"]
    # With an ETag the date is left out: a server then ignores it anyway.
    assert sent.get("if-none-match") == (etag.decode() if etag else None)
    assert sent.get("if-modified-since") == (None if etag else email.utils.formatdate(PAST, usegmt=True))


def test_http_unchanged_keeps_the_file_by_etag_and_by_date(norv, http_server, served, out):
    url = http_server.url("/" + served.name)
    first = fetch(norv, url, out)
    target = out / "f.bin"
    assert reports(first) == [(1, str(target))] and lines_of(first, "post") == [], first
    assert os.getxattr(target, "user.trell.etag")  # nginx's ETag, kept for next time
    # By the ETag alone: the file's own time is older than the resource's.
    os.utime(target, (PAST - 3600, PAST - 3600))
    before = os.stat(target)
    r = fetch(norv, url, out)
    assert kept(r, target), r
    assert "httpstatus 304" in dump(r), r
    after = os.stat(target)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    # By the date alone: no ETag kept, the file with the resource's time
    # (ifnewer gave it that), which servers compare to the second.
    os.removexattr(target, "user.trell.etag")
    os.utime(target, (PAST, PAST))
    assert kept(fetch(norv, url, out), target)


def test_http_changed_is_downloaded(norv, http_server, served, out):
    url = http_server.url("/" + served.name)
    assert reports(fetch(norv, url, out)) == [(1, str(out / "f.bin"))]
    served.write_bytes(b"version two, longer\n")
    os.utime(served, (PAST + 100, PAST + 100))
    os.utime(out / "f.bin", (PAST + 50, PAST + 50))
    r = fetch(norv, url, out)
    assert reports(r) == [(1, str(out / "f.bin"))] and lines_of(r, "post") == [], r
    assert "httpstatus 200" in dump(r), r
    assert (out / "f.bin").read_bytes() == b"version two, longer\n"


@pytest.mark.parametrize("change, downloaded", [
    (None, False),
    ("size", True),
    ("date", True),
], ids=["unchanged", "other size", "newer"])
def test_ftp_compares_mdtm_and_size(norv, ftp_server, served, out, change, downloaded):
    url = ftp_server.url(served.name)
    target = out / "f.bin"
    target.write_bytes(b"version one\n")
    os.utime(target, (PAST + 10, PAST + 10))
    if change == "size":
        served.write_bytes(b"version one, and more\n")
        os.utime(served, (PAST, PAST))
    elif change == "date":
        served.write_bytes(b"version 1!\n\n")  # the same size, newer
        os.utime(served, (PAST + 20, PAST + 20))
    r = fetch(norv, url, out)
    if downloaded:
        assert reports(r) == [(1, str(target))] and lines_of(r, "post") == [], r
        assert target.read_bytes() == served.read_bytes()
    else:
        assert kept(r, target), r
        assert os.stat(target).st_mtime == PAST + 10


def test_without_a_file_or_without_ifnewer_nothing_is_asked(norv, fault_server, out):
    r = fetch(norv, fault_server.url("headers"), out, "h.json")
    assert reports(r) == [(1, str(out / "h.json"))], r
    assert "if-modified-since" not in json.loads((out / "h.json").read_text())["headers"]
    r = norv(new_object(defaultdir=out), f"x download {word(fault_server.url('headers'))} h.json", "wait x download")
    assert "if-modified-since" not in json.loads((out / "h.json").read_text())["headers"], r


def test_a_changed_resource_without_a_body_empties_the_file(norv, fault_server, out):
    # The file is made only when the answer is no 304: here at the end,
    # since no data comes.
    target = out / "e.bin"
    target.write_bytes(b"older")
    os.utime(target, (PAST, PAST))
    r = fetch(norv, fault_server.url("len/0"), out, "e.bin")
    assert reports(r) == [(1, str(target))] and errors(r) == [], r
    assert target.read_bytes() == b"" and os.listdir(out) == ["e.bin"]


def test_with_a_checksum_only_a_file_known_to_match_it_is_kept(norv, http_server, served, out):
    import hashlib
    url = http_server.url("/" + served.name)
    target = out / "f.bin"
    right = "sha256:" + hashlib.sha256(served.read_bytes()).hexdigest()
    # A file there that no download checked: fetched whole, then recorded.
    target.write_bytes(b"version one\n")
    r = fetch(norv, url, out, checksum=right)
    assert reports(r) == [(1, str(target))] and "httpstatus 200" in dump(r), r
    assert lines_of(r, "post") == [f"trell.xfer: {target} is not known to match the checksum; downloading it whole"]
    assert os.getxattr(target, "user.trell.checksum").decode().startswith(right + " 12 ")
    # Recorded: kept on a 304, not hashed again.
    r = fetch(norv, url, out, checksum=right)
    assert kept(r, target) and "httpstatus 304" in dump(r), r
    # Another checksum: the kept file cannot be said to match it; the
    # download is checked whole and fails, and the file stays.
    wrong = "sha256:" + "0" * 64
    r = fetch(norv, url, out, checksum=wrong)
    assert reports(r) == [(0, str(target))] and "httpstatus 200" in dump(r), r
    assert errors(r)[0] == "trell.xfer: error -1300", r
    assert target.read_bytes() == b"version one\n"
