"""What the object sends to a server and takes from one, tried as an attacker
would: credentials that would start FTP commands or HTTP header lines of
their own, URLs whose escapes would change the request once decoded, a name
that decodes to a NUL, an FTP server that lies about a file's size, a
process out of file descriptors, and redirects to other schemes. The
servers record what they received, to show what was (not) sent."""
import os
import resource
import subprocess

import pytest

from support.servers import pattern
from xfer_e2e import errors, listing, new_object, out, percents, reports, word  # noqa: F401 (out: fixture)

BREAKS = ["\r\nDELE victim", "\nDELE victim", "\rDELE victim"]


def commands(log):
    """The command lines an FTP server with --command-log received."""
    return log.read_text().splitlines() if log.exists() else []


@pytest.fixture
def ftp_logged(start_server, tmp_path):
    """An FTP server that logs every command, on a root with a file to lose."""
    root = tmp_path / "ftp-root"
    (root / "folder").mkdir(parents=True)
    (root / "victim").write_bytes(b"keep me\n")
    (root / "file.txt").write_bytes(b"file\n")
    log = tmp_path / "commands.log"
    server = start_server("ftp", "--command-log", str(log), root=root)
    return server, root, log


# -- credentials ------------------------------------------------------------

@pytest.mark.parametrize("operation", ["download", "listing", "upload"])
def test_credentials_with_a_line_break_never_reach_an_ftp_server(norv, ftp_logged, tmp_path, out, operation):
    server, root, log = ftp_logged
    (tmp_path / "up.bin").write_bytes(b"upload\n")
    start = {"download": f"x download {server.url('file.txt')}",
             "listing": f"x download {server.url('folder/')}",
             "upload": f"x upload up.bin {server.url('folder/')}"}[operation]
    selector = "upload" if operation == "upload" else "download"
    lines, expected = [], []
    for attribute in ("username", "password"):
        for tail in BREAKS:
            good = {"username": server.user, "password": server.password}
            lines += [f"x username {word(good['username'])}", f"x password {word(good['password'])}",
                      f"x {attribute} {word(good[attribute] + tail)}", start, f"wait x {selector}"]
            expected.append(f"trell.xfer: {attribute} holds a line break (CR or LF); it is not sent")
    r = norv(new_object(defaultdir=out, dir_list=1), *lines, cwd=tmp_path)
    assert errors(r) == expected, r
    failed = (0, "up.bin") if operation == "upload" else (0, "")
    assert reports(r, selector) == [failed] * len(expected), r
    assert commands(log) == [], r
    assert (root / "victim").read_bytes() == b"keep me\n"
    assert listing(out) == []


def test_an_upload_of_a_file_whose_name_holds_a_line_break_sends_nothing(norv, ftp_logged, tmp_path):
    server, root, log = ftp_logged
    name = "up\r\nDELE victim"
    (tmp_path / name).write_bytes(b"upload\n")
    r = norv(new_object(username=server.user, password=server.password),
             f"x upload {word(name)} {server.url('folder/')}", "wait x upload", cwd=tmp_path)
    assert errors(r) == ["trell.xfer: file name holds a line break (CR or LF); it is not sent"], r
    assert reports(r, "upload") == [(0, "up\\x0d\\x0aDELE victim")], r  # as norv prints it
    assert commands(log) == []
    assert (root / "victim").exists()


@pytest.mark.parametrize("route", ["basic/ok", "digest/md5"])
@pytest.mark.parametrize("attribute", ["username", "password"])
def test_credentials_with_a_line_break_do_not_answer_an_http_challenge(norv, fault_server, out, route, attribute):
    values = {"username": fault_server.user, "password": fault_server.password}
    values[attribute] += "\r\nX-Injected: 1"
    fault_server.clear_log()
    r = norv(new_object(defaultdir=out, username=values["username"], password=values["password"]),
             f"x download {fault_server.url(route)} saved.txt", "wait x download")
    assert errors(r) == [f"trell.xfer: {attribute} holds a line break (CR or LF); it is not sent",
                         "trell.xfer: error 401"], r
    assert reports(r) == [(0, str(out / "saved.txt"))], r
    log = fault_server.log()
    # The challenge was asked for once, and never answered.
    assert [e["path"] for e in log] == [f"/{route}"], log
    assert log[0]["authorization"] is None and "x-injected" not in log[0]["headers"], log
    assert listing(out) == []


