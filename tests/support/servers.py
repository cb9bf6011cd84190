"""pytest fixtures for the loopback test servers, built on serve.py. Loaded
as a plugin by tests/e2e/conftest.py (pytest_plugins = ["support.servers"]).

Session-wide servers, all serving one folder (`server_root`):
    http_server, https_server, ftp_server   and the fault server: fault_server
    https2_server (HTTP/2 by ALPN), ftps_server (explicit TLS, required),
    ftps_implicit_server (ftps://), sshd_server (SFTP, key logins),
    sshd_password_server (SFTP, key and password logins; needs root)
With XFER_E2E_HTTP=2 in the environment (the suite's HTTP/2 run), http_server
and https_server are both https servers offering HTTP/2, with one CA that
the whole session trusts through SSL_CERT_FILE, so every module that uses
them runs over HTTP/2 unchanged.
A factory for servers with special options, stopped at the end of the test:
    start_server("ftp", "--fail-stor-end", "552", root=tmp_path)
and one for a test's own web server that follows the run as http_server
does (plain http, or https offering HTTP/2 in the HTTP/2 run):
    start_web_server(root=tmp_path)

Each server object has .port, .url(path), .root, .user, .password, .info
(the READY json) and, for https, .ca_file and .env() (SSL_CERT_FILE)."""
import json
import os
import selectors
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SERVE = HERE / "serve.py"
# The interpreter running the tests (the build chose it from PATH).
PYTHON = sys.executable

sys.path.insert(0, str(HERE))
from fault_server import PERIOD, pattern  # noqa: E402,F401  (re-exported for tests)


class ServerError(RuntimeError):
    pass


