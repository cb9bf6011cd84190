"""The fault matrix: servers that break a transfer at each point of the
exchange. For every row, one norv process and one object: the broken
transfer to a new file, to a file that already exists and into the matrix,
then a normal transfer. Each must end with the report and the console error
that fit the break, leave no file behind (an older file of the same name
stays as it was), keep the matrix of the last good download, and leave the
object able to transfer again. Under the sanitizer build a leak or a bad
access ends norv with a non-zero status, which every row checks."""
import hashlib
import os
from dataclasses import dataclass, field

import pytest

from support.servers import pattern, start
from xfer_e2e import errors, listing, matrix_rows, new_object, out, reports, sha256, word

OLDER = b"older file of the same name\n"
GOOD_TEXT = b"good text\n"
LENGTH = 100000
# Bound every row: a transfer that stops getting data fails within a second.
ENV = {"CF_STALL_TIMEOUT": "1", "CF_CONNECT_TIMEOUT": "5"}


@dataclass
class Row:
    name: str
    fault: str  # the fault server's path, or the FTP server's fault options
    codes: set = field(default_factory=set)  # empty: the transfer succeeds
    data: bytes = b""                          # what a successful transfer keeps

    @property
    def ok(self):
        return not self.codes


HTTP_ROWS = [
    Row("closed before the status line", "close-before-status", {-1005}),
    Row("reset before the status line", "reset-before-status", {-1005}),
    Row("closed inside the headers", "close-in-headers", {-1005}),
    Row("reset inside the headers", "close-in-headers?reset=1", {-1005}),
    *[Row(f"bad headers: {kind}", f"malformed-header?kind={kind}", {-1011})
      for kind in ("garbage", "badstatus", "nocolon", "nul", "badlength")],
    # Framing: a Content-Length past 2^63-1, or lengths that differ, leave
    # the end of the body in doubt; repeats that agree are allowed.
    *[Row(f"bad framing: {kind}", f"malformed-header?kind={kind}", {-1011})
      for kind in ("hugelength", "twolengths-lastfits", "lengthlist-differ")],
    *[Row(f"lengths that agree: {kind}", f"malformed-header?kind={kind}", data=b"hello")
      for kind in ("samelengths", "lengthlist-same")],
    Row("a header too large", "huge-header?size=300000", {-1011}),
    *[Row(f"closed inside the body at {at}", f"close-mid-body?len={LENGTH}&at={at}", {-1005})
      for at in (0, 1, 16384, 32768, 65537, LENGTH - 1)],
    Row("reset inside the body", f"close-mid-body?len={LENGTH}&at=50000&reset=1", {-1005}),
    Row("reset after the whole body", f"close-after-body?len={LENGTH}&delay=200",
        data=pattern(0, LENGTH)),
    Row("closed after the whole body", f"close-after-body?len={LENGTH}&delay=200&reset=0",
        data=pattern(0, LENGTH)),
    Row("Content-Length longer than the body", f"length-longer?len={LENGTH}&sent=40000", {-1005}),
    # The client keeps the announced length and drops the surplus.
    Row("Content-Length shorter than the body", "length-shorter?len=1000&sent=5000", data=pattern(0, 1000)),
    Row("chunked body cut before its first chunk", f"chunked-cut?len={LENGTH}&at=0", {-1005}),
    Row("chunked body cut inside a chunk", f"chunked-cut?len={LENGTH}&at=50001", {-1005}),
    # One byte, then silence: curl measures the stall on its speed averaged
    # over 5 s, so more data first would only make the row slower.
    Row("stalled inside the body", f"stall?len={LENGTH}&after=1&hold=30", {-1001}),
]


def run_download_row(norv, out, url, normal_url, row, attrs=None):
    """The broken transfer three times (new file, existing file, matrix
    after a good matrix download), then a normal one; checks every outcome."""
    (out / "kept.bin").write_bytes(OLDER)
    good_text_url = "file://" + str(out.parent / "good.txt")
    (out.parent / "good.txt").write_bytes(GOOD_TEXT)
    r = norv(new_object(defaultdir=out, **(attrs or {})),
             f"x download {word(url)} fresh.bin", "wait x download",
             f"x download {word(url)} kept.bin", "wait x download",
             f"x download {word(good_text_url)} matrix", "wait x download",
             f"x download {word(url)} matrix", "wait x download",
             # The rows of binary data would not be text: look only at a kept matrix.
             *([] if row.ok else ["print x"]),
             f"x download {word(normal_url)} normal.bin", "wait x download",
             env=ENV, timeout=120)
    assert r.returncode == 0, r
    status = 1 if row.ok else 0
    assert reports(r) == [(status, str(out / "fresh.bin")), (status, str(out / "kept.bin")), (1, "matrix"),
                          (status, "matrix"), (1, str(out / "normal.bin"))], r
    errs = errors(r)
    if row.ok:
        assert errs == [], r
        assert listing(out) == ["fresh.bin", "kept.bin", "normal.bin"], r
        assert (out / "fresh.bin").read_bytes() == row.data
        assert (out / "kept.bin").read_bytes() == row.data
    else:
        # Where a row allows several codes, which one comes first is a race
        # (e.g. the lost data connection or the server's 451), run by run.
        assert len(errs) == 3, r
        assert set(errs) <= {f"trell.xfer: error {c}" for c in row.codes}, r
        # Nothing of the broken transfer stays: no partial or hidden file.
        assert listing(out) == ["kept.bin", "normal.bin"], r
        assert (out / "kept.bin").read_bytes() == OLDER
        assert matrix_rows(r) == [GOOD_TEXT.rstrip(b"\n")], r
    return r