# -- escapes ----------------------------------------------------------------

# (URL path as typed, request target the server must get, destination given,
# file name saved). Only the saved name is decoded; a decoded name holding
# "/" is no name, so such rows give one.
ESCAPE_ROWS = [
    ("len/5/a%3Fb", "/len/5/a%3Fb", None, "a?b"),
    ("len/5/%2e%2e%2f%2e%2e%2fx", "/len/5/%2e%2e%2f%2e%2e%2fx", "dots.bin", "dots.bin"),
    ("len/5/d%2Fe", "/len/5/d%2Fe", "slash.bin", "slash.bin"),
    ("len/5/q?a=1%262&b=%3D", "/len/5/q?a=1%262&b=%3D", None, "q"),
    ("len/5/%41%42", "/len/5/%41%42", None, "AB"),
    ("len/5/sp ace.txt", "/len/5/sp%20ace.txt", None, "sp ace.txt"),
    ("len/5/sp%20ace2.txt", "/len/5/sp%20ace2.txt", None, "sp ace2.txt"),
]


@pytest.mark.parametrize("typed, target, destination, saved", ESCAPE_ROWS, ids=[r[0] for r in ESCAPE_ROWS])
def test_the_request_carries_the_escapes_as_given(norv, fault_server, out, typed, target, destination, saved):
    fault_server.clear_log()
    r = norv(new_object(defaultdir=out),
             f"x download {word(fault_server.url(typed))} {word(destination) if destination else ''}".rstrip(),
             "wait x download")
    assert reports(r) == [(1, str(out / saved))], r
    assert [e["target"] for e in fault_server.log()] == [target]
    assert (out / saved).read_bytes() == pattern(0, 5)


def test_an_escaped_question_mark_in_an_ftp_path_stays_in_the_name(norv, ftp_logged, out):
    """curl decodes an ftp path itself: handed "%3F" once, it asks for the
    name with "?"; decoded before, the rest would have been a query."""
    server, root, log = ftp_logged
    (root / "what?.txt").write_bytes(b"question\n")
    r = norv(new_object(defaultdir=out), f"x download {server.url('what%3F.txt')}", "wait x download")
    assert reports(r) == [(1, str(out / "what?.txt"))], r
    assert (out / "what?.txt").read_bytes() == b"question\n"
    assert "RETR what?.txt" in commands(log)


@pytest.mark.parametrize("path", ["file.txt%0D%0ADELE%20victim", "fo%0Alder/file.txt", "file%00.txt"])
def test_an_escaped_line_break_in_an_ftp_path_sends_nothing(norv, ftp_logged, tmp_path, out, path):
    server, root, log = ftp_logged
    (tmp_path / "up.bin").write_bytes(b"upload\n")
    r = norv(new_object(defaultdir=out),
             f"x download {server.url(path)} saved.txt", "wait x download",
             f"x upload up.bin {server.url(path + '/')}", "wait x upload", cwd=tmp_path)
    refusal = "trell.xfer: ftp url holds a line break or NUL (CR, LF, %0D, %0A or %00); it is not sent"
    assert errors(r) == [refusal, refusal], r
    assert reports(r) == [(0, "")] and reports(r, "upload") == [(0, "up.bin")], r
    assert commands(log) == []
    assert (root / "victim").exists()


def test_a_nul_in_the_last_component_is_no_name(norv, fault_server, out):
    (out / "a").write_bytes(b"unrelated file\n")
    r = norv(new_object(defaultdir=out), f"x download {fault_server.url('len/5/a%00b.txt')}", "wait x download")
    assert errors(r) == ["trell.xfer: error getting filename for download"], r
    assert reports(r) == [(0, "")], r
    assert listing(out) == ["a"]
    assert (out / "a").read_bytes() == b"unrelated file\n"


# -- framing ----------------------------------------------------------------

FTP_DATA = pattern(0, 100000)


