"""`abort` delivered at every kind of stream event, and destruction of an
object (`free`) in every state: idle, opening, receiving, answering an
authentication challenge, listing, uploading, and inside its own reports.
An `on` line acts from inside the Nth report of the object, that is inside
the stream event that sent it; a plain line acts between two events.

These run under whatever build NORV_BIN names; in the sanitizer build a use
of freed memory or a leak ends norv with a non-zero status, which every case
checks."""
import os
import socket
from dataclasses import dataclass

import pytest

from reliability_util import at_nth
from xfer_e2e import errors, listing, new_object, out, reports, word

UPLOAD_SIZE = 4 << 20
LISTED_ENTRIES = 1000


@dataclass
class Case:
    name: str
    kind: str     # "download", "matrix", "https", "ftp-active", "auth", "listing" or "upload"
    trigger: str  # "start" (right after the start line), "wait SEL N" or "on SEL N"
    attrs: dict = None


# `report 1` sends dl_status/ul_status at every event: the first is the open
# event, the second the first data (or challenge) event. A challenged
# download restarts on a new stream, whose open event sends the third.
CASES = [
    Case("download, before any event", "download", "start"),
    Case("download, inside the open event", "download", "on dl_status 1", {"report": 1}),
    Case("download, inside a data event", "download", "on percent 1", {"percent": 1}),
    Case("download, inside a later data event", "download", "on percent 5", {"percent": 1}),
    Case("download, between data events", "download", "wait percent 2", {"percent": 1}),
    Case("matrix download, inside a data event", "matrix", "on percent 2", {"percent": 1}),
    Case("matrix download, between data events", "matrix", "wait percent 1", {"percent": 1}),
    Case("authentication, inside the open event", "auth", "on dl_status 1", {"report": 1}),
    Case("authentication, inside the challenge", "auth", "on dl_status 2", {"report": 1}),
    Case("authentication, inside the retried open", "auth", "on dl_status 3", {"report": 1}),
    Case("authentication, between challenge and retry", "auth", "wait dl_status 2", {"report": 1}),
    Case("authentication, inside the authorised data", "auth", "on percent 1", {"percent": 1}),
    Case("https download, before any event", "https", "start"),
    Case("https download, inside the open event", "https", "on dl_status 1", {"report": 1}),
    Case("https download, between data events", "https", "wait percent 2", {"percent": 1}),
    Case("active-mode ftp download, before any event", "ftp-active", "start"),
    Case("active-mode ftp download, inside the open event", "ftp-active", "on dl_status 1", {"report": 1}),
    Case("active-mode ftp download, inside the first data", "ftp-active", "on dl_status 2", {"report": 1}),
    Case("listing, before any event", "listing", "start"),
    Case("listing, inside the open event", "listing", "on dl_status 1", {"report": 1}),
    Case("listing, inside the first data", "listing", "on dl_status 2", {"report": 1}),
    Case("listing, between data events", "listing", "wait dl_status 2", {"report": 1}),
    Case("upload, before any event", "upload", "start"),
    Case("upload, inside the open event", "upload", "on ul_status 1", {"report": 1}),
    Case("upload, inside a write event", "upload", "on percent 3", {"percent": 1}),
    Case("upload, between write events", "upload", "wait percent 3", {"percent": 1}),
]


@pytest.fixture(scope="module")
def listed(server_root):
    folder = server_root / "abort-listing"
    folder.mkdir(exist_ok=True)
    for i in range(LISTED_ENTRIES):
        (folder / f"entry number {i:04d}.txt").touch()
    return folder


@pytest.fixture(scope="module")
def upload_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("abort-upload")
    (folder / "up.bin").write_bytes(os.urandom(UPLOAD_SIZE))
    return folder


