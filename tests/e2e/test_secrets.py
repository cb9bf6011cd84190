"""A password goes to servers and nowhere else: through every failure path
(logins refused over FTP, Basic and Digest rejected, a proxy's 407 rejected,
a redirect to another host, a server that cannot be reached) it never shows
on norv's standard output or error, and no file that the run writes holds
it: not the download folder, not the temporary folder, not the home folder,
in plain text, Base64 (as Basic sends it) or URL-escaped form."""
import base64
import os
import urllib.parse

import pytest

from xfer_e2e import errors, new_object, refused_url, reports, word

PASSWORD = "S3cr3t-Pa55-XyZ"
USER = "xferuser"


def forms_of_the_password():
    return [PASSWORD.encode(),
            base64.b64encode(f"{USER}:{PASSWORD}".encode()),
            urllib.parse.quote(PASSWORD, safe="").encode()]


@pytest.fixture(scope="module")
def trusting_server():
    """A fault server that accepts PASSWORD: for the paths that get past the
    login (redirects)."""
    from support.servers import start
    with start("fault", "--user", USER, "--password", PASSWORD) as s:
        yield s


@pytest.fixture
def run_dirs(tmp_path):
    """The folders a run may write: downloads, the current, temp and home folders."""
    dirs = {name: tmp_path / name for name in ("out", "cwd", "tmp", "home")}
    for d in dirs.values():
        d.mkdir()
    (dirs["cwd"] / "up.bin").write_bytes(os.urandom(40000))
    return dirs


def assert_nowhere(r, dirs):
    for form in forms_of_the_password():
        text = form.decode()
        assert text not in r.stdout and text not in r.stderr, r
        for d in dirs.values():
            for folder, subdirs, files in os.walk(d):
                for name in subdirs + files:
                    assert text not in name
                for name in files:
                    path = os.path.join(folder, name)
                    with open(path, "rb") as f:
                        assert form not in f.read(), path


# (case, server, path, expected console error or None, report selector).
# "proxy" is an origin that is reached through the fault server as proxy;
# "trusting" is the fault server that accepts the password.
CASES = [
    ("ftp download, login refused", "ftp", "secrets.txt", 530, "download"),
    ("ftp listing, login refused", "ftp", "/", 530, "download"),
    ("ftp upload, login refused", "ftp", "/", 530, "upload"),
    ("http basic rejected", "fault", "basic/ok", 401, "download"),
    ("http basic never accepted", "fault", "basic/never", 401, "download"),
    ("https basic rejected", "https", "basic/secrets.txt", 401, "download"),
    ("digest rejected", "fault", "digest/md5", 401, "download"),
    ("digest never accepted", "fault", "digest/never", 401, "download"),
    ("digest stale then rejected", "fault", "digest/stale", 401, "download"),
    ("proxy 407 rejected", "proxy", "len/100", 407, "download"),
    ("proxy digest 407 rejected", "proxy", "proxy-digest/len/100", 407, "download"),
    ("407 without a proxy", "fault", "proxy407/len/100", 407, "download"),
    ("basic, then a redirect to another host", "trusting", "basic/ok?redirect=other-host", None, "download"),
    ("digest, then a redirect to another host", "trusting", "digest/md5?redirect=other-host", None, "download"),
    ("server not reachable", "refused", "file.bin", -1004, "download"),
]


