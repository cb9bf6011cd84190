"""norv at the prompt on a pseudo-terminal (line editing, the progress bar,
help, Ctrl-C), and how a script ends on SIGINT and SIGTERM."""
import os
import pty
import re
import select
import signal
import subprocess
import time

import pytest

from xfer_e2e import listing, out  # noqa: F401  (out is a fixture)


class Terminal:
    """norv with a pseudo-terminal as its standard input, output and error."""

    def __init__(self, norv_bin, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execv(norv_bin, [norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"]])
        self.seen = b""

    def expect(self, text, timeout=15):
        """Reads until text has been shown; returns everything up to it."""
        deadline = time.monotonic() + timeout
        want = text.encode()
        while want not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {text!r} in {self.seen!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"terminal closed before {text!r}: {self.seen!r}")
                self.seen += chunk
        at = self.seen.index(want) + len(want)
        before, self.seen = self.seen[:at], self.seen[at:]
        return before.decode(errors="replace")

    def send(self, text):
        os.write(self.fd, text.encode())

    def wait_exit(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.pid = None
                return os.waitstatus_to_exitcode(status)
            try:
                if select.select([self.fd], [], [], 0.1)[0]:
                    self.seen += os.read(self.fd, 4096)
            except OSError:
                time.sleep(0.05)
        raise AssertionError("norv did not exit")

    def close(self):
        if self.pid:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


@pytest.fixture
def terminal(norv_bin, tmp_path):
    term = Terminal(norv_bin, tmp_path)
    yield term
    term.close()


def drip_url(fault_server, size=400000):
    """A download that takes about ten seconds."""
    return fault_server.url(f"/drip?bytes={size}&delay=50&chunk={size // 200}")


def test_prompt_talks_to_xfer(terminal, tmp_path):
    terminal.expect("norv> ")
    terminal.send("getconvert\n")
    terminal.expect("xfer dumpout: convert 1")
    terminal.send("xfer getpercent\n")
    terminal.expect("xfer dumpout: percent 0")
    terminal.send("bogus\n")  # goes to xfer, which does not understand it
    terminal.expect("norv: -:3: xfer does not understand bogus")
    terminal.send("assist xfer outlet 1\n")
    terminal.expect("xfer assist: dumpout")
    terminal.send("\x04")
    assert terminal.wait_exit() == 0


def test_the_bar_replaces_the_percent_lines(terminal, tmp_path):
    source = tmp_path / "data.bin"
    source.write_bytes(os.urandom(3_000_000))
    (tmp_path / "out dir").mkdir()
    terminal.expect("norv> ")
    terminal.send("percent 1\n")
    terminal.send(f"defaultdir \"{tmp_path / 'out dir'}\"\n")
    terminal.send(f"download file://{source}\n")
    shown = terminal.expect("xfer dumpout: download 1")
    assert "dumpout: percent" not in shown
    # One bar, drawn again in place: no line break from its first drawing
    # to the report.
    bar = shown[shown.index("] "):]
    assert "] 100%  2.9 MiB / 2.9 MiB" in bar  # the byte counts beside the fraction
    assert "\n" not in bar
    terminal.send("quit\n")
    assert terminal.wait_exit() == 0
    assert (tmp_path / "out dir" / "data.bin").read_bytes() == source.read_bytes()


def test_the_bar_shows_the_bytes_the_rate_and_the_time_left(terminal, fault_server, tmp_path):
    terminal.expect("norv> ")
    terminal.send("percent 1\n")
    terminal.send(f"defaultdir {tmp_path}\n")
    terminal.send(f"download {drip_url(fault_server)}\n")
    # After a second the rate so far and the time left at that rate.
    shown = terminal.expect(" left  norv> ")
    bar = shown[shown.rindex("\r") + 1:]
    assert re.fullmatch(r"\x1b\[K\[[#.]+\] +\d+%  \d+\.\d KiB / 390\.6 KiB  \d+\.\d KiB/s  \d+ s left  norv> ", bar), bar
    terminal.send("abort\n")
    terminal.expect("xfer dumpout: download 0")
    terminal.send("\x04")
    assert terminal.wait_exit() == 0


def test_line_editing_and_history(terminal):
    terminal.expect("norv> ")
    terminal.send("getpercenz\x7ft\n")  # a typo rubbed out
    terminal.expect("xfer dumpout: percent 0")
    terminal.send("\x1b[A\n")  # the up arrow brings the line back
    terminal.expect("xfer dumpout: percent 0")
    terminal.send("\x04")
    assert terminal.wait_exit() == 0


def test_help_lists_commands_and_the_objects_attributes(terminal, tmp_path):
    terminal.expect("norv> ")
    terminal.send("help\n")
    shown = terminal.expect("objects: xfer")
    for form in ("new NAME CLASS [ARGS...]", "wait NAME SELECTOR [SECONDS]", "help [NAME]"):
        assert form in shown
    terminal.send("percent 1\n")
    terminal.send("password s3cret\n")
    terminal.send("help xfer\n")
    terminal.expect("xfer messages: upload download abort outputmatrix")
    shown = terminal.expect("passive")
    # Every attribute with its type and value; aliases share a line.
    assert re.search(r"percent +char +1", shown), shown
    assert re.search(r"url_dl, urldl +symbol", shown), shown
    assert re.search(r"defaultdir +symbol +" + re.escape(str(tmp_path)), shown), shown
    assert "s3cret" not in shown
    terminal.send("\x04")
    assert terminal.wait_exit() == 0


def test_ctrl_c_aborts_the_transfer_and_a_second_one_quits(terminal, fault_server, tmp_path):
    terminal.expect("norv> ")
    terminal.send("percent 1\n")
    terminal.send(f"defaultdir {tmp_path}\n")
    terminal.send(f"download {drip_url(fault_server)}\n")
    terminal.expect(" KiB  norv> ")  # the download runs: its bar is drawn
    terminal.send("\x03")
    terminal.expect("norv: interrupted: abort sent to xfer")
    terminal.expect("xfer dumpout: download 0")
    assert not (tmp_path / "drip").exists()
    time.sleep(1.2)  # a Ctrl-C after more than a second only aborts again
    terminal.send("\x03")
    terminal.expect("norv: interrupted")
    terminal.send("getconvert\n")
    terminal.expect("xfer dumpout: convert 1")  # the prompt goes on
    time.sleep(1.2)
    terminal.send("\x03")
    time.sleep(0.2)
    terminal.send("\x03")
    assert terminal.wait_exit() == 128 + signal.SIGINT


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_ends_a_script_without_a_partial_file(norv_bin, fault_server, out, tmp_path, signo):
    script = tmp_path / "slow.norv"
    script.write_text(f"new x trell.xfer @defaultdir \"{out}\" @percent 1\n"
                      f"x download {drip_url(fault_server)}\n"
                      "wait x download 60\n"
                      "echo not reached\n")
    proc = subprocess.Popen([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], str(script)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        # The download runs once its first progress report is out (after the
        # response's status).
        first = proc.stdout.readline()
        if first.startswith("x dumpout: httpstatus "):
            first = proc.stdout.readline()
        assert first.startswith("x dumpout: percent "), first
        proc.send_signal(signo)
        stdout, stderr = proc.communicate(timeout=15)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 128 + signo, (stdout, stderr)
    assert f"norv: {script}:3: interrupted by {signal.Signals(signo).name}" in stderr
    assert "not reached" not in stdout
    assert listing(out) == []


def test_a_signal_ends_a_script_read_from_standard_input(norv_bin, tmp_path):
    proc = subprocess.Popen([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], "-"], cwd=tmp_path,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        proc.stdin.write("echo first\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == "first\n"
        proc.send_signal(signal.SIGTERM)  # norv is waiting for the next line
        assert proc.wait(timeout=15) == 128 + signal.SIGTERM
    finally:
        proc.kill()
        proc.wait()
