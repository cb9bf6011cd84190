#!/usr/bin/python3
"""Downloads that lose their connection and resume, against the same
downloads unbroken: norv and trell.xfer with `retries 5` fetch a file over
loopback HTTP (the fault server's /resumable, Range and If-Range) and FTP
(pyftpdlib cutting the first RETRs of the file, REST) with the connection
cut 5 times, and once uncut from the same server code.

    resume_bench.py --norv BIN --plugins DIR [--size MiB] [--runs N]

Prints, per protocol, the median wall time of the uncut and of the cut
download and their ratio; checks that each downloaded file is byte for byte
the resource (sha256). Exits 1 when a download fails, differs, or the cut
one takes more than 1.2 times the uncut one. Its files live in one folder
under /tmp, removed at the end; the servers are stopped by their PID."""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests"))
from support.servers import Server, pattern  # noqa: E402

MiB = 1 << 20
CUTS = 5
LIMIT = 1.2


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(4 * MiB), b""):
            h.update(block)
    return h.hexdigest()


def sha256_pattern(n):
    h = hashlib.sha256()
    block = pattern(0, 251 * 16 * 1024)  # a whole number of periods
    left = n
    while left > 0:
        piece = block[:min(left, len(block))]
        h.update(piece)
        left -= len(piece)
    return h.hexdigest()


def download(norv, plugins, work, url):
    """One download through norv; (seconds, sha256 of the file, output)."""
    out = work / "out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    cmd = [norv, "--plugins", plugins,
           "-e", f"new x trell.xfer @defaultdir {out} @retries {CUTS}",
           "-e", f"x download {url} f.bin", "-e", "wait x download 900"]
    started = time.monotonic()
    proc = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    seconds = time.monotonic() - started
    ok = proc.returncode == 0 and f"x dumpout: download 1 {out / 'f.bin'}" in proc.stdout
    if not ok:
        raise RuntimeError(f"download of {url} failed:\n{proc.stdout[-2000:]}{proc.stderr[-1000:]}")
    digest = sha256_file(out / "f.bin")
    (out / "f.bin").unlink()
    return seconds, digest, proc.stdout


def compare(name, runs, plain_url, cut_url, expected, norv, plugins, work):
    plain, cut = [], []
    for i in range(runs):
        for urls, times in ((plain_url, plain), (cut_url, cut)):
            seconds, digest, stdout = download(norv, plugins, work, urls(i))
            if digest != expected:
                raise RuntimeError(f"{name}: the downloaded file differs from the resource")
            resumes = stdout.count("download broken off")
            if urls is cut_url and resumes != CUTS:
                raise RuntimeError(f"{name}: {resumes} resumes instead of {CUTS}:\n{stdout[-2000:]}")
            times.append(seconds)
    a, b = statistics.median(plain), statistics.median(cut)
    print(f"{name}: uncut {a:.2f} s, cut {CUTS} times {b:.2f} s, ratio {b / a:.2f} (limit {LIMIT}), sha256 equal",
          flush=True)
    return b / a <= LIMIT


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--norv", required=True)
    p.add_argument("--plugins", required=True)
    p.add_argument("--size", type=int, default=1024, help="MiB (default 1024)")
    p.add_argument("--runs", type=int, default=1)
    args = p.parse_args()
    size = args.size * MiB
    at = size // (CUTS + 1)

    work = Path(tempfile.mkdtemp(prefix="xfer-resume-bench-"))
    servers = []
    try:
        root = work / "ftp"
        root.mkdir()
        with open(root / "big.bin", "wb") as f:
            for _ in range(args.size):
                f.write(os.urandom(MiB))
        ftp_sha = sha256_file(root / "big.bin")
        http_sha = sha256_pattern(size)

        fault = Server("fault")
        servers.append(fault)
        # The same server code for both: any --cut-retr turns sendfile off.
        ftp_plain = Server("ftp", "--cut-retr", "0", root=root)
        servers.append(ftp_plain)
        ftp_cut = Server("ftp", "--cut-retr", CUTS, "--cut-retr-at", at, root=root)
        servers.append(ftp_cut)

        ok = compare("HTTP", args.runs,
                     lambda i: fault.url(f"resumable?len={size}&cuts=0&id=plain{i}"),
                     lambda i: fault.url(f"resumable?len={size}&cuts={CUTS}&at={at}&linger=0&id=cut{i}"),
                     http_sha, args.norv, args.plugins, work)
        # Each cut server RETR counts per file: a copy per run.
        for i in range(1, args.runs):
            os.link(root / "big.bin", root / f"big{i}.bin")
        ok = compare("FTP", args.runs,
                     lambda i: ftp_plain.url("big.bin"),
                     lambda i: ftp_cut.url("big.bin" if i == 0 else f"big{i}.bin"),
                     ftp_sha, args.norv, args.plugins, work) and ok
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
