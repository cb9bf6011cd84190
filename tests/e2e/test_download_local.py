"""Downloads that need no server: file URLs, the requests that cannot start,
abort, and the local file's fate on failure."""
import os
import re
import subprocess

import pytest

from xfer_e2e import ask_counts, dump, errors, listing, matrix_rows, new_object, out, percents, reports, sha256, word

LONG = "x" * 2100


@pytest.fixture
def src(tmp_path):
    folder = tmp_path / "src"
    folder.mkdir()
    return folder


def file_url(path):
    return "file://" + str(path)


def test_file_url_progress_starts_at_zero_and_status_leads_every_event(norv, out, src):
    (src / "a.bin").write_bytes(os.urandom(100000))
    r = norv(new_object(defaultdir=out, percent=1, report=1),
             f"x download {file_url(src / 'a.bin')}", "wait x download")
    events = dump(r)
    assert events[-1] == f"download 1 {out / 'a.bin'}", r
    # Every event starts with the stream's status; the size is known at open.
    assert events[0].startswith("dl_status "), r
    assert events[1] == "percent 0", r
    for before, after in zip(events, events[1:]):
        if after.startswith("percent"):
            assert before.startswith("dl_status "), r
    fractions = percents(r)
    assert fractions == sorted(fractions) and fractions[-1] == 1.0, r
    assert events[-2] == "dl_status 5", r  # at end, before the report
    assert sha256(out / "a.bin") == sha256(src / "a.bin")


def test_an_older_longer_file_is_replaced_whole(norv, out, src):
    (src / "a.txt").write_bytes(b"short")
    (out / "a.txt").write_bytes(b"a much longer older file")
    r = norv(new_object(defaultdir=out), f"x download {file_url(src / 'a.txt')}", "wait x download")
    assert reports(r) == [(1, str(out / "a.txt"))], r
    assert (out / "a.txt").read_bytes() == b"short"
    assert listing(out) == ["a.txt"]


@pytest.mark.parametrize("url, error", [
    ("gopher://127.0.0.1/x", "trell.xfer: bad scheme -- only http, https, ftp and file urls are supported"),
    ("mailto:someone", "trell.xfer: could not decompose URL; it is not RFC-1808 compliant"),
    ("ftp://127.0.0.1/pub/", "trell.xfer: ftp url specifies a directory, but @dir_list is disabled."),
    ("file:///no/such/file", "trell.xfer: could not open read stream"),
    ("http://127.0.0.1/bad%zzescape", None),
    ("/no/scheme/at/all", None),
    ("http://127.0.0.1/" + LONG, "trell.xfer: url or filename too long"),
])
def test_requests_that_cannot_start(norv, out, url, error):
    r = norv(new_object(defaultdir=out), f"x download {word(url)}", "sleep 0.2")
    assert errors(r) == ([error] if error else []), r
    assert dump(r) == ['download 0 ""'], r
    assert listing(out) == []


def test_the_byte_counts_are_read_only_and_start_again_with_each_transfer(norv, out, src):
    (src / "a.bin").write_bytes(os.urandom(5000))
    r = norv(new_object(defaultdir=out, expected=3), f"x download {file_url(src / 'a.bin')}", "wait x download",
             "x transferred 1", "x expected 2", *ask_counts(),
             "x download gopher://127.0.0.1/x", "sleep 0.2", *ask_counts())
    assert errors(r) == ["trell.xfer: expected is read-only: the transfer counts it",
                         "trell.xfer: transferred is read-only: the transfer counts it",
                         "trell.xfer: expected is read-only: the transfer counts it",
                         "trell.xfer: bad scheme -- only http, https, ftp and file urls are supported"], r
    counts = [t for t in dump(r) if t.split()[0] in ("transferred", "expected")]
    # The finished download's counts stay until the next transfer, which
    # starts from none even when it cannot start.
    assert counts == ["transferred 5000", "expected 5000", "transferred 0", "expected 0"], r


@pytest.mark.parametrize("name, error", [
    (LONG, "trell.xfer: url or filename too long"),
    ("sub/file.txt", "trell.xfer: error 22 creating local file sub/file.txt"),
])
def test_destination_names_that_cannot_be_used(norv, out, src, name, error):
    (src / "a.txt").write_text("data")
    r = norv(new_object(defaultdir=out), f"x download {file_url(src / 'a.txt')} {name}", "sleep 0.2")
    assert errors(r) == [error], r
    reported = "" if name == LONG else name
    assert reports(r) == [(0, reported)], r
    assert listing(out) == []