class Server:
    """One serve.py process. Starts in the constructor, returns once the
    server has announced READY (ServerError after timeout seconds or when it
    exits first); stop() ends it."""

    def __init__(self, kind, *args, root=None, timeout=30.0):
        self.kind = kind
        cmd = [PYTHON, str(SERVE), kind, *map(str, args)]
        if root is not None:
            cmd += ["--root", str(root)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.info = self._read_ready(timeout)
        except BaseException:
            self.stop()
            raise

    def _read_ready(self, timeout):
        deadline = time.monotonic() + timeout
        buf = b""
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while b"\n" not in buf:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ServerError(f"serve.py {self.kind}: no READY within {timeout} s")
                if not sel.select(left):
                    continue
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise ServerError(f"serve.py {self.kind} exited with {self.proc.wait()} before READY")
                buf += chunk
        line = buf.split(b"\n", 1)[0].decode()
        if not line.startswith("READY "):
            raise ServerError(f"serve.py {self.kind}: unexpected output {line!r}")
        return json.loads(line[len("READY "):])

    @property
    def port(self):
        return self.info["port"]

    @property
    def scheme(self):
        return self.info["url"].split(":", 1)[0]

    @property
    def root(self):
        return Path(self.info["root"])

    @property
    def user(self):
        return self.info.get("user")

    @property
    def password(self):
        return self.info.get("password")

    @property
    def ca_file(self):
        return self.info.get("ca_file")

    def url(self, path="/", host=None, user=None, password=None):
        """scheme://[user[:password]@]host:port/path; path is used as given
        (escape it yourself, e.g. with urllib.parse.quote). host defaults to
        the address the server announced (127.0.0.1, or [::1])."""
        if host is None:
            host = self.info["url"].split("://", 1)[1].rsplit(":", 1)[0]
        auth = ""
        if user is not None:
            auth = user + (f":{password}" if password is not None else "") + "@"
        return f"{self.scheme}://{auth}{host}:{self.port}/{path.lstrip('/')}"

    def env(self):
        """Environment additions a client needs to trust an https server:
        SSL_CERT_FILE (the stream layer) and CURL_CA_BUNDLE (the curl tool,
        which does not read SSL_CERT_FILE)."""
        if not self.ca_file:
            return {}
        return {"SSL_CERT_FILE": self.ca_file, "CURL_CA_BUNDLE": self.ca_file}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream:
                stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class FaultServer(Server):
    """The fault server, with access to what it saw."""

    def __init__(self, *args, **kwargs):
        super().__init__("fault", *args, **kwargs)

    @property
    def backend_port(self):
        """The fault server's own port (behind the HTTP/2 front, when one
        runs, whose port is .port)."""
        return self.info.get("backend_port", self.port)

    @property
    def proxy_url(self):
        return f"http://127.0.0.1:{self.backend_port}"

    def through_proxy(self, path, digest=False):
        """(url, env): PATH of this server fetched through it as a proxy that
        asks for its login (Basic, or Digest), by the run's way. Plain runs:
        http://example.invalid/PATH by http_proxy, the proxy answering
        itself. The HTTP/2 run: https to the HTTP/2 front by https_proxy,
        through a CONNECT tunnel (curl 7.88.1 speaks HTTP/1.1 to every
        proxy, so the challenge comes there, and HTTP/2 inside)."""
        path = path.lstrip("/")
        if self.info["url"].startswith("https:"):  # the HTTP/2 front
            host = "localhost" if digest else "127.0.0.1"
            return f"https://{host}:{self.port}/{path}", {"https_proxy": self.proxy_url, "no_proxy": ""}
        prefix = "proxy-digest/" if digest else ""
        return f"http://example.invalid/{prefix}{path}", {"http_proxy": self.proxy_url, "no_proxy": ""}

    def log(self, clear=False):
        """The requests the server recorded (oldest first): method, target,
        path, host, proxied, headers (credentials redacted), authorization and
        proxy_authorization (scheme, user, valid, password_seen, digest fields)."""
        url = f"http://127.0.0.1:{self.backend_port}/_log" + ("?clear=1" if clear else "")
        with urllib.request.urlopen(url, timeout=10) as r:
            return json.load(r)

    def clear_log(self):
        self.log(clear=True)


def start(kind, *args, root=None, timeout=30.0):
    """Starts a server of any kind (FaultServer for "fault")."""
    if kind == "fault":
        return FaultServer(*args, root=root, timeout=timeout)
    return Server(kind, *args, root=root, timeout=timeout)


def http2_run():
    """True in the suite's HTTP/2 run."""
    return os.environ.get("XFER_E2E_HTTP") == "2"


@pytest.fixture(scope="session")
def session_ca(tmp_path_factory):
    """The HTTP/2 run: one CA for the session's servers, trusted by every
    client the tests start (SSL_CERT_FILE, CURL_CA_BUNDLE). None otherwise."""
    if not http2_run():
        yield None
        return
    folder = tmp_path_factory.mktemp("ca")
    saved = {k: os.environ.get(k) for k in ("SSL_CERT_FILE", "CURL_CA_BUNDLE")}
    os.environ["SSL_CERT_FILE"] = os.environ["CURL_CA_BUNDLE"] = str(folder / "ca.pem")
    yield folder
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


def _web_server(kind, ca):
    """The kind and options of a web server in this run (ca: session_ca)."""
    if ca is None:
        return kind, ()
    return "https", ("--http2", "--ca-dir", ca)


@pytest.fixture(scope="session")
def server_root(tmp_path_factory):
    """The folder the session's http, https and ftp servers all serve."""
    return tmp_path_factory.mktemp("served")


@pytest.fixture(scope="session")
def http_server(server_root, session_ca):
    kind, args = _web_server("http", session_ca)
    with start(kind, *args, root=server_root) as s:
        yield s


@pytest.fixture(scope="session")
def https_server(server_root, session_ca):
    kind, args = _web_server("https", session_ca)
    with start(kind, *args, root=server_root) as s:
        yield s


@pytest.fixture(scope="session")
def https2_server(server_root):
    with start("https", "--http2", root=server_root) as s:
        yield s


@pytest.fixture(scope="session")
def ftps_server(server_root):
    with start("ftp", "--tls", "explicit", "--tls-required", root=server_root) as s:
        yield s


@pytest.fixture(scope="session")
def ftps_implicit_server(server_root):
    with start("ftp", "--tls", "implicit", root=server_root) as s:
        yield s


@pytest.fixture(scope="session")
def sshd_server(server_root):
    with start("sshd", root=server_root) as s:
        yield s


@pytest.fixture(scope="session")
def sshd_password_server(server_root):
    """sshd that also admits its user by password (s.password). Skipped,
    with the reason, where it cannot be made (not root)."""
    from sshd_server import password_logins_unavailable
    why = password_logins_unavailable()
    if why:
        pytest.skip(why)
    with start("sshd", "--password-logins", root=server_root) as s:
        yield s


@pytest.fixture(scope="session")
def ftp_server(server_root):
    with start("ftp", "--readonly-dir", "readonly", root=server_root) as s:
        yield s


@pytest.fixture(scope="session")
def fault_server(session_ca):
    # The HTTP/2 run: the fault server behind its HTTP/2 front.
    with start("fault", *(["--h2-front", session_ca] if session_ca is not None else [])) as s:
        yield s


@pytest.fixture
def start_web_server(start_server, session_ca):
    """start_web_server(root=None) -> the run's kind of http server, stopped
    when the test ends."""
    def factory(root=None):
        kind, args = _web_server("http", session_ca)
        return start_server(kind, *args, root=root)

    return factory


@pytest.fixture
def start_server():
    """start_server(kind, *options, root=None) -> a server stopped when the test ends."""
    started = []

    def factory(kind, *args, root=None, timeout=30.0):
        s = start(kind, *args, root=root, timeout=timeout)
        started.append(s)
        return s

    yield factory
    for s in reversed(started):
        s.stop()
