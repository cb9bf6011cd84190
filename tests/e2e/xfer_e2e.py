"""Small helpers for the transfer tests: reading norv's output lines,
comparing files, a download folder and a URL nothing answers."""
import functools
import hashlib
import os
import re
import shlex
import socket
import subprocess
import time

import pytest


def word(text):
    """A norv script word for text, quoted when it holds a blank, a quote or
    a backslash; norv prints a symbol the same way."""
    if text and not re.search(r'[\s"\\]', text):
        return text
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def new_object(name="x", **attrs):
    """A `new NAME trell.xfer @attr value ...` line."""
    args = " ".join(f"@{k} {word(str(v))}" for k, v in attrs.items())
    return f"new {name} trell.xfer {args}".rstrip()


def lines_of(result, kind, name="x"):
    """The texts of NAME's output lines of one kind (dumpout, error, post, outlet 0)."""
    prefix = f"{name} {kind}: "
    return [line[len(prefix):] for line in result.lines if line.startswith(prefix)]


def dump(result, name="x"):
    return lines_of(result, "dumpout", name)


def errors(result, name="x"):
    return lines_of(result, "error", name)


def reports(result, selector="download", name="x"):
    """The completion and failure reports: (status, target) pairs. Checks
    first that norv ran to its end cleanly (a sanitizer finding, a leak or a
    timed-out wait changes its exit status)."""
    assert result.returncode == 0, result
    out = []
    for text in dump(result, name):
        words = shlex.split(text)
        if words and words[0] == selector:
            out.append((int(words[1]), words[2] if len(words) > 2 else ""))
    return out


def percents(result, name="x"):
    return [float(t.split()[1]) for t in dump(result, name) if t.startswith("percent ")]


def ask_counts(name="x"):
    """The lines that report NAME's byte counts (after its transfer)."""
    return [f"{name} gettransferred", f"{name} getexpected"]


def byte_counts(result, name="x"):
    """(transferred, expected), as reported last; None for one not reported."""
    values = {}
    for text in dump(result, name):
        words = text.split()
        if len(words) == 2 and words[0] in ("transferred", "expected"):
            values[words[0]] = int(words[1])
    return values.get("transferred"), values.get("expected")


def matrix_rows(result, name="x"):
    """The rows printed by the last `print NAME`, decoded back into bytes."""
    header = f"{name} matrix: "
    starts = [i for i, line in enumerate(result.lines) if line.startswith(header)]
    assert starts, result
    start = starts[-1]
    height = int(result.lines[start].split()[-1])
    rows = result.lines[start + 1:start + 1 + height]
    return [unescape_row(r) for r in rows]


def listing_line(mode=None, owner=None, group=None, size=None, date=None, clock=None, name=b"", link=None):
    """A rendered listing line (bytes in, bytes out): mode and two blanks,
    owner and group right-aligned in 9, size in 9 and a blank, date in 10
    and time in 5 and a blank each, the name, " -> " and the link. A column
    that fills its width is set off from the one before by a blank, and so
    is a name that follows an owner or group."""
    line = b""

    def column(text, width):
        nonlocal line
        if len(text) >= width and line and not line.endswith(b" "):
            line += b" "
        line += text.rjust(width)

    if mode:
        line += mode + b"  "
    if owner is not None:
        column(owner, 9)
    if group is not None:
        column(group, 9)
    if size is not None:
        column(str(size).encode(), 9)
        line += b" "
    if date is not None:
        column(date, 10)
        line += b" " + clock.rjust(5) + b" "
    if line and not line.endswith(b" "):
        line += b" "
    line += name
    if link:
        line += b" -> " + link
    return line


def unescape_row(row):
    out = bytearray()
    raw = row.encode("utf-8", "surrogateescape")
    i = 0
    while i < len(raw):
        if raw[i:i + 2] == b"\\\\":
            out += b"\\"
            i += 2
        elif raw[i:i + 2] == b"\\x":
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def listing(folder):
    """The names in a folder, hidden ones included (a leftover partial file shows)."""
    return sorted(os.listdir(folder))


@pytest.fixture
def out(tmp_path):
    """An empty folder of the test to download into."""
    folder = tmp_path / "out"
    folder.mkdir()
    return folder


def refused_url():
    """An http URL on a loopback port nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there now
    return f"http://127.0.0.1:{port}/file.bin"


@functools.lru_cache(maxsize=None)
def _resolver_preload(binary):
    preload = [os.environ["TEST_RESOLVER"]]
    ldd = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    for line in ldd.splitlines():
        if "libasan" in line or "libtsan" in line:
            preload.insert(0, line.split("=>")[1].split()[0])
    return tuple(preload)


def resolver_env(slow=None, binary=None, **extra):
    """The environment that preloads the test resolver (tests/support), so
    that no name reaches the machine's name servers: names in slow ({name:
    seconds}) are answered late, other names are unknown. A sanitizer's
    runtime has to be the first library loaded, so it comes first when the
    binary (default: norv) uses one."""
    env = {"LD_PRELOAD": " ".join(_resolver_preload(binary or os.environ["NORV_BIN"])),
           "TEST_RESOLVER_SLOW": ",".join(f"{name}={s}" for name, s in (slow or {}).items())}
    env.update(extra)
    return env


def run_watching_memory(norv_bin, tmp_path, lines, kill_above_mib=1536, timeout=120):
    """Runs norv on a script and returns (output lines, peak RSS in MiB: its
    VmHWM as last seen while it ran), killing it (and failing) when its memory passes kill_above_mib or it
    does not end within timeout."""
    script = tmp_path / "memory.norv"
    script.write_text("\n".join(lines) + "\n")
    stdout = tmp_path / "memory.out"
    with open(stdout, "w") as sink:
        # The address sanitizer holds freed blocks back (its quarantine),
        # which would count as memory norv keeps: OpenSSL, say, allocates
        # and frees a buffer for each TLS record it writes.
        env = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                                    "quarantine_size_mb=0"])))
        proc = subprocess.Popen([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], str(script)],
                                cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT, env=env)
    peak_kib = 0
    deadline = time.monotonic() + timeout
    try:
        while True:
            # The peak since norv's exec (VmHWM), sampled until it ends:
            # the child's ru_maxrss would count this process's own memory,
            # which the child shared until its exec.
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    fields = dict(l.split(":", 1) for l in f if l.startswith(("VmRSS:", "VmHWM:")))
                rss = int(fields["VmRSS"].split()[0])
                peak_kib = max(peak_kib, int(fields["VmHWM"].split()[0]))
            except (OSError, KeyError, ValueError):
                rss = 0
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                proc.returncode = os.waitstatus_to_exitcode(status)
                break
            if rss > kill_above_mib * 1024 or time.monotonic() > deadline:
                proc.kill()
                proc.wait()
                pytest.fail(f"norv killed at {rss // 1024} MiB after {timeout - (deadline - time.monotonic()):.0f} s: "
                            f"{stdout.read_text()[-2000:]}")
            time.sleep(0.05)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, stdout.read_text()[-2000:]
    # VmHWM only while norv runs: a script that ends before the first look
    # says nothing of its memory (end it with a short sleep).
    assert peak_kib > 0, "norv ended before its memory was read"
    return stdout.read_text().splitlines(), peak_kib // 1024
