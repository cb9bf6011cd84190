"""The norv host itself: usage, script reading, errors and exit codes, the
output of the commands and `on` lines (the prompt: test_prompt.py)."""
import os
import select
import subprocess
import time

import pytest

from reliability_util import LiveNorv
from xfer_e2e import resolver_env


def run(norv_bin, args, cwd, stdin=None, timeout=60):
    cmd = [norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], *args]
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL if stdin is None else None, input=stdin)


# ---------------------------------------------------------------------------
# Usage


def test_help_and_version(norv_bin, tmp_path):
    result = run(norv_bin, ["--help"], tmp_path)
    assert result.returncode == 0
    assert result.stdout.startswith("usage: norv get URL... [options]")
    assert "norv [options] [SCRIPT | -]" in result.stdout
    assert "path_getdefault" not in result.stdout
    for word in ("--fail", "wait all [SECONDS]", "--plugins DIR", "--dialog PATH", "--timeout SECONDS", "on NAME SELECTOR LINE...", "echo TEXT...",
                 "header NAME VALUE...", "clearheaders", "errorbody", "useragent", "timeout (seconds", "retries",
                 "httpstatus N"):
        assert word in result.stdout
    result = run(norv_bin, ["get", "--help"], tmp_path)
    assert result.returncode == 0
    for word in ("-o FILE", "-d FOLDER", "-u USER[:PASSWORD]", "--retries N", "-H 'Name: value'", "--matrix"):
        assert word in result.stdout
    result = run(norv_bin, ["--version"], tmp_path)
    assert result.returncode == 0
    assert result.stdout.startswith("norv ")


@pytest.mark.parametrize("args,reason", [
    (["--bogus"], "unknown option --bogus"),
    (["-e"], "-e needs a value"),
    (["--timeout", "soon", "-e", "echo"], "--timeout needs a number of seconds"),
    (["a.norv", "b.norv"], "more than one script"),
    (["missing.norv"], "cannot open script missing.norv"),
    (["--default-path", "/nonexistent/folder", "-e", "echo"], "is not a folder"),
    (["--path", "/nonexistent/folder", "-e", "echo"], "is not a folder"),
    (["--plugins", "/nonexistent/folder", "-e", "echo"], "--plugins /nonexistent/folder is not a folder"),
])
def test_bad_usage_exits_2(norv_bin, tmp_path, args, reason):
    result = run(norv_bin, args, tmp_path)
    assert result.returncode == 2, result
    assert result.stderr.startswith("norv: ")
    assert reason in result.stderr
    assert result.stdout == ""


# ---------------------------------------------------------------------------
# Script lines that cannot run: FILE:LINE, exit 1, nothing after them runs


BAD_LINES = [
    ("frobnicate x", 'unknown command or object frobnicate'),
    ("nobody getconvert", "unknown command or object nobody"),
    ('echo "unbalanced', "unbalanced quote"),
    ('echo ab"cd', "quote inside a word"),
    ("new y no.such.class", "no class named no.such.class"),
    ("new wait trell.xfer", "wait cannot name an object"),
    ("wait nobody download", 'unknown object nobody'),
    ("print nobody", "unknown object nobody"),
    ("free nobody", "unknown object nobody"),
    ("assist nobody outlet 0", "unknown object nobody"),
    ("sleep soon", "sleep: SECONDS must be a number of seconds, not soon"),
    ("wait", "usage: wait NAME SELECTOR [SECONDS]"),
]


@pytest.mark.parametrize("line,reason", BAD_LINES)
def test_bad_line_in_e_option(norv, line, reason):
    result = norv("echo first", line, "echo never")
    assert result.returncode == 1, result
    assert result.stderr.splitlines()[-1] == f"norv: -e:2: {reason}"
    assert result.lines == ["first"]


def test_bad_line_in_script_and_stdin(norv, norv_bin, tmp_path):
    script = tmp_path / "bad.norv"
    script.write_text("# a comment\n\necho one\n  bogus line here\necho never\n")
    result = run(norv_bin, [str(script)], tmp_path)
    assert result.returncode == 1, result
    assert result.stderr.splitlines()[-1] == f"norv: {script}:4: unknown command or object bogus"
    assert result.stdout == "one\n"

    result = run(norv_bin, ["-"], tmp_path, stdin="echo one\necho \"two\n")
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == "norv: -:2: unbalanced quote"

    # The script's path as given, relative here.
    result = run(norv_bin, ["bad.norv"], tmp_path)
    assert result.stderr.splitlines()[-1].startswith("norv: bad.norv:4: ")


