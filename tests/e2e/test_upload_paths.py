"""Uploads of files named by an absolute path or a path from the patch's
folder as well as by a name on the search path; paths with ".." refused;
a file that is not there reported, so that a patch waiting for the outcome
is not left waiting."""
import os

import pytest

from xfer_e2e import errors, new_object, reports, sha256, word


@pytest.fixture
def remote(server_root, request):
    folder = server_root / "up-paths" / request.node.name.replace("[", "_").replace("]", "_")
    folder.mkdir(parents=True)
    return folder


def uploader(ftp_server):
    return new_object(username=ftp_server.user, password=ftp_server.password)


def test_an_absolute_path(norv, ftp_server, tmp_path, remote):
    (tmp_path / "elsewhere").mkdir()
    source = tmp_path / "elsewhere" / "abs.bin"
    source.write_bytes(os.urandom(50000))
    folder_url = ftp_server.url(f"up-paths/{remote.name}/")
    # norv runs in another folder: the file is on no search path.
    (tmp_path / "run").mkdir()
    r = norv(uploader(ftp_server), f"x upload {word(str(source))} {folder_url}", "wait x upload",
             cwd=tmp_path / "run")
    assert reports(r, "upload") == [(1, folder_url)], r
    assert sha256(remote / "abs.bin") == sha256(source)


def test_a_path_from_the_patch_folder(norv, ftp_server, tmp_path, remote):
    patch = tmp_path / "patch"
    (patch / "data").mkdir(parents=True)
    (patch / "data" / "rel.bin").write_bytes(os.urandom(3000))
    folder_url = ftp_server.url(f"up-paths/{remote.name}/")
    (tmp_path / "run").mkdir()
    script = patch / "send.norv"
    script.write_text("\n".join([uploader(ftp_server), f"x upload data/rel.bin {folder_url}", "wait x upload"]) + "\n")
    r = norv(args=[str(script)], cwd=tmp_path / "run")
    assert reports(r, "upload") == [(1, folder_url)], r
    assert sha256(remote / "rel.bin") == sha256(patch / "data" / "rel.bin")


@pytest.mark.parametrize("name, error", [
    ("missing.bin", "trell.xfer: file not found"),
    ("/no/such/folder/missing.bin", "trell.xfer: file not found"),
    ("data/missing.bin", "trell.xfer: file not found"),
    ("data", "trell.xfer: file not found"),
    ("data/../secret.bin", "trell.xfer: upload refused: data/../secret.bin holds a .. component"),
    ("../secret.bin", "trell.xfer: upload refused: ../secret.bin holds a .. component"),
])
def test_a_file_that_cannot_be_sent_is_reported(norv, ftp_server, tmp_path, name, error):
    (tmp_path / "data").mkdir()
    (tmp_path / "secret.bin").write_bytes(b"secret")
    r = norv(uploader(ftp_server), f"x upload {word(name)} {ftp_server.url('up-paths/')}", "wait x upload 10")
    assert errors(r) == [error], r
    assert reports(r, "upload") == [(0, name)], r
