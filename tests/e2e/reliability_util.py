"""Helpers of the reliability tests: a norv process fed line by line while
the test watches it (memory, descriptors, CPU time), and script lines that
act at the Nth message of an object."""
import os
import selectors
import subprocess
import time

import pytest


def sanitizer_build():
    """True when NORV_BIN is a sanitizer build (slower; leaks or races end
    the run), as CMake tells the tests in XFER_BUILD_SANITIZER (address,
    thread or none; a run by hand that sets nothing counts as none)."""
    return os.environ.get("XFER_BUILD_SANITIZER", "none") != "none"


def at_nth(name, selector, n, line):
    """An `on` line that runs LINE from inside the Nth SELECTOR message of
    NAME (counted from this line on). Each level adds the next one when its
    message arrives, so the innermost runs at the Nth message."""
    assert n >= 1
    for _ in range(n - 1):
        line = f"on {name} {selector} {line}"
    return f"on {name} {selector} {line}"


def proc_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for text in f:
            if text.startswith("VmRSS:"):
                return int(text.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def proc_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def proc_cpu_seconds(pid):
    """User plus system time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command name: state is field 3, utime 14 and stime 15.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share_when_quiet(pid, seconds, settle=5):
    """The share of one processor the process uses over `seconds` once it has
    gone quiet: first waits (at most `settle` s) until its CPU time stays
    still for 0.2 s, then samples it over `seconds`, both on the monotonic
    clock, so that a late wake-up of this test changes nothing."""
    deadline = time.monotonic() + settle
    still_since, last = time.monotonic(), proc_cpu_seconds(pid)
    while time.monotonic() - still_since < 0.2 and time.monotonic() < deadline:
        time.sleep(0.02)
        now = proc_cpu_seconds(pid)
        if now != last:
            still_since, last = time.monotonic(), now
    start, cpu0 = time.monotonic(), proc_cpu_seconds(pid)
    time.sleep(seconds)
    return (proc_cpu_seconds(pid) - cpu0) / (time.monotonic() - start)


class Finished:
    """The outcome of a LiveNorv run, read like the norv fixture's result."""

    def __init__(self, returncode, lines, stderr):
        self.returncode = returncode
        self.lines = lines
        self.stdout = "\n".join(lines)
        self.stderr = stderr

    def __repr__(self):
        tail = "\n".join(self.lines[-20:])
        return f"<norv rc={self.returncode}\n--stdout (end)--\n{tail}\n--stderr--\n{self.stderr[-3000:]}>"


class LiveNorv:
    """norv reading its script from a pipe: the test sends lines, reads the
    output as it comes and looks at the running process between the two.
    Every read is bounded by a deadline; close() ends the script and waits
    for the exit (the process is killed, by its own PID, only if it hangs)."""

    def __init__(self, norv_bin, args=(), cwd=None, env=None):
        cmd = [norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], *args, "-"]
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(cmd, cwd=cwd, env=full_env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self.lines = []
        self.times = []  # when each line was read (time.monotonic)
        self._buf = b""
        self._sel = selectors.DefaultSelector()
        self._sel.register(self.proc.stdout, selectors.EVENT_READ)

    def send(self, *lines):
        self.proc.stdin.write(("\n".join(lines) + "\n").encode())
        self.proc.stdin.flush()

    def read_until(self, predicate, timeout):
        """Reads output lines until predicate(line) holds for one; returns it.
        Fails the test after timeout seconds or when norv ends first."""
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self._buf:
                raw, self._buf = self._buf.split(b"\n", 1)
                line = raw.decode("utf-8", "surrogateescape")
                self.lines.append(line)
                self.times.append(time.monotonic())
                if predicate(line):
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                pytest.fail(f"norv: no expected line within {timeout} s; last lines: {self.lines[-5:]}")
            if not self._sel.select(min(left, 1.0)):
                continue
            chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
            if not chunk:
                err = self.proc.stderr.read().decode(errors="replace")
                pytest.fail(f"norv ended (rc {self.proc.wait()}) before the expected line; "
                            f"last lines: {self.lines[-5:]}; stderr: {err[-2000:]}")
            self._buf += chunk

    def close(self, timeout=60):
        """Ends the script; returns a Finished (as the norv fixture's result)."""
        try:
            out, err = self.proc.communicate(timeout=timeout)  # closes stdin: the script ends
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f"norv did not exit within {timeout} s after its script ended")
        rest = (self._buf + out).decode("utf-8", "surrogateescape").splitlines()
        self.lines += rest
        self._sel.close()
        return Finished(self.proc.returncode, self.lines, err.decode("utf-8", "surrogateescape"))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

