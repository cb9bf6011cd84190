"""FTP uploads through norv: files compared on the server, progress and
status reports, abort, and the refusals of the server, which are reported
only once the server has said them."""
import os
import re

import pytest

from xfer_e2e import ask_counts, byte_counts, dump, errors, new_object, percents, reports, sha256, word

FILES = {
    "empty.bin": 0,
    "forty.bin": 40000,
    "hundred.bin": 100 << 20,
    "a b \u00fc.txt": 1000,
}


@pytest.fixture(scope="module")
def local(tmp_path_factory):
    """The files to upload, in the folder norv runs in (on its search path)."""
    folder = tmp_path_factory.mktemp("local")
    for name, size in FILES.items():
        (folder / name).write_bytes(os.urandom(size))
    with open(folder / "huge.bin", "wb") as f:
        f.truncate((1 << 32) + 1000)  # sparse; cut to 32 bits its size would be 1000
    return folder


@pytest.fixture
def remote(server_root, request):
    """An empty folder on the server for one test."""
    folder = server_root / "up" / re.sub(r"[^A-Za-z0-9_-]", "_", request.node.name)
    folder.mkdir(parents=True)
    return folder


def uploader(server, **attrs):
    return new_object(username=server.user, password=server.password, **attrs)


@pytest.mark.parametrize("name", list(FILES))
@pytest.mark.parametrize("passive", [1, 0])
def test_upload_arrives_whole(norv, ftp_server, local, remote, name, passive):
    folder_url = ftp_server.url(f"up/{remote.name}")
    r = norv(uploader(ftp_server, passive=passive), f"x upload {word(name)} {folder_url}", "wait x upload 120",
             cwd=local, timeout=180)
    assert reports(r, "upload") == [(1, folder_url + "/")], r
    assert errors(r) == [], r
    assert sha256(remote / name) == sha256(local / name)


def test_progress_of_40000_bytes_and_the_status_first(norv, ftp_server, local, remote):
    folder_url = ftp_server.url(f"up/{remote.name}/")
    r = norv(uploader(ftp_server, percent=1, report=1), f"x upload forty.bin {folder_url}", "wait x upload",
             cwd=local)
    events = dump(r)
    assert percents(r) == [0.0, 0.8192, 1.0], r
    assert events[0].startswith("ul_status "), r
    assert all(events[i - 1].startswith("ul_status ") for i, e in enumerate(events) if e.startswith("percent ")), r
    assert events[-1] == f"upload 1 {folder_url}" and events[-2].startswith("ul_status "), r
    assert sha256(remote / "forty.bin") == sha256(local / "forty.bin")


def test_abort_mid_upload(norv, ftp_server, local, remote):
    folder_url = ftp_server.url(f"up/{remote.name}/")
    r = norv(uploader(ftp_server, percent=1), f"x upload hundred.bin {folder_url}", "wait x percent",
             "x abort", "wait x upload", cwd=local)
    assert reports(r, "upload") == [(0, folder_url)], r
    assert errors(r) == [], r


def test_progress_beyond_4_gib_is_a_fraction_of_the_whole_size(norv, ftp_server, local, remote):
    folder_url = ftp_server.url(f"up/{remote.name}/")
    r = norv(uploader(ftp_server, percent=1), f"x upload huge.bin {folder_url}", "wait x percent",
             "wait x percent", "x abort", "wait x upload", cwd=local)
    fractions = percents(r)
    assert fractions[0] == 0 and len(fractions) >= 2 and all(0 < f < 1e-3 for f in fractions[1:]), r
    assert reports(r, "upload") == [(0, folder_url)], r


@pytest.mark.parametrize("name, lines, sent, size", [
    ("forty.bin", [], range(40000, 40001), 40000),
    # Aborted early: the whole size, not cut to 32 bits, and the bytes sent before.
    ("huge.bin", ["wait x percent", "wait x percent", "x abort"], range(1, 1 << 32), (1 << 32) + 1000),
], ids=["whole", "aborted beyond 4 GiB"])
def test_the_byte_counts_of_an_upload(norv, ftp_server, local, remote, name, lines, sent, size):
    folder_url = ftp_server.url(f"up/{remote.name}/")
    r = norv(uploader(ftp_server, percent=1), f"x upload {name} {folder_url}", *lines, "wait x upload",
             *ask_counts(), cwd=local)
    transferred, expected = byte_counts(r)
    assert transferred in sent and expected == size, r


