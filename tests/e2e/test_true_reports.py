"""Reports that tell the truth: a short FTP file is a failure, a NUL in a
file URL names no file, an empty resource gives an empty matrix, a challenge
the object cannot answer is not answered with empty credentials (and its body
is the data with errorbody), a refusal of the credentials in the URL is
called one, an upload without a file still reports; resumed downloads end
only when the whole resource has arrived, start over when a part belongs to
another version, and back off from a server that cuts every answer at the
same byte; a timeout under a millisecond still fires."""
import time

import pytest

from support.servers import pattern
from xfer_e2e import dump, errors, lines_of, listing, matrix_rows, new_object, out, reports, word
from test_request_settings import silent_server  # noqa: F401 (a fixture)
from test_resume import requests_of, resumable

TEXT = b"an earlier download\n"


def statuses(result):
    return [int(t.split()[1]) for t in dump(result) if t.startswith("httpstatus ")]


def posts(result):
    return lines_of(result, "post")


@pytest.fixture(scope="module")
def ftp_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("ftp-true")
    (root / "twelve.txt").write_bytes(b"twelve bytes")
    (root / "empty.txt").write_bytes(b"")
    return root


# (case, SIZE reply, download ok, bytes kept)
@pytest.mark.parametrize("size, ok", [(1000000, False), (5, True), (12, True)],
                         ids=["fewer bytes than SIZE", "SIZE smaller than the data", "SIZE right"])
def test_an_ftp_file_shorter_than_its_size_fails(norv, start_server, ftp_root, out, size, ok):
    server = start_server("ftp", "--size-reply", str(size), root=str(ftp_root))
    r = norv(new_object(defaultdir=out), f"x download {server.url('twelve.txt')}", "wait x download")
    assert reports(r) == [(1 if ok else 0, str(out / "twelve.txt"))], r
    if ok:
        assert (out / "twelve.txt").read_bytes() == b"twelve bytes"
        assert errors(r) == [], r
    else:
        assert errors(r) == ["trell.xfer: error -1005"], r
        assert posts(r) == ["trell.xfer: the data ended at byte 12 of the 1000000 bytes the server announced"], r
        assert listing(out) == []


def test_a_nul_in_a_file_url_names_no_file(norv, tmp_path, out):
    (tmp_path / "a").write_bytes(b"the file a")
    (tmp_path / "a\x01b").write_bytes(b"other")
    url = f"file://{tmp_path}/a%00b"
    r = norv(new_object(defaultdir=out), f"x download {word(url)} copy.bin", "wait x download")
    assert reports(r)[-1][0] == 0, r
    assert any("names no local file" in p for p in posts(r)), r
    assert listing(out) == []


@pytest.mark.parametrize("kind", ["http", "ftp", "file"])
def test_an_empty_resource_gives_an_empty_matrix(norv, fault_server, start_server, ftp_root, tmp_path, kind):
    (tmp_path / "text.txt").write_bytes(TEXT)
    (tmp_path / "empty.txt").write_bytes(b"")
    if kind == "http":
        url = fault_server.url("len/0")
    elif kind == "ftp":
        url = start_server("ftp", root=str(ftp_root)).url("empty.txt")
    else:
        url = f"file://{tmp_path}/empty.txt"
    r = norv(new_object(), f"x download file://{tmp_path}/text.txt matrix", "wait x download",
             f"x download {word(url)} matrix", "wait x download", "print x")
    assert reports(r) == [(1, "matrix"), (1, "matrix")], r
    assert len(lines_of(r, "outlet 0")) == 2, r  # the empty matrix is sent out too
    assert matrix_rows(r) == [b""], r
    assert [line for line in r.lines if line.startswith("x matrix: ")][-1] == "x matrix: char 1 1 1", r


# (case, path, attributes): challenges the object cannot answer.
UNANSWERABLE = [
    ("basic without credentials", "basic/ok", {}),
    ("bearer with credentials", "auth/unknown", {"username": "u", "password": "p"}),
]


@pytest.mark.parametrize("case, path, attrs", UNANSWERABLE, ids=[c[0] for c in UNANSWERABLE])
def test_errorbody_keeps_the_body_of_a_challenge_it_cannot_answer(norv, fault_server, out, case, path, attrs):
    r = norv(new_object(defaultdir=out, errorbody=1, **attrs), f"x download {fault_server.url(path)} b.txt",
             "wait x download")
    assert reports(r) == [(1, str(out / "b.txt"))], r
    assert (out / "b.txt").read_bytes() == b"401 challenge body\n"
    assert errors(r) == [], r
    assert statuses(r) == [401], r


