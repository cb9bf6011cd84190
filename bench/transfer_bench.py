#!/usr/bin/env python3
"""Transfers through norv and trell.xfer beside the curl tool, over loopback
servers this program starts (nginx for HTTP, pyftpdlib for FTP) and stops.

    transfer_bench.py --norv BIN --plugins DIR [--quick] [--runs N] [--only NAMES]

Each benchmark runs norv and curl in turn, several times, and prints one line:
the median figure of each, the ratio ours/curl (>= 1.0: at least as fast),
norv's peak resident memory (wait4 ru_maxrss) for a small and a large file
where that matters, norv's CPU use and the server's CPU use during norv's and
during curl's runs (a server near 100% is the bottleneck, not the client).
Data and servers live in one folder under /tmp, removed at the end.
Exits 1 when a transfer fails or its bytes differ from the source."""
import argparse
import gzip
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests"))
from support.servers import Server  # noqa: E402

MiB = 1 << 20
GiB = 1 << 30
TICK = os.sysconf("SC_CLK_TCK")
MEASURE = None  # the run_measured program, set by main()


class BenchError(RuntimeError):
    pass


# ---------------------------------------------------------------- measuring

class Run:
    """One finished process: wall time, peak RSS, CPU and server CPU."""

    def __init__(self, wall, rss_kib, cpu, server_cpu, stdout):
        self.wall = wall
        self.rss_kib = rss_kib
        self.cpu = cpu
        self.server_cpu = server_cpu
        self.stdout = stdout


