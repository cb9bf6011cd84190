"""Downloads from loopback servers through norv: every source kind into a
file (compared by sha256) and into the matrix, progress and status reports,
abort from a slow server, and the failures the network can cause."""
import os
import urllib.parse

import pytest

from xfer_e2e import (ask_counts, byte_counts, dump, errors, listing, matrix_rows, new_object, out, percents,
                      refused_url, reports, sha256, word)

FILES = {
    "empty.txt": b"",
    "small.txt": b"small text\n",
    "blob.bin": os.urandom(1 << 20),
    "a b \u00fc.txt": b"a name with blanks and UTF-8\n",
}
MIXED_TEXT = b"lf\ncrlf\r\ncr\rlast without a line end"
SOURCES = ["http", "https", "ftp-passive", "ftp-active", "file"]
# Beyond 4 GiB, with low 32 bits of 1000: a size cut to 32 bits would give
# fractions far above 1.
HUGE = (1 << 32) + 1000


@pytest.fixture(scope="module")
def served(server_root):
    """The fixture files, in a folder of this module under the servers' root."""
    folder = server_root / "dl"
    folder.mkdir(exist_ok=True)
    for name, data in FILES.items():
        (folder / name).write_bytes(data)
    (folder / "mixed.txt").write_bytes(MIXED_TEXT)
    (folder / "big.bin").write_bytes(os.urandom(8 << 20))
    with open(folder / "huge.bin", "wb") as f:
        f.truncate(HUGE)  # sparse
    return folder


class Source:
    """How one source kind names a file of the served folder, and what the
    object and norv need for it."""

    def __init__(self, kind, request, served):
        self.kind = kind
        self.served = served
        self.attrs = {}
        self.env = {}
        if kind == "file":
            self.base = "file://" + str(served)
            return
        server = request.getfixturevalue({"http": "http_server", "https": "https_server"}.get(kind, "ftp_server"))
        self.base = server.url("dl")
        self.env = server.env() if kind == "https" else {}
        if kind == "ftp-active":
            self.attrs["passive"] = 0

    def url(self, name):
        return self.base + "/" + urllib.parse.quote(name)


@pytest.fixture(params=SOURCES)
def source(request, served):
    return Source(request.param, request, served)


@pytest.mark.parametrize("name", list(FILES))
@pytest.mark.parametrize("destination", ["default", "given"])
def test_download_to_disk_matches_the_source(norv, source, out, name, destination):
    local = name if destination == "default" else "given name.bin"
    line = f"x download {source.url(name)}" + ("" if destination == "default" else f" {word(local)}")
    r = norv(new_object(defaultdir=out, **source.attrs), line, "wait x download", env=source.env)
    assert reports(r) == [(1, str(out / local))], r
    assert errors(r) == [], r
    assert sha256(out / local) == sha256(source.served / name)
    assert listing(out) == [local]


@pytest.mark.parametrize("convert, rows", [
    (1, [b"lf", b"crlf", b"cr", b"last without a line end"]),
    (0, [b"lf\ncrlf", b"\ncr", b"last without a line end"]),
])
def test_download_into_the_matrix(norv, source, out, convert, rows):
    r = norv(new_object(defaultdir=out, convert=convert, **source.attrs),
             f"x download {source.url('mixed.txt')} matrix", "wait x download", "print x", env=source.env)
    assert dump(r)[-1] == "download 1 matrix", r
    assert matrix_rows(r) == rows, r
    assert listing(out) == []


def test_http_progress_rises_to_exactly_one_with_the_status_first(norv, http_server, served, out):
    r = norv(new_object(defaultdir=out, percent=1, report=1),
             f"x download {http_server.url('dl/blob.bin')}", "wait x download")
    assert "httpstatus 200" in dump(r), r
    events = [e for e in dump(r) if not e.startswith("httpstatus ")]
    assert events[0].startswith("dl_status "), r
    # Each event's own status precedes its progress and the final report.
    assert all(events[i - 1].startswith("dl_status ") for i, e in enumerate(events) if e.startswith("percent ")), r
    assert events[-2].startswith("dl_status "), r
    fractions = percents(r)
    assert fractions and fractions == sorted(fractions) and fractions[-1] == 1.0, r
    assert reports(r) == [(1, str(out / "blob.bin"))], r


