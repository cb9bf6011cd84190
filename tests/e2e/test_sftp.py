"""SFTP through norv against OpenSSH's sshd on loopback: files, listings
rendered like FTP's, uploads, key logins (with and without a passphrase,
the default key of ~/.ssh), the host key checked against known_hosts or a
pinned fingerprint before anything of the login is sent, and the failures a
user meets. The server admits only the user running it, by key."""
import os
import shutil
import signal
import threading
import time

import pytest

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
        assert f"refused the SSH login (as {s.user}, with the key {key})" in notices[0], r
        assert "@sshkey" in notices[0]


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


def test_permission_denied(norv, start_server, files, out, tmp_path):
    s = start_server("sshd", "--sftp-readonly", root=files.parent)
    up = tmp_path / "denied.txt"
    up.write_bytes(b"x")
    r = norv(login(s, defaultdir=out), f"x upload {up} {url(s, files / 'up')}/", "wait x upload")
    assert errors(r) == ["trell.xfer: error -1215"], r
    assert f"denied access to {files / 'up' / 'denied.txt'}" in lines_of(r, "post")[0], r
    assert reports(r, "upload") == [(0, url(s, files / "up") + "/")], r
    assert not (files / "up" / "denied.txt").exists()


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
def test_a_server_that_stops_answering_ends_the_transfer_in_time(norv, start_server, files, out, ending):
    # A stopped SFTP server: the stall timeout (or an abort) ends the
    # download by its deadline, and the next transfer runs. curl 7.88.1
    # would wait for the stopped server's answer to its close for good.
    s = start_server("sshd", root=files.parent)
    frozen = []

    def freeze():
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not frozen:
            if sshd_sessions(s.info["pid"]):
                time.sleep(0.5)
                for pid in session_processes(s.info["pid"]):
                    os.kill(pid, signal.SIGSTOP)
                    frozen.append(pid)
            time.sleep(0.05)

    stopper = threading.Thread(target=freeze)
    stopper.start()
    lines = [f"x download {url(s, files / 'blob.bin')}"]
    lines += ["wait x download"] if ending == "stall timeout" else ["wait x percent", "sleep 1.5", "x abort",
                                                                   "wait x download"]
    lines += [f"x download {url(s, files / 'lines.txt')}", "wait x download"]
    started = time.monotonic()
    try:
        r = norv(login(s, defaultdir=out, timeout=2, maxrate=500_000, percent=1), *lines, timeout=60)
    finally:
        stopper.join()
        for pid in frozen:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
    elapsed = time.monotonic() - started
    assert frozen, "no session was stopped"
    assert reports(r) == [(0, str(out / "blob.bin")), (1, str(out / "lines.txt"))], r
    assert errors(r) == ([] if ending == "abort" else ["trell.xfer: error -1001"]), r
    assert elapsed < 15, f"{elapsed:.1f} s"


def test_hostkey_refuses_what_is_no_fingerprint(norv):
    r = norv(new_object(), "x hostkey SHA256:short", "x gethostkey")
    assert lines_of(r, "post") == ["trell.xfer: hostkey takes SHA256: and the key's 43 base64 digits, as ssh-keygen "
                                   "-l shows it (\"\" for none), not SHA256:short; it stays \"\""], r
