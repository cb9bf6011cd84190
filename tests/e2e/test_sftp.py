"""SFTP through norv against OpenSSH's sshd on loopback: files, listings
rendered like FTP's, uploads, key logins (with and without a passphrase,
the default key of ~/.ssh), the host key checked against known_hosts or a
pinned fingerprint before anything of the login is sent, and the failures a
user meets. The server admits only the user running it, by key, and a
second one also by password."""
import os
import shutil
import signal
import threading
import time

import pytest

from reliability_util import LiveNorv
from xfer_e2e import errors, lines_of, matrix_rows, new_object, out, reports, sha256  # noqa: F401 (out: fixture)


@pytest.fixture(scope="module")
def files(server_root):
    folder = server_root / "sftp"
    folder.mkdir(exist_ok=True)
    (folder / "blob.bin").write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    (folder / "lines.txt").write_bytes(b"first\r\nsecond\r\n")
    (folder / "empty.txt").write_bytes(b"")
    (folder / "sub").mkdir(exist_ok=True)
    (folder / "up").mkdir(exist_ok=True)
    return folder


def login(s, **attrs):
    attrs.setdefault("sshkey", s.info["key"])
    attrs.setdefault("knownhosts", s.info["known_hosts"])
    return new_object(**attrs)


def url(s, path):
    return s.url(str(path))


def auth_requests(s):
    with open(s.info["log"]) as f:
        return f.read().count("userauth-request")


def test_files_matrix_listing_and_upload(norv, sshd_server, files, out, tmp_path):
    s = sshd_server
    up = tmp_path / "up.bin"
    up.write_bytes(os.urandom(1_000_003))
    r = norv(login(s, defaultdir=out, dir_list=1),
             f"x download {url(s, files / 'blob.bin')}", "wait x download",
             f"x download {url(s, files / 'empty.txt')}", "wait x download",
             f"x download {url(s, files / 'lines.txt')} matrix", "wait x download", "print x",
             f"x download {url(s, files)}/ listing.txt", "wait x download",
             f"x upload {up} {url(s, files / 'up')}/", "wait x upload")
    assert reports(r) == [(1, str(out / "blob.bin")), (1, str(out / "empty.txt")), (1, "matrix"),
                          (1, str(out / "listing.txt"))], r
    assert reports(r, "upload") == [(1, url(s, files / "up") + "/")], r
    assert sha256(out / "blob.bin") == sha256(files / "blob.bin")
    assert (out / "empty.txt").read_bytes() == b""
    assert matrix_rows(r) == [b"first", b"second"]
    assert (files / "up" / "up.bin").read_bytes() == up.read_bytes()
    # The server's "ls -l" lines, through the FTP listing's parser and
    # renderer: one line per entry, without . and ..
    listed = (out / "listing.txt").read_text().splitlines()
    names = sorted(line.split()[-1] for line in listed)
    assert names == sorted(os.listdir(files)), listed
    blob = next(line for line in listed if line.endswith(" blob.bin"))
    assert blob.startswith("-rw") and f" {3 * 1024 * 1024 + 17} " in blob, blob
    assert next(line for line in listed if line.endswith(" sub")).startswith("d"), listed


def test_the_default_key_and_known_hosts_of_home(norv, sshd_server, files, out, tmp_path):
    s = sshd_server
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    shutil.copy(s.info["key"], home / ".ssh" / "id_ed25519")
    os.chmod(home / ".ssh" / "id_ed25519", 0o600)
    shutil.copy(s.info["known_hosts"], home / ".ssh" / "known_hosts")
    # The user of the URL; without one the local user, who is the server's.
    user_url = url(s, files / "lines.txt").replace("sftp://", f"sftp://{s.user}@")
    r = norv(new_object(defaultdir=out), f"x download {user_url}", "wait x download",
             f"x download {url(s, files / 'blob.bin')}", "wait x download", env={"HOME": str(home)})
    assert reports(r) == [(1, str(out / "lines.txt")), (1, str(out / "blob.bin"))], r
    assert sha256(out / "blob.bin") == sha256(files / "blob.bin")