@pytest.mark.parametrize("kind", ["http", "ftp"])
def test_progress_beyond_4_gib_is_a_fraction_of_the_whole_size(norv, request, served, out, kind):
    server = request.getfixturevalue(f"{kind}_server")
    r = norv(new_object(defaultdir=out, percent=1), f"x download {server.url('dl/huge.bin')}",
             "wait x percent", "x abort", "wait x download", *ask_counts())
    fractions = percents(r)
    assert fractions and all(0 < f < 1e-3 for f in fractions), r
    assert reports(r) == [(0, str(out / "huge.bin"))], r
    assert listing(out) == []
    # The whole size, not cut to 32 bits; what had arrived before the abort.
    transferred, expected = byte_counts(r)
    assert expected == HUGE and 0 < transferred < 1 << 32, r


def test_no_progress_without_a_content_length(norv, fault_server, out):
    r = norv(new_object(defaultdir=out, percent=1), f"x download {fault_server.url('nolen/100000')} n.bin",
             "wait x download", *ask_counts())
    assert percents(r) == [], r
    assert reports(r) == [(1, str(out / "n.bin"))], r
    assert os.path.getsize(out / "n.bin") == 100000
    assert byte_counts(r) == (100000, 0), r  # the size was never known


@pytest.mark.parametrize("destination", ["file", "matrix"])
def test_the_byte_counts_after_a_download(norv, source, out, destination):
    name = "big.bin" if destination == "file" else "mixed.txt"
    size = os.path.getsize(source.served / name)
    line = f"x download {source.url(name)}" + (" matrix" if destination == "matrix" else "")
    r = norv(new_object(defaultdir=out, **source.attrs), *ask_counts(), line, "wait x download", *ask_counts(),
             env=source.env)
    assert reports(r)[0][0] == 1, r
    counts = [t for t in dump(r) if t.split()[0] in ("transferred", "expected")]
    assert counts == ["transferred 0", "expected 0", f"transferred {size}", f"expected {size}"], r


def test_an_error_status_fails_and_keeps_an_older_file(norv, http_server, out):
    # Saving a 404 page as the file, with success, was a fault: the status
    # now ends the download as a failure (httpstatus.py has the rest).
    (out / "no-such-file.txt").write_bytes(b"older\n")
    r = norv(new_object(defaultdir=out), f"x download {http_server.url('dl/no-such-file.txt')}", "wait x download")
    assert reports(r) == [(0, str(out / "no-such-file.txt"))], r
    assert errors(r) == ["trell.xfer: error 404"], r
    assert (out / "no-such-file.txt").read_bytes() == b"older\n"


def test_a_path_of_only_a_slash_names_the_file_after_the_host(norv, http_server, out):
    # nginx forbids the root (403): errorbody keeps the page as the file.
    r = norv(new_object(defaultdir=out, errorbody=1), f"x download {http_server.url('/')}", "wait x download")
    assert reports(r) == [(1, str(out / "127.0.0.1"))], r
    assert (out / "127.0.0.1").exists()


def test_abort_mid_transfer_keeps_an_older_file_and_the_report_starts_the_next(norv, http_server, served, out):
    (out / "big.bin").write_bytes(b"older")
    r = norv(new_object(defaultdir=out, percent=1),
             f"on x download x download {http_server.url('dl/small.txt')}",
             "on x download on x download",
             f"x download {http_server.url('slow/dl/big.bin')}",
             "wait x percent", "x abort", "wait x download", "wait x download", timeout=60)
    assert reports(r) == [(0, str(out / "big.bin")), (1, str(out / "small.txt"))], r
    assert errors(r) == [], r
    assert (out / "big.bin").read_bytes() == b"older"
    assert listing(out) == ["big.bin", "small.txt"]


