"""What a patch keeps of its conversations with a web server: the response
header fields (every response of a redirect chain, each after its status,
and getresponseheader for the last one), the cookie jar across transfers
and in its file, and credentials from a .netrc file."""
import json
import re
import shlex
import stat
import time
import urllib.parse

import pytest

from support.servers import http2_run
from xfer_e2e import dump, errors, lines_of, new_object, out, reports, word


def as_sent(name):
    """A field name as the run's HTTP version carries it (HTTP/2 in lower
    case), which is how the object reports it."""
    return name.lower() if http2_run() else name


def set_headers(fault_server, *fields, code=None, host=None):
    """The fault server's URL that answers with these header fields."""
    query = [("h", f) for f in fields] + ([("code", str(code))] if code else [])
    url = fault_server.url("set-headers") + "?" + urllib.parse.urlencode(query)
    return url.replace("127.0.0.1", host) if host else url


def responses(result):
    """The dump outlet's httpstatus and responseheader reports, in order, as
    [(status, [(name, value), ...]), ...]."""
    out = []
    for text in dump(result):
        words = shlex.split(text)
        if words[0] == "httpstatus":
            out.append((int(words[1]), []))
        elif words[0] == "responseheader" and out:
            out[-1][1].append((words[1], words[2]))
    return out


def test_response_headers_of_a_redirect_chain_each_after_its_status(norv, fault_server, out):
    final = set_headers(fault_server, "ETag: \"v1\"", "X-Note: two words  and more", "Set-Cookie: a=1",
                        "Set-Cookie: b=2")
    first = set_headers(fault_server, "Location: " + final, "X-Hop: 1", code=302)
    r = norv(new_object(defaultdir=out, responseheaders=1), f"x download {first} f.json", "wait x download")
    assert reports(r) == [(1, str(out / "f.json"))], r
    chain = responses(r)
    assert [status for status, _ in chain] == [302, 200], r
    hop, last = dict(chain[0][1]), chain[1][1]
    assert hop[as_sent("Location")] == final and hop[as_sent("X-Hop")] == "1"
    fields = dict(last)
    assert fields[as_sent("ETag")] == '"v1"'
    # A value with blanks is one symbol; fields of one name come joined.
    assert fields[as_sent("X-Note")] == "two words  and more"
    assert fields[as_sent("Set-Cookie")] == "a=1, b=2"
    assert fields[as_sent("Content-Length")] == str((out / "f.json").stat().st_size)
    # Every field is reported before the completion report.
    lines = dump(r)
    assert max(i for i, t in enumerate(lines) if t.startswith("responseheader")) < \
        next(i for i, t in enumerate(lines) if t.startswith("download"))


def test_without_responseheaders_only_the_final_status_is_reported(norv, fault_server, out):
    first = set_headers(fault_server, "Location: " + set_headers(fault_server, "X-A: 1"), code=302)
    r = norv(new_object(defaultdir=out), f"x download {first} f.json", "wait x download")
    assert dump(r) == ["httpstatus 200", f"download 1 {out / 'f.json'}"], r


def test_getresponseheader_answers_for_the_last_response(norv, fault_server, out):
    url = set_headers(fault_server, "Location-Hint: /next page", "X-Empty:")
    r = norv(new_object(defaultdir=out), "x getresponseheader ETag", f"x download {url} matrix", "wait x download",
             "x getresponseheader location-hint", "x getresponseheader X-EMPTY", "x getresponseheader X-Missing",
             f"x download {fault_server.url('status/404')} matrix", "wait x download",
             "x getresponseheader Location-Hint", "x getresponseheader Content-Type",
             "x download http://127.0.0.1:1/refused matrix", "wait x download", "x getresponseheader Content-Type")
    got = [t for t in dump(r) if t.startswith("responseheader")]
    assert got == ['responseheader ETag ""', 'responseheader location-hint "/next page"',
                   'responseheader X-EMPTY ""', 'responseheader X-Missing ""',
                   'responseheader Location-Hint ""', "responseheader Content-Type text/plain",
                   'responseheader Content-Type ""'], r
    r = norv(new_object(), "x getresponseheader")
    assert errors(r) == ["trell.xfer: getresponseheader needs a field name"], r


def cookie_sent(result, name="x"):
    """The Cookie field each /headers download of the run was sent (None:
    none), from the JSON the server answered into the matrix."""
    return [json.loads(b"".join(rows).decode()).get("headers", {}).get("cookie")
            for rows in matrices(result, name)]


def matrices(result, name="x"):
    """The rows of each print NAME in the run, as bytes."""
    out, header = [], f"{name} matrix: "
    for i, line in enumerate(result.lines):
        if line.startswith(header):
            height = int(line.split()[-1])
            out.append([row_bytes(r) for r in result.lines[i + 1:i + 1 + height]])
    return out


def row_bytes(text):
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  text.encode()).replace(b"\\\\", b"\\")


def fetch(url):
    """Lines that download url into the matrix and print it."""
    return [f"x download {url} matrix", "wait x download", "print x"]


