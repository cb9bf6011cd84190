"""Downloads that lose their connection or stall after data has arrived,
resumed up to `retries` times: HTTP with Range and If-Range, FTP from the
offset; a server that ignores the range, or a resource that changed, taken
from its start into the same file; the finished file byte for byte the
resource, progress that goes on from where it was, and the same completion
report as an unbroken download. What a retry cannot mend is not retried."""
import itertools
import os
import time

import pytest

from support.servers import pattern
from xfer_e2e import (ask_counts, byte_counts, dump, errors, lines_of, listing, new_object, out, percents, reports,
                      sha256, word)

N = 300000
_ids = itertools.count()


def resumable(fault_server, **query):
    """A /resumable URL of its own (a fresh request count) and its id."""
    rid = f"r{os.getpid()}-{next(_ids)}"
    params = {"len": N, "id": rid, **query}
    return fault_server.url("resumable?" + "&".join(f"{k}={v}" for k, v in params.items())), rid


def requests_of(fault_server, rid):
    return [e for e in fault_server.log() if e["path"] == "/resumable" and f"id={rid}" in e["target"]]


def statuses(result):
    return [int(t.split()[1]) for t in dump(result) if t.startswith("httpstatus ")]


def test_a_broken_download_resumes_with_a_range(norv, fault_server, out):
    url, rid = resumable(fault_server, cuts=3, at=70000)
    r = norv(new_object(defaultdir=out, retries=3, percent=1), f"x download {word(url)} r.bin", "wait x download",
             *ask_counts())
    assert reports(r) == [(1, str(out / "r.bin"))], r
    assert errors(r) == [], r
    assert (out / "r.bin").read_bytes() == pattern(0, N)
    assert byte_counts(r) == (N, N), r  # each attempt goes on from the bytes before it
    seen = requests_of(fault_server, rid)
    assert [e["headers"].get("range") for e in seen] == [None, "bytes=70000-", "bytes=140000-", "bytes=210000-"]
    assert all(e["headers"].get("if-range") == f'"v0-{N}"' for e in seen[1:])
    assert statuses(r) == [200, 206, 206, 206], r
    fractions = percents(r)
    assert fractions == sorted(fractions) and fractions[-1] == 1.0, r
    assert lines_of(r, "post")[0].endswith(" (error -1005); retry 1 of 3 in 0.0 s"), r
    assert listing(out) == ["r.bin"]


@pytest.mark.parametrize("query, version, sends_range", [
    # The server ignores Range: every attempt brings the whole resource.
    ({"range": 0}, 0, True),
    # The resource changed between attempts: If-Range gives all of the new one.
    ({"change": 1}, 1, True),
    # No validator: the rest cannot be asked for safely, so all of it again.
    ({"validator": "none"}, 0, False),
], ids=["range ignored", "resource changed", "no validator"])
def test_a_whole_answer_starts_the_file_over(norv, fault_server, out, query, version, sends_range):
    expected = pattern(100 * version, N)
    (out / "r.bin").write_bytes(b"an older file")
    url, rid = resumable(fault_server, cuts=1, at=100000, **query)
    r = norv(new_object(defaultdir=out, retries=2, percent=1), f"x download {word(url)} r.bin", "wait x download")
    assert reports(r) == [(1, str(out / "r.bin"))], r
    assert (out / "r.bin").read_bytes() == expected
    seen = requests_of(fault_server, rid)
    assert len(seen) == 2
    assert (seen[1]["headers"].get("range") == "bytes=100000-") == sends_range
    # Progress goes back to the start once, for the restart.
    fractions = percents(r)
    drops = [b for a, b in zip(fractions, fractions[1:]) if b < a]
    assert len(drops) == 1 and fractions[-1] == 1.0, r
    assert listing(out) == ["r.bin"]


def test_last_modified_is_the_validator_without_an_etag(norv, fault_server, out):
    url, rid = resumable(fault_server, cuts=1, validator="date")
    r = norv(new_object(defaultdir=out, retries=1), f"x download {word(url)} r.bin", "wait x download")
    assert reports(r) == [(1, str(out / "r.bin"))], r
    assert (out / "r.bin").read_bytes() == pattern(0, N)
    assert requests_of(fault_server, rid)[1]["headers"]["if-range"] == "Sun, 13 Sep 2020 12:26:40 GMT"


def test_a_stall_after_data_resumes(norv, fault_server, out):
    url, rid = resumable(fault_server, cuts=1, stall=30)
    r = norv(new_object(defaultdir=out, retries=1, timeout=1), f"x download {word(url)} r.bin",
             "wait x download 20")
    assert reports(r) == [(1, str(out / "r.bin"))], r
    assert (out / "r.bin").read_bytes() == pattern(0, N)
    assert "(error -1001)" in lines_of(r, "post")[0], r