class Setup:
    """The start line, the selector of the report that ends the transfer and
    its target, for one kind of transfer."""

    def __init__(self, kind, out, fault_server, ftp_server, https_server, listed, upload_dir):
        self.cwd = None
        self.env = {}
        self.selector = "download"
        creds = {"username": fault_server.user, "password": fault_server.password}
        # Dripped slowly enough that the transfer is still running when the
        # trigger fires, and short enough that a lost abort shows as a success.
        drip = "drip?bytes=400000&delay=10&chunk=8192"
        if kind in ("download", "matrix"):
            self.attrs = {}
            dest = "matrix" if kind == "matrix" else "file.bin"
            self.start = f"x download {word(fault_server.url(drip))} {dest}"
            self.target = "matrix" if kind == "matrix" else str(out / "file.bin")
        elif kind == "https":
            self.attrs = {}
            self.env = https_server.env()
            self.start = f"x download {https_server.url('slow/' + upload_dir.name + '.bin')} file.bin"
            self.target = str(out / "file.bin")
        elif kind == "ftp-active":
            self.attrs = {"passive": 0}
            self.start = f"x download {ftp_server.url(upload_dir.name + '.bin')} file.bin"
            self.target = str(out / "file.bin")
        elif kind == "auth":
            self.attrs = creds
            self.start = f"x download {word(fault_server.url('digest/md5?len=400000'))} file.bin"
            self.target = str(out / "file.bin")
        elif kind == "listing":
            self.attrs = {"dir_list": 1}
            self.start = f"x download {ftp_server.url(listed.name + '/')} listing.txt"
            self.target = str(out / "listing.txt")
        else:
            self.attrs = {"username": ftp_server.user, "password": ftp_server.password}
            self.selector = "upload"
            self.cwd = upload_dir
            self.target = ftp_server.url("up/abort/")
            self.start = f"x upload up.bin {self.target}"


def trigger_lines(case, action):
    """The lines that deliver ACTION ("x abort" or "free x") as the case says,
    around the start line."""
    if case.trigger == "start":
        return ["START", action]
    how, selector, n = case.trigger.split()
    if how == "on":
        return [at_nth("x", selector, int(n), action), "START"]
    return ["START"] + [f"wait x {selector}"] * int(n) + [action]


@pytest.fixture
def setup_for(out, fault_server, ftp_server, https_server, server_root, listed, upload_dir):
    (server_root / "up" / "abort").mkdir(parents=True, exist_ok=True)
    (server_root / "normal.txt").write_bytes(b"normal\n")
    big = server_root / (upload_dir.name + ".bin")  # served over https (slowly) and ftp
    if not big.exists():
        big.write_bytes((upload_dir / "up.bin").read_bytes())
    return lambda kind: Setup(kind, out, fault_server, ftp_server, https_server, listed, upload_dir)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_abort(norv, setup_for, ftp_server, out, case):
    """The transfer ends with the report 0 and nothing on the console, leaves
    no file behind, and the same object then completes a normal download."""
    s = setup_for(case.kind)
    lines = [s.start if line == "START" else line for line in trigger_lines(case, "x abort")]
    normal = ftp_server.url("normal.txt")
    r = norv(new_object(defaultdir=out, **s.attrs, **(case.attrs or {})), *lines,
             f"wait x {s.selector}", f"on x {case.trigger.split()[1]}" if case.trigger.startswith("on") else "",
             f"x download {normal} normal.txt", "wait x download",
             cwd=s.cwd, env=s.env, timeout=120)
    assert r.returncode == 0, r
    assert reports(r, s.selector) == [(0, s.target)] + ([(1, str(out / "normal.txt"))]
                                                          if s.selector == "download" else []), r
    if s.selector == "upload":
        assert reports(r) == [(1, str(out / "normal.txt"))], r
    assert errors(r) == [], r
    assert listing(out) == ["normal.txt"], r


DESTROY_CASES = CASES + [
    Case("download, inside its own completion report", "download", "on download 1"),
    Case("upload, inside its own completion report", "upload", "on upload 1"),
    Case("matrix download, inside its own completion report", "matrix", "on download 1"),
]


@pytest.mark.parametrize("case", DESTROY_CASES, ids=lambda c: c.name)
def test_free_while_running(norv, setup_for, ftp_server, out, case):
    """The object goes without a report and without leaving a file; another
    object then downloads normally in the same process."""
    s = setup_for(case.kind)
    lines = [s.start if line == "START" else line for line in trigger_lines(case, "free x")]
    own_report = case.trigger.startswith(f"on {s.selector}")
    if own_report:
        # `wait x` cannot outlive x: the report also makes z speak, and the
        # script waits for z.
        lines[1:1] = [f"on x {s.selector} z getpercent"]
        lines += ["wait z percent"]
    normal = ftp_server.url("normal.txt")
    r = norv(new_object(defaultdir=out, **s.attrs, **(case.attrs or {})), new_object("z"), *lines,
             "sleep 0.3",  # any event left for the freed object would come now
             new_object("y", defaultdir=out), f"y download {normal} normal.txt", "wait y download",
             cwd=s.cwd, env=s.env, timeout=120)
    assert r.returncode == 0, r
    assert reports(r, s.selector) == ([(1, s.target)] if own_report else []), r
    assert errors(r) == [], r
    assert reports(r, name="y") == [(1, str(out / "normal.txt"))], r
    expected = ["normal.txt"]
    if own_report and s.target.startswith(str(out)):
        expected.append(os.path.basename(s.target))
    assert listing(out) == sorted(expected), r


