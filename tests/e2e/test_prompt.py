"""norv at the prompt on a pseudo-terminal (line editing, the progress bar,
help, Ctrl-C), and how a script ends on SIGINT and SIGTERM."""
import fcntl
import os
import pty
import re
import struct
import termios
import select
import signal
import subprocess
import time

import pytest

from xfer_e2e import listing, out  # noqa: F401  (out is a fixture)


class Screen:
    """What a terminal of some columns shows after the bytes written to it:
    enough of a VT100 for the line editor and the bar (CR, LF, BS, erase to
    the end of the line or the screen, cursor up, to a column, left and
    right). Rows that scroll off stay in scroll-back; wraps counts the lines
    the terminal had to wrap."""

    CSI = re.compile(r"\x1b\[(\d*)([A-Za-z])")

    def __init__(self, columns):
        self.columns = columns
        self.rows = [[]]
        self.row = 0
        self.col = 0
        self.pending_wrap = False
        self.wraps = 0

    def _line(self):
        while len(self.rows) <= self.row:
            self.rows.append([])
        return self.rows[self.row]

    def _control(self, n, op):
        line = self._line()
        if op == "K":
            del line[self.col:]
        elif op == "J":
            del line[self.col:]
            del self.rows[self.row + 1:]
        elif op == "A":
            self.row = max(0, self.row - n)
        elif op == "B":
            self.row += n
        elif op == "G":
            self.col = n - 1
        elif op == "C":
            self.col = min(self.columns - 1, self.col + n)
        elif op == "D":
            self.col = max(0, self.col - n)
        self.pending_wrap = False

    def _put(self, ch):
        if self.pending_wrap:
            self.wraps += 1
            self.row, self.col, self.pending_wrap = self.row + 1, 0, False
        line = self._line()
        while len(line) < self.col:
            line.append(" ")
        if self.col < len(line):
            line[self.col] = ch
        else:
            line.append(ch)
        if self.col == self.columns - 1:
            self.pending_wrap = True
        else:
            self.col += 1

    def feed(self, data):
        text = data.decode(errors="replace")
        i = 0
        while i < len(text):
            m = self.CSI.match(text, i)
            if m:
                self._control(int(m.group(1) or 1), m.group(2))
                i = m.end()
                continue
            ch = text[i]
            if ch == "\r":
                self.col, self.pending_wrap = 0, False
            elif ch == "\n":
                self.row, self.pending_wrap = self.row + 1, False
                self._line()
            elif ch == "\b":
                self.col, self.pending_wrap = max(0, self.col - 1), False
            elif ch >= " ":
                self._put(ch)
            i += 1

    def lines(self):
        return ["".join(r).rstrip() for r in self.rows]