@pytest.mark.parametrize("case, server, path, code, selector", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("destination", ["file", "matrix"])
def test_the_password_stays_secret(norv, request, server_root, run_dirs, case, server, path, code, selector,
                                   destination):
    if destination == "matrix" and server == "ftp":
        pytest.skip("the FTP login is refused before any data: the destination plays no part")
    (server_root / "secrets.txt").write_bytes(b"secret file\n")
    (server_root / "basic").mkdir(exist_ok=True)
    (server_root / "basic" / "secrets.txt").write_bytes(b"secret file\n")
    env = {"TMPDIR": str(run_dirs["tmp"]), "HOME": str(run_dirs["home"])}
    if server == "proxy":
        url, proxy_env = request.getfixturevalue("fault_server").through_proxy(
            path.removeprefix("proxy-digest/"), digest=path.startswith("proxy-digest/"))
        env.update(proxy_env)
    elif server == "refused":
        url = refused_url()
    else:
        s = request.getfixturevalue({"ftp": "ftp_server", "https": "https_server", "fault": "fault_server",
                                     "trusting": "trusting_server"}[server])
        env.update(s.env())
        url = s.url(path)
    start = f"x upload up.bin {url}" if selector == "upload" else \
        f"x download {word(url)} {'matrix' if destination == 'matrix' else 'saved.bin'}"
    r = norv(new_object(defaultdir=run_dirs["out"], username=USER, password=PASSWORD, report=1, percent=1,
                        dir_list=1),
             start, f"wait x {selector}", *(["print x"] if destination == "matrix" else []),
             "x getusername", cwd=run_dirs["cwd"], env=env)
    assert r.returncode == 0, r
    assert len(reports(r, selector)) == 1, r
    if code is None:
        assert errors(r) == [], r
    else:
        assert errors(r) == [f"trell.xfer: error {code}"], r
        assert reports(r, selector)[0][0] == 0, r
    # The user name may be shown; here the object reports it when asked.
    assert f"x dumpout: username {USER}" in r.lines, r
    assert_nowhere(r, run_dirs)


@pytest.mark.parametrize("route", ["basic/ok?redirect=other-host", "digest/md5?redirect=other-host"])
def test_credentials_do_not_follow_a_redirect_to_another_host(norv, trusting_server, run_dirs, route):
    trusting_server.clear_log()
    r = norv(new_object(defaultdir=run_dirs["out"], username=USER, password=PASSWORD),
             f"x download {word(trusting_server.url(route))} seen.json", "wait x download",
             cwd=run_dirs["cwd"])
    assert reports(r) == [(1, str(run_dirs["out"] / "seen.json"))], r
    log = trusting_server.log()
    assert [e for e in log if e["host"].startswith("127.0.0.1") and (e.get("authorization") or {}).get("valid")], log
    other = [e for e in log if e["host"].startswith("localhost")]
    assert other and not any(e.get("authorization") for e in other), log


@pytest.mark.parametrize("password, status", [(PASSWORD, 1), (PASSWORD + "-wrong", 0)], ids=["accepted", "refused"])
def test_a_password_written_into_the_upload_url_stays_out_of_the_report(norv, start_server, tmp_path, run_dirs,
                                                                        password, status):
    """The upload's report names its folder URL; the user name stays in it,
    the password does not."""
    remote = tmp_path / "remote"
    remote.mkdir()
    s = start_server("ftp", "--user", USER, "--password", PASSWORD, "--no-anonymous", root=remote)
    url = s.url("/", user=USER, password=password)
    r = norv(new_object(), f"x upload up.bin {word(url)}", "wait x upload", cwd=run_dirs["cwd"],
             env={"TMPDIR": str(run_dirs["tmp"]), "HOME": str(run_dirs["home"])})
    assert reports(r, "upload") == [(status, f"ftp://{USER}@127.0.0.1:{s.port}/")], r
    assert (remote / "up.bin").exists() == (status == 1)
    assert_nowhere(r, run_dirs)


URL_PASSWORD = "Url-P@ss/Word\t9"  # written escaped into the URLs below
URL_ESCAPED = urllib.parse.quote(URL_PASSWORD, safe="")
# FTP refuses a login with a control character: no tab in this one.
FTP_PASSWORD = "Ftp-P@ss/Word-9"
FTP_ESCAPED = urllib.parse.quote(FTP_PASSWORD, safe="")
PROXY_PASSWORD = "Pr0xy-Pa55-QqQ"


def test_no_text_shows_a_password(norv, fault_server, run_dirs, tmp_path):
    """Every notice, help and error path the object has, with the password
    attribute set and passwords written into the URLs and the proxy
    setting: the whole output holds none of them in any form."""
    # The FTP server repeats the password in its refusal, 300 bytes in, so
    # that a cut of the reply at 300 would fall inside it.
    from support.servers import start
    echoing = start("ftp", "--echo-password-in-530")
    ftp_port = echoing.port
    (tmp_path / "big.txt").write_bytes(b"line\n" * 10)
    secret_http = f"http://{USER}:{URL_ESCAPED}@127.0.0.1:{fault_server.port}"
    secret_ftp = f"ftp://{USER}:{FTP_ESCAPED}@127.0.0.1:{ftp_port}"
    lines = [
        new_object(defaultdir=run_dirs["out"], password=PASSWORD, url_dl=f"{secret_http}/status/404",
                   url_ul=f"{secret_ftp}/up/"),
        "help x",
        # A download while one runs: the busy notice.
        f"x download {word(secret_http + '/drip?bytes=20&delay=50')} slow.bin",
        f"x download {word(secret_http + '/len/10')}",
        f"x upload up.bin {word(secret_ftp + '/')}",
        "wait x download",
        # Refusals and statuses, from the URL and from the attributes.
        "x download", "wait x download",
        f"x download {word(secret_http + '/basic/never')}", "wait x download",
        f"x download {word(secret_ftp + '/f.txt')}", "wait x download",
        f"x upload up.bin {word(secret_ftp + '/')}", "wait x upload",
        f"x download {word(secret_http.replace(str(fault_server.port), '1') + '/f')}", "wait x download",
        # Notices about values and words.
        f"x download {word(secret_http + '/len/10')} 42", "wait x download",
        f"x download {word(secret_http + '/len/10')} a.bin extra", "wait x download",
        f"x download {word(secret_http + '/a%zz')}", "wait x download",
        f"x download {word(secret_ftp + '/folder/')}", "wait x download",
        f"x download {word('gopher://u:' + URL_ESCAPED + '@127.0.0.1/x')}", "wait x download",
        f"x upload up.bin {word('http://u:' + URL_ESCAPED + '@127.0.0.1:1/')}", "wait x upload",
        "x password 12345", "x percent 300 2",
        "help x",
    ]
    env = {"http_proxy": f"socks9://{USER}:{PROXY_PASSWORD}@127.0.0.1:1", "no_proxy": ""}
    try:
        # The proxy goes for one run of its own: it would stand between every
        # other request and its server.
        r = norv(*lines, cwd=run_dirs["cwd"], timeout=120)
        r_proxy = norv(new_object(defaultdir=run_dirs["out"]), "x download http://127.0.0.1:1/f.bin",
                       "wait x download", cwd=run_dirs["cwd"], env=env)
    finally:
        echoing.stop()
    assert r.returncode == 0 and r_proxy.returncode == 0, (r, r_proxy)
    everything = r.stdout + r.stderr + r_proxy.stdout + r_proxy.stderr
    forms = [PASSWORD, URL_PASSWORD, URL_ESCAPED, URL_ESCAPED.lower(), "Url-P@ss", "Word\t9", "Word\\t9",
             "Word?9", FTP_PASSWORD, FTP_ESCAPED, "Ftp-P@ss", PROXY_PASSWORD, "12345",
             base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()]
    for form in forms:
        assert form not in everything, (form, r, r_proxy)
    # Each path did run: its line is there, masked.
    assert any("busy" in line for line in r.lines), r
    assert any("server said: 530" in line for line in r.lines), r
    assert any(line.startswith("x post: ") and "proxy" in line.lower() for line in r_proxy.lines), r_proxy