@pytest.mark.parametrize("row", HTTP_ROWS, ids=lambda row: row.name)
def test_http_fault(norv, fault_server, out, row):
    r = run_download_row(norv, out, fault_server.url(row.fault), fault_server.url(f"len/{LENGTH}"), row)
    assert (out / "normal.bin").read_bytes() == pattern(0, LENGTH), r


# -- FTP --------------------------------------------------------------------

FTP_FILE = os.urandom(300000)


@pytest.fixture(scope="module")
def ftp_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("ftp-faults")
    (root / "file.bin").write_bytes(FTP_FILE)
    (root / "folder").mkdir()
    for i in range(50):
        (root / "folder" / f"entry {i:02d}.txt").write_bytes(b"x" * i)
    return root


@pytest.fixture(scope="module")
def ftp_fault_server(ftp_root):
    """ftp_fault_server(*options): a server on ftp_root with those fault
    options, started once per module and option set."""
    started = {}

    def get(*options):
        if options not in started:
            started[options] = start("ftp", *options, root=ftp_root)
        return started[options]

    yield get
    for server in started.values():
        server.stop()


# "Cut" rows: the server sends part of the data, closes the data connection,
# then answers 451 or 426, which the stream reports; a connection lost
# before that reply is -1005.
FTP_DOWNLOAD_ROWS = [
    Row("control closed after the 150 reply", "--close-control-after-150", {-1005}),
    *[Row(f"data cut at {after}, then {code}", f"--fail-retr {code} --fail-retr-after {after}", {code, -1005})
      for code, after in ((451, 0), (451, 8192), (426, 65536), (426, 299999))],
]


@pytest.mark.parametrize("passive", [1, 0], ids=["passive", "active"])
@pytest.mark.parametrize("row", FTP_DOWNLOAD_ROWS, ids=lambda row: row.name)
def test_ftp_download_fault(norv, ftp_fault_server, ftp_server, server_root, out, row, passive):
    server = ftp_fault_server(*row.fault.split())
    (server_root / "ftp-faults-normal.bin").write_bytes(FTP_FILE)
    r = run_download_row(norv, out, server.url("file.bin"), ftp_server.url("ftp-faults-normal.bin"), row,
                         attrs={"passive": passive})
    assert (out / "normal.bin").read_bytes() == FTP_FILE, r


@pytest.mark.parametrize("passive", [1, 0], ids=["passive", "active"])
def test_ftp_listing_with_the_control_connection_closed(norv, ftp_fault_server, ftp_server, out, passive):
    server = ftp_fault_server("--close-control-after-150")
    row = Row("listing, control closed after 150", "", {-1005})
    r = run_download_row(norv, out, server.url("folder/"), ftp_server.url("/"), row,
                         attrs={"passive": passive, "dir_list": 1})
    assert (out / "normal.bin").stat().st_size > 0, r


FTP_UPLOAD_ROWS = [
    Row("552 after all the data", "--fail-stor-end 552", {552}),
    # The server drops the data connection while the client still sends:
    # the broken send (-1005) and the reply race each other.
    Row("552 in the middle of the data", "--max-upload-bytes 50000", {552, -1005}),
    Row("control closed after the 150 reply", "--close-control-after-150", {-1005}),
]


@pytest.mark.parametrize("passive", [1, 0], ids=["passive", "active"])
@pytest.mark.parametrize("row", FTP_UPLOAD_ROWS, ids=lambda row: row.name)
def test_ftp_upload_fault(norv, ftp_fault_server, ftp_server, server_root, tmp_path, row, passive):
    """The failed upload, then a normal one of the same file by the same object."""
    local = tmp_path / "local"
    local.mkdir()
    (local / "up.bin").write_bytes(FTP_FILE)
    server = ftp_fault_server(*row.fault.split())
    good = server_root / "faults-up" / hashlib.sha1(f"{row.name}{passive}".encode()).hexdigest()
    good.mkdir(parents=True)
    bad_url, good_url = server.url("/"), ftp_server.url(f"faults-up/{good.name}/")
    r = norv(new_object(username=server.user, password=server.password, passive=passive),
             f"x upload up.bin {bad_url}", "wait x upload",
             f"x upload up.bin {good_url}", "wait x upload",
             cwd=local, env=ENV, timeout=120)
    assert r.returncode == 0, r
    assert reports(r, "upload") == [(0, bad_url), (1, good_url)], r
    assert errors(r) in ([f"trell.xfer: error {c}"] for c in row.codes), r
    assert sha256(good / "up.bin") == sha256(local / "up.bin")