@pytest.mark.parametrize("case, code", [
    ("wrong password", 530),
    ("missing folder", 550),
    ("read-only folder", 550),
])
def test_server_refusals(norv, ftp_server, local, case, code):
    folder_url = ftp_server.url({"missing folder": "up/no/such/folder/",
                                 "read-only folder": "readonly/"}.get(case, "up/"))
    password = "wrong" if case == "wrong password" else ftp_server.password
    r = norv(new_object(username=ftp_server.user, password=password), f"x upload forty.bin {folder_url}",
             "wait x upload", cwd=local)
    assert errors(r) == [f"trell.xfer: error {code}"], r
    assert reports(r, "upload") == [(0, folder_url)], r


@pytest.mark.parametrize("name", ["forty.bin", "hundred.bin"])
def test_a_refusal_at_the_end_is_no_success(norv, start_server, local, tmp_path, name):
    """The server takes all the data, then answers 552 instead of 226."""
    server = start_server("ftp", "--fail-stor-end", "552", root=tmp_path)
    r = norv(uploader(server, percent=1), f"x upload {name} {server.url('/')}", "wait x upload 60",
             cwd=local, timeout=120)
    assert errors(r) == ["trell.xfer: error 552"], r
    assert reports(r, "upload") == [(0, server.url("/"))], r
    # The fraction 1 went out while the data was sent, but no report of success.
    assert percents(r)[-1] == 1.0, r


def test_a_quota_cut_mid_upload_fails(norv, start_server, local, tmp_path):
    server = start_server("ftp", "--max-upload-bytes", "50000", root=tmp_path)
    r = norv(uploader(server), f"x upload hundred.bin {server.url('/')}", "wait x upload 60",
             cwd=local, timeout=120)
    assert len(errors(r)) == 1 and errors(r)[0].startswith("trell.xfer: error "), r
    assert reports(r, "upload") == [(0, server.url("/"))], r


# (line, console error, the notice of its cause or None, report symbol)
@pytest.mark.parametrize("line, error, notice, report", [
    # Without a file there is still a report: a patch waits for one.
    ("x upload", "trell.xfer: you must specify a file to upload.", None, ""),
    # A missing file used to send no report, leaving a waiting patch stuck.
    ("x upload no-such-file.bin ftp://127.0.0.1:1/", "trell.xfer: file not found",
     "trell.xfer: no file no-such-file.bin on the search path (the patch's folder and the host's search folders); "
     "give its full path", "no-such-file.bin"),
    ("x upload sub/no-such-file.bin ftp://127.0.0.1:1/", "trell.xfer: file not found",
     "trell.xfer: no file sub/no-such-file.bin in {local}", "sub/no-such-file.bin"),
    ("x upload ../forty.bin ftp://127.0.0.1:1/", "trell.xfer: upload refused: ../forty.bin holds a .. component",
     "trell.xfer: a .. component could lead out of the folder meant; give the file's path without it",
     "../forty.bin"),
    ("x upload forty.bin file:///tmp/up/", "trell.xfer: only ftp upload is supported",
     "trell.xfer: upload takes ftp, ftps, sftp, http and https URLs, not file (file:///tmp/up/)", "forty.bin"),
    ("x upload forty.bin ftp://127.0.0.1:1/" + "d" * 2100 + "/", "trell.xfer: filename or url too long", None,
     "forty.bin"),
    ("x upload " + "n" * 2100, "trell.xfer: filename or url too long", None, "n" * 2100),
])
def test_uploads_that_cannot_start(norv, local, line, error, notice, report):
    r = norv(new_object(), line, "sleep 0.2", cwd=local)
    assert errors(r) == [error], r
    posts = [p for p in r.lines if p.startswith("x post: ")]
    assert posts == ([] if notice is None else ["x post: " + notice.format(local=local)]), r
    assert reports(r, "upload") == [(0, report)], r


def test_upload_while_a_transfer_runs_is_ignored(norv, ftp_server, local, remote):
    folder_url = ftp_server.url(f"up/{remote.name}/")
    r = norv(uploader(ftp_server), f"x upload forty.bin {folder_url}", f"x upload empty.bin {folder_url}",
             "wait x upload", cwd=local)
    assert reports(r, "upload") == [(1, folder_url)], r
    assert sorted(os.listdir(remote)) == ["forty.bin"]
