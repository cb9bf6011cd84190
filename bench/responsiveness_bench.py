#!/usr/bin/python3
"""How long the host's main thread is held up by transfers: the stream
layer's run loop ticks every 1 ms (bench/loop_lateness_probe) while

  (a) an FTP server withholds its final 226 for 3 s,
  (b) 200 HTTPS downloads start at once,
  (c) one 1 GiB HTTPS download runs (64 MiB with --quick),
  (d) 200 FTP downloads end and their connections are closed,

and prints the largest and the 99.9th percentile lateness of a tick for
each, beside the wall time of the same work in the layer and in curl
(curl has no run loop to hold up; its time is the reference for the work).

    responsiveness_bench.py --probe BIN [--quick] [--only a,b,c,d]

Servers (nginx, pyftpdlib, a late-replying FTP server) run on loopback and
are stopped at the end; data lives in one folder under /tmp, removed at the
end. Exits 1 when a transfer fails."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))
from support.servers import Server  # noqa: E402

MiB = 1 << 20
COUNT = 200


def probe(args, count, url, env, login=()):
    r = subprocess.run([args.probe, str(count), url, *login], capture_output=True, text=True, env=env,
                       timeout=600)
    if r.returncode != 0:
        raise RuntimeError(f"probe failed ({r.returncode}): {r.stdout.strip()} {r.stderr.strip()[-300:]}")
    words = r.stdout.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}


def curl_wall(urls, env, login=None):
    cmd = ["curl", "-s", "-S", "--fail"]
    if login:
        cmd += ["--user", f"{login[0]}:{login[1]}"]
    if len(urls) > 1:
        cmd += ["--parallel", "--parallel-max", str(len(urls))]
    for u in urls:
        cmd += ["-o", "/dev/null", u]
    t0 = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, env=env, timeout=600)
    if r.returncode != 0:
        raise RuntimeError(f"curl failed ({r.returncode}): {r.stderr.decode(errors='replace')[-300:]}")
    return time.monotonic() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--probe", required=True, help="the loop_lateness_probe program")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", help="comma-separated: a,b,c,d")
    args = parser.parse_args()
    only = set(args.only.split(",")) if args.only else {"a", "b", "c", "d"}

    work = Path(tempfile.mkdtemp(prefix="xfer-resp-bench-", dir="/tmp"))
    servers = []
    failed = 0
    try:
        root = work / "root"
        root.mkdir()
        big = 64 * MiB if args.quick else 1024 * MiB
        with open(root / "big.bin", "wb") as f:
            subprocess.run(["head", "-c", str(big), "/dev/urandom"], stdout=f, check=True)
        (root / "small.bin").write_bytes(os.urandom(100 * 1024))
        https = Server("https", root=root)
        ftp = Server("ftp", root=root)
        servers += [https, ftp]
        env = dict(os.environ, **https.env())
        login = (ftp.user, ftp.password)

        print(f"{'while':<44} {'tick late max':>14} {'p99.9':>8} {'layer wall':>11} {'curl wall':>10}")
        print("-" * 91, flush=True)
        cases = [
            ("a", "an FTP server withholds its 226 for 3 s", 1, None, None),
            ("b", f"{COUNT} HTTPS downloads start at once", COUNT, https.url("/small.bin"), None),
            ("c", f"one {big // MiB} MiB HTTPS download", 1, https.url("/big.bin"), None),
            ("d", f"{COUNT} FTP downloads end, connections close", COUNT, ftp.url("/small.bin"), login),
        ]
        for key, label, count, url, creds in cases:
            if key not in only:
                continue
            late = None
            try:
                if key == "a":
                    late_root = work / "late"
                    late_root.mkdir(exist_ok=True)
                    (late_root / "late.txt").write_bytes(b"late reply\n")
                    late = Server("ftp", "--delay-retr-end", "3", root=late_root)
                    url = late.url("/late.txt")
                ours = probe(args, count, url, env, creds or ())
                theirs = curl_wall([url] * count, env, creds)
                print(f"({key}) {label:<40} {ours['max_ms']:>11.2f} ms {ours['p999_ms']:>5.2f} ms "
                      f"{ours['wall_s']:>9.2f} s {theirs:>8.2f} s", flush=True)
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                failed += 1
                print(f"({key}) {label}: FAILED: {e}", flush=True)
            finally:
                if late is not None:
                    late.stop()
        print("note: goal: the largest lateness of a 1 ms tick below 5 ms in every case")
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
