"""Load and soak through norv, loopback only and bounded in count and time:
many objects downloading at once in one process, one object making
thousands of transfers in a row with flat memory and descriptors, and a
stalled transfer that costs no CPU while it waits.

XFER_SOAK_TRANSFERS sets the length of the soak (default 2000; 10000 for
the long run), XFER_SKIP_SOAK=1 skips it. The sanitizer build runs a short
soak for its leak check and measures nothing."""
import os
import time

import pytest

from reliability_util import LiveNorv, cpu_share_when_quiet, proc_fds, proc_rss_kib, sanitizer_build
from support import servers
from support.servers import pattern
from xfer_e2e import errors, new_object, reports, sha256, word

OBJECTS = 200


@pytest.fixture(scope="module")
def load_files(server_root):
    """One file of its own for each object, of varied sizes."""
    folder = server_root / "load"
    folder.mkdir(exist_ok=True)
    for i in range(OBJECTS):
        (folder / f"f{i:03d}.bin").write_bytes(os.urandom(20000 + i * 2503))
    return folder


def test_200_objects_download_at_once(norv_bin, http_server, https_server, ftp_server, load_files, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    bases = [http_server.url("load"), https_server.url("load"), ftp_server.url("load"), ftp_server.url("load")]
    lines = []
    for i in range(OBJECTS):
        passive = 0 if i % 4 == 3 else 1
        lines.append(new_object(f"o{i}", defaultdir=out, passive=passive))
    for i in range(OBJECTS):
        lines.append(f"o{i} download {bases[i % 4]}/f{i:03d}.bin")
    for i in range(OBJECTS):
        lines.append(f"wait o{i} download 120")
    lines.append("echo all-done")

    norv = LiveNorv(norv_bin, cwd=tmp_path, env=https_server.env())
    started = time.monotonic()
    norv.send(*lines)
    norv.read_until(lambda line: line == "all-done", timeout=240)
    seconds = time.monotonic() - started
    peak_kib, fds = hwm_kib(norv.pid), proc_fds(norv.pid)
    r = norv.close()
    print(f"load: {OBJECTS} objects, {seconds:.2f} s, peak RSS {peak_kib} KiB, {fds} descriptors at the end")
    assert r.returncode == 0, r
    for i in range(OBJECTS):
        name = f"f{i:03d}.bin"
        assert [line for line in r.lines if line.startswith(f"o{i} ") and " httpstatus " not in line] == \
            [f"o{i} dumpout: download 1 {out / name}"], r
        assert sha256(out / name) == sha256(load_files / name), name
    assert sorted(os.listdir(out)) == sorted(os.listdir(load_files))


def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for text in f:
            if text.startswith("VmHWM:"):
                return int(text.split()[1])
    return 0


# -- soak -------------------------------------------------------------------

def soak_plan():
    """(transfers, when to take the first sample) for this build."""
    if sanitizer_build():
        return 200, None
    total = int(os.environ.get("XFER_SOAK_TRANSFERS", "2000"))
    return total, max(total // 4, 100)


@pytest.mark.skipif(os.environ.get("XFER_SKIP_SOAK") == "1", reason="XFER_SKIP_SOAK=1")
def test_one_object_makes_thousands_of_transfers(norv_bin, http_server, https_server, ftp_server, fault_server,
                                                  server_root, tmp_path):
    """A cycle of transfers of every kind, successes and failures, repeated:
    every report as expected, and resident memory and descriptors no higher
    at the end than after the warm-up."""
    out = tmp_path / "out"
    out.mkdir()
    (server_root / "soak").mkdir(exist_ok=True)
    (server_root / "soak" / "small.bin").write_bytes(os.urandom(3000))
    (server_root / "soak" / "text.txt").write_bytes(b"one\r\ntwo\nthree\n")
    local = tmp_path / "local.txt"
    local.write_bytes(b"local text\n")
    (tmp_path / "up.bin").write_bytes(os.urandom(5000))
    (server_root / "soak-up").mkdir(exist_ok=True)
    uploads = ftp_server.url("soak-up/")
    # One login serves the digest download and the FTP transfers.
    assert (fault_server.user, fault_server.password) == (ftp_server.user, ftp_server.password)
    creds = {"username": fault_server.user, "password": fault_server.password}
    # (line, expected report): each transfer of one cycle
    cycle = [
        (f"x download {http_server.url('soak/small.bin')} a.bin", ("download", 1, str(out / "a.bin"))),
        (f"x download {http_server.url('soak/text.txt')} matrix", ("download", 1, "matrix")),
        (f"x download {https_server.url('soak/small.bin')} b.bin", ("download", 1, str(out / "b.bin"))),
        (f"x download {word(fault_server.url('digest/md5?len=3000'))} c.bin", ("download", 1, str(out / "c.bin"))),
        (f"x download {fault_server.url('reset-before-status')} d.bin",
         ("download", 0, str(out / "d.bin"))),
        (f"x download {ftp_server.url('soak/small.bin')} e.bin", ("download", 1, str(out / "e.bin"))),
        (f"x download file://{local} matrix", ("download", 1, "matrix")),
        (f"x download {word(fault_server.url('status/404'))} f.bin", ("download", 0, str(out / "f.bin"))),
        (f"x download {ftp_server.url('soak/')} matrix", ("download", 1, "matrix")),
        (f"x upload up.bin {uploads}", ("upload", 1, uploads)),
    ]
    total, first_sample = soak_plan()
    norv = LiveNorv(norv_bin, cwd=tmp_path, env=https_server.env())
    norv.send(new_object(defaultdir=out, dir_list=1, **creds))
    samples = {}
    done = 0
    started = time.monotonic()
    expected = []
    batch = 0
    while done < total:
        n = min(len(cycle) * 25, total - done)
        if first_sample and done < first_sample < done + n:
            n = first_sample - done
        lines = []
        for k in range(done, done + n):
            line, report = cycle[k % len(cycle)]
            lines += [line, f"wait x {report[0]}"]
            expected.append(report)
        batch += 1
        norv.send(*lines, f"echo batch {batch}")
        norv.read_until(lambda line, b=batch: line == f"batch {b}", timeout=300)
        done += n
        if done in (first_sample, total):
            samples[done] = (proc_rss_kib(norv.pid), proc_fds(norv.pid))
    seconds = time.monotonic() - started
    r = norv.close()
    assert r.returncode == 0, r

    got = []
    for line in r.lines:
        if line.startswith(("x dumpout: download ", "x dumpout: upload ")):
            _, _, sel, status, target = line.split(" ", 4)
            got.append((sel, int(status), target))
    assert len(got) == total
    assert got == expected, next(i for i, (a, b) in enumerate(zip(got, expected)) if a != b)
    assert set(errors(r)) == {"trell.xfer: error -1005", "trell.xfer: error 404"}, set(errors(r))
    assert sorted(os.listdir(out)) == ["a.bin", "b.bin", "c.bin", "e.bin"]
    assert (out / "c.bin").read_bytes() == pattern(0, 3000)
    assert sha256(server_root / "soak-up" / "up.bin") == sha256(tmp_path / "up.bin")

    print(f"soak: {total} transfers in {seconds:.1f} s; (RSS KiB, descriptors) by transfers: {samples}")
    if first_sample:
        (rss0, fds0), (rss1, fds1) = samples[first_sample], samples[total]
        # Flat: 256 KiB is 35 bytes per transfer over 7500 (the long run),
        # 175 over the default 1500; RSS moves in pages and malloc arenas.
        assert rss1 - rss0 <= 256, samples
        assert fds1 <= fds0, samples


def test_a_stalled_transfer_costs_no_cpu(norv_bin, fault_server, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    norv = LiveNorv(norv_bin, cwd=tmp_path)
    url = fault_server.url("stall?len=1000000&after=5000&hold=20")
    norv.send(new_object(defaultdir=out, percent=1), f"x download {word(url)} s.bin")
    norv.send("wait x percent")  # the first data has arrived; the server now holds
    norv.read_until(lambda line: line.startswith("x dumpout: percent "), timeout=30)
    share = cpu_share_when_quiet(norv.pid, 3)
    norv.send("x abort", "wait x download")
    norv.read_until(lambda line: line.startswith("x dumpout: download "), timeout=30)
    r = norv.close()
    print(f"stall: {share:.2%} of a processor while stalled")
    assert r.returncode == 0, r
    # 0.05 s of CPU in 3 s: clock ticks of 10 ms, and a few wake-ups.
    assert share <= 0.05 / 3, f"{share:.2%} of a processor while stalled"
    assert reports(r) == [(0, str(out / "s.bin"))], r
    assert os.listdir(out) == []


def test_a_late_final_ftp_reply_holds_up_no_other_transfer(norv_bin, fault_server, tmp_path):
    """While x waits 3 s for the 226 after its data, the dripped download of
    y goes on: its progress reports keep coming every 0.1 s."""
    out = tmp_path / "out"
    out.mkdir()
    root = tmp_path / "ftp"
    root.mkdir()
    (root / "late.txt").write_bytes(b"late reply\n")
    server = servers.start("ftp", "--delay-retr-end", 3, root=root)
    norv = LiveNorv(norv_bin, cwd=tmp_path)
    try:
        drip = word(fault_server.url("drip?bytes=50&delay=100&chunk=1"))
        norv.send(new_object("y", defaultdir=out, percent=1), f"y download {drip} y.bin",
                  new_object(defaultdir=out), "sleep 0.3", f"x download {server.url('late.txt')}",
                  "wait x download 20", "wait y download 20", "echo done")
        norv.read_until(lambda line: line == "done", timeout=60)
    finally:
        server.stop()
    r = norv.close()
    assert reports(r) == [(1, str(out / "late.txt"))], r
    assert reports(r, name="y") == [(1, str(out / "y.bin"))], r
    progress = [t for line, t in zip(norv.lines, norv.times) if line.startswith("y dumpout: percent ")]
    gap = max(b - a for a, b in zip(progress, progress[1:]))
    assert gap < 1, f"y got no data for {gap:.1f} s"