def test_a_key_with_a_passphrase(norv, sshd_server, files, out):
    s = sshd_server
    key = s.info["key_with_passphrase"]
    r = norv(login(s, defaultdir=out, sshkey=key, password=s.password),
             f"x download {url(s, files / 'lines.txt')}", "wait x download")
    assert reports(r) == [(1, str(out / "lines.txt"))], r
    r = norv(login(s, defaultdir=out, sshkey=key, password="not-the-passphrase"),
             f"x download {url(s, files / 'blob.bin')}", "wait x download")
    assert errors(r) == ["trell.xfer: error -1212"], r
    (notice,) = lines_of(r, "post")
    assert f"the private key {key} cannot be used" in notice and "passphrase" in notice, notice
    assert "not-the-passphrase" not in r.stdout + r.stderr
    assert not (out / "blob.bin").exists()


@pytest.mark.parametrize("case", ["unreadable", "refused"])
def test_a_key_that_is_no_way_in(norv, sshd_server, files, out, tmp_path, case):
    s = sshd_server
    key = str(tmp_path / "missing") if case == "unreadable" else os.path.join(s.info["workdir"], "other_host_key")
    r = norv(login(s, defaultdir=out, sshkey=key), f"x download {url(s, files / 'blob.bin')}", "wait x download")
    assert [st for st, _ in reports(r)] == [0], r
    notices = lines_of(r, "post")
    if case == "unreadable":
        assert errors(r) == ["trell.xfer: could not open read stream"], r
        assert notices == [f"trell.xfer: the private key {key} cannot be used (No such file or directory)"], r
    else:
        assert errors(r) == ["trell.xfer: error -1213"], r
        # What was offered, and what the key-only server would have taken.
        assert f"refused the SSH login (as {s.user}, with the key {key}; the server accepts publickey)" \
            in notices[0], r
        assert "@sshkey" in notices[0]


class LogSince:
    """The part of sshd's log written after this was made."""

    def __init__(self, s):
        self.path = s.info["log"]
        self.start = os.path.getsize(self.path)

    def text(self):
        with open(self.path, errors="replace") as f:
            f.seek(self.start)
            return f.read()

    def wait_for(self, needle, timeout=5.0):
        # sshd's processes write their lines as they come: bounded polling.
        deadline = time.monotonic() + timeout
        while needle not in self.text() and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.text()


WRONG_PASSWORD = "Wr0ng-pw-9Xq"

# (case, attributes, the default key in ~/.ssh, error or None, what sshd's
# log shows, whether a password login was sent): the password is sent as a
# login only without a named key, and only once a key (when there is one)
# was refused.
PASSWORD_LOGINS = [
    ("right password", {"password": "PW"}, None, None, "Accepted password for", True),
    ("the URL's user:password@", {"url_password": "PW"}, None, None, "Accepted password for", True),
    ("wrong password", {"password": WRONG_PASSWORD}, None, -1213, "Failed password for", True),
    ("default key refused, then the password", {"password": "PW"}, "other_host_key", None, "Accepted password for",
     True),
    ("default key first, the password unused", {"password": WRONG_PASSWORD}, "key", None, "Accepted publickey for",
     False),
    ("default key's passphrase opens it", {"password": "PW"}, "key_with_passphrase", None, "Accepted publickey for",
     False),
    ("named key refused, the password never sent", {"sshkey": "other_host_key", "password": "PW"}, None, -1213,
     "Connection closed by authenticating user", False),
    ("named key's passphrase, never sent", {"sshkey": "key_with_passphrase", "password": "PW"}, None, None,
     "Accepted publickey for", False),
]


@pytest.mark.parametrize("case, attrs, home_key, code, logged, sent", PASSWORD_LOGINS,
                         ids=[c[0] for c in PASSWORD_LOGINS])
