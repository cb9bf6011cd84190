"""Downloads that must be what the user says (`checksum`) or what the
server says (Repr-Digest, Content-Digest, Digest, Content-MD5): a match
succeeds as before, a mismatch fails with error -1300 and a notice showing
both digests, and the older file, or the matrix's text, stays as it was.
The digest is computed as the data arrives, also across resumed attempts."""
import hashlib
import os

import pytest

from support.servers import pattern
from xfer_e2e import dump, errors, lines_of, listing, new_object, out, reports, word  # noqa: F401

N = 200000
DATA = pattern(0, N)
ALGORITHMS = {"sha256": hashlib.sha256, "sha512": hashlib.sha512, "sha1": hashlib.sha1, "md5": hashlib.md5}


def checksum(data, algorithm="sha256"):
    return f"{algorithm}:{ALGORITHMS[algorithm](data).hexdigest()}"


def wrong(value):
    """The same length, one digit off."""
    return value[:-1] + ("0" if value[-1] != "0" else "1")


@pytest.fixture
def source_urls(fault_server, ftp_server, server_root, tmp_path):
    """URLs of the same N pattern bytes over http, ftp and file."""
    (server_root / "checked.bin").write_bytes(DATA)
    local = tmp_path / "local.bin"
    local.write_bytes(DATA)
    return {"http": fault_server.url(f"len/{N}"), "ftp": ftp_server.url("checked.bin"), "file": f"file://{local}"}


@pytest.mark.parametrize("kind", ["http", "ftp", "file"])
@pytest.mark.parametrize("algorithm", list(ALGORITHMS))
def test_a_right_checksum_passes(norv, source_urls, out, kind, algorithm):
    r = norv(new_object(defaultdir=out, checksum=checksum(DATA, algorithm)),
             f"x download {word(source_urls[kind])} f.bin", "wait x download")
    assert reports(r) == [(1, str(out / "f.bin"))], r
    assert errors(r) == [], r
    assert (out / "f.bin").read_bytes() == DATA


@pytest.mark.parametrize("kind", ["http", "ftp", "file"])
def test_a_wrong_checksum_fails_and_keeps_the_older_file(norv, source_urls, out, kind):
    (out / "f.bin").write_bytes(b"the older file")
    expected = wrong(checksum(DATA))
    r = norv(new_object(defaultdir=out, checksum=expected), f"x download {word(source_urls[kind])} f.bin",
             "wait x download")
    assert reports(r) == [(0, str(out / "f.bin"))], r
    assert errors(r) == ["trell.xfer: error -1300"], r
    notice = lines_of(r, "post")
    assert notice == [f"trell.xfer: checksum mismatch for {source_urls[kind]}: expected {expected}, "
                      f"computed {checksum(DATA)}; nothing was replaced"], r
    assert (out / "f.bin").read_bytes() == b"the older file"
    assert listing(out) == ["f.bin"]


@pytest.mark.parametrize("value, why", [
    ("sha256:abc", "sha256 takes 64 hex digits, not 3"),
    (checksum(DATA) + "0", "sha256 takes 64 hex digits, not 65"),
    ("md5:" + "g" * 32, "the digest is not hexadecimal"),
    ("sha3:" + "0" * 64, 'unknown algorithm "sha3"'),
    ("ab" * 32, "no ':' between the algorithm and the digest"),
], ids=["short", "long", "not hex", "unknown algorithm", "no algorithm"])
def test_a_malformed_checksum_is_refused_when_set(norv, source_urls, out, value, why):
    good = checksum(DATA, "md5")
    r = norv(new_object(defaultdir=out), f"x checksum {good}", f"x checksum {word(value)}", "x getchecksum",
             f"x download {word(source_urls['http'])} f.bin", "wait x download")
    assert errors(r) == [f"trell.xfer: checksum refused: {why} (ALGORITHM:HEX, with sha256, sha512, sha1 or md5)"], r
    # The value in place stays, and still checks the download.
    assert f"checksum {good}" in dump(r), r
    assert reports(r) == [(1, str(out / "f.bin"))], r


def test_checksum_is_kept_normalised_and_cleared_only_by_the_user(norv, source_urls, out):
    upper = "SHA256:" + hashlib.sha256(DATA).hexdigest().upper()
    r = norv(new_object(defaultdir=out), f"x checksum {upper}", "x getchecksum",
             f"x download {word(source_urls['http'])} a.bin", "wait x download", "x getchecksum",
             'x checksum ""', "x getchecksum")
    assert dump(r)[0] == f"checksum {checksum(DATA)}", r
    assert reports(r) == [(1, str(out / "a.bin"))], r
    assert dump(r)[-2:] == [f"checksum {checksum(DATA)}", 'checksum ""'], r