@pytest.mark.parametrize("case", ["refused", "unknown host", "dropped mid-body", "length longer than the body",
                                  "chunked body cut", "stall", "ftp missing file"])
def test_network_failures_report_zero_and_leave_no_file(norv, fault_server, ftp_server, out, case):
    env = {}
    url = {
        "refused": refused_url(),
        "unknown host": "http://no-such-host.invalid/file.bin",
        "dropped mid-body": fault_server.url("close-mid-body?len=200000&at=100000"),
        "length longer than the body": fault_server.url("length-longer?len=5000&sent=1000"),
        "chunked body cut": fault_server.url("chunked-cut?len=100000&at=50000"),
        "stall": fault_server.url("stall?len=100000&after=1000&hold=20"),
        "ftp missing file": ftp_server.url("dl/no-such-file.bin"),
    }[case]
    code = {"refused": -1004, "unknown host": -1003, "dropped mid-body": -1005,
            "length longer than the body": -1005, "chunked body cut": -1005, "stall": -1001,
            "ftp missing file": 550}[case]
    if case == "stall":
        env["CF_STALL_TIMEOUT"] = "1"
    r = norv(new_object(defaultdir=out), f"x download {word(url)} file.bin", "wait x download 30", env=env)
    assert errors(r) == [f"trell.xfer: error {code}"], r
    assert reports(r) == [(0, str(out / "file.bin"))], r
    assert listing(out) == []


@pytest.mark.parametrize("cert", ["untrusted", "wronghost"])
def test_an_untrusted_certificate_is_refused(norv, start_server, server_root, out, cert):
    server = start_server("https", "--cert", cert, root=server_root)
    r = norv(new_object(defaultdir=out), f"x download {server.url('dl/small.txt')}", "wait x download",
             env=server.env())
    assert errors(r) == ["trell.xfer: error -1202"], r
    assert reports(r) == [(0, str(out / "small.txt"))], r
    assert listing(out) == []


def test_a_failure_keeps_an_older_file_of_the_same_name(norv, fault_server, out):
    (out / "file.bin").write_bytes(b"older")
    r = norv(new_object(defaultdir=out), f"x download {word(fault_server.url('close-mid-body?len=200000'))} file.bin",
             "wait x download")
    assert reports(r) == [(0, str(out / "file.bin"))], r
    assert (out / "file.bin").read_bytes() == b"older"
    assert listing(out) == ["file.bin"]


def test_a_failed_matrix_download_leaves_the_matrix_as_it_was(norv, http_server, fault_server, served, out):
    r = norv(new_object(defaultdir=out),
             f"x download {http_server.url('dl/small.txt')} matrix", "wait x download",
             f"x download {word(fault_server.url('close-mid-body?len=200000'))} matrix", "wait x download",
             "print x")
    assert reports(r) == [(1, "matrix"), (0, "matrix")], r
    assert matrix_rows(r) == [b"small text"], r


def test_a_url_with_escapes_reaches_the_server_escaped_once(norv, http_server, served, out):
    url = http_server.url("dl/" + urllib.parse.quote("a b \u00fc.txt"))
    r = norv(new_object(defaultdir=out), f"x download {url}", "wait x download")
    assert reports(r) == [(1, str(out / "a b \u00fc.txt"))], r
    assert sha256(out / "a b \u00fc.txt") == sha256(served / "a b \u00fc.txt")
    # The same URL typed with its blanks and UTF-8 as they are.
    raw = http_server.url("dl/a b \u00fc.txt")
    r = norv(new_object(defaultdir=out), f"x download {word(raw)} again.txt", "wait x download")
    assert reports(r) == [(1, str(out / "again.txt"))], r
    assert sha256(out / "again.txt") == sha256(served / "a b \u00fc.txt")