def test_password_logins(norv, sshd_password_server, files, out, tmp_path, case, attrs, home_key, code, logged,
                         sent):
    s = sshd_password_server
    keys = {"other_host_key": os.path.join(s.info["workdir"], "other_host_key"), "key": s.info["key"],
            "key_with_passphrase": s.info["key_with_passphrase"], "PW": s.password}
    attrs = {k: keys.get(v, v) for k, v in attrs.items()}
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    if home_key:
        shutil.copy(keys[home_key], home / ".ssh" / "id_ed25519")
        os.chmod(home / ".ssh" / "id_ed25519", 0o600)
    source = url(s, files / "blob.bin")
    if "url_password" in attrs:
        source = s.url(str(files / "blob.bin"), user=s.user, password=attrs.pop("url_password"))
    log = LogSince(s)
    r = norv(new_object(defaultdir=out, knownhosts=s.info["known_hosts"], **attrs),
             f"x download {source}", "wait x download", args=("-v",), env={"HOME": str(home)})
    # Neither password shows anywhere, the wire trace (-v) included.
    for secret in (s.password, WRONG_PASSWORD):
        assert secret not in r.stdout + r.stderr, r
    text = log.wait_for(logged)
    assert logged in text, text
    if code is None:
        assert reports(r) == [(1, str(out / "blob.bin"))], r
        assert sha256(out / "blob.bin") == sha256(files / "blob.bin")
    else:
        assert errors(r) == [f"trell.xfer: error {code}"], r
        offered = f"with the key {attrs['sshkey']}" if "sshkey" in attrs else "with a password"
        assert lines_of(r, "post") == [f"trell.xfer: 127.0.0.1 port {s.port} refused the SSH login (as {s.user}, "
                                       f"{offered}; the server accepts publickey, password); check @username (or "
                                       "the URL's user@), @sshkey and @password"], r
        assert reports(r) == [(0, str(out / "blob.bin"))] and os.listdir(out) == [], r
    assert ("method password" in text) == sent, text


# (case, attributes beyond the key, error): the host key is refused before
# the login, whose first step (the user name) would show in the log.
REFUSED = [
    ("unknown", {"knownhosts": "/nonexistent/known_hosts"}, -1210),
    ("changed", {"knownhosts": "other_known_hosts"}, -1211),
    ("pin differs", {"hostkey": "SHA256:" + "A" * 43}, -1211),
]