def test_hostile_input_never_crashes(norv_bin, tmp_path):
    lines = [
        b"\x00\x01\x02 \xff\xfe",
        b'"' * 999,
        b"\\",
        b'"\\',
        b"new",
        b"new x",
        b"on",
        b"echo " + b"w " * 50000,
        b"x" * 200000,
        b"\xc3\x28 \xe2\x82",
        b"print",
        b"assist x sideways 1",
        b"sleep -1",
        b"sleep 1e999",
        b"wait x x 99999999999999999999999",
    ]
    for line in lines:
        path = tmp_path / "h.norv"
        path.write_bytes(line + b"\n")
        proc = subprocess.run([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], str(path)],
                              cwd=tmp_path, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        assert proc.returncode in (0, 1), (line[:40], proc)
        assert b"Sanitizer" not in proc.stderr and b"runtime error" not in proc.stderr, (line[:40], proc.stderr)


def test_quit_stops_the_script(norv):
    result = norv("echo a", "quit", "echo never", "bogus")
    assert result.returncode == 0, result
    assert result.lines == ["a"]


def test_echo_joins_words(norv):
    result = norv('echo  spaced   "out  words" 12 1.50')
    assert result.lines == ["spaced out  words 12 1.50"]


# ---------------------------------------------------------------------------
# Through the trell.xfer object


def test_assist_and_attribute_report(norv):
    result = norv("new x trell.xfer", "assist x outlet 1", "x getconvert")
    assert result.returncode == 0, result
    assert result.lines == ["x assist: dumpout", "x dumpout: convert 1"]


def test_creation_arguments_take_effect(norv):
    result = norv("new x trell.xfer @convert 0 @percent 1", "x getconvert", "x getpercent")
    assert result.returncode == 0, result
    assert result.lines == ["x dumpout: convert 0", "x dumpout: percent 1"]


def test_script_folder_is_the_default_folder(norv_bin, tmp_path):
    patch = tmp_path / "patch folder"
    patch.mkdir()
    (tmp_path / "elsewhere").mkdir()
    script = patch / "run.norv"
    script.write_text("new x trell.xfer\nx getdefaultdir\n")
    result = run(norv_bin, [str(script)], tmp_path / "elsewhere")
    assert result.returncode == 0, result
    assert result.stdout.splitlines() == [f'x dumpout: defaultdir "{patch}"']


def test_e_lines_use_the_current_folder(norv, tmp_path):
    result = norv("new x trell.xfer", "x getdefaultdir")
    assert result.lines == [f"x dumpout: defaultdir {tmp_path}"]


def test_unknown_message_and_duplicate_name(norv):
    result = norv("new x trell.xfer", "x bogusmessage 1 2")
    assert result.returncode == 1, result
    assert result.stderr.strip() == "norv: -e:2: x does not understand bogusmessage"
    result = norv("new x trell.xfer", "new x trell.xfer")
    assert result.returncode == 1
    assert result.stderr.strip() == "norv: -e:2: an object named x already exists"
    result = norv("new x trell.xfer", "free x", "x getconvert")
    assert result.returncode == 1
    assert result.stderr.strip() == "norv: -e:3: unknown command or object x"


def test_wait_counts_messages_sent_before_it(norv):
    # Sent before the wait: counts; the wait then clears what x has sent.
    result = norv("new x trell.xfer", "x getconvert", "wait x convert 5", "echo waited",
                  "wait x convert 0.2", "echo never")
    assert result.returncode == 3, result
    assert result.lines == ["x dumpout: convert 1", "waited"]
    assert result.stderr.strip() == "norv: -e:5: wait x convert: timed out after 0.2 s"


def test_wait_timeout_uses_the_default(norv):
    start = time.monotonic()
    result = norv("new x trell.xfer", "wait x download", args=["--timeout", "0.3"])
    assert result.returncode == 3, result
    assert "wait x download: timed out after 0.3 s" in result.stderr
    assert time.monotonic() - start < 20


def test_sleep_runs_the_loop(norv):
    start = time.monotonic()
    result = norv("sleep 0.3", "echo done")
    assert result.returncode == 0, result
    assert result.lines == ["done"]
    assert time.monotonic() - start >= 0.3


def test_on_runs_inside_the_report(norv):
    result = norv("new x trell.xfer",
                  "on x convert echo seen convert",
                  "on x convert x getpercent",
                  "on x percent echo seen percent",
                  "x getconvert",
                  "on x convert",
                  "x getconvert")
    assert result.returncode == 0, result
    assert result.lines == ["x dumpout: convert 1", "seen convert", "x dumpout: percent 0", "seen percent",
                            "x dumpout: convert 1"]