def test_a_wrong_checksum_into_the_matrix_keeps_its_text(norv, fault_server):
    first = fault_server.url("crlf-text?lines=2")
    second = fault_server.url("crlf-text?lines=3")
    r = norv(new_object(), f"x download {word(first)} matrix", "wait x download",
             f"x checksum {wrong(checksum(b''))}", f"x download {word(second)} matrix", "wait x download",
             "print x")
    assert reports(r) == [(1, "matrix"), (0, "matrix")], r
    assert errors(r) == ["trell.xfer: error -1300"], r
    assert lines_of(r, "post")[-1].endswith("; the matrix keeps its text"), r
    assert r.lines[-2:] == ["line 1", "line 2"], r


def test_a_resumed_download_is_checked_whole(norv, fault_server, out):
    """Attempts that repeat bytes already digested (a Range from the bytes
    stored) or start over (a changed resource) give the digest of the file."""
    for query, data in [("cuts=3&at=50000", DATA), ("cuts=2&at=60000&change=1", pattern(100, N))]:
        url = fault_server.url(f"resumable?len={N}&id=ck{os.getpid()}{len(query)}&{query}")
        r = norv(new_object(defaultdir=out, retries=3, checksum=checksum(data)), f"x download {word(url)} r.bin",
                 "wait x download")
        assert reports(r) == [(1, str(out / "r.bin"))], r
        assert (out / "r.bin").read_bytes() == data


def test_the_checksum_of_a_compressed_download_is_of_the_decoded_data(norv, fault_server, out):
    text = "".join(f"line {i + 1}\n" for i in range(1000)).encode()
    url = fault_server.url("encoded?enc=gzip")
    r = norv(new_object(defaultdir=out, compressed=1, checksum=checksum(text)), f"x download {word(url)} t.txt",
             "wait x download", f"x checksum {wrong(checksum(text))}", f"x download {word(url)} u.txt",
             "wait x download")
    assert reports(r) == [(1, str(out / "t.txt")), (0, str(out / "u.txt"))], r
    assert (out / "t.txt").read_bytes() == text


# ---------------------------------------------------------------- server digests

SIGNED = 100000


def signed(fault_server, **query):
    return fault_server.url("signed?" + "&".join(f"{k}={v}" for k, v in {"len": SIGNED, **query}.items()))


@pytest.mark.parametrize("field, algorithm, shown", [
    ("repr-digest", "sha-256", "Repr-Digest sha-256"),
    ("repr-digest", "sha-512", "Repr-Digest sha-512"),
    ("content-digest", "sha-256", "Content-Digest sha-256"),
    ("content-digest", "sha-512", "Content-Digest sha-512"),
    ("digest", "sha-256", "Digest sha-256"),
    ("digest", "sha-512", "Digest sha-512"),
    ("digest", "sha", "Digest sha"),
    ("digest", "md5", "Digest md5"),
    ("content-md5", "md5", "Content-MD5"),
])
def test_a_digest_the_server_sends_is_checked(norv, fault_server, out, field, algorithm, shown):
    (out / "s.bin").write_bytes(b"older")
    right = signed(fault_server, field=field, alg=algorithm)
    bad = signed(fault_server, field=field, alg=algorithm, wrong=1)
    r = norv(new_object(defaultdir=out), f"x download {word(right)} s.bin", "wait x download",
             f"x download {word(bad)} t.bin", "wait x download")
    assert reports(r) == [(1, str(out / "s.bin")), (0, str(out / "t.bin"))], r
    assert (out / "s.bin").read_bytes() == pattern(0, SIGNED)
    assert errors(r) == ["trell.xfer: error -1300"], r
    hashes = {"sha-256": hashlib.sha256, "sha-512": hashlib.sha512, "sha": hashlib.sha1, "md5": hashlib.md5}
    computed = hashes[algorithm](pattern(0, SIGNED)).hexdigest()
    sent = hashes[algorithm](pattern(0, SIGNED) + b"x").hexdigest()
    assert lines_of(r, "post") == [
        f"trell.xfer: the data from 127.0.0.1 port {fault_server.port} does not match the digest its server sent "
        f"(its {shown} is {sent}, the data's is {computed})"], r
    assert listing(out) == ["s.bin"]


@pytest.mark.parametrize("query, attrs", [
    ({"status": 206}, {}),
    ({"encoding": "gzip"}, {}),
    ({"encoding": "gzip"}, {"compressed": 1}),
    ({}, {"serverdigest": 0}),
], ids=["partial", "encoded", "encoded and decoded", "serverdigest 0"])
def test_a_server_digest_is_not_checked_on_partial_or_encoded_bodies_or_when_off(norv, fault_server, out, query,
                                                                                attrs):
    url = signed(fault_server, wrong=1, **query)
    r = norv(new_object(defaultdir=out, **attrs), f"x download {word(url)} s.bin", "wait x download")
    assert reports(r) == [(1, str(out / "s.bin"))], r
    assert errors(r) == [], r
