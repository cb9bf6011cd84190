"""Compressed HTTP bodies through norv (attribute compressed): asked for with
Accept-Encoding, stored decoded in the file or the matrix, the size unknown
while the body is coded, a corrupt or cut-off coding a failure naming the
coding that keeps the older file, and a broken download started over."""
import gzip

import pytest

from xfer_e2e import byte_counts, ask_counts, errors, lines_of, matrix_rows, new_object, out, reports  # noqa: F401

CODINGS = ["gzip", "deflate", "br", "zstd"]
LINES = 20000


def text(lines=LINES):
    return "".join(f"line {i + 1}\n" for i in range(lines)).encode()


def last_request(fault_server):
    return [e for e in fault_server.log() if e["path"] == "/encoded"][-1]


@pytest.mark.parametrize("coding", CODINGS)
def test_each_coding_is_stored_decoded(norv, fault_server, out, coding):
    url = fault_server.url(f"encoded?enc={coding}&lines={LINES}")
    r = norv(new_object(defaultdir=out, compressed=1), f"x download {url}", "wait x download", *ask_counts())
    assert reports(r) == [(1, str(out / "encoded"))], r
    assert (out / "encoded").read_bytes() == text()
    # The Content-Length was the coded size: the size stays unknown.
    assert byte_counts(r) == (len(text()), 0)


@pytest.mark.parametrize("coding", CODINGS)
def test_each_coding_into_the_matrix(norv, fault_server, coding):
    url = fault_server.url(f"encoded?enc={coding}&lines=300")
    r = norv(new_object(compressed=1), f"x download {url} matrix", "wait x download", "print x")
    assert reports(r) == [(1, "matrix")], r
    assert matrix_rows(r) == [f"line {i + 1}".encode() for i in range(300)]


def test_the_request_asks_for_every_coding_only_when_compressed(norv, fault_server, out):
    url = fault_server.url("encoded?lines=50")
    r = norv(new_object(defaultdir=out, compressed=1), f"x download {url}", "wait x download")
    assert reports(r)[0][0] == 1, r
    assert last_request(fault_server)["headers"]["accept-encoding"] == "gzip, deflate, br, zstd"
    r = norv(new_object(defaultdir=out), f"x download {url}", "wait x download", *ask_counts())
    assert reports(r)[0][0] == 1, r
    assert "accept-encoding" not in last_request(fault_server)["headers"]
    assert byte_counts(r) == (len(text(50)), len(text(50)))


def test_without_compressed_a_coded_body_is_stored_as_sent(norv, fault_server, out):
    r = norv(new_object(defaultdir=out), f"x download {fault_server.url('encoded?enc=gzip&lines=50')}",
             "wait x download")
    assert reports(r)[0][0] == 1, r
    (stored,) = list(out.iterdir())
    assert gzip.decompress(stored.read_bytes()) == text(50)


@pytest.mark.parametrize("coding", CODINGS)
# Spoilt bytes may still decode for a while: the decoder finds them out
# there, or at the end of the body.
@pytest.mark.parametrize("fault, why", [("corrupt=1", ("is corrupt: ", "ends before its end")),
                                        ("half=1", ("ends before its end",))])
def test_a_bad_coding_fails_naming_it_and_keeps_the_older_file(norv, fault_server, out, coding, fault, why):
    name = "encoded"
    (out / name).write_bytes(b"older file\n")
    url = fault_server.url(f"{name}?enc={coding}&lines={LINES}&{fault}")
    r = norv(new_object(defaultdir=out, compressed=1), f"x download {url}", "wait x download")
    assert [status for status, _ in reports(r)] == [0], r
    assert errors(r) == ["trell.xfer: error -1011"], r
    (notice,) = lines_of(r, "post")
    assert any(f"the {coding} coding of the body {w}" in notice for w in why), notice
    assert "127.0.0.1" in notice
    assert (out / name).read_bytes() == b"older file\n"
    assert sorted(p.name for p in out.iterdir()) == [name]


def test_a_broken_compressed_download_starts_over(norv, fault_server, out):
    url = fault_server.url(f"encoded?enc=gzip&lines={LINES}&id=restart&cuts=1&at=20000")
    r = norv(new_object(defaultdir=out, compressed=1, retries=2), f"x download {url}", "wait x download")
    assert reports(r)[0][0] == 1, r
    assert "retry 1 of 2" in lines_of(r, "post")[0], r
    (stored,) = list(out.iterdir())
    assert stored.read_bytes() == text()
    attempts = [e for e in fault_server.log() if e["path"] == "/encoded" and "id=restart" in e["target"]]
    assert len(attempts) == 2
    assert "range" not in attempts[1]["headers"]


def test_nginx_gzip_over_https(norv, https2_server, out):
    folder = https2_server.root / "compressed"
    folder.mkdir(exist_ok=True)
    (folder / "big.txt").write_bytes(text(100000))
    r = norv(new_object(defaultdir=out, compressed=1), f"x download {https2_server.url('compressed/big.txt')}",
             "wait x download", env=https2_server.env())
    assert reports(r) == [(1, str(out / "big.txt"))], r
    assert (out / "big.txt").read_bytes() == text(100000)
    with open(https2_server.info["access_log"]) as f:
        line = [entry for entry in f if "/compressed/big.txt" in entry][-1]
    assert "proto=HTTP/2.0" in line
    # nginx's gzip: far fewer bytes went over the wire than were stored.
    assert int(line.split('"')[2].split()[1]) < len(text(100000)) // 3