def test_on_failures_stop_at_the_on_line(norv):
    result = norv("new x trell.xfer", "on x convert bogus", "x getconvert", "echo never")
    assert result.returncode == 1, result
    assert result.stderr.strip() == "norv: -e:2: unknown command or object bogus"
    assert result.lines == ["x dumpout: convert 1"]

    result = norv("new x trell.xfer", "on x convert x getconvert", "x getconvert", "echo never")
    assert result.returncode == 1, result
    assert "norv: -e:2: on lines trigger one another too deeply" in result.stderr
    assert "never" not in result.lines

    result = norv("new x trell.xfer", "on x convert wait x percent", "x getconvert")
    assert result.returncode == 1, result
    assert result.stderr.strip() == "norv: -e:2: wait cannot run inside an on line"


def test_free_and_quit_inside_on(norv):
    result = norv("new x trell.xfer", "on x convert free x", "x getconvert", "echo after", "x getconvert")
    assert result.returncode == 1, result
    assert result.lines == ["x dumpout: convert 1", "after"]
    assert result.stderr.strip() == "norv: -e:5: unknown command or object x"

    result = norv("new x trell.xfer", "on x convert quit", "x getconvert", "echo never")
    assert result.returncode == 0, result
    assert result.lines == ["x dumpout: convert 1"]


def test_on_starts_a_transfer_from_a_completion_report(norv, tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "second.txt").write_bytes(b"a\rb")
    result = norv("new x trell.xfer",
                  f"on x download x download file://{tmp_path}/src/second.txt matrix",
                  "on x download on x download",  # only once
                  f"x download file://{tmp_path}/src/second.txt",
                  "wait x download 20", "echo first done",
                  "wait x download 20", "print x")
    assert result.returncode == 0, result
    assert result.lines == [f"x dumpout: download 1 {tmp_path}/second.txt", "first done",
                            result.lines[2], "x dumpout: download 1 matrix",
                            "x matrix: char 1 1 2", "a", "b"]
    assert result.lines[2].startswith("x outlet 0: trell_matrix ")


def test_print_shows_the_matrix(norv, tmp_path):
    source = tmp_path / "text.txt"
    source.write_bytes(b"first line\rtab\there \\ end\r\rlast")
    result = norv("new x trell.xfer", f"x download file://{source} matrix", "wait x download 20", "print x")
    assert result.returncode == 0, result
    assert "x dumpout: download 1 matrix" in result.lines
    at = result.lines.index(next(l for l in result.lines if l.startswith("x matrix: ")))
    header = result.lines[at].split()
    assert header[:4] == ["x", "matrix:", "char", "1"]
    rows = int(header[5])
    assert result.lines[at + 1:at + 1 + rows] == ["first line", "tab\\x09here \\\\ end", "", "last"]


# ---------------------------------------------------------------------------
# Waiting for transfers, and --fail


def slow_url(fault_server, seconds=1.0):
    """A download of 20 chunks that takes about that long."""
    return fault_server.url(f"/drip?bytes=2000&chunk=100&delay={int(seconds * 50)}")


def test_the_end_of_a_script_waits_for_running_transfers(norv, fault_server, tmp_path):
    result = norv("new x trell.xfer", f"x download {slow_url(fault_server)}", "new y trell.xfer",
                  f"y download {slow_url(fault_server, 0.5)} late.bin")
    assert result.returncode == 0, result
    done = sorted(l.split()[0] for l in result.lines if " dumpout: download 1 " in l)
    assert done == ["x", "y"], result
    assert (tmp_path / "drip").stat().st_size == 2000 and (tmp_path / "late.bin").stat().st_size == 2000
    notices = [l for l in result.stderr.splitlines() if "waiting for" in l]
    assert notices == ["norv: waiting for the transfer of x, y to end (a script that ends with quit does not wait)"]

    # quit ends at once: the transfer is destroyed, no file is left.
    (tmp_path / "drip").unlink()
    result = norv("new x trell.xfer", f"x download {slow_url(fault_server)}", "quit")
    assert result.returncode == 0, result
    assert result.lines == [] and result.stderr == ""
    assert not (tmp_path / "drip").exists()


