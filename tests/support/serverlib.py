"""Plumbing shared by every loopback test server started through serve.py:
the READY line, stopping on SIGTERM / SIGINT / stdin EOF / parent death,
free ports and readiness probes. Nothing here writes to stdout except
announce_ready()."""
import ctypes
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

LOOPBACK = "127.0.0.1"
_PR_SET_PDEATHSIG = 1


def die_with_parent(sig=signal.SIGTERM):
    """Asks the kernel to send sig to this process when its parent exits.
    Best effort only: some kernels accept the request and never send the
    signal, so StopSignal and Watchdog do not rely on it."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
    except (OSError, AttributeError):
        return


def child_dies_with_parent():
    """preexec_fn for subprocess.Popen (see die_with_parent)."""
    die_with_parent(signal.SIGKILL)


_WATCHDOG = r"""
import os, shutil, signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
folder, kills, pending = sys.argv[1], {}, b""
while True:
    chunk = os.read(0, 4096)
    if not chunk:
        break
    pending += chunk
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        word, _, rest = line.decode().partition(" ")
        if word == "kill":
            pid, name = rest.split(" ", 1)
            kills[int(pid)] = name.encode()
        elif word == "forget":
            kills.pop(int(rest), None)
for pid, name in kills.items():
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if name in f.read():
                os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
shutil.rmtree(folder, ignore_errors=True)
"""


class Watchdog:
    """A tiny process that cleans up after this one however it ends, even by
    SIGKILL: it waits for the end of a pipe whose only writer is this
    process, then kills the processes it was told to watch (when their
    command line still holds the given name) and removes the temporary
    folder."""

    def __init__(self, folder):
        read_end, self._write_end = os.pipe()
        self._proc = subprocess.Popen([sys.executable, "-c", _WATCHDOG, folder],
                                      stdin=read_end, stdout=subprocess.DEVNULL)
        os.close(read_end)

    def _send(self, line):
        os.write(self._write_end, (line + "\n").encode())

    def watch(self, pid, name):
        self._send(f"kill {pid} {name}")

    def forget(self, pid):
        self._send(f"forget {pid}")

    def close(self):
        """Called at an orderly end: the watchdog removes the folder and exits."""
        os.close(self._write_end)
        self._proc.wait()


class StopSignal:
    """Set once the server should stop: SIGTERM or SIGINT, standard input
    closed (only when it is a pipe or socket, so a server started from a
    terminal or with </dev/null keeps running), or the parent gone (checked
    twice a second).
    Callbacks given to on_stop run once, from whichever thread saw it."""

    def __init__(self):
        self._event = threading.Event()
        self._callbacks = []
        self._lock = threading.Lock()
        self._parent = os.getppid()
        signal.signal(signal.SIGTERM, self._on_signal)
        signal.signal(signal.SIGINT, self._on_signal)
        die_with_parent(signal.SIGTERM)
        if os.getppid() != self._parent:  # the parent died before prctl
            self.set()
        if _stdin_is_pipe():
            threading.Thread(target=self._watch_stdin, daemon=True).start()
        threading.Thread(target=self._watch_parent, daemon=True).start()

    def _on_signal(self, signum, frame):
        self.set()

    def _watch_stdin(self):
        try:
            while os.read(sys.stdin.fileno(), 4096):
                pass
        except OSError:
            pass
        self.set()

    def _watch_parent(self):
        while not self._event.wait(0.5):
            if os.getppid() != self._parent:
                self.set()

    def on_stop(self, callback):
        with self._lock:
            if not self._event.is_set():
                self._callbacks.append(callback)
                return
        callback()

    def set(self):
        with self._lock:
            if self._event.is_set():
                return
            self._event.set()
            callbacks, self._callbacks = self._callbacks, []
        for cb in callbacks:
            cb()

    def is_set(self):
        return self._event.is_set()

    def wait(self, timeout=None):
        return self._event.wait(timeout)


def _stdin_is_pipe():
    try:
        mode = os.fstat(sys.stdin.fileno()).st_mode
    except (OSError, ValueError, AttributeError):
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


def announce_ready(info):
    """Prints the one line a launcher waits for: READY and a JSON object."""
    sys.stdout.write("READY " + json.dumps(info, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def log(*parts):
    print("serve:", *parts, file=sys.stderr, flush=True)


def reserve_port(host=LOOPBACK):
    """Binds a socket to a free port without listening and returns it. Held
    open while another program (nginx) binds the same port with
    SO_REUSEADDR, it keeps other bind(0) callers off that port; close it
    once the server listens."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0))
    return s


def wait_for_port(port, alive, timeout=10.0, host=LOOPBACK):
    """True once a TCP connection to host:port succeeds while alive() holds;
    False when alive() fails or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive():
            return False
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def tail(path, size=2000):
    """The last size characters of a server's log file, or "" when it cannot
    be read: what a start or exit failure shows of why."""
    try:
        with open(path, errors="replace") as f:
            return f.read()[-size:]
    except OSError:
        return ""


def stop_process(proc, grace=5.0):
    """Ends a server process this launcher started: SIGTERM, then SIGKILL
    after grace seconds."""
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
