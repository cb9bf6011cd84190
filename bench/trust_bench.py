#!/usr/bin/python3
"""What checking and pacing downloads cost, side by side with the curl tool
over a loopback nginx, norv and curl runs interleaved:

1. a 1 GiB HTTP download with `checksum sha256:...` against the same
   download without (limit: 1.15 times its time), and curl writing the file
   (`curl -o`) and curl piped into `sha256sum` for comparison;
2. `maxrate 1000000` for 10 s: 10 MB downloaded by norv and by
   `curl --limit-rate 1000000`, whose times must lie within 5% of 10 s
   (norv's is checked), with norv's CPU time, which shows that the wait is
   no busy one;
3. 2000 unchanged files asked about one after another: norv with
   `ifnewer 1` (one object, If-None-Match) against curl with `-z FILE` for
   each (one config, If-Modified-Since), both answered 304 (limit: norv at
   most 0.9 of curl's time).

    trust_bench.py --norv BIN --plugins DIR [--runs N] [--size MiB] [--only checksum,rate,unchanged]

Exits 1 when a download fails, its bytes differ, or a limit is missed. Its
data lives in one folder under /tmp, removed at the end; the server is
stopped by its PID."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import transfer_bench as tb  # noqa: E402

CHECKSUM_LIMIT = 1.15
UNCHANGED_LIMIT = 0.9
RATE = 1000000
RATE_SECONDS = 10
RATE_TOLERANCE = 0.05


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--norv", required=True)
    parser.add_argument("--plugins", required=True)
    parser.add_argument("--run-measured", help="the run_measured program (default: beside norv's build)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=1024, help="MiB of the checked download (default 1024)")
    parser.add_argument("--files", type=int, default=2000, help="unchanged files asked about (default 2000)")
    parser.add_argument("--only", default="checksum,rate,unchanged",
                        help="the parts to run, of checksum, rate, unchanged (default all)")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    tb.MEASURE = args.run_measured or str(Path(args.norv).resolve().parents[1] / "bench" / "run_measured")
    work = Path(tempfile.mkdtemp(prefix="trust-bench-"))
    server = None
    failed = False
    try:
        root = work / "root"
        out = work / "out"
        root.mkdir()
        out.mkdir()
        size = args.size * tb.MiB
        with open(root / "big.bin", "wb") as f:
            subprocess.run(["head", "-c", str(size), "/dev/urandom"], stdout=f, check=True)
        digest = tb.sha256_file(root / "big.bin")
        with open(root / "rated.bin", "wb") as f:
            subprocess.run(["head", "-c", str(RATE * RATE_SECONDS), "/dev/urandom"], stdout=f, check=True)
        many = root / "many"
        many.mkdir()
        names = [f"u{i:05d}.bin" for i in range(args.files)]
        for n in names:
            (many / n).write_bytes(os.urandom(512))
        server = tb.Server("http", root=root)
        pid = server.info["pid"]
        tools = tb.Tools(args, work)

        def clear():
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()

        def norv_download(name, attrs):
            script = tools.script([f"new x trell.xfer @defaultdir {out}{attrs}",
                                   f"x download {server.url('/' + name)}", "wait x download 600"])
            return lambda: tools.norv(script, pid, [f"x dumpout: download 1 {out / name}"])

        if "checksum" in parts:
            failed |= not checksum_cost(args, tools, out, server, pid, work, digest, size, norv_download, clear)
        if "rate" in parts:
            failed |= not rate_precision(tools, out, server, pid, norv_download, clear)
        if "unchanged" in parts:
            failed |= not unchanged_files(args, tools, work, server, pid, names)
    except tb.BenchError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        failed = True
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


# 1. The checksum's cost.
def checksum_cost(args, tools, out, server, pid, work, digest, size, norv_download, clear):
    plain = norv_download("big.bin", "")
    checked = norv_download("big.bin", f" @checksum sha256:{digest}")
    curl_file = lambda: tools.curl(["-o", str(out / "curl.bin"), server.url("/big.bin")], pid)
    sha_pipe = tools.private_file(".sh", [
        f"set -o pipefail; {shutil.which('curl')} -s -S --fail {server.url('/big.bin')} | sha256sum > {out / 'sum'}"])
    curl_sum = lambda: tb.measure(["bash", str(sha_pipe)], work, pid)
    clear()
    checked()
    if tb.sha256_file(out / "big.bin") != digest:
        raise tb.BenchError("norv: the checked download differs from the source")
    runs = {"plain": [], "checked": [], "curl": [], "curl|sha256sum": []}
    order = [("plain", plain), ("checked", checked), ("curl", curl_file), ("curl|sha256sum", curl_sum)]
    for i in range(args.runs):
        for name, fn in order[i % 4:] + order[:i % 4]:
            clear()
            runs[name].append(fn())
    wall = {k: statistics.median(r.wall for r in v) for k, v in runs.items()}
    cpu = {k: statistics.median(r.cpu for r in v) for k, v in runs.items()}
    ratio = wall["checked"] / wall["plain"]
    label = tb.size_text(size)
    print(f"{label} over HTTP to disk, median of {args.runs} (interleaved):")
    for k in runs:
        print(f"  {k:<16} {wall[k]:6.3f} s  {tb.rate_text(size, wall[k]):>12}  CPU {cpu[k]:.2f} s")
    ok = ratio <= CHECKSUM_LIMIT
    print(f"  checksum sha256 / none: {ratio:.2f} (limit {CHECKSUM_LIMIT}) {'ok' if ok else 'MISSED'}; "
          f"curl|sha256sum / curl: {wall['curl|sha256sum'] / wall['curl']:.2f}")
    return ok


# 2. The rate limit's precision.
def rate_precision(tools, out, server, pid, norv_download, clear):
    rated = norv_download("rated.bin", f" @maxrate {RATE}")
    curl_rated = lambda: tools.curl(["--limit-rate", str(RATE), "-o", str(out / "curl.bin"),
                                     server.url("/rated.bin")], pid)
    pairs = []
    for i in range(2):
        first, second = (rated, curl_rated) if i % 2 == 0 else (curl_rated, rated)
        clear()
        a = first()
        clear()
        b = second()
        pairs.append((a, b) if i % 2 == 0 else (b, a))
    nominal = float(RATE_SECONDS)
    print(f"maxrate {RATE} over {RATE * RATE_SECONDS} bytes (nominal {nominal:.0f} s):")
    for n, c in pairs:
        print(f"  norv {n.wall:6.3f} s ({(n.wall / nominal - 1) * 100:+.1f}%, CPU {n.cpu:.2f} s)   "
              f"curl --limit-rate {c.wall:6.3f} s ({(c.wall / nominal - 1) * 100:+.1f}%, CPU {c.cpu:.2f} s)")
    worst = max(abs(n.wall / nominal - 1) for n, _ in pairs)
    ok = worst <= RATE_TOLERANCE
    print(f"  norv within {worst * 100:.1f}% of {nominal:.0f} s (limit {RATE_TOLERANCE * 100:.0f}%) "
          f"{'ok' if ok else 'MISSED'}")
    return ok


# 3. Unchanged files: both tools first fetch them (norv keeps the ETags and
# the servers' times, curl -R the times), then ask again.
def unchanged_files(args, tools, work, server, pid, names):
    kept = work / "kept"
    kept.mkdir()
    lines = [f"new x trell.xfer @defaultdir {kept} @ifnewer 1"]
    for n in names:
        lines += [f"x download {server.url('/many/' + n)} {n}", "wait x download 60"]
    script = tools.script(lines)
    config = tools.curl_config(["\nnext\n".join(
        f'url = "{server.url("/many/" + n)}"\noutput = "{kept / ("c-" + n)}"\n'
        f'time-cond = "{kept / ("c-" + n)}"\nremote-time' for n in names)])
    tools.norv(script, pid, [f"x dumpout: download 1 {kept / names[-1]}"])
    tools.curl(["--config", str(config)], pid)
    unchanged_norv = lambda: tools.norv(script, pid, [f"x post: trell.xfer: not modified; kept {kept / names[-1]}"])
    unchanged_curl = lambda: tools.curl(["--config", str(config)], pid)
    ours, theirs = tb.side_by_side(args.runs, unchanged_norv, unchanged_curl, lambda: None)
    ratio = ours["wall"] / theirs["wall"]
    ok = ratio <= UNCHANGED_LIMIT
    print(f"{args.files} unchanged files, one after another, median of {args.runs} (interleaved):")
    print(f"  norv ifnewer 1 {ours['wall']:.3f} s ({args.files / ours['wall']:.0f} files/s)   "
          f"curl -z {theirs['wall']:.3f} s ({args.files / theirs['wall']:.0f} files/s)")
    print(f"  norv / curl: {ratio:.2f} (limit {UNCHANGED_LIMIT}) {'ok' if ok else 'MISSED'}")
    return ok


if __name__ == "__main__":
    sys.exit(main())