def set_columns(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


class Terminal:
    """norv with a pseudo-terminal as its standard input, output and error."""

    def __init__(self, norv_bin, cwd, columns=80, args=(), env=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            if env:
                os.environ.update(env)
            os.execv(norv_bin, [norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], *args])
        set_columns(self.fd, columns)
        self.screen = Screen(columns)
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
                self.screen.feed(chunk)
        at = self.seen.index(want) + len(want)
        before, self.seen = self.seen[:at], self.seen[at:]
        return before.decode(errors="replace")

    def send(self, text):
        os.write(self.fd, text.encode())

    def type(self, text):
        """Key by key, as a user types."""
        for ch in text:
            self.send(ch)
            time.sleep(0.02)

    def drain(self, seconds):
        """Reads whatever comes within seconds."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if select.select([self.fd], [], [], left)[0]:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    return
                self.seen += chunk
                self.screen.feed(chunk)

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


@pytest.fixture(autouse=True)
def state_home(tmp_path, monkeypatch):
    """The history goes into the test's folder, never the user's."""
    folder = tmp_path / "state"
    monkeypatch.setenv("XDG_STATE_HOME", str(folder))
    return folder


@pytest.fixture
def terminal(norv_bin, tmp_path):
    term = Terminal(norv_bin, tmp_path)
    yield term
    term.close()


@pytest.fixture
def open_terminal(norv_bin, tmp_path):
    """open_terminal(columns=80, args=(), env=None): norv on a terminal of that width."""
    opened = []

    def start(columns=80, args=(), env=None):
        opened.append(Terminal(norv_bin, tmp_path, columns, args, env))
        return opened[-1]

    yield start
    for term in opened:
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
    terminal.expect("norv: xfer does not understand bogus\r\n")  # no file and line at the prompt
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
    shown = terminal.expect("xfer attributes")
    # Each message with its arguments and what it does.
    assert re.search(r"download \[URL \[FILE\|matrix\]\] +fetch URL", shown), shown
    assert re.search(r"upload FILE \[FOLDER-URL\] +send the local FILE", shown), shown
    assert re.search(r"header NAME VALUE\.\.\. +send this header field", shown), shown
    shown = terminal.expect("expected")
    assert re.search(r"timeout +float32 +0 +seconds to connect", shown), shown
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
    terminal.send("getconvert\n")
    terminal.expect("xfer dumpout: convert 1")  # the prompt goes on
    # Which Ctrl-C aborts and which quits, on a clock the test moves, is
    # cli.InterruptWindow's; here two in a row end norv.
    terminal.send("\x03\x03")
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


BAR = re.compile(r"\] +\d+%|^\d+%  norv> ")


@pytest.mark.parametrize("columns", [40, 60, 80])
def test_the_bar_fits_beside_typed_text(open_terminal, fault_server, tmp_path, columns):
    term = open_terminal(columns)
    term.expect("norv> ")
    term.send("percent 1\n")
    term.send(f"defaultdir {tmp_path}\n")
    term.send(f"download {drip_url(fault_server)}\n")
    term.expect("%  ")
    term.screen.wraps = 0  # the long lines typed before the bar wrapped, as they should
    term.type("getconv")
    term.drain(0.3)
    term.type("ert\n")
    term.expect("xfer dumpout: convert 1")
    term.type("x" * (columns - 30))  # the bar gives way as the text grows
    term.drain(0.5)
    screen = term.screen
    assert screen.wraps == 0, screen.lines()
    lines = screen.lines()
    bars = [i for i, line in enumerate(lines) if BAR.search(line)]
    # One bar, on the line being typed; the line entered stays as typed.
    assert bars == [screen.row], lines
    assert "norv> getconvert" in lines, lines
    assert all(len(line) < columns for line in lines[lines.index("norv> getconvert"):]), lines
    assert lines[screen.row].endswith("norv> " + "x" * (columns - 30)), lines
    term.send("\x03")
    term.expect("abort sent to xfer")
    term.expect("xfer dumpout: download 0")
    term.send("\x04")
    assert term.wait_exit() == 0


def test_ctrl_c_clears_the_typed_line(terminal):
    terminal.expect("norv> ")
    terminal.type("getconvert")
    terminal.send("\x1b[D")  # the cursor anywhere in the line
    terminal.drain(0.2)
    terminal.send("\x03")
    terminal.expect("norv: interrupted")
    terminal.send("\n")
    terminal.type("getpercent\n")
    shown = terminal.expect("xfer dumpout: percent 0")
    assert "convert" not in shown, shown  # the cleared line did not run
    terminal.send("\x04")
    assert terminal.wait_exit() == 0


def test_no_bar_into_a_pipe(norv_bin, fault_server, tmp_path):
    """norv | tee log: the percent lines go into the pipe, and no bar shares
    the screen with them (the prompt stays on the terminal)."""
    master, slave = os.openpty()
    set_columns(master, 80)
    proc = subprocess.Popen([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"]], cwd=tmp_path,
                            stdin=slave, stdout=subprocess.PIPE, stderr=slave, start_new_session=True)
    os.close(slave)
    term = Terminal.__new__(Terminal)
    term.pid, term.fd, term.seen, term.screen = None, master, b"", Screen(80)
    try:
        term.expect("norv> ")
        term.send("percent 1\n")
        term.send(f"defaultdir {tmp_path}\n")
        term.send(f"download {drip_url(fault_server, 40000)}\n")
        term.drain(1.5)
        term.send("\x04")
        out, _ = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
        os.close(master)
    lines = out.decode().splitlines()
    assert any(line.startswith("xfer dumpout: percent 0.") for line in lines), lines
    assert not any(BAR.search(line) for line in term.screen.lines()), term.screen.lines()
    assert b"[" not in out and "\x1b" not in out.decode()


def test_start_hint_exit_and_suggestions(open_terminal):
    for quit_word in ("exit", "q"):
        term = open_terminal()
        shown = term.expect("norv> ")
        assert "norv: lines go to the object xfer (download URL, help xfer); Tab completes; exit or Ctrl-D quits" in shown
        term.send("percnt 1\n")
        term.expect("norv: xfer does not understand percnt (did you mean percent?)")
        term.send("ehco hello\n")
        term.expect("does not understand ehco (did you mean echo?)")  # a first word that is no command goes to xfer
        term.send(quit_word + "\n")
        assert term.wait_exit() == 0


def test_tab_completes_commands_objects_and_members(terminal):
    terminal.expect("norv> ")
    terminal.type("getperc\t")
    terminal.drain(0.3)
    terminal.send("\n")
    terminal.expect("xfer dumpout: percent 0")
    terminal.type("hel\tx\t\n")  # help, then the object's name
    terminal.expect("xfer attributes")
    terminal.type("xfer getconv\t\n")
    terminal.expect("xfer dumpout: convert 1")
    terminal.send("\x04")
    assert terminal.wait_exit() == 0


def test_history_is_kept_across_runs_without_passwords(open_terminal, state_home):
    term = open_terminal()
    term.expect("norv> ")
    term.send("getconvert\n")
    term.expect("xfer dumpout: convert 1")
    term.send("password s3cret\n")
    term.send("url_dl ftp://me:pa55@127.0.0.1/x\n")
    term.send("getpercent\n")
    term.expect("xfer dumpout: percent 0")
    term.send("\x04")
    assert term.wait_exit() == 0
    history = state_home / "norv" / "history"
    assert history.read_text() == "getconvert\ngetpercent\n"
    assert oct(history.stat().st_mode & 0o777) == "0o600"

    term = open_terminal()
    term.expect("norv> ")
    term.send("\x1b[A\x1b[A\n")  # two lines back: the one before getpercent
    term.expect("xfer dumpout: convert 1")
    term.send("\x04")
    assert term.wait_exit() == 0


def test_a_script_on_a_terminal_shows_the_bar(open_terminal, norv_bin, tmp_path):
    source = tmp_path / "data.bin"
    source.write_bytes(os.urandom(3_000_000))
    script = tmp_path / "get.norv"
    script.write_text(f"new x trell.xfer @defaultdir {tmp_path / 'out'} @percent 1\n"
                      f"x download file://{source}\nwait x download\n")
    (tmp_path / "out").mkdir()
    term = open_terminal(60, args=[str(script)])
    assert term.wait_exit() == 0
    shown = term.seen.decode(errors="replace")
    # The bar instead of the percent lines, then the report and a summary
    # line that stays.
    assert "] 100%" in shown and "x dumpout: percent" not in shown, shown
    assert f"x dumpout: download 1 {tmp_path}/out/data.bin" in shown
    assert re.search(r"x: " + re.escape(f"{tmp_path}/out/data.bin") + r"  2\.9 MiB  [\d.]+ s  [\d.]+ \w+/s", shown), shown

    # Standard output into a file keeps every line, the bar still on the
    # terminal; -q shows neither.
    for args, bar, lines in ((), True, True), (("-q",), False, False):
        log = tmp_path / "log"
        master, slave = os.openpty()
        with open(log, "wb") as out:
            proc = subprocess.Popen([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], *args, str(script)],
                                    stdin=slave, stdout=out, stderr=slave)
            os.close(slave)
            seen = b""
            deadline = time.monotonic() + 30
            while select.select([master], [], [], max(0, deadline - time.monotonic()))[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            try:
                assert proc.wait(timeout=30) == 0
            finally:
                proc.kill()
                proc.wait()
        os.close(master)
        assert (b"] 100%" in seen) == bar, seen
        assert ("x dumpout: percent 1" in log.read_text()) == lines