def test_cookies_go_back_to_their_host_only(norv, fault_server, out):
    here = fault_server.url("headers")
    other = here.replace("127.0.0.1", "localhost")
    login = set_headers(fault_server, "Set-Cookie: sid=abc123; Path=/; HttpOnly",
                        "Set-Cookie: wide=1; Domain=localhost", "Set-Cookie: deep=1; Path=/deep")
    hop = set_headers(fault_server, "Set-Cookie: hop=1", "Location: /headers", code=302)
    r = norv(new_object(cookies=1), *fetch(login), *fetch(here), *fetch(other),
             *fetch(fault_server.url("redirect-other-host")), *fetch(hop))
    assert errors(r) == [], r
    sent = cookie_sent(r)
    # The login's answer; then its host gets the cookie for its path, and
    # another name of the same address (localhost), also behind a redirect,
    # gets nothing, not even the cookie that named localhost as its domain.
    assert sent[1:4] == ["sid=abc123", None, None], r
    # A cookie set by a redirect goes with the request it leads to.
    assert sent[4] == "sid=abc123; hop=1" or sent[4] == "hop=1; sid=abc123", r
    # The wire trace names the cookies, never their values.
    r = norv(new_object(cookies=1), *fetch(login), *fetch(here), args=("-v",))
    trace = r.stderr.splitlines()
    # (The URL that sets it holds the value: its request line, and over
    # HTTP/2 its :path field, show it.)
    asked = ("> GET /set-headers?", "* h2h3 [:path: /set-headers?")
    assert not [line for line in trace if "abc123" in line and not line.startswith(asked)], r
    assert f"< {as_sent('Set-Cookie')}: sid=****; Path=/; HttpOnly" in trace, r
    assert f"> {as_sent('Cookie')}: sid=****" in trace, r
    # Without cookies 1 nothing is kept or sent.
    r = norv(new_object(), *fetch(login), *fetch(here))
    assert cookie_sent(r)[1] is None, r


def test_cookiejar_is_saved_after_each_download_and_loaded_by_the_next_run(norv, fault_server, out):
    jar = out / "jar.txt"
    here = fault_server.url("headers")
    login = set_headers(fault_server, "Set-Cookie: sid=abc; Max-Age=3600", "Set-Cookie: session=s1")
    r = norv(new_object(cookies=1, cookiejar=str(jar)), *fetch(login))
    assert reports(r) == [(1, "matrix")] and errors(r) == [] and lines_of(r, "post") == [], r
    assert stat.S_IMODE(jar.stat().st_mode) == 0o600
    lines = [l.split("\t") for l in jar.read_text().splitlines() if l and not l.startswith("# ")]
    assert lines[0][0].startswith("# Netscape") or jar.read_text().startswith("# Netscape HTTP Cookie File")
    kept = {f[5]: f for f in lines if len(f) == 7}
    assert kept["sid"][0] == "127.0.0.1" and kept["sid"][6] == "abc" and int(kept["sid"][4]) > time.time()
    assert kept["session"][4] == "0"  # a session cookie is kept too, as curl keeps it
    # A new run (a new object) loads the jar at its first download.
    logout = set_headers(fault_server, "Set-Cookie: sid=; Max-Age=0")
    r = norv(new_object(cookies=1, cookiejar="jar.txt", defaultdir=out), *fetch(here), *fetch(logout), *fetch(here),
             cwd=out)
    sent = cookie_sent(r)
    assert sorted(sent[0].split("; ")) == ["session=s1", "sid=abc"], r
    # A cookie the server deletes is gone from the requests and the file.
    assert sent[2] == "session=s1", r
    assert "\tsid\t" not in jar.read_text()


def test_an_http_upload_reports_its_answer_and_keeps_its_cookies(norv, fault_server, out, tmp_path):
    (tmp_path / "up.txt").write_text("hello\n")
    jar = out / "jar.txt"
    url = set_headers(fault_server, "X-Stored: yes", "Set-Cookie: up=1")
    r = norv(new_object(cookies=1, cookiejar=str(jar), responseheaders=1), f"x upload {tmp_path / 'up.txt'} {word(url)}",
             "wait x upload", "x getresponseheader x-stored",
             f"x upload {tmp_path / 'up.txt'} ftp://127.0.0.1:1/", "wait x upload", "x getresponseheader x-stored")
    assert reports(r, "upload")[0] == (1, url), r
    assert (as_sent("X-Stored"), "yes") in responses(r)[0][1], r
    # The answers of getresponseheader (over HTTP/2 the field's own report
    # has the same lower-case name).
    assert [t for t in dump(r) if t.startswith("responseheader x-stored")][-2:] == \
        ["responseheader x-stored yes", 'responseheader x-stored ""'], r
    assert "\tup\t1" in jar.read_text()