def test_wait_all_waits_for_every_object(norv, fault_server, tmp_path):
    result = norv("new x trell.xfer", "new y trell.xfer", "new idle trell.xfer",
                  f"x download {slow_url(fault_server, 0.6)} a.bin", f"y download {slow_url(fault_server)} b.bin",
                  "wait all", "echo both done", "wait all", "echo nothing to wait for")
    assert result.returncode == 0, result
    reports = [l.split()[0] for l in result.lines if " dumpout: download 1 " in l]
    assert sorted(reports) == ["x", "y"] and result.lines[-2:] == ["both done", "nothing to wait for"], result
    assert result.stderr == ""

    # A transfer that cannot start (an upload without a file) is not waited for.
    result = norv("new x trell.xfer", "x upload", "wait all 5", "echo on")
    assert result.returncode == 0, result
    assert result.lines[-1] == "on"


@pytest.mark.parametrize("lines,reason", [
    (["wait all 0.3"], "norv: -e:3: wait all: timed out after 0.3 s (still running: x)"),
    (["wait x download 0.3"], "norv: -e:3: wait x download: timed out after 0.3 s"),
    ([], "norv: -e:2: wait all: timed out after 0.3 s (still running: x)"),  # at the end, with --timeout
])
def test_a_wait_that_times_out_exits_3(norv, fault_server, lines, reason):
    start = time.monotonic()
    result = norv("new x trell.xfer", f"x download {slow_url(fault_server, 5)}", *lines, args=["--timeout", "0.3"])
    assert result.returncode == 3, result
    assert result.stderr.splitlines()[-1] == reason
    assert time.monotonic() - start < 4


def test_fail_exits_4_after_the_whole_script(norv, tmp_path):
    good = tmp_path / "good.txt"
    good.write_text("hello\n")
    (tmp_path / "out").mkdir()
    lines = ("new x trell.xfer @defaultdir out", f"x download file://{tmp_path}/missing.txt",
             f"x download file://{good}", "wait all", "echo ran to the end")
    result = norv(*lines, args=["--fail"])
    assert result.returncode == 4, result
    assert result.lines[-1] == "ran to the end"
    assert result.stderr.splitlines()[-1] == "norv: 1 transfer ended with a failure report (--fail)"
    assert (tmp_path / "out" / "good.txt").read_text() == "hello\n"
    # Without --fail the same script exits 0; with every transfer arrived, 0.
    assert norv(*lines).returncode == 0
    assert norv(*lines[:1], *lines[2:], args=["--fail"]).returncode == 0


# ---------------------------------------------------------------------------
# Output to a pipe: lines may wait in a buffer while norv is busy, but reach
# the reader whenever norv waits (for script input, for a transfer), and
# keep their order with standard error.


def next_line(fd, seconds):
    """The next line from a pipe, or None when none comes within seconds."""
    data = b""
    deadline = time.monotonic() + seconds
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode().rstrip("\n")


def test_output_to_a_pipe_reaches_the_reader_whenever_norv_waits(norv_bin, fault_server, tmp_path):
    proc = subprocess.Popen([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], "-"], cwd=tmp_path,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=dict(os.environ, **resolver_env()))
    out = proc.stdout.fileno()
    try:
        def send(*lines):
            proc.stdin.write("".join(line + "\n" for line in lines).encode())
            proc.stdin.flush()

        # Before norv reads the next line of its script.
        send("new x trell.xfer", "echo one")
        assert next_line(out, 30) == "one"
        # While a transfer runs: the answer's status long before its end.
        send(f"x download {slow_url(fault_server, 3)}", "wait x download")
        assert next_line(out, 30) == "x dumpout: httpstatus 200"
        # (the rest drips for 3 s: nothing more comes for a while)
        assert next_line(out, 1) is None
        assert next_line(out, 30) == f"x dumpout: download 1 {tmp_path / 'drip'}"
        # A line on standard error comes after the output before it.
        send("echo last", "bogus")
        assert next_line(out, 30) == "last"
        assert next_line(out, 30) == "norv: -:6: unknown command or object bogus"
        proc.stdin.close()
        assert proc.wait(30) == 1
    finally:
        proc.kill()
        proc.wait()


def test_transfers_run_while_the_script_waits_for_its_next_line(norv_bin, fault_server, tmp_path):
    # The writer sends no wait: the download must still run and report while
    # norv waits for input, as it would in a patch left open.
    norv = LiveNorv(norv_bin, cwd=tmp_path, env=resolver_env())
    try:
        norv.send("new x trell.xfer", f"x download {slow_url(fault_server, 0.3)}")
        norv.read_until(lambda l: l.startswith("x dumpout: download "), 30)
        assert (tmp_path / "drip").stat().st_size == 2000
        result = norv.close()
    finally:
        norv.kill()
    assert result.returncode == 0, result
    assert result.lines == ["x dumpout: httpstatus 200", f"x dumpout: download 1 {tmp_path / 'drip'}"]
