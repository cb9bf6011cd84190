"""FTP over TLS through norv: ftps:// (TLS from the first byte) and, for
ftp://, ftptls 1 (when the server offers it) and 2 (required): files,
listings, uploads, the certificate checked as for https, and the failures a
user meets (no TLS offered, a plain login refused, an untrusted
certificate, a wrong password, active mode, which this libcurl cannot do
over TLS)."""
import os

import pytest

from xfer_e2e import errors, lines_of, matrix_rows, new_object, out, reports, sha256  # noqa: F401 (out: fixture)


@pytest.fixture(scope="module")
def tls_files(server_root):
    folder = server_root / "tls"
    folder.mkdir(exist_ok=True)
    (folder / "blob.bin").write_bytes(os.urandom(700000))
    (folder / "lines.txt").write_bytes(b"first\r\nsecond\r\n")
    return folder


# (server fixture, URL scheme, ftptls)
WAYS = [("ftps_implicit_server", "ftps", 0), ("ftps_server", "ftp", 2), ("ftps_server", "ftp", 1)]
IDS = ["implicit", "explicit-required", "explicit-when-offered"]


def login(s, **attrs):
    return new_object(username=s.user, password=s.password, **attrs)


@pytest.mark.parametrize("server, scheme, ftptls", WAYS, ids=IDS)
def test_files_listings_and_uploads_over_tls(request, norv, tls_files, out, tmp_path, server, scheme, ftptls):
    s = request.getfixturevalue(server)
    assert s.scheme == scheme
    up = tmp_path / f"up-{scheme}-{ftptls}.bin"
    up.write_bytes(os.urandom(300000))
    r = norv(login(s, defaultdir=out, ftptls=ftptls, dir_list=1),
             f"x download {s.url('tls/blob.bin')}", "wait x download",
             f"x download {s.url('tls/lines.txt')} matrix", "wait x download", "print x",
             f"x upload {up} {s.url('tls/')}", "wait x upload",
             f"x download {s.url('tls/')} listing.txt", "wait x download",
             env=s.env())
    assert reports(r) == [(1, str(out / "blob.bin")), (1, "matrix"), (1, str(out / "listing.txt"))], r
    assert reports(r, "upload") == [(1, up.name)] or reports(r, "upload")[0][0] == 1, r
    assert sha256(out / "blob.bin") == sha256(tls_files / "blob.bin")
    assert matrix_rows(r) == [b"first", b"second"]
    got, sent = (tls_files / up.name).read_bytes(), up.read_bytes()
    assert (len(got), got == sent) == (len(sent), True)
    assert "blob.bin" in (out / "listing.txt").read_text()


def test_required_tls_fails_where_the_server_offers_none(norv, ftp_server, tls_files, out):
    r = norv(login(ftp_server, defaultdir=out, ftptls=2), f"x download {ftp_server.url('tls/blob.bin')}",
             "wait x download")
    assert [st for st, _ in reports(r)] == [0], r
    assert errors(r) == ["trell.xfer: error -1200"], r
    (notice,) = lines_of(r, "post")
    assert "127.0.0.1" in notice and "does not offer TLS (AUTH TLS), and TLS is required" in notice, notice
    assert os.listdir(out) == []


def test_tls_when_offered_falls_back_to_plain(norv, ftp_server, tls_files, out):
    r = norv(login(ftp_server, defaultdir=out, ftptls=1), f"x download {ftp_server.url('tls/blob.bin')}",
             "wait x download")
    assert reports(r) == [(1, str(out / "blob.bin"))], r
    assert sha256(out / "blob.bin") == sha256(tls_files / "blob.bin")


def test_a_plain_login_to_a_server_that_requires_tls_is_refused(norv, ftps_server, tls_files, out):
    r = norv(login(ftps_server, defaultdir=out), f"x download {ftps_server.url('tls/blob.bin')}", "wait x download")
    assert [st for st, _ in reports(r)] == [0], r
    assert errors(r) == ["trell.xfer: error 550"], r
    assert any("SSL/TLS required" in n for n in lines_of(r, "post")), r