def test_a_folder_that_cannot_be_written(norv, src):
    (src / "a.txt").write_text("data")
    r = norv(new_object(defaultdir="/proc"), f"x download {file_url(src / 'a.txt')}", "sleep 0.2")
    assert len(errors(r)) == 1 and re.fullmatch(r"trell\.xfer: error \d+ creating local file a\.txt",
                                                 errors(r)[0]), r
    assert reports(r) == [(0, "a.txt")], r


def test_a_final_name_that_cannot_be_replaced(norv, out, src):
    """A folder of that name: the data arrives, but cannot take the name."""
    (src / "a.txt").write_text("data")
    (out / "a.txt").mkdir()
    r = norv(new_object(defaultdir=out), f"x download {file_url(src / 'a.txt')}", "wait x download")
    assert errors(r) == ["trell.xfer: error 21 replacing local file a.txt"], r
    assert reports(r) == [(0, str(out / "a.txt"))], r
    assert listing(out) == ["a.txt"] and (out / "a.txt").is_dir()


def test_download_while_one_runs_is_ignored(norv, out, src):
    (src / "a.txt").write_text("first")
    (src / "b.txt").write_text("second")
    r = norv(new_object(defaultdir=out), f"x download {file_url(src / 'a.txt')}",
             f"x download {file_url(src / 'b.txt')}", "x geturldl", "wait x download")
    assert dump(r) == [f"urldl {file_url(src / 'a.txt')}", f"download 1 {out / 'a.txt'}"], r
    assert listing(out) == ["a.txt"]


def test_abort_leaves_no_file_and_an_older_one_intact_and_the_report_may_start_the_next(norv, out, src):
    (src / "big.bin").write_bytes(os.urandom(4 << 20))
    (src / "small.txt").write_text("next")
    (out / "big.bin").write_bytes(b"older")
    r = norv(new_object(defaultdir=out),
             f"on x download x download {file_url(src / 'small.txt')}",
             "on x download on x download",
             f"x download {file_url(src / 'big.bin')}", "x abort", "wait x download", "wait x download")
    assert reports(r) == [(0, str(out / "big.bin")), (1, str(out / "small.txt"))], r
    assert errors(r) == [], r
    assert (out / "big.bin").read_bytes() == b"older"
    assert listing(out) == ["big.bin", "small.txt"]


def test_destroying_the_object_mid_download_leaves_no_partial_file(norv, out, src):
    (src / "big.bin").write_bytes(os.urandom(8 << 20))
    r = norv(new_object(defaultdir=out, percent=1), f"x download {file_url(src / 'big.bin')}",
             "wait x percent", "free x", "sleep 0.1")
    assert reports(r) == [], r
    assert listing(out) == []


@pytest.mark.parametrize("convert", [1, 0])
@pytest.mark.parametrize("text", [
    b"one\ntwo\nthree\n",
    b"one\r\ntwo\r\nthree\r\n",
    b"one\rtwo\rthree\r",
    b"one\r\ntwo\nthree\rfour",
    b"no line end at the end\nlast",
    b"empty\n\nlines\r\n\r\n",
])
def test_text_into_the_matrix(norv, out, src, text, convert):
    (src / "t.txt").write_bytes(text)
    r = norv(new_object(defaultdir=out, convert=convert),
             f"x download {file_url(src / 't.txt')} matrix", "wait x download", "print x")
    assert dump(r)[-1] == "download 1 matrix", r
    assert r.lines.index("x dumpout: download 1 matrix") > r.lines.index(
        [line for line in r.lines if line.startswith("x outlet 0: trell_matrix ")][0])
    assert matrix_rows(r) == expected_rows(text, convert), r
    assert listing(out) == []


def expected_rows(text, convert):
    """The rows a text gives: a CR ends a line; with convert, LF and CR LF do too."""
    if convert:
        text = text.replace(b"\r\n", b"\r").replace(b"\n", b"\r")
    rows = text.split(b"\r")
    if text.endswith(b"\r"):
        rows.pop()
    return rows


@pytest.fixture
def tiny_disk(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    folder = tmp_path / "tiny"
    folder.mkdir()
    rc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)],
                        capture_output=True).returncode
    if rc != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield folder
    subprocess.run(["umount", str(folder)], check=False)


def test_a_full_disk_fails_and_leaves_nothing(norv, tiny_disk, src):
    (src / "big.bin").write_bytes(os.urandom(1 << 20))
    r = norv(new_object(defaultdir=tiny_disk), f"x download {file_url(src / 'big.bin')}", "wait x download")
    assert reports(r) == [(0, str(tiny_disk / "big.bin"))], r
    assert errors(r) == ["trell.xfer: error 28 writing download data. aborting"], r
    assert listing(tiny_disk) == []