@pytest.mark.parametrize("before", ["never used", "after a download", "after a failed download",
                                    "after an upload", "after an aborted download"])
def test_free_while_idle(norv, ftp_server, upload_dir, server_root, out, before):
    (server_root / "normal.txt").write_bytes(b"normal\n")
    (server_root / "up" / "idle").mkdir(parents=True, exist_ok=True)
    lines = {
        "never used": [],
        "after a download": [f"x download {ftp_server.url('normal.txt')}", "wait x download"],
        "after a failed download": [f"x download {ftp_server.url('no-such-file')}", "wait x download"],
        "after an upload": [f"x upload up.bin {ftp_server.url('up/idle/')}", "wait x upload"],
        "after an aborted download": [f"x download {ftp_server.url('normal.txt')}", "x abort",
                                      "wait x download"],
    }[before]
    r = norv(new_object(defaultdir=out, username=ftp_server.user, password=ftp_server.password), *lines,
             "free x", "sleep 0.1", new_object("y", defaultdir=out),
             f"y download {ftp_server.url('normal.txt')} y.txt", "wait y download", cwd=upload_dir)
    assert r.returncode == 0, r
    assert reports(r, name="y") == [(1, str(out / "y.txt"))], r


def test_free_inside_a_failed_start_report(norv, out):
    """The report of a download that cannot start comes from inside the
    `download` message itself."""
    r = norv(new_object(defaultdir=out), "on x download free x", "x download nosuch://host/file",
             "sleep 0.1", new_object("y", defaultdir=out), "y download file:///etc/hostname h",
             "wait y download")
    assert r.returncode == 0, r
    assert [status for status, _ in reports(r)] == [0], r
    assert reports(r, name="y") == [(1, str(out / "h"))], r


def test_free_every_object_at_exit_while_all_transfer(norv, fault_server, ftp_server, upload_dir, listed, out):
    """The end of the script destroys objects that are still downloading,
    authenticating, listing and uploading."""
    drip = word(fault_server.url("drip?bytes=400000&delay=10&chunk=8192"))
    auth = word(fault_server.url("digest/md5?len=400000"))
    r = norv(new_object("a", defaultdir=out), f"a download {drip} a.bin",
             new_object("b", defaultdir=out, username=fault_server.user, password=fault_server.password),
             f"b download {auth} b.bin",
             new_object("c", defaultdir=out, dir_list=1), f"c download {ftp_server.url(listed.name + '/')} c.txt",
             new_object("d", username=ftp_server.user, password=ftp_server.password),
             f"d upload up.bin {ftp_server.url('up/')}",
             "sleep 0.05", cwd=upload_dir)
    assert r.returncode == 0, r
    assert errors(r) == [], r
    # A transfer may have finished in time; none leaves a partial file.
    assert set(listing(out)) <= {"a.bin", "b.bin", "c.txt"}, r


@pytest.mark.parametrize("scheme", ["http", "https", "ftp", "ftp upload"])
def test_abort_reaches_a_transfer_whose_server_is_silent(norv, upload_dir, out, scheme):
    """The server takes the connection (and the request) and never says a
    word: no status line, no TLS handshake, no FTP greeting. `abort` still
    ends the transfer at once, with the report 0, nothing on the console and
    no file left."""
    with socket.create_server(("127.0.0.1", 0)) as silent:  # never accepts: the kernel holds the connection
        base = f"{scheme.split()[0]}://127.0.0.1:{silent.getsockname()[1]}"
        if scheme == "ftp upload":
            selector, target = "upload", base + "/up/"
            start = f"x upload up.bin {target}"
        else:
            selector, target = "download", str(out / "never.bin")
            start = f"x download {base}/never.bin"
        r = norv(new_object(defaultdir=out), start, "sleep 0.3", "x abort", f"wait x {selector} 1",
                 cwd=upload_dir, timeout=30)
    assert r.returncode == 0, r
    assert reports(r, selector) == [(0, target)], r
    assert errors(r) == [], r
    assert listing(out) == [], r