@pytest.mark.parametrize("cert, code", [("untrusted", -1202), ("wronghost", -1202)])
def test_the_certificate_is_checked_as_for_https(norv, start_server, tls_files, server_root, out, cert, code):
    s = start_server("ftp", "--tls", "explicit", "--cert", cert, root=server_root)
    r = norv(login(s, defaultdir=out, ftptls=2), f"x download {s.url('tls/blob.bin')}", "wait x download",
             env=s.env())
    assert [st for st, _ in reports(r)] == [0], r
    assert errors(r) == [f"trell.xfer: error {code}"], r
    assert any("certificate" in n for n in lines_of(r, "post")), r


def test_a_wrong_password_over_tls(norv, ftps_implicit_server, tls_files, out):
    s = ftps_implicit_server
    r = norv(new_object(defaultdir=out, username=s.user, password="wrong-password"),
             f"x download {s.url('tls/blob.bin')}", "wait x download", env=s.env())
    assert [st for st, _ in reports(r)] == [0], r
    assert errors(r) == ["trell.xfer: error 530"], r
    assert not any("wrong-password" in line for line in r.lines)


@pytest.mark.parametrize("server, scheme, ftptls", WAYS[:2], ids=IDS[:2])
def test_active_mode_over_tls_is_refused_at_once(request, norv, tls_files, out, server, scheme, ftptls):
    s = request.getfixturevalue(server)
    r = norv(login(s, defaultdir=out, ftptls=ftptls, passive=0), f"x download {s.url('tls/blob.bin')}",
             "wait x download 10", env=s.env())
    assert [st for st, _ in reports(r)] == [0], r
    notices = lines_of(r, "post")
    assert any("active mode over TLS" in n and "passive" in n for n in notices), r
    assert os.listdir(out) == []


def test_a_broken_tls_download_resumes(norv, start_server, tls_files, server_root, out):
    s = start_server("ftp", "--tls", "implicit", "--cut-retr", "1", "--cut-retr-at", "100000", root=server_root)
    r = norv(login(s, defaultdir=out, retries=2), f"x download {s.url('tls/blob.bin')}", "wait x download",
             env=s.env())
    assert reports(r) == [(1, str(out / "blob.bin"))], r
    assert "retry 1 of 2" in lines_of(r, "post")[0], r
    assert sha256(out / "blob.bin") == sha256(tls_files / "blob.bin")


def test_ftptls_refuses_other_values(norv):
    r = norv(new_object(), "x ftptls 3", "x getftptls")
    assert lines_of(r, "post") == ["trell.xfer: ftptls takes 0 (no TLS), 1 (TLS when the server offers it) or 2 "
                                   "(TLS required), not 3; it stays 0"], r


def test_abort_mid_download_and_mid_upload_over_tls(norv, ftps_implicit_server, tls_files, out, tmp_path):
    s = ftps_implicit_server
    (out / "blob.bin").write_bytes(b"older")
    up = tmp_path / "slow-tls.bin"
    up.write_bytes(os.urandom(700000))
    r = norv(login(s, defaultdir=out, percent=1, maxrate=100000),
             f"x download {s.url('tls/blob.bin')}", "wait x percent", "wait x percent", "x abort",
             "wait x download",
             f"x upload {up} {s.url('tls/')}", "wait x percent", "wait x percent", "x abort", "wait x upload",
             env=s.env(), timeout=60)
    assert reports(r) == [(0, str(out / "blob.bin"))], r
    assert reports(r, "upload") == [(0, s.url("tls/"))], r
    assert errors(r) == [], r
    assert (out / "blob.bin").read_bytes() == b"older"
    assert os.listdir(out) == ["blob.bin"]


def test_a_broken_tls_download_without_retries_fails_and_keeps_no_file(norv, start_server, tls_files, server_root,
                                                                        out):
    s = start_server("ftp", "--tls", "implicit", "--cut-retr", "1", "--cut-retr-at", "100000", root=server_root)
    r = norv(login(s, defaultdir=out), f"x download {s.url('tls/blob.bin')}", "wait x download", env=s.env())
    assert reports(r) == [(0, str(out / "blob.bin"))], r
    # The server cuts the data connection and says so on the control one.
    assert errors(r) == ["trell.xfer: error 426"], r
    assert lines_of(r, "post") == ["trell.xfer: server said: 426 Connection closed; transfer aborted."], r
    assert os.listdir(out) == []
