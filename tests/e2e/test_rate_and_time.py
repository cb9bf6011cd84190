"""`maxrate` holds a transfer of every scheme, download or upload, below
its rate without busy-waiting and without holding up another object; the
precision over 10 s is a benchmark's (bench/trust_bench.py). `filetime`
gives a downloaded file the resource's time (HTTP Last-Modified, FTP MDTM,
a local file's own)."""
import os
import resource
import time

import pytest

from support.servers import pattern
from xfer_e2e import dump, errors, lines_of, new_object, out, reports, word  # noqa: F401

RATE = 100000
SIZE = 200000  # two seconds at RATE


def timed(norv, *lines):
    """norv's result, its wall time and its CPU time."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    r = norv(*lines)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r, wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


@pytest.fixture
def sources(fault_server, ftp_server, server_root, tmp_path):
    (server_root / "rated.bin").write_bytes(pattern(0, SIZE))
    (tmp_path / "rated.bin").write_bytes(pattern(0, SIZE))
    return {"http": fault_server.url(f"len/{SIZE}"), "ftp": ftp_server.url("rated.bin"),
            "file": f"file://{tmp_path / 'rated.bin'}"}


@pytest.mark.parametrize("kind", ["http", "ftp", "file"])
def test_maxrate_holds_a_download_without_holding_up_another_object(norv, sources, fault_server, out, kind):
    other = fault_server.url("len/5000000")
    r, wall, cpu = timed(norv, new_object(defaultdir=out, maxrate=RATE), new_object("y", defaultdir=out),
                         f"x download {word(sources[kind])} slow.bin", f"y download {word(other)} fast.bin",
                         "wait y download", "wait x download")
    assert reports(r) == [(1, str(out / "slow.bin"))], r
    assert reports(r, name="y") == [(1, str(out / "fast.bin"))], r
    assert (out / "slow.bin").read_bytes() == pattern(0, SIZE)
    # The other object's 5 MB are done long before the limited 200 KB.
    finished = [line.split(":")[0] for line in r.lines if " download 1 " in line]
    assert finished == ["y dumpout", "x dumpout"], r
    # At most the rate (a burst of a twentieth of a second and one chunk
    # aside), not stuck, and no busy wait while held back.
    assert wall >= (SIZE - RATE / 20 - RATE / 10) / RATE, wall
    assert wall < 15, wall
    assert cpu < 1.0, cpu


def test_maxrate_holds_an_upload(norv, ftp_server, server_root, tmp_path):
    (server_root / "up-rated").mkdir(exist_ok=True)
    (tmp_path / "up.bin").write_bytes(pattern(0, SIZE))
    folder = ftp_server.url("up-rated")
    r, wall, cpu = timed(norv, new_object(username=ftp_server.user, password=ftp_server.password, maxrate=RATE),
                         f"x upload up.bin {folder}", "wait x upload")
    assert reports(r, "upload") == [(1, folder + "/")], r
    assert (server_root / "up-rated" / "up.bin").read_bytes() == pattern(0, SIZE)
    assert (SIZE - RATE / 10) / RATE <= wall < 15, wall
    assert cpu < 1.0, cpu


def test_maxrate_0_is_no_limit(norv, fault_server, out):
    r, wall, _ = timed(norv, new_object(defaultdir=out, maxrate=0), "x getmaxrate",
                       f"x download {word(fault_server.url('len/5000000'))} f.bin", "wait x download")
    assert dump(r)[0] == "maxrate 0", r
    assert reports(r) == [(1, str(out / "f.bin"))], r
    assert wall < 5, wall


WHEN = 1500000000  # a time well in the past


@pytest.mark.parametrize("kind", ["http", "ftp", "file"])
def test_filetime_gives_the_file_the_resources_time(norv, fault_server, ftp_server, server_root, tmp_path, out, kind):
    (server_root / "dated.bin").write_bytes(b"dated")
    os.utime(server_root / "dated.bin", (WHEN, WHEN))
    (tmp_path / "dated.bin").write_bytes(b"dated")
    os.utime(tmp_path / "dated.bin", (WHEN, WHEN))
    # The fault server's resource says Last-Modified 1600000000.
    url, when = {
        "http": (fault_server.url(f"resumable?len=100&cuts=0&id=ft{os.getpid()}&validator=date"), 1600000000),
        "ftp": (ftp_server.url("dated.bin"), WHEN),
        "file": (f"file://{tmp_path / 'dated.bin'}", WHEN),
    }[kind]
    r = norv(new_object(defaultdir=out, filetime=1), f"x download {word(url)} a.bin", "wait x download",
             "x filetime 0", f"x download {word(url)} b.bin", "wait x download")
    assert [s for s, _ in reports(r)] == [1, 1], r
    assert errors(r) == [] and lines_of(r, "post") == [], r
    assert os.stat(out / "a.bin").st_mtime == when
    assert abs(os.stat(out / "b.bin").st_mtime - time.time()) < 60


def test_filetime_without_a_time_from_the_server_says_so(norv, fault_server, out):
    url = fault_server.url("len/10")
    r = norv(new_object(defaultdir=out, filetime=1), f"x download {word(url)} a.bin", "wait x download")
    assert reports(r) == [(1, str(out / "a.bin"))], r
    assert lines_of(r, "post") == [f"trell.xfer: {url} gave no modification time; {out / 'a.bin'} keeps the time "
                                   "it was saved"], r