def test_a_challenge_with_nothing_to_answer_fails_at_once(norv, fault_server, out):
    fault_server.clear_log()
    r = norv(new_object(defaultdir=out), f"x download {fault_server.url('basic/ok')} b.txt", "wait x download")
    assert errors(r) == ["trell.xfer: error 401"], r
    assert posts(r) == ["trell.xfer: 127.0.0.1 asks for a user name and password: set @username and @password "
                        "(HTTP 401)"], r
    assert statuses(r) == [401], r
    assert len([e for e in fault_server.log() if e["path"] == "/basic/ok"]) == 1


def test_a_proxy_challenge_with_nothing_to_answer_sends_no_empty_credentials(norv, fault_server, out):
    fault_server.clear_log()
    url, env = fault_server.through_proxy("len/100")
    r = norv(new_object(defaultdir=out), f"x download {url} b.bin", "wait x download", env=env)
    assert errors(r) == ["trell.xfer: error 407"], r
    seen = [e for e in fault_server.log() if e["proxied"] or e["method"] == "CONNECT"]
    assert len(seen) == 1 and seen[0]["proxy_authorization"] is None, seen
    assert statuses(r) == [407], r


def test_wrong_credentials_in_the_url_are_called_refused(norv, fault_server, out):
    url = fault_server.url("basic/ok").replace("://", "://alice:bad@", 1)
    r = norv(new_object(defaultdir=out), f"x download {word(url)} b.txt", "wait x download")
    assert errors(r) == ["trell.xfer: error 401"], r
    assert len(posts(r)) == 1 and "refused the user name and password" in posts(r)[0], r
    assert "bad" not in r.stdout, r


def test_an_upload_without_a_file_reports(norv):
    r = norv(new_object(), "x upload", "wait x upload 5")
    assert errors(r) == ["trell.xfer: you must specify a file to upload."], r
    assert reports(r, "upload") == [(0, "")], r


N = 100000


def test_a_206_that_stops_before_the_total_resumes_again(norv, fault_server, out):
    url, rid = resumable(fault_server, len=N, cuts=1, at=40000, part=20000)
    r = norv(new_object(defaultdir=out, retries=5), f"x download {word(url)} r.bin", "wait x download",
             "x getexpected")
    assert reports(r) == [(1, str(out / "r.bin"))], r
    assert (out / "r.bin").read_bytes() == pattern(0, N)
    ranges = [e["headers"].get("range") for e in requests_of(fault_server, rid)]
    assert ranges == [None, "bytes=40000-", "bytes=60000-", "bytes=80000-"], ranges


def test_a_206_of_another_version_starts_over(norv, fault_server, out):
    url, rid = resumable(fault_server, len=N, cuts=1, at=40000, change=1, ifrange=0, newlen=120000)
    r = norv(new_object(defaultdir=out, retries=3), f"x download {word(url)} r.bin", "wait x download",
             "x getexpected")
    assert reports(r) == [(1, str(out / "r.bin"))], r
    assert (out / "r.bin").read_bytes() == pattern(100, 120000)
    ranges = [e["headers"].get("range") for e in requests_of(fault_server, rid)]
    assert ranges == [None, "bytes=40000-", None], ranges
    assert "expected 120000" in dump(r), r


def test_attempts_that_get_no_further_back_off(norv, fault_server, out):
    # No validator: every attempt starts over from byte 0 and is cut at the
    # same byte, so after the first none gets further.
    url, rid = resumable(fault_server, len=N, cuts=1000, at=5000, validator="none")
    r = norv(new_object(defaultdir=out, retries=4), f"x download {word(url)} r.bin", "wait x download 30",
             timeout=60)
    assert reports(r) == [(0, str(out / "r.bin"))], r
    pauses = [p.rsplit(" in ", 1)[1] for p in posts(r) if "retry" in p]
    assert pauses == ["0.0 s", "0.5 s", "1.0 s", "2.0 s"], r
    assert len(requests_of(fault_server, rid)) == 5


@pytest.mark.parametrize("scheme", ["http", "ftp"])
def test_a_timeout_under_a_millisecond_still_fires(norv, silent_server, out, scheme):
    start = time.monotonic()
    r = norv(new_object(defaultdir=out, timeout=0.0004), f"x download {scheme}://127.0.0.1:{silent_server}/f.bin",
             "wait x download 20", timeout=40)
    assert reports(r) == [(0, str(out / "f.bin"))], r
    assert errors(r) == ["trell.xfer: error -1001"], r
    assert time.monotonic() - start < 10