@pytest.mark.parametrize("lie", [3, 10 ** 9], ids=["too small", "too large"])
def test_a_lying_ftp_size_neither_cuts_nor_ends_the_data(norv, start_server, tmp_path, out, lie):
    """A SIZE below the data keeps every byte; data that ends before the
    SIZE is a short file, which fails (the data is not cut either way)."""
    root = tmp_path / "liar"
    root.mkdir()
    (root / "data.bin").write_bytes(FTP_DATA)
    server = start_server("ftp", "--size-reply", str(lie), root=root)
    r = norv(new_object(defaultdir=out, percent=1),
             f"x download {server.url('data.bin')}", "wait x download",
             f"x download {server.url('data.bin')} matrix", "wait x download")
    if lie > len(FTP_DATA):
        assert errors(r) == ["trell.xfer: error -1005"] * 2, r
        assert reports(r) == [(0, str(out / "data.bin")), (0, "matrix")], r
        return
    assert errors(r) == [], r
    assert reports(r) == [(1, str(out / "data.bin")), (1, "matrix")], r
    assert (out / "data.bin").read_bytes() == FTP_DATA
    # The size only serves progress, which stays a fraction.
    fractions = percents(r)
    assert fractions and all(0 <= f <= 1 for f in fractions), r
    if lie < len(FTP_DATA):
        assert fractions[-1] == 1, r


# -- the process out of descriptors ----------------------------------------

def test_running_out_of_file_descriptors_is_named_not_a_refused_connection(norv_bin, fault_server, tmp_path):
    if os.environ.get("XFER_E2E_HTTP") == "2":
        pytest.skip("over HTTP/2 the downloads share one connection: the descriptors do not run out")
    """More downloads at once than descriptors left: those that get no
    socket say so (errno 24), instead of "cannot connect" (-1004)."""
    count, limit = 80, 64
    url = fault_server.url("drip?bytes=20&delay=100&chunk=10")
    script = [f"new o{i} trell.xfer" for i in range(count)]
    # Two downloads first, so that the flood meets a process that has run
    # one and let its stream go (the second frees the first's). The
    # sanitizer build checks an object's type the first time a kind is used
    # or freed, and that check needs a pipe: without a descriptor to spare
    # it takes a sound object for a broken one (measured: 1 run in 10 failed
    # when the first stream was freed amid the flood).
    script += [f"o0 download {word(url)} matrix", "wait o0 download 30"] * 2
    script += [f"o{i} download {word(url)} matrix" for i in range(count)]
    script += [f"wait o{i} download 30" for i in range(count)]
    (tmp_path / "many.norv").write_text("\n".join(script) + "\n")

    def lower_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    proc = subprocess.run([norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], str(tmp_path / "many.norv")],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120, preexec_fn=lower_limit)
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0, proc
    done = [line for line in lines if " dumpout: download " in line]
    assert len(done) == count + 2, proc.stdout
    failed = [line for line in done if line.endswith("download 0 matrix")]
    errs = [line.split(" error: ", 1)[1] for line in lines if " error: " in line]
    notices = [line.split(" post: ", 1)[1] for line in lines if " post: " in line]
    assert failed, "the limit was not reached"
    assert errs == ["trell.xfer: error 24"] * len(failed), errs
    assert notices == [f"trell.xfer: cannot connect to 127.0.0.1 port {fault_server.port}: Too many open files"] * \
        len(failed), notices
    # Each notice follows its object's error line.
    for i, line in enumerate(lines):
        if " error: " in line:
            assert lines[i + 1] == line.split(" error: ")[0] + " post: " + notices[0], lines[i:i + 2]


# -- what already held ------------------------------------------------------

@pytest.mark.parametrize("to", ["ftp", "file"])
def test_a_redirect_to_another_scheme_is_refused(norv, fault_server, ftp_logged, out, to):
    server, root, log = ftp_logged
    target = server.url("victim") if to == "ftp" else f"file://{root / 'victim'}"
    r = norv(new_object(defaultdir=out), f"x download {word(fault_server.url('redirect-to?url=' + target))} got.bin",
             "wait x download")
    assert errors(r) == ["trell.xfer: error -1002"], r
    assert reports(r) == [(0, str(out / "got.bin"))], r
    assert commands(log) == []
    assert listing(out) == []