@pytest.mark.parametrize("existing", [False, True])
def test_retries_exhausted_fail_and_leave_nothing(norv, fault_server, out, existing):
    if existing:
        (out / "r.bin").write_bytes(b"an older file")
    url, rid = resumable(fault_server, cuts=5, at=1000)
    r = norv(new_object(defaultdir=out, retries=2), f"x download {word(url)} r.bin", "wait x download")
    assert reports(r) == [(0, str(out / "r.bin"))], r
    assert errors(r) == ["trell.xfer: error -1005"], r
    assert len(requests_of(fault_server, rid)) == 3
    assert listing(out) == (["r.bin"] if existing else [])
    if existing:
        assert (out / "r.bin").read_bytes() == b"an older file"


@pytest.mark.parametrize("path", ["status/404", "reset-before-status", "close-in-headers"])
def test_what_a_retry_cannot_mend_is_not_retried(norv, fault_server, out, path):
    fault_server.clear_log()
    r = norv(new_object(defaultdir=out, retries=3), f"x download {fault_server.url(path)} f.bin", "wait x download")
    assert reports(r) == [(0, str(out / "f.bin"))], r
    assert len([e for e in fault_server.log() if e["path"] == "/" + path]) == 1
    assert not any("broken off" in p for p in lines_of(r, "post")), r


def test_without_retries_a_cut_fails_as_before(norv, fault_server, out):
    url, rid = resumable(fault_server, cuts=1)
    r = norv(new_object(defaultdir=out), f"x download {word(url)} r.bin", "wait x download")
    assert reports(r) == [(0, str(out / "r.bin"))], r
    assert errors(r) == ["trell.xfer: error -1005"], r
    assert len(requests_of(fault_server, rid)) == 1


def test_pauses_grow_while_attempts_bring_nothing_and_abort_cuts_them_short(norv, fault_server, out):
    url, rid = resumable(fault_server, cuts=10, first=5000, at=0)
    # Pauses of 0, 0.5, 1 and 2 s: at 2.5 s the fourth is under way. The
    # abort's report comes from the pause's timer, and the wait ends with it,
    # long before its own time is up.
    start = time.monotonic()
    r = norv(new_object(defaultdir=out, retries=8), f"x download {word(url)} r.bin",
             "sleep 2.5", "x abort", "wait x download 20")
    assert time.monotonic() - start < 8, r
    assert [p.rsplit(" in ", 1)[1] for p in lines_of(r, "post")] == ["0.0 s", "0.5 s", "1.0 s", "2.0 s"], r
    assert reports(r) == [(0, str(out / "r.bin"))], r
    assert errors(r) == [], r
    assert listing(out) == []


def test_a_resumed_download_into_the_matrix(norv, fault_server):
    url, rid = resumable(fault_server, cuts=2, at=30, len=100)
    r = norv(new_object(retries=2), f"x download {word(url)} matrix", "wait x download")
    assert reports(r) == [(1, "matrix")], r
    assert len(requests_of(fault_server, rid)) == 3


@pytest.fixture(scope="module")
def ftp_file(tmp_path_factory):
    root = tmp_path_factory.mktemp("ftp-cut")
    (root / "big.bin").write_bytes(os.urandom(4 << 20))
    return root


@pytest.mark.parametrize("retries, ok", [(3, True), (1, False)])
def test_ftp_resumes_from_the_offset(norv, start_server, ftp_file, out, tmp_path, retries, ok):
    commands = tmp_path / "commands.log"
    # Cuts beyond the stream's 1 MiB ring: some data must reach the object
    # before the stream can see the cut.
    server = start_server("ftp", "--cut-retr", "2", "--cut-retr-at", "1500000", "--command-log", str(commands),
                          root=str(ftp_file))
    r = norv(new_object(defaultdir=out, retries=retries, percent=1), f"x download {server.url('big.bin')}",
             "wait x download")
    assert reports(r) == [(1 if ok else 0, str(out / "big.bin"))], r
    if ok:
        assert errors(r) == [], r
        assert sha256(out / "big.bin") == sha256(ftp_file / "big.bin")
        fractions = percents(r)
        assert fractions == sorted(fractions) and fractions[-1] == 1.0, r
        # What the stream held when the data connection was cut is dropped
        # with it, so the byte of each resume depends on timing.
        posts = lines_of(r, "post")
        assert len(posts) == 2 and all(p.startswith("trell.xfer: download broken off at byte ") for p in posts), r
        # Each resumed RETR starts where the file stood: REST with that offset.
        offsets = [int(p.split("at byte ")[1].split()[0]) for p in posts]
        rests = [int(line.split()[1]) for line in commands.read_text().splitlines() if line.startswith("REST ")]
        assert rests == offsets and all(o > 0 for o in offsets), (rests, offsets)
    else:
        # The cut shows as the server's 426 or as the lost data connection.
        assert errors(r) in (["trell.xfer: error 426"], ["trell.xfer: error -1005"]), r
        assert listing(out) == []