def process_cpu(pid):
    """CPU seconds (user + system) used so far by process pid, 0 if gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICK


def measure(cmd, work, server_pid):
    """Runs cmd to its end through run_measured (MEASURE), with stdout and
    stderr in files under work; raises BenchError when it fails."""
    out_path = work / "last.stdout"
    err_path = work / "last.stderr"
    figures = work / "last.figures"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        server_before = process_cpu(server_pid)
        rc = subprocess.run([MEASURE, str(figures), *cmd], stdout=out, stderr=err,
                            stdin=subprocess.DEVNULL).returncode
        server_after = process_cpu(server_pid)
    stdout = out_path.read_text(errors="replace")
    if rc != 0:
        raise BenchError(f"{cmd[0]} exited with {rc}: "
                         f"{stdout[-500:]}{err_path.read_text(errors='replace')[-500:]}")
    wall, rss, user, system = figures.read_text().split()
    return Run(float(wall), int(rss), float(user) + float(system),
               server_after - server_before, stdout)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.hexdigest()


def size_text(n):
    if n >= GiB and n % GiB == 0:
        return f"{n // GiB} GiB"
    if n >= MiB:
        return f"{n / MiB:g} MiB"
    return f"{n / 1024:g} KiB"


# ---------------------------------------------------------------- the tools

class Tools:
    def __init__(self, args, work):
        self.norv_bin = args.norv
        self.plugins = args.plugins
        self.work = work
        self.curl_bin = shutil.which("curl") or "/usr/bin/curl"
        self.scripts = 0

    def private_file(self, suffix, lines):
        """A new file under work holding lines, readable by the user only:
        upload scripts and curl configs hold the FTP password."""
        self.scripts += 1
        path = self.work / f"bench{self.scripts}{suffix}"
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def script(self, lines):
        return self.private_file(".norv", lines)

    def norv(self, script, server_pid, expect, extra_args=()):
        """Runs a norv script; every line of expect must be in its output and
        no console error may appear."""
        run = measure([self.norv_bin, "--plugins", self.plugins, "--timeout", "600",
                       *extra_args, str(script)], self.work, server_pid)
        lines = run.stdout.splitlines()
        errors = [l for l in lines if " error: " in l]
        missing = [e for e in expect if e not in lines]
        if errors or missing:
            raise BenchError(f"norv: expected {missing[:3]}, errors {errors[:3]}; "
                             f"output ends: {run.stdout[-400:]}")
        return run

    def norv_get(self, args, server_pid):
        """Runs norv get with args (quiet); it must exit 0."""
        return measure([self.norv_bin, "--plugins", self.plugins, "get", "-q", *args], self.work, server_pid)

    def curl_config(self, lines):
        return self.private_file(".curlrc", lines)

    def curl(self, args, server_pid):
        return measure([self.curl_bin, "-s", "-S", "--fail", *args], self.work, server_pid)


def summarise(runs_norv, runs_curl):
    """For each tool: the median wall time and CPU shares, the highest peak RSS."""
    def summary(runs):
        wall = statistics.median(r.wall for r in runs)
        return {
            "wall": wall,
            "rss_kib": max(r.rss_kib for r in runs),
            "cpu": statistics.median(r.cpu / r.wall for r in runs),
            "server": statistics.median(r.server_cpu / r.wall for r in runs),
        }
    return summary(runs_norv), summary(runs_curl)


def side_by_side(count, run_norv, run_curl, reset):
    """Runs norv and curl count times each, alternating which goes first so
    that neither always meets a warmer cache; reset() runs before each."""
    ours, theirs = [], []
    for i in range(count):
        order = (("n", run_norv), ("c", run_curl)) if i % 2 == 0 else (("c", run_curl), ("n", run_norv))
        for who, fn in order:
            reset()
            (ours if who == "n" else theirs).append(fn())
    return summarise(ours, theirs)


# ---------------------------------------------------------------- output

class Table:
    HEAD = (f"{'benchmark':<34} {'norv':>14} {'curl':>14} {'ratio':>6}  "
            f"{'norv peak RSS':<28} {'norv CPU':>8}  {'server CPU norv/curl':>20}")

    def __init__(self):
        print(self.HEAD)
        print("-" * len(self.HEAD), flush=True)

    def row(self, name, ours, theirs, ratio, rss, cpu, server):
        print(f"{name:<34} {ours:>14} {theirs:>14} {ratio:>6}  {rss:<28} {cpu:>8}  {server:>20}",
              flush=True)

    def rate_row(self, name, count, unit, ours, theirs):
        """A row of count things done by each tool: things per second, the
        ratio, norv's peak RSS and CPU, and the server's CPU beside each."""
        self.row(name, f"{count / ours['wall']:.0f} {unit}/s", f"{count / theirs['wall']:.0f} {unit}/s",
                 f"{theirs['wall'] / ours['wall']:.2f}", f"{ours['rss_kib'] / 1024:.1f} MiB",
                 pct(ours["cpu"]), f"{pct(ours['server'])}/{pct(theirs['server'])}")


def rate_text(nbytes, seconds):
    return f"{nbytes / MiB / seconds:.0f} MiB/s"


def pct(x):
    return f"{100 * x:.0f}%"


def rss_text(pairs):
    """'7.1 MiB @64 MiB, 7.2 MiB @1 GiB' from (file size, rss KiB) pairs."""
    return ", ".join(f"{kib / 1024:.1f} MiB @{size_text(size)}" for size, kib in pairs)


# ---------------------------------------------------------------- benchmarks

class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.tools = Tools(args, work)
        self.root = work / "root"
        self.out = work / "out"
        self.root.mkdir()
        self.out.mkdir()
        self.table = None
        self.http = None
        self.https = None
        self.https2 = None
        self.ftp = None
        self.ftps = None
        self.sshd = None
        quick = args.quick
        self.big = 64 * MiB if quick else GiB
        self.small = 8 * MiB if quick else 64 * MiB
        self.files = args.files or (100 if quick else 500)
        self.get_files = args.get_files or (200 if quick else 2000)
        self.posts_count = args.posts or (200 if quick else 2000)
        self.parallel = args.parallel or 200
        self.parallel_size = args.parallel_size or MiB
        self.file_size = 4096
        self.text_size = 16 * MiB if quick else 64 * MiB
        self.entries = 20000 if quick else 200000
        # Short runs are noisier: more of them in the quick mode.
        self.runs = args.runs or (7 if quick else 5)
        self.hashes = {}
        self.notes = []

    # -- data

    def make_data(self):
        t0 = time.perf_counter()
        for name, size in (("big.bin", self.big), ("small.bin", self.small)):
            with open(self.root / name, "wb") as f:
                subprocess.run(["head", "-c", str(size), "/dev/urandom"], stdout=f, check=True)
            self.hashes[name] = sha256_file(self.root / name)
        many = self.root / "many"
        many.mkdir()
        for i in range(self.files):
            (many / f"f{i:04d}.bin").write_bytes(os.urandom(self.file_size))
        # Text of LF-ended lines 40 to 100 bytes long, like a log or a table.
        letters = b"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ -_=+.,:;" * 3
        line_block = b"".join(b"%06d " % i + letters[i % 72:i % 72 + 33 + (i * 37) % 61] + b"\n"
                              for i in range(4096))
        with open(self.root / "text.txt", "wb") as f:
            left = self.text_size
            while left > 0:
                piece = line_block[:left]
                f.write(piece)
                left -= len(piece)
        # The same text gzip-compressed beside it, which nginx sends to a
        # client asking for gzip (so the server compresses nothing).
        with open(self.root / "text.txt", "rb") as src, gzip.open(self.root / "text.txt.gz", "wb", 6) as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
        bigdir = self.root / "bigdir"
        bigdir.mkdir()
        for i in range(self.entries):
            os.close(os.open(bigdir / f"entry-{i:06d}.dat", os.O_WRONLY | os.O_CREAT, 0o644))
        par = self.root / "par"
        par.mkdir()
        for i in range(self.parallel):
            (par / f"p{i:04d}.bin").write_bytes(os.urandom(self.parallel_size))
        getmany = self.root / "getmany"
        getmany.mkdir()
        for i in range(self.get_files):
            (getmany / f"g{i:04d}.bin").write_bytes(os.urandom(self.file_size))
        (self.root / "up").mkdir()
        self.notes.append(f"data made in {time.perf_counter() - t0:.1f} s")

    # -- servers

    def start_servers(self):
        """Fresh servers for each benchmark: pyftpdlib slows down after a
        large upload, which would otherwise colour the next benchmark."""
        self.stop_servers()
        self.http = Server("http", root=self.root)
        ca = self.work / "ca"
        self.https = Server("https", "--ca-dir", ca, root=self.root)
        self.https2 = Server("https", "--http2", "--ca-dir", ca, root=self.root)
        self.ftp = Server("ftp", root=self.root)
        # Both tools trust the test CA (one for both https servers) through
        # the environment.
        os.environ.update(self.https.env())

    def stop_servers(self):
        for s in (self.http, self.https, self.https2, self.ftp, self.ftps, self.sshd):
            if s is not None:
                s.stop()
        self.http = self.https = self.https2 = self.ftp = self.ftps = self.sshd = None

    # -- helpers

    def clear_out(self):
        shutil.rmtree(self.out, ignore_errors=True)
        self.out.mkdir()

    def download_script(self, url, dest=None, attrs=""):
        line = f"x download {url}" + (f" {dest}" if dest else "")
        return self.tools.script([f"new x trell.xfer @defaultdir {self.out}{attrs}", line,
                                  "wait x download 600"])

    def check_file(self, path, name, who):
        if sha256_file(path) != self.hashes[name]:
            raise BenchError(f"{who}: {path} differs from the source {name}")

    # -- 1 and 2: one big file to disk

    def big_download(self, server, label, path=lambda name: "/" + name, attrs="", curl_args=(), third=None):
        """One big file to disk; third, when given, is (label, function of
        the output path) for another tool timed in the same runs."""
        t = self.tools
        pid = server.info["pid"]
        url = server.url(path("big.bin"))
        ours_file = self.out / "big.bin"
        curl_file = self.out / "curl.bin"
        script = self.download_script(url, attrs=attrs)
        expect = [f"x dumpout: download 1 {ours_file}"]
        # Bytes checked once for each tool, then the timed runs.
        self.clear_out()
        t.norv(script, pid, expect)
        self.check_file(ours_file, "big.bin", "norv")
        t.curl([*curl_args, "-o", str(curl_file), url], pid)
        self.check_file(curl_file, "big.bin", "curl")
        other = []
        if third is not None:
            third_file = self.out / "third.bin"
            third[1](third_file, pid)
            self.check_file(third_file, "big.bin", third[0])

        def curl_then_third():
            run = t.curl([*curl_args, "-o", str(curl_file), url], pid)
            if third is not None:
                other.append(third[1](self.out / "third.bin", pid))
            return run

        ours, theirs = side_by_side(
            self.runs,
            lambda: t.norv(script, pid, expect),
            curl_then_third,
            self.clear_out)
        if other:
            wall = statistics.median(r.wall for r in other)
            self.notes.append(f"{label} download: {third[0]} {rate_text(self.big, wall)} in the same runs, "
                              f"ratio {wall / ours['wall']:.2f} (its time / norv's, as the ratio column)")
        small = t.norv(self.download_script(server.url(path("small.bin")), attrs=attrs), pid,
                       [f"x dumpout: download 1 {self.out / 'small.bin'}"])
        self.clear_out()
        self.table.row(f"{label} {size_text(self.big)} -> disk",
                       rate_text(self.big, ours["wall"]), rate_text(self.big, theirs["wall"]),
                       f"{theirs['wall'] / ours['wall']:.2f}",
                       rss_text([(self.small, small.rss_kib), (self.big, ours["rss_kib"])]),
                       pct(ours["cpu"]), f"{pct(ours['server'])}/{pct(theirs['server'])}")
        self.notes.append(f"{label} download: curl peak RSS {theirs['rss_kib'] / 1024:.1f} MiB")

    # -- over TLS and SSH

    def ftps_download(self):
        # FTP over TLS, TLS from the first byte, on the same CA as https.
        self.ftps = Server("ftp", "--tls", "implicit", "--ca-dir", self.work / "ca", root=self.root)
        self.big_download(self.ftps, "ftps")
        self.notes.append("ftps: norv speaks TLS 1.2 at most over FTP, curl its default (TLS 1.3)")

    def sftp_download(self):
        s = self.sshd = Server("sshd", root=self.root)
        key, known = s.info["key"], s.info["known_hosts"]

        def openssh_sftp(target, pid):
            return measure(["sftp", "-q", "-i", key, "-o", f"UserKnownHostsFile={known}", "-o", "BatchMode=yes",
                            "-P", str(s.port), f"{s.user}@127.0.0.1:{self.root / 'big.bin'}", str(target)],
                           self.work, pid)

        self.big_download(s, "sftp", path=lambda name: str(self.root / name),
                          attrs=f" @sshkey {key} @knownhosts {known}",
                          curl_args=("--key", key, "--hostpubsha256", s.info["host_key_sha256"][len("SHA256:"):],
                                     "-u", f"{s.user}:"),
                          third=("OpenSSH sftp", openssh_sftp))

    # -- norv get beside curl, as a user types them

    def get_big(self):
        t = self.tools
        pid = self.http.info["pid"]
        url = self.http.url("/big.bin")
        ours_file = self.out / "norv.bin"
        curl_file = self.out / "curl.bin"
        self.clear_out()
        t.norv_get([url, "-o", str(ours_file)], pid)
        self.check_file(ours_file, "big.bin", "norv get")
        t.curl(["-o", str(curl_file), url], pid)
        self.check_file(curl_file, "big.bin", "curl")
        ours, theirs = side_by_side(self.runs, lambda: t.norv_get([url, "-o", str(ours_file)], pid),
                                    lambda: t.curl(["-o", str(curl_file), url], pid), self.clear_out)
        self.clear_out()
        self.table.row(f"norv get -o, http {size_text(self.big)}",
                       rate_text(self.big, ours["wall"]), rate_text(self.big, theirs["wall"]),
                       f"{theirs['wall'] / ours['wall']:.2f}", f"{ours['rss_kib'] / 1024:.1f} MiB",
                       pct(ours["cpu"]), f"{pct(ours['server'])}/{pct(theirs['server'])}")

    def get_many(self):
        t = self.tools
        pid = self.http.info["pid"]
        names = [f"g{i:04d}.bin" for i in range(self.get_files)]
        urls = [self.http.url("/getmany/" + n) for n in names]
        ours_args = ["-d", str(self.out), *urls]
        curl_args = []
        for n, u in zip(names, urls):
            curl_args += ["-o", str(self.out / ("c-" + n)), u]
        self.clear_out()
        t.norv_get(ours_args, pid)
        t.curl(curl_args, pid)
        for n in names:
            src = (self.root / "getmany" / n).read_bytes()
            for got in (self.out / n, self.out / ("c-" + n)):
                if got.read_bytes() != src:
                    raise BenchError(f"{got} differs from the source")
        ours, theirs = side_by_side(self.runs, lambda: t.norv_get(ours_args, pid),
                                    lambda: t.curl(curl_args, pid), self.clear_out)
        self.clear_out()
        self.table.rate_row(f"norv get, {self.get_files} x {size_text(self.file_size)} URLs", self.get_files,
                            "files", ours, theirs)
        self.notes.append(f"norv get: {self.get_files} URLs on one command line (`norv get -q -d OUT URL...`) "
                          f"beside one curl with -o FILE URL for each; both keep one connection")

    # -- 3: many small files one after another

    def many_files(self, server, label):
        t = self.tools
        pid = server.info["pid"]
        names = [f"f{i:04d}.bin" for i in range(self.files)]

        def tools_for(count):
            """The norv script, its expected reports and the curl config for
            the first count files."""
            lines = [f"new x trell.xfer @defaultdir {self.out}"]
            for n in names[:count]:
                lines += [f"x download {server.url('/many/' + n)}", "wait x download 60"]
            config = t.curl_config([f'url = "{server.url("/many/" + n)}"\n'
                                    f'output = "{self.out / ("c-" + n)}"' for n in names[:count]])
            return (t.script(lines), [f"x dumpout: download 1 {self.out / n}" for n in names[:count]],
                    ["--config", str(config)])

        script, expect, curl_args = tools_for(self.files)
        self.clear_out()
        t.norv(script, pid, expect)
        t.curl(curl_args, pid)
        for n in names:
            src = (self.root / "many" / n).read_bytes()
            for got in (self.out / n, self.out / ("c-" + n)):
                if got.read_bytes() != src:
                    raise BenchError(f"{got} differs from the source")
        ours, theirs = side_by_side(self.runs, lambda: t.norv(script, pid, expect),
                                    lambda: t.curl(curl_args, pid), self.clear_out)
        # One file alone gives each tool's start-up, to tell it from the
        # cost of each further file.
        script1, expect1, curl_args1 = tools_for(1)
        ours1, theirs1 = side_by_side(self.runs, lambda: t.norv(script1, pid, expect1),
                                      lambda: t.curl(curl_args1, pid), self.clear_out)
        self.clear_out()
        self.table.rate_row(f"{label} {self.files} x {size_text(self.file_size)} in turn", self.files, "files",
                            ours, theirs)
        each_ours = (ours["wall"] - ours1["wall"]) / (self.files - 1)
        each_theirs = (theirs["wall"] - theirs1["wall"]) / (self.files - 1)
        self.notes.append(
            f"{label} small files: start-up with one file norv {ours1['wall'] * 1000:.1f} ms, curl "
            f"{theirs1['wall'] * 1000:.1f} ms; each further file norv {each_ours * 1e6:.0f} us, curl "
            f"{each_theirs * 1e6:.0f} us (ratio {each_theirs / each_ours:.2f})")

    # -- many files at once, one object each, in one process

    def parallel_files(self, server=None, label="http", curl_extra=()):
        t = self.tools
        server = server or self.http
        pid = server.info["pid"]
        names = [f"p{i:04d}.bin" for i in range(self.parallel)]
        lines = [f"new o{i} trell.xfer @defaultdir {self.out}" for i in range(self.parallel)]
        lines += [f"o{i} download {server.url('/par/' + n)}" for i, n in enumerate(names)]
        lines += [f"wait o{i} download 600" for i in range(self.parallel)]
        script = t.script(lines)
        expect = [f"o{i} dumpout: download 1 {self.out / n}" for i, n in enumerate(names)]
        config = t.curl_config([f'url = "{server.url("/par/" + n)}"\n'
                                f'output = "{self.out / ("c-" + n)}"' for n in names])
        curl_args = [*curl_extra, "--parallel", "--parallel-max", str(self.parallel), "--config", str(config)]
        self.clear_out()
        t.norv(script, pid, expect)
        t.curl(curl_args, pid)
        for n in names:
            src = (self.root / "par" / n).read_bytes()
            for got in (self.out / n, self.out / ("c-" + n)):
                if got.read_bytes() != src:
                    raise BenchError(f"{got} differs from the source")
        ours, theirs = side_by_side(self.runs, lambda: t.norv(script, pid, expect),
                                    lambda: t.curl(curl_args, pid), self.clear_out)
        self.clear_out()
        self.table.row(f"{label} {self.parallel} x {size_text(self.parallel_size)} at once",
                       f"{ours['wall']:.3f} s", f"{theirs['wall']:.3f} s",
                       f"{theirs['wall'] / ours['wall']:.2f}",
                       f"{ours['rss_kib'] / 1024:.1f} MiB (curl {theirs['rss_kib'] / 1024:.1f})",
                       pct(ours["cpu"]), f"{pct(ours['server'])}/{pct(theirs['server'])}")
        self.notes.append(f"{label} at once: {self.parallel} objects in one norv process beside "
                          f"`curl {' '.join(curl_extra)} --parallel --parallel-max {self.parallel}`".replace("  ", " "))

    # -- 4: a text into the matrix

    def matrix_text(self):
        t = self.tools
        pid = self.http.info["pid"]
        url = self.http.url("/text.txt")
        script = t.script([f"new x trell.xfer @defaultdir {self.out}", f"x download {url} matrix",
                           "wait x download 600"])
        expect = ["x dumpout: download 1 matrix"]
        # Checked once: the printed matrix holds the text's lines, one a row.
        printed = t.norv(t.script([f"new x trell.xfer @defaultdir {self.out}",
                                   f"x download {url} matrix", "wait x download 600", "print x"]),
                         pid, expect).stdout.splitlines()
        lines = (self.root / "text.txt").read_bytes().decode().split("\n")
        if lines[-1] == "":
            lines.pop()
        width = max(len(l) for l in lines)
        start = printed.index(f"x matrix: char 1 {width} {len(lines)}") + 1 \
            if f"x matrix: char 1 {width} {len(lines)}" in printed else None
        if start is None or printed[start:start + len(lines)] != lines:
            raise BenchError(f"matrix: the printed matrix differs from the text "
                             f"({[l for l in printed if ' matrix: ' in l][:1]})")
        ours, theirs = side_by_side(
            self.runs,
            lambda: t.norv(script, pid, expect),
            lambda: t.curl(["-o", "/dev/null", url], pid),
            lambda: None)
        self.table.row(f"http {size_text(self.text_size)} text -> matrix",
                       f"{ours['wall']:.3f} s", f"{theirs['wall']:.3f} s", "-",
                       f"{ours['rss_kib'] / 1024:.1f} MiB", pct(ours["cpu"]),
                       f"{pct(ours['server'])}/{pct(theirs['server'])}")
        self.notes.append(f"matrix: a {width} x {len(lines)} char matrix; the curl column is "
                          f"`curl -s -o /dev/null` of the same text, for reference (curl has no matrix)")

    # -- a gzip-compressed text into the matrix, beside the same uncompressed

    def matrix_gzip(self):
        t = self.tools
        pid = self.https2.info["pid"]
        url = self.https2.url("/text.txt")

        def script_for(compressed):
            return t.script([f"new x trell.xfer @defaultdir {self.out} @compressed {compressed}",
                             f"x download {url} matrix", "wait x download 600", "x gettransferred"])

        expect = ["x dumpout: download 1 matrix", f"x dumpout: transferred {self.text_size}"]
        plain, coded = script_for(0), script_for(1)
        t.norv(coded, pid, expect)
        # The three interleaved, each run starting with another of them.
        tools = [lambda: t.norv(coded, pid, expect), lambda: t.norv(plain, pid, expect),
                 lambda: t.curl(["--compressed", "-o", "/dev/null", url], pid)]
        runs = [[], [], []]
        for i in range(self.runs):
            for k in range(3):
                j = (i + k) % 3
                runs[j].append(tools[j]())
        ours_gz, ours_plain = summarise(runs[0], runs[1])
        curl_gz, _ = summarise(runs[2], runs[2])
        self.table.row(f"https {size_text(self.text_size)} gzip text -> matrix",
                       f"{ours_gz['wall']:.3f} s", f"{curl_gz['wall']:.3f} s",
                       f"{ours_gz['wall'] / ours_plain['wall']:.2f}x plain",
                       f"{ours_gz['rss_kib'] / 1024:.1f} MiB", pct(ours_gz["cpu"]),
                       f"{pct(ours_gz['server'])}/{pct(curl_gz['server'])}")
        self.notes.append(f"gzip matrix: compressed 1 beside compressed 0 of the same text over HTTP/2 "
                          f"({ours_plain['wall']:.3f} s uncompressed; the ratio is compressed / uncompressed, "
                          f"at most 1.2 wanted); the curl column is `curl --compressed -o /dev/null`; "
                          f"{(self.root / 'text.txt.gz').stat().st_size / MiB:.1f} MiB on the wire")

    # -- 5: upload of a big file

    def upload(self):
        t = self.tools
        ftp = self.ftp
        pid = ftp.info["pid"]
        folder = ftp.url("/up/")
        up = self.root / "up"

        def script_for(name):
            return t.script([f"new x trell.xfer @defaultdir {self.out} @username {ftp.user} "
                             f"@password {ftp.password}",
                             f"x upload {name} {folder}", "wait x upload 600"])

        script = script_for("big.bin")
        expect = [f"x dumpout: upload 1 {folder}"]
        extra = ["--path", str(self.root)]
        config = t.curl_config([f'user = "{ftp.user}:{ftp.password}"'])
        curl_args = ["--config", str(config), "-T", str(self.root / "big.bin"), folder]

        def reset():
            shutil.rmtree(up, ignore_errors=True)
            up.mkdir()

        reset()
        t.norv(script, pid, expect, extra)
        self.check_file(up / "big.bin", "big.bin", "norv upload")
        reset()
        t.curl(curl_args, pid)
        self.check_file(up / "big.bin", "big.bin", "curl upload")
        ours, theirs = side_by_side(self.runs, lambda: t.norv(script, pid, expect, extra),
                                    lambda: t.curl(curl_args, pid), reset)
        reset()
        small = t.norv(script_for("small.bin"), pid, expect, extra)
        reset()
        self.table.row(f"ftp upload {size_text(self.big)}",
                       rate_text(self.big, ours["wall"]), rate_text(self.big, theirs["wall"]),
                       f"{theirs['wall'] / ours['wall']:.2f}",
                       rss_text([(self.small, small.rss_kib), (self.big, ours["rss_kib"])]),
                       pct(ours["cpu"]), f"{pct(ours['server'])}/{pct(theirs['server'])}")

    # -- requests with a body: many small POSTs, one big PUT

    def posts(self):
        """POSTs of 1 KiB of JSON one after another over one connection, each
        answer into the matrix, beside one curl -K with the same requests."""
        t = self.tools
        pid = self.http.info["pid"]
        body = '{"data":"' + "x" * (1024 - 11) + '"}'
        assert len(body) == 1024
        (self.work / "body.json").write_text(body)
        urls = [self.http.url(f"/post/{i}") for i in range(self.posts_count)]
        quoted = body.replace("\\", "\\\\").replace('"', '\\"')
        lines = [f'new x trell.xfer @contenttype application/json @body "{quoted}"']
        for u in urls:
            lines += [f"x download {u} matrix", "wait x download 60"]
        script = t.script(lines)
        expect = ["x dumpout: download 1 matrix"]
        config = t.curl_config([f'data-binary = "@{self.work / "body.json"}"',
                                'header = "Content-Type: application/json"'] + [f'url = "{u}"' for u in urls])
        curl_args = ["--config", str(config)]
        run = t.norv(script, pid, expect)
        if run.stdout.count("x dumpout: download 1 matrix") != self.posts_count:
            raise BenchError("norv: not every POST was answered")
        if t.curl(curl_args, pid).stdout.count('{"ok": true}') != self.posts_count:
            raise BenchError("curl: not every POST was answered")
        ours, theirs = side_by_side(self.runs, lambda: t.norv(script, pid, expect),
                                    lambda: t.curl(curl_args, pid), lambda: None)
        self.table.rate_row(f"http {self.posts_count} POSTs of 1 KiB in turn", self.posts_count, "req",
                            ours, theirs)
        self.notes.append(f"POSTs: {self.posts_count} downloads into the matrix with @body (1 KiB of JSON) beside "
                          f"curl -K with data-binary and {self.posts_count} url lines; nginx answers each with "
                          f"13 bytes; both keep one connection")

    def put(self):
        """One big file PUT to nginx's WebDAV module beside curl -T."""
        t = self.tools
        pid = self.http.info["pid"]
        folder = self.http.url("/dav/up/")
        up = self.root / "up"

        def script_for(name):
            return t.script([f"new x trell.xfer", f"x upload {self.root / name} {folder}", "wait x upload 600"])

        def reset():
            shutil.rmtree(up, ignore_errors=True)
            up.mkdir()

        script = script_for("big.bin")
        expect = [f"x dumpout: upload 1 {folder}"]
        curl_args = ["-o", "/dev/null", "-T", str(self.root / "big.bin"), folder]
        reset()
        t.norv(script, pid, expect)
        self.check_file(up / "big.bin", "big.bin", "norv put")
        reset()
        t.curl(curl_args, pid)
        self.check_file(up / "big.bin", "big.bin", "curl put")
        ours, theirs = side_by_side(self.runs, lambda: t.norv(script, pid, expect),
                                    lambda: t.curl(curl_args, pid), reset)
        reset()
        small = t.norv(script_for("small.bin"), pid, expect)
        reset()
        self.table.row(f"http PUT {size_text(self.big)}",
                       rate_text(self.big, ours["wall"]), rate_text(self.big, theirs["wall"]),
                       f"{theirs['wall'] / ours['wall']:.2f}",
                       rss_text([(self.small, small.rss_kib), (self.big, ours["rss_kib"])]),
                       pct(ours["cpu"]), f"{pct(ours['server'])}/{pct(theirs['server'])}")
        self.notes.append("PUT: nginx's WebDAV module writes the body into a temporary file and renames it; "
                          "the same for both tools")

    # -- 6: a big folder listing

    def listing(self):
        t = self.tools
        pid = self.ftp.info["pid"]
        url = self.ftp.url("/bigdir/")
        script = self.download_script(url, "listing.txt", " @dir_list 1")
        expect = [f"x dumpout: download 1 {self.out / 'listing.txt'}"]
        raw = self.out / "raw.txt"

        self.clear_out()
        t.norv(script, pid, expect)
        t.curl(["-o", str(raw), url], pid)
        rendered = (self.out / "listing.txt").read_bytes().count(b"\n")
        listed = raw.read_bytes().count(b"\n")
        if rendered != self.entries or listed != self.entries:
            raise BenchError(f"listing: norv rendered {rendered} lines, curl got {listed}, "
                             f"the folder holds {self.entries}")
        ours, theirs = side_by_side(
            self.runs,
            lambda: t.norv(script, pid, expect),
            lambda: t.curl(["-o", str(raw), url], pid),
            self.clear_out)
        self.clear_out()
        self.table.row(f"ftp listing {self.entries} entries",
                       f"{self.entries / ours['wall'] / 1000:.0f}k ent/s",
                       f"{self.entries / theirs['wall'] / 1000:.0f}k ent/s",
                       f"{theirs['wall'] / ours['wall']:.2f}",
                       f"{ours['rss_kib'] / 1024:.1f} MiB", pct(ours["cpu"]),
                       f"{pct(ours['server'])}/{pct(theirs['server'])}")
        self.notes.append("listing: norv renders each entry into a line of the file; curl saves the "
                        "raw LIST text")

    def run(self, only):
        self.make_data()
        self.table = Table()
        benches = {
            "http": lambda: self.big_download(self.http, "http"),
            "https": lambda: self.big_download(self.https, "https"),
            "ftp": lambda: self.big_download(self.ftp, "ftp"),
            "ftps": self.ftps_download,
            "sftp": self.sftp_download,
            "many": lambda: self.many_files(self.http, "http"),
            "ftpmany": lambda: self.many_files(self.ftp, "ftp"),
            "parallel": self.parallel_files,
            "h2parallel": lambda: self.parallel_files(self.https2, "https h2", ("--http2",)),
            "h2many": lambda: self.many_files(self.https2, "https h2"),
            "gzmatrix": self.matrix_gzip,
            "matrix": self.matrix_text,
            "upload": self.upload,
            "posts": self.posts,
            "put": self.put,
            "listing": self.listing,
            "get": self.get_big,
            "getmany": self.get_many,
        }
        failed = 0
        for name, fn in benches.items():
            if only and name not in only:
                continue
            try:
                self.start_servers()
                fn()
            except BenchError as e:
                failed += 1
                print(f"{name}: FAILED: {e}", flush=True)
        print()
        for n in self.notes:
            print(f"note: {n}")
        print(f"note: medians of {self.runs} runs each; ratio = curl time / norv time "
              f"(ours/curl throughput); server CPU = the server process's CPU time / wall time")
        return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--norv", required=True)
    parser.add_argument("--plugins", required=True)
    parser.add_argument("--run-measured", help="the run_measured program "
                        "(default: bench/run_measured in the build folder of --norv)")
    parser.add_argument("--quick", action="store_true", help="small sizes, for a run under a minute")
    parser.add_argument("--runs", type=int, help="runs of each tool per benchmark (default 5, 7 with --quick)")
    parser.add_argument("--only", help="comma-separated: http,https,ftp,ftps,sftp,many,ftpmany,parallel,h2parallel,"
                        "h2many,matrix,gzmatrix,upload,posts,put,listing,get,getmany")
    parser.add_argument("--files", type=int, help="small files one after another (default 500, 100 with --quick)")
    parser.add_argument("--get-files", type=int, help="small files given to one norv get (default 2000, 200 with "
                        "--quick)")
    parser.add_argument("--posts", type=int, help="POSTs one after another (default 2000, 200 with --quick)")
    parser.add_argument("--parallel", type=int, help="downloads at once (default 200)")
    parser.add_argument("--parallel-size", type=int, help="bytes of each download at once (default 1 MiB)")
    args = parser.parse_args()
    only = set(args.only.split(",")) if args.only else set()
    global MEASURE
    MEASURE = args.run_measured or str(Path(args.norv).resolve().parents[1] / "bench" / "run_measured")

    # SIGTERM (e.g. from bench.sh's trap) unwinds like Ctrl-C, so the
    # servers are stopped and the folder removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = Path(tempfile.mkdtemp(prefix="xfer-bench-", dir="/tmp"))
    bench = Bench(args, work)
    try:
        failed = bench.run(only)
    finally:
        bench.stop_servers()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