@pytest.mark.parametrize("case, attrs, code", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_refused_host_key_gets_no_credentials(norv, sshd_server, files, out, case, attrs, code):
    s = sshd_server
    attrs = {k: s.info[v] if v in s.info else v for k, v in attrs.items()}
    before = auth_requests(s)
    r = norv(login(s, defaultdir=out, password="secret-pass", **attrs),
             f"x download {url(s, files / 'blob.bin')}", "wait x download")
    assert errors(r) == [f"trell.xfer: error {code}"], r
    (notice,) = lines_of(r, "post")
    fingerprint = s.info["host_key_sha256"]
    assert f"the host key of 127.0.0.1 port {s.port}" in notice and fingerprint in notice, notice
    assert f"@hostkey {fingerprint}" in notice, notice
    assert reports(r) == [(0, str(out / "blob.bin"))] and not (out / "blob.bin").exists(), r
    time.sleep(0.3)  # sshd writes its log line by line
    assert auth_requests(s) == before, "a login was attempted at a refused host"


def test_a_pinned_host_key_is_accepted_whatever_known_hosts_says(norv, sshd_server, files, out, tmp_path):
    s = sshd_server
    up = tmp_path / "pinned.txt"
    up.write_bytes(b"pinned\n")
    r = norv(login(s, defaultdir=out, knownhosts=s.info["other_known_hosts"], hostkey=s.info["host_key_sha256"]),
             f"x download {url(s, files / 'blob.bin')}", "wait x download",
             f"x upload {up} {url(s, files / 'up')}/", "wait x upload")
    assert reports(r) == [(1, str(out / "blob.bin"))], r
    assert reports(r, "upload")[0][0] == 1, r
    assert (files / "up" / "pinned.txt").read_bytes() == b"pinned\n"


def test_no_such_file_or_folder(norv, sshd_server, files, out, tmp_path):
    s = sshd_server
    up = tmp_path / "lost.txt"
    up.write_bytes(b"x")
    r = norv(login(s, defaultdir=out), f"x download {url(s, files / 'nope.bin')}", "wait x download",
             f"x upload {up} {url(s, files / 'no-folder')}/", "wait x upload")
    assert errors(r) == ["trell.xfer: error -1214"] * 2, r
    notices = lines_of(r, "post")
    assert f"has no file or folder {files / 'nope.bin'}" in notices[0], notices
    assert f"has no file or folder {files / 'no-folder' / 'lost.txt'}" in notices[1], notices
    assert reports(r) == [(0, str(out / "nope.bin"))] and os.listdir(out) == [], r


# (case, the SFTP server's option): root may read and write anywhere, so
# the server itself refuses: every change (-R), or the requests named (-P).
DENIED = [
    ("upload", "--sftp-readonly"),
    ("download", "--sftp-deny=open"),
    ("listing", "--sftp-deny=opendir"),
]


@pytest.mark.parametrize("case, option", DENIED, ids=[c[0] for c in DENIED])
def test_permission_denied(norv, start_server, files, out, tmp_path, case, option):
    s = start_server("sshd", option, root=files.parent)
    up = tmp_path / "denied.txt"
    up.write_bytes(b"x")
    (out / "blob.bin").write_bytes(b"older")
    command, subject = {
        "upload": (f"x upload {up} {url(s, files / 'up')}/", files / "up" / "denied.txt"),
        "download": (f"x download {url(s, files / 'blob.bin')}", files / "blob.bin"),
        "listing": (f"x download {url(s, files)}/ listing.txt", f"{files}/"),
    }[case]
    r = norv(login(s, defaultdir=out, dir_list=1), command, f"wait x {case.replace('listing', 'download')}")
    assert errors(r) == ["trell.xfer: error -1215"], r
    (notice,) = lines_of(r, "post")
    assert f"127.0.0.1 port {s.port} denied access to {subject} (" in notice and "Permission denied" in notice, r
    if case == "upload":
        assert reports(r, "upload") == [(0, url(s, files / "up") + "/")], r
        assert not (files / "up" / "denied.txt").exists()
    else:
        name = "blob.bin" if case == "download" else "listing.txt"
        assert reports(r) == [(0, str(out / name))], r
    # The older file stays as it was, and nothing else is left.
    assert os.listdir(out) == ["blob.bin"] and (out / "blob.bin").read_bytes() == b"older"


def test_abort_mid_download_and_mid_upload(norv, sshd_server, files, out, tmp_path):
    s = sshd_server
    (out / "blob.bin").write_bytes(b"older")
    up = tmp_path / "slow.bin"
    up.write_bytes(os.urandom(2_000_000))
    r = norv(login(s, defaultdir=out, percent=1, maxrate=200000),
             f"x download {url(s, files / 'blob.bin')}", "wait x percent", "wait x percent", "x abort",
             "wait x download",
             f"x upload {up} {url(s, files / 'up')}/", "wait x percent", "wait x percent", "x abort",
             "wait x upload", timeout=60)
    assert reports(r) == [(0, str(out / "blob.bin"))], r
    assert reports(r, "upload") == [(0, url(s, files / "up") + "/")], r
    assert errors(r) == [], r
    assert (out / "blob.bin").read_bytes() == b"older"
    assert os.listdir(out) == ["blob.bin"]


def sshd_sessions(server_pid):
    """The pids of the sshd processes serving a connection: children of the
    server we started."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == server_pid:
                found.append(int(entry))
    return found


def test_a_broken_connection_resumes_with_retries(norv, sshd_server, files, out):
    s = sshd_server
    cut = []

    def cut_the_session():
        # Once the download has run for a while, its session dies.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not cut:
            sessions = sshd_sessions(s.info["pid"])
            if sessions:
                time.sleep(1.0)
                for pid in sshd_sessions(s.info["pid"]):
                    os.kill(pid, signal.SIGKILL)
                    cut.append(pid)
            time.sleep(0.05)

    killer = threading.Thread(target=cut_the_session)
    killer.start()
    try:
        r = norv(login(s, defaultdir=out, retries=2, maxrate=1_000_000),
                 f"x download {url(s, files / 'blob.bin')}", "wait x download", timeout=60)
    finally:
        killer.join()
    assert cut, "no session was cut"
    assert reports(r) == [(1, str(out / "blob.bin"))], r
    assert any("retry 1 of 2" in n for n in lines_of(r, "post")), r
    assert sha256(out / "blob.bin") == sha256(files / "blob.bin")


def session_processes(server_pid):
    """The connection's sshd processes and their children (the SFTP server)."""
    sessions = sshd_sessions(server_pid)
    return sessions + [child for pid in sessions for child in sshd_sessions(pid)]


@pytest.mark.parametrize("ending", ["stall timeout", "abort"])
def test_a_server_that_stops_answering_ends_the_transfer_in_time(norv_bin, start_server, files, out, ending):
    # A stopped SFTP server: the stall timeout (2 s) ends the download by its
    # deadline after the last byte, or an abort ends it at once, and the next
    # transfer runs. curl 7.88.1 would wait for the stopped server's answer
    # to its close for good. The stop leaves bytes in the sockets, which
    # come in at maxrate for a while; each piece of data is a percent
    # report, so the last one is when the last byte came.
    s = start_server("sshd", root=files.parent)
    frozen = []
    live = LiveNorv(norv_bin, cwd=out)
    try:
        # norv runs its transfers while a script line waits, not while it
        # reads the next one.
        live.send(login(s, defaultdir=out, timeout=2, maxrate=500_000, percent=1),
                  f"x download {url(s, files / 'blob.bin')}",
                  *(["wait x percent", "wait x percent"] if ending == "abort" else ["wait x download"]))
        live.read_until(lambda line: line.startswith("x dumpout: percent "), 20)
        for pid in session_processes(s.info["pid"]):
            os.kill(pid, signal.SIGSTOP)
            frozen.append(pid)
        if ending == "abort":
            live.send("sleep 0.5", "echo aborting", "x abort", "wait x download")
            live.read_until(lambda line: line == "aborting", 20)
            aborted = live.times[-1]
        live.read_until(lambda line: line.startswith("x dumpout: download "), 30)
        ended = live.times[-1]
        assert live.lines[-1] == f"x dumpout: download 0 {out / 'blob.bin'}", live.lines[-5:]
        pieces = [t for line, t in zip(live.lines, live.times) if line.startswith("x dumpout: percent ")]
        if ending == "abort":
            assert ended - aborted < 1.0, f"the abort took {ended - aborted:.2f} s"
        else:
            (failed,) = [t for line, t in zip(live.lines, live.times) if line == "x error: trell.xfer: error -1001"]
            after_last = failed - pieces[-1]
            assert 2.0 - 0.1 <= after_last <= 2.0 + 0.5, f"the stall ended {after_last:.2f} s after the last byte"
        live.send(f"x download {url(s, files / 'lines.txt')}", "wait x download")
        live.read_until(lambda line: line.startswith("x dumpout: download "), 20)
        assert live.lines[-1] == f"x dumpout: download 1 {out / 'lines.txt'}", live.lines[-5:]
    finally:
        r = live.close()
        for pid in frozen:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
    assert frozen, "no session was stopped"
    assert r.returncode == 0, r
    assert errors(r) == ([] if ending == "abort" else ["trell.xfer: error -1001"]), r


def test_hostkey_refuses_what_is_no_fingerprint(norv):
    r = norv(new_object(), "x hostkey SHA256:short", "x gethostkey")
    assert lines_of(r, "post") == ["trell.xfer: hostkey takes SHA256: and the key's 43 base64 digits, as ssh-keygen "
                                   "-l shows it (\"\" for none), not SHA256:short; it stays \"\""], r
