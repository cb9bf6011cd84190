"""IPv6 through norv: [::1] URLs for http, https (HTTP/2 too), ftp in
passive and active mode (EPSV and EPRT), ftps, sftp and uploads, with the
servers' logs showing that the connections came over IPv6."""
import os

import pytest

from xfer_e2e import lines_of, new_object, out, reports, sha256  # noqa: F401 (out: fixture)


@pytest.fixture(scope="module")
def v6_files(server_root):
    folder = server_root / "v6"
    folder.mkdir(exist_ok=True)
    (folder / "blob.bin").write_bytes(os.urandom(400000))
    return folder


@pytest.mark.parametrize("kind, options", [("http", []), ("https", []), ("https", ["--http2"])],
                         ids=["http", "https", "https-h2"])
def test_web_servers_over_ipv6(norv, start_server, server_root, v6_files, out, kind, options):
    s = start_server(kind, "--ipv6", *options, root=server_root)
    r = norv(new_object(defaultdir=out), f"x download {s.url('v6/blob.bin', host='[::1]')}", "wait x download",
             env=s.env())
    assert reports(r) == [(1, str(out / "blob.bin"))], r
    assert sha256(out / "blob.bin") == sha256(v6_files / "blob.bin")
    with open(s.info["access_log"]) as f:
        line = [entry for entry in f if "/v6/blob.bin" in entry][-1]
    assert line.startswith("::1 "), line
    assert ("proto=HTTP/2.0" in line) == ("--http2" in options)


@pytest.mark.parametrize("passive, command", [(1, "EPSV"), (0, "EPRT |2|::1|")], ids=["passive", "active"])
def test_ftp_over_ipv6(norv, start_server, server_root, v6_files, out, tmp_path, passive, command):
    log = tmp_path / "commands.log"
    s = start_server("ftp", "--ipv6", "--command-log", log, root=server_root)
    assert s.url("/").startswith("ftp://[::1]:")
    up = tmp_path / f"up-{passive}.bin"
    up.write_bytes(os.urandom(50000))
    r = norv(new_object(defaultdir=out, passive=passive, username=s.user, password=s.password, dir_list=1),
             f"x download {s.url('v6/blob.bin')}", "wait x download",
             f"x download {s.url('v6/')} listing.txt", "wait x download",
             f"x upload {up} {s.url('v6/')}", "wait x upload")
    assert reports(r) == [(1, str(out / "blob.bin")), (1, str(out / "listing.txt"))], r
    assert [st for st, _ in reports(r, "upload")] == [1], r
    assert sha256(out / "blob.bin") == sha256(v6_files / "blob.bin")
    assert "blob.bin" in (out / "listing.txt").read_text()
    assert (v6_files / up.name).read_bytes() == up.read_bytes()
    assert any(line.startswith(command) for line in log.read_text().splitlines()), log.read_text()


def test_ftps_over_ipv6(norv, start_server, server_root, v6_files, out):
    s = start_server("ftp", "--ipv6", "--tls", "implicit", root=server_root)
    r = norv(new_object(defaultdir=out, username=s.user, password=s.password),
             f"x download {s.url('v6/blob.bin')}", "wait x download", env=s.env())
    assert reports(r) == [(1, str(out / "blob.bin"))], r
    assert sha256(out / "blob.bin") == sha256(v6_files / "blob.bin")


def test_sftp_over_ipv6(norv, start_server, server_root, v6_files, out, tmp_path):
    s = start_server("sshd", "--ipv6", root=server_root)
    base = f"sftp://[::1]:{s.port}{v6_files}"
    up = tmp_path / "up-sftp.bin"
    up.write_bytes(os.urandom(50000))
    r = norv(new_object(defaultdir=out, sshkey=s.info["key"], knownhosts=s.info["known_hosts"], dir_list=1),
             f"x download {base}/blob.bin", "wait x download", f"x upload {up} {base}/", "wait x upload",
             f"x download {base}/ listing.txt", "wait x download")
    assert reports(r) == [(1, str(out / "blob.bin")), (1, str(out / "listing.txt"))], r
    assert reports(r, "upload") == [(1, f"{base}/")], r
    assert sha256(out / "blob.bin") == sha256(v6_files / "blob.bin")
    assert (v6_files / up.name).read_bytes() == up.read_bytes()
    assert "up-sftp.bin" in (out / "listing.txt").read_text()
    with open(s.info["log"]) as f:
        assert "Connection from ::1 port" in f.read()


def test_a_refused_ipv6_connection_names_the_address(norv, out):
    import socket
    probe = socket.socket(socket.AF_INET6)
    probe.bind(("::1", 0))
    port = probe.getsockname()[1]
    probe.close()
    r = norv(new_object(defaultdir=out), f"x download http://[::1]:{port}/a.bin", "wait x download")
    assert [st for st, _ in reports(r)] == [0], r
    assert any("::1" in n and str(port) in n for n in lines_of(r, "post")), r