def test_a_cookiejar_that_is_a_link_or_unreadable_is_left_alone(norv, fault_server, out, tmp_path):
    login = set_headers(fault_server, "Set-Cookie: sid=abc")
    target = tmp_path / "elsewhere.txt"
    target.write_text("precious\n")
    link = out / "jar.txt"
    link.symlink_to(target)
    r = norv(new_object(cookies=1, cookiejar=str(link)), *fetch(login))
    assert reports(r) == [(1, "matrix")], r
    assert lines_of(r, "post") == [f"trell.xfer: cookies not saved to {link}: it is a symbolic link, and a cookie "
                                   "jar is not written through links"], r
    assert target.read_text() == "precious\n" and link.is_symlink()
    # A folder cannot be read as a jar, and is not written over either.
    folder = out / "jar.d"
    folder.mkdir()
    r = norv(new_object(cookies=1, cookiejar=str(folder)), *fetch(login), *fetch(fault_server.url("headers")))
    assert lines_of(r, "post") == [f"trell.xfer: cookies not loaded from {folder}: Is a directory; the jar starts "
                                   "empty and is not saved there, so that the file stays as it is"], r
    # The jar still works in memory.
    assert cookie_sent(r)[1] == "sid=abc", r


def netrc_file(path, *entries, mode=0o600):
    path.write_text("".join(f"machine {host} login {user} password {password}\n" for host, user, password in entries))
    path.chmod(mode)
    return {"NETRC": str(path)}


@pytest.mark.parametrize("route", ["basic/ok", "digest/md5"])
def test_netrc_gives_the_login_of_the_host(norv, fault_server, out, tmp_path, route):
    env = netrc_file(tmp_path / "netrc", ("elsewhere.example", "nobody", "nothing"),
                     ("127.0.0.1", fault_server.user, fault_server.password))
    r = norv(new_object(netrc=1), f"x download {word(fault_server.url(route + '/page'))} matrix", "wait x download",
             args=("-v",), env=env)
    assert reports(r) == [(1, "matrix")] and errors(r) == [] and lines_of(r, "post") == [], r
    # The password reaches neither a console line nor the wire trace.
    assert fault_server.password not in r.stdout + r.stderr
    # With username set, the attributes are the login, not the file.
    r = norv(new_object(netrc=1, username="someone", password="else"),
             f"x download {word(fault_server.url(route + '/page'))} matrix", "wait x download", env=env)
    assert reports(r) == [(0, "matrix")] and errors(r) == ["trell.xfer: error 401"], r


def test_netrc_over_ftp(norv, start_server, out, tmp_path):
    served = tmp_path / "served"
    served.mkdir()
    (served / "small.txt").write_text("logged in\n")
    ftp = start_server("ftp", "--no-anonymous", root=served)
    env = netrc_file(tmp_path / "netrc", ("127.0.0.1", ftp.user, ftp.password))
    url = ftp.url("small.txt")
    r = norv(new_object(netrc=1, defaultdir=out), f"x download {url}", "wait x download", args=("-v",), env=env)
    assert reports(r) == [(1, str(out / "small.txt"))] and errors(r) == [], r
    assert (out / "small.txt").read_text() == "logged in\n"
    assert ftp.password not in r.stdout + r.stderr
    r = norv(new_object(defaultdir=out), f"x download {url}", "wait x download", env=env)
    assert errors(r) == ["trell.xfer: error 530"], r


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o622])
def test_a_netrc_file_others_may_read_or_change_is_refused(norv, fault_server, tmp_path, mode):
    path = tmp_path / "netrc"
    env = netrc_file(path, ("127.0.0.1", fault_server.user, fault_server.password), mode=mode)
    r = norv(new_object(netrc=1), f"x download {fault_server.url('basic/ok/page')} matrix", "wait x download",
             env=env)
    assert reports(r) == [(0, "matrix")], r
    assert lines_of(r, "post") == [
        f"trell.xfer: {path} not used: other users may read or change it, and it holds passwords (chmod 600 {path})",
        "trell.xfer: 127.0.0.1 asks for a user name and password: set @username and @password (HTTP 401)"], r
    # Nothing was sent: the one request went without credentials.
    assert fault_server.password not in r.stdout + r.stderr


def test_netrc_without_the_host_or_without_a_file(norv, fault_server, tmp_path):
    path = tmp_path / "netrc"
    env = netrc_file(path, ("localhost", fault_server.user, fault_server.password))
    url = fault_server.url("basic/ok/page")
    r = norv(new_object(netrc=1), f"x download {url} matrix", "wait x download", env=env)
    assert reports(r) == [(0, "matrix")] and errors(r) == ["trell.xfer: error 401"], r
    assert lines_of(r, "post") == [
        f"trell.xfer: 127.0.0.1 refused the login of the netrc file {path}, or the file has none for it (HTTP 401): "
        "check its machine 127.0.0.1 entry, or set @username and @password"], r
    r = norv(new_object(netrc=1), f"x download {url} matrix", "wait x download",
             env={"NETRC": str(tmp_path / "none")})
    assert lines_of(r, "post")[0] == f"trell.xfer: netrc 1, but there is no {tmp_path / 'none'}: no login is taken from it", r
