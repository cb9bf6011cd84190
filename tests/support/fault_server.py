"""The `fault` kind of serve.py: a small HTTP/1.1 server (asyncio, on
127.0.0.1) whose answer is chosen by the request path, for what real servers
do not do on request: authentication challenges of every kind, a proxy that
asks for credentials, broken connections at every point of a response,
stalls, slow drips, bad headers and redirects to other hosts and schemes.
README.md lists every path. GET /_log gives what the server saw."""
import asyncio
import base64
import collections
import gzip
import hashlib
import json
import os
import re
import secrets
import socket
import struct
import time
import urllib.parse

import serverlib

PERIOD = 251  # body pattern: byte i of a body is i % 251
_BLOCK = bytes(i % PERIOD for i in range(PERIOD * 261))  # 65511 bytes, a whole number of periods
MAX_HOLD_SECONDS = 600
MAX_REQUEST_HEAD = 65536
MAX_CONNECTIONS = 1024
IDLE_SECONDS = 30
LOG_ENTRIES = 10000

REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 304: "Not Modified", 307: "Temporary Redirect", 308: "Permanent Redirect",
           400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           407: "Proxy Authentication Required", 409: "Conflict", 431: "Request Header Fields Too Large",
           500: "Internal Server Error", 503: "Service Unavailable", 507: "Insufficient Storage"}


def pattern(offset, n):
    """n bytes of the body pattern starting at offset."""
    out = bytearray()
    while n > 0:
        start = offset % PERIOD
        piece = _BLOCK[start:start + n]
        out += piece
        offset += len(piece)
        n -= len(piece)
    return bytes(out)


def encode_body(data, coding):
    """data in an HTTP content coding (brotli and zstandard are imported only
    when asked for: python3-brotli, python3-zstandard)."""
    import zlib
    if coding == "gzip":
        z = zlib.compressobj(6, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
        return z.compress(data) + z.flush()
    if coding == "deflate":
        return zlib.compress(data, 6)
    if coding == "br":
        import brotli
        return brotli.compress(data, quality=5)
    if coding == "zstd":
        import zstandard
        return zstandard.ZstdCompressor(level=3).compress(data)
    return data


class Drop(Exception):
    """Raised by a handler that has already broken the connection on purpose."""


class Request:
    def __init__(self, method, target, version, headers, peer):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # list of (name, value) in arrival order
        self.peer = peer
        self.head = b""  # the request line and header block, as received
        self.body = b""
        self.proxied = target.startswith(("http://", "https://"))
        parts = urllib.parse.urlsplit(target)
        self.path = parts.path or "/"
        self.query = {k: v[-1] for k, v in urllib.parse.parse_qs(parts.query, keep_blank_values=True).items()}
        self.origin_target = self.path + ("?" + parts.query if parts.query else "")
        self.host = parts.netloc if self.proxied else self.header("host")
        self.entry = None  # the log entry, filled in as the request is handled

    def header(self, name, default=None):
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return default

    @property
    def keep_alive(self):
        conn = (self.header("connection") or "").lower()
        if self.version == "HTTP/1.0":
            return "keep-alive" in conn
        return "close" not in conn

    def int_param(self, name, default, low=0, high=1 << 40):
        try:
            value = int(self.query.get(name, default))
        except ValueError:
            value = default
        return max(low, min(high, value))


# ---------------------------------------------------------------------------
# Authentication, seen from the server


AUTH_PARAM = re.compile(r'\s*([!#$%&\'*+.^_`|~0-9A-Za-z-]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^\s,]*)\s*,?')


def parse_auth_params(text):
    """'a=1, b="x, y"' -> {"a": "1", "b": "x, y"} (names lower-cased)."""
    params = {}
    pos = 0
    while pos < len(text):
        m = AUTH_PARAM.match(text, pos)
        if not m or m.end() == pos:
            break
        value = m.group(2)
        if value.startswith('"'):
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        params[m.group(1).lower()] = value
        pos = m.end()
    return params


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


DIGEST_HASH = {"MD5": hashlib.md5, "SHA-256": hashlib.sha256}


def digest_response(algorithm, user, realm, password, method, uri, nonce, nc=None, cnonce=None, qop=None):
    """The response value a client must send (RFC 7616 section 3.4.1)."""
    sess = algorithm.upper().endswith("-SESS")
    base = algorithm.upper()[:-5] if sess else algorithm.upper()
    h = lambda s: DIGEST_HASH[base](s.encode()).hexdigest()  # noqa: E731
    ha1 = h(f"{user}:{realm}:{password}")
    if sess:
        ha1 = h(f"{ha1}:{nonce}:{cnonce}")
    ha2 = h(f"{method}:{uri}")
    if qop:
        return h(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")
    return h(f"{ha1}:{nonce}:{ha2}")


class Auth:
    """What a route asks for: a scheme, and for Digest an algorithm and a qop."""

    def __init__(self, scheme, algorithm="MD5", qop="auth", stale_once=False):
        self.scheme = scheme
        self.algorithm = algorithm
        self.qop = qop
        self.stale_once = stale_once


def describe_credentials(server, header_name, value):
    """A log record of an Authorization-like header without its secret."""
    scheme, _, rest = value.strip().partition(" ")
    record = {"header": header_name, "scheme": scheme, "valid": False,
              "password_seen": server.password in value}
    if scheme.lower() == "basic":
        try:
            user, _, password = base64.b64decode(rest.strip(), validate=True).decode("utf-8").partition(":")
            record["user"] = user
            record["password_seen"] = record["password_seen"] or password == server.password
        except ValueError:
            record["user"] = None
    elif scheme.lower() == "digest":
        p = parse_auth_params(rest)
        record.update(user=p.get("username"), algorithm=p.get("algorithm"), qop=p.get("qop"),
                      nc=p.get("nc"), uri=p.get("uri"), realm=p.get("realm"),
                      opaque=p.get("opaque"), cnonce=p.get("cnonce"))
    return record


# ---------------------------------------------------------------------------
# The server


class FaultServer:
    def __init__(self, user, password, realm):
        self.user = user
        self.password = password
        self.realm = realm
        self.port = None
        self.opaque = secrets.token_hex(8)
        self.nonces = {}  # nonce -> "fresh" | "stale-pending"
        self.resumables = {}  # id -> requests seen, for /resumable
        self.cut_bodies = {}  # id -> requests seen, for /cut-body
        self.log = collections.deque(maxlen=LOG_ENTRIES)
        self.seq = 0
        self.slots = asyncio.Semaphore(MAX_CONNECTIONS)
        self.routes = [
            ("/_log", self.route_log),
            ("/len/", self.route_len),
            ("/nolen/", self.route_nolen),
            ("/status/", self.route_status),
            ("/headers", self.route_headers),
            ("/set-headers", self.route_set_headers),
            ("/echo", self.route_echo),
            ("/cut-body", self.route_echo),
            ("/crlf-text", self.route_crlf_text),
            ("/text-lines", self.route_text_lines),
            ("/redirect-loop", self.route_redirect_loop),
            ("/redirect-other-host", self.route_redirect_other_host),
            ("/redirect-same-host", self.route_redirect_same_host),
            ("/redirect-ftp", self.route_redirect_ftp),
            ("/redirect-to", self.route_redirect_to),
            ("/redirect/", self.route_redirect_chain),
            ("/basic/", self.route_basic),
            ("/digest/", self.route_digest),
            ("/auth/", self.route_auth_odd),
            ("/proxy407", self.route_proxy_origin_form),
            ("/proxy407-digest", self.route_proxy_origin_form),
            ("/close-before-status", self.route_close_before_status),
            ("/reset-before-status", self.route_reset_before_status),
            ("/close-in-headers", self.route_close_in_headers),
            ("/close-mid-body", self.route_close_mid_body),
            ("/close-after-body", self.route_close_after_body),
            ("/length-longer", self.route_length_longer),
            ("/length-shorter", self.route_length_shorter),
            ("/chunked-cut", self.route_chunked_cut),
            ("/chunked", self.route_chunked),
            ("/stall", self.route_stall),
            ("/drip", self.route_drip),
            ("/huge-header", self.route_huge_header),
            ("/malformed-header", self.route_malformed_header),
            ("/resumable", self.route_resumable),
            ("/encoded", self.route_encoded),
            ("/signed", self.route_signed),
        ]

    # -- connections

    async def handle_connection(self, reader, writer):
        async with self.slots:
            peer = writer.get_extra_info("peername")
            writer.transport.set_write_buffer_limits(high=1 << 16)
            try:
                while True:
                    req = await self.read_request(reader, writer, peer)
                    if req is None:
                        break
                    if req.method == "CONNECT":
                        keep = await self.tunnel(req, reader, writer)
                    else:
                        keep = await self.dispatch(req, writer)
                    if not (keep and req.keep_alive):
                        break
            except (Drop, ConnectionError, asyncio.IncompleteReadError):
                pass
            finally:
                if not writer.transport.is_closing():
                    writer.close()

    async def read_request(self, reader, writer, peer):
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), IDLE_SECONDS)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError):
            return None
        except asyncio.LimitOverrunError:
            writer.write(b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
            await writer.drain()
            return None
        lines = head.decode("latin-1").split("\r\n")
        try:
            method, target, version = lines[0].split(" ")
        except ValueError:
            return None
        headers = []
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                headers.append((name.strip(), value.strip()))
        req = Request(method, target, version, headers, peer)
        req.head = head
        length = req.header("content-length")
        if length and length.isdigit():
            # A client that waits for leave to send its body gets it.
            if (req.header("expect") or "").lower() == "100-continue":
                writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                await writer.drain()
            left = int(length)
            if req.path == "/cut-body" and self.cut_body(req, left):
                # The first requests of an id lose their connection inside the body.
                at = req.int_param("at", left // 2, 0, left)
                while at > 0:
                    chunk = await reader.read(min(at, 1 << 16))
                    if not chunk:
                        break
                    at -= len(chunk)
                self.record(req)
                await self.close_hard(writer, reset=True)
            parts = []
            while left > 0:  # kept for /echo; the log keeps its length and digest
                chunk = await reader.read(min(left, 1 << 16))
                if not chunk:
                    return None
                parts.append(chunk)
                left -= len(chunk)
            req.body = b"".join(parts)
        return req

    def cut_body(self, req, length):
        """Whether this /cut-body request is one of the first `cuts` (1) of its id."""
        key = req.query.get("id", "")
        seen = self.cut_bodies.get(key, 0)
        self.cut_bodies[key] = seen + 1
        return length > 0 and seen < req.int_param("cuts", 1, 0, 1000)

    def record(self, req):
        self.seq += 1
        entry = {"seq": self.seq, "time": time.time(), "peer": list(req.peer or ()),
                 "method": req.method, "target": req.target, "path": req.path,
                 "host": req.host, "proxied": req.proxied, "headers": {},
                 "authorization": None, "proxy_authorization": None,
                 "body_length": len(req.body), "body_sha256": hashlib.sha256(req.body).hexdigest()}
        for name, value in req.headers:
            low = name.lower()
            if low in ("authorization", "proxy-authorization"):
                key = low.replace("-", "_")
                entry[key] = describe_credentials(self, low, value)
                value = value.split(" ", 1)[0] + " <redacted>"
            entry["headers"][low] = value
        self.log.append(entry)
        req.entry = entry

    async def dispatch(self, req, w):
        if req.path.startswith("/_log"):
            return await self.route_log(req, w)
        self.record(req)
        if req.proxied:
            return await self.route_proxy(req, w, req.origin_target)
        return await self.route(req, w, req.path)

    async def route(self, req, w, path):
        for prefix, handler in self.routes:
            if prefix.endswith("/"):
                matched = path.startswith(prefix)
            else:
                matched = path == prefix or path.startswith(prefix + "/")
            if matched:
                return await handler(req, w, path)
        return await self.respond(req, w, 404, b"not found\n", [("Content-Type", "text/plain")])

    # -- writing

    async def respond(self, req, w, status, body=b"", headers=(), length=True, close=False, reason=None):
        lines = [f"HTTP/1.1 {status} {reason or REASONS.get(status, 'Status')}"]
        if length:
            lines.append(f"Content-Length: {len(body)}")
        lines += [f"{k}: {v}" for k, v in headers]
        if close or not req.keep_alive:
            lines.append("Connection: close")
        w.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        if req.method != "HEAD":
            w.write(body)
        await w.drain()
        return not close

    def write_head(self, w, status, headers):
        lines = [f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}"] + [f"{k}: {v}" for k, v in headers]
        w.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    async def send_pattern(self, w, offset, n):
        while n > 0:
            piece = pattern(offset, min(n, 1 << 16))
            w.write(piece)
            await w.drain()
            offset += len(piece)
            n -= len(piece)

    async def close_hard(self, w, reset=False, delay=0.0):
        """Ends the connection on purpose: FIN after flushing, or RST."""
        await w.drain()
        if delay:
            await asyncio.sleep(delay)
        if reset:
            sock = w.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            w.transport.abort()
        else:
            w.close()
        raise Drop()

    # -- plain data

    async def route_log(self, req, w, path=None):
        body = json.dumps(list(self.log), indent=1).encode()
        if req.query.get("clear") == "1" or req.path == "/_log/clear":
            self.log.clear()
        return await self.respond(req, w, 200, body, [("Content-Type", "application/json")])

    def _size_from_path(self, path, prefix):
        try:
            return max(0, int(path[len(prefix):].split("/")[0]))
        except ValueError:
            return 0

    async def route_len(self, req, w, path):
        n = self._size_from_path(path, "/len/")
        self.write_head(w, 200, [("Content-Length", n), ("Content-Type", "application/octet-stream")]
                        + ([("Connection", "close")] if not req.keep_alive else []))
        if req.method != "HEAD":
            await self.send_pattern(w, 0, n)
        await w.drain()
        return True

    async def route_nolen(self, req, w, path):
        n = self._size_from_path(path, "/nolen/")
        self.write_head(w, 200, [("Content-Type", "application/octet-stream"), ("Connection", "close")])
        if req.method != "HEAD":
            await self.send_pattern(w, 0, n)
        await self.close_hard(w)

    async def route_status(self, req, w, path):
        code = self._size_from_path(path, "/status/")
        if not 100 <= code <= 999:
            code = 500
        body = b"" if code in (204, 304) or code < 200 else f"status {code}\n".encode()
        return await self.respond(req, w, code, body, [("Content-Type", "text/plain")],
                                  length=code not in (204, 304))

    async def route_headers(self, req, w, path):
        body = json.dumps(req.entry, indent=1).encode()
        return await self.respond(req, w, 200, body, [("Content-Type", "application/json")])

    async def route_set_headers(self, req, w, path):
        """Answers with the status `code` (200) and one header field per `h`
        parameter ("Name: value", in order): cookies, a Location, fields
        repeated or with blanks; the body is the request's log entry."""
        code = req.int_param("code", 200, 200, 599)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(req.target).query, keep_blank_values=True)
        fields = []
        for field in query.get("h", []):
            name, _, value = field.partition(":")
            fields.append((name.strip(), value.strip()))
        body = json.dumps(req.entry, indent=1).encode()
        return await self.respond(req, w, code, body, [("Content-Type", "application/json")] + fields)
    async def route_echo(self, req, w, path):
        """The request as it arrived: its request line and header block (the
        value of a credential field replaced by its scheme and <redacted>),
        then its body; with status=NNN under that status."""
        code = req.int_param("status", 200, 200, 599)
        # Credentials are shown by their scheme only, as in the log.
        head = re.sub(rb"(?im)^((?:proxy-)?authorization:[ \t]*\S+)[^\r\n]*", rb"\1 <redacted>", req.head)
        return await self.respond(req, w, code, head + req.body, [("Content-Type", "application/octet-stream")])

    async def route_crlf_text(self, req, w, path):
        breaks = {"lf": ["\n"], "crlf": ["\r\n"], "cr": ["\r"], "mixed": ["\n", "\r\n", "\r"]}
        seq = breaks.get(req.query.get("breaks", "lf"), ["\n"])
        lines = req.int_param("lines", 3, 0, 100000)
        text = "".join(f"line {i + 1}" + seq[i % len(seq)] for i in range(lines))
        if req.query.get("last", "1") == "0" and lines:
            text = text.rstrip("\r\n")
        return await self.respond(req, w, 200, text.encode(), [("Content-Type", "text/plain")])

    async def route_text_lines(self, req, w, path):
        """A first line of `first` bytes, then `count` lines of `len` bytes
        (LF-ended), without Content-Length; count=0: lines until the client
        goes (at most 64 GiB)."""
        first = req.int_param("first", 0, 0, 1 << 30)
        size = req.int_param("len", 80, 0, 1 << 20)
        count = req.int_param("count", 0, 0, 1 << 40)
        self.write_head(w, 200, [("Content-Type", "text/plain"), ("Connection", "close")])
        if first:
            w.write(b"x" * first + b"\n")
        line = b"a" * size + b"\n"
        block = line * max(1, (1 << 16) // len(line))
        per_block = len(block) // len(line)
        sent, left = 0, count if count else (1 << 36) // len(line)
        while left > 0 and sent < 1 << 36:
            piece = block if left >= per_block else line * left
            w.write(piece)
            await w.drain()
            left -= len(piece) // len(line)
            sent += len(piece)
        await self.close_hard(w)

    # -- redirects

    async def redirect(self, req, w, location, code=302):
        return await self.respond(req, w, code, b"redirecting\n", [("Location", location)])

    def _to(self, req, default):
        to = req.query.get("to", default)
        return to if to.startswith("/") else "/" + to

    async def route_redirect_loop(self, req, w, path):
        return await self.redirect(req, w, "/redirect-loop")

    async def route_redirect_other_host(self, req, w, path):
        return await self.redirect(req, w, f"http://localhost:{self.port}{self._to(req, '/headers')}")

    async def route_redirect_same_host(self, req, w, path):
        return await self.redirect(req, w, f"http://127.0.0.1:{self.port}{self._to(req, '/headers')}")

    async def route_redirect_ftp(self, req, w, path):
        return await self.redirect(req, w, req.query.get("to", "ftp://127.0.0.1:1/file.txt"))

    async def route_redirect_to(self, req, w, path):
        code = req.int_param("code", 302, 300, 399)
        return await self.redirect(req, w, req.query.get("url", "/headers"), code)

    async def route_redirect_chain(self, req, w, path):
        n = self._size_from_path(path, "/redirect/")
        if n <= 0:
            return await self.redirect(req, w, self._to(req, "/len/100"))
        query = urllib.parse.urlsplit(req.target).query
        return await self.redirect(req, w, f"/redirect/{n - 1}" + ("?" + query if query else ""))

    # -- authentication

    def challenge(self, auth, stale=False):
        if auth.scheme == "Basic":
            return f'Basic realm={quote(self.realm)}, charset="UTF-8"'
        nonce = secrets.token_hex(16)
        self.nonces[nonce] = "stale-pending" if auth.stale_once and not stale else "fresh"
        parts = [f"realm={quote(self.realm)}"]
        if auth.qop:
            parts.append(f"qop={quote(auth.qop)}")
        parts += [f"algorithm={auth.algorithm}", f"nonce={quote(nonce)}", f"opaque={quote(self.opaque)}"]
        if stale:
            parts.append("stale=true")
        return "Digest " + ", ".join(parts)

    def check(self, req, header, auths):
        """Which of auths the request's credentials satisfy: returns
        (ok, stale); stale means right credentials on a nonce that the
        route wants renewed once."""
        value = req.header(header)
        if not value:
            return False, False
        scheme, _, rest = value.strip().partition(" ")
        entry = req.entry[header.lower().replace("-", "_")] if req.entry else {}
        for auth in auths:
            if scheme.lower() != auth.scheme.lower():
                continue
            if auth.scheme == "Basic":
                try:
                    decoded = base64.b64decode(rest.strip(), validate=True).decode("utf-8")
                except ValueError:
                    return False, False
                ok = decoded == f"{self.user}:{self.password}"
                entry["valid"] = ok
                return ok, False
            p = parse_auth_params(rest)
            algorithm = p.get("algorithm", "MD5")
            if algorithm.upper() != auth.algorithm.upper():
                continue
            nonce = p.get("nonce", "")
            if self.nonces.get(nonce) not in ("fresh", "stale-pending") or p.get("username") != self.user or p.get("realm") != self.realm:
                return False, False
            if p.get("uri") not in (req.target, req.origin_target) or p.get("opaque") != self.opaque:
                return False, False
            qop = p.get("qop")
            if (qop or None) != (("auth" if auth.qop else None)):
                return False, False
            expected = digest_response(algorithm, self.user, self.realm, self.password, req.method,
                                       p["uri"], nonce, p.get("nc"), p.get("cnonce"), qop)
            if not secrets.compare_digest(expected, p.get("response", "")):
                return False, False
            if self.nonces[nonce] == "stale-pending":
                self.nonces[nonce] = "used"
                return False, True
            entry["valid"] = True
            return True, False
        return False, False

    async def protected(self, req, w, path, auths, status=401, never=False, then=None):
        """Serves the authorised answer once the credentials satisfy one of
        auths; otherwise the challenge (status 401 or 407)."""
        header = "Authorization" if status == 401 else "Proxy-Authorization"
        ok, stale = self.check(req, header, auths)
        if ok and not never:
            if then is not None:
                return await then()
            return await self.authorised(req, w, path)
        field = "WWW-Authenticate" if status == 401 else "Proxy-Authenticate"
        headers = [(field, self.challenge(a, stale=stale)) for a in auths]
        if req.query.get("oneline") == "1":
            headers = [(field, ", ".join(v for _, v in headers))]
        body = b"" if req.query.get("nobody") == "1" else f"{status} challenge body\n".encode()
        return await self.respond(req, w, status, body, headers + [("Content-Type", "text/plain")])

    async def authorised(self, req, w, path):
        if req.query.get("echo") == "1":
            return await self.route_echo(req, w, path)
        target = req.query.get("redirect")
        if target in ("other-host", "same-host"):
            host = "localhost" if target == "other-host" else "127.0.0.1"
            return await self.redirect(req, w, f"http://{host}:{self.port}/headers?from={path}")
        if "len" in req.query:
            n = req.int_param("len", 0)
            self.write_head(w, 200, [("Content-Length", n), ("Content-Type", "application/octet-stream")])
            await self.send_pattern(w, 0, n)
            return True
        return await self.respond(req, w, 200, f"authorised {path}\n".encode(), [("Content-Type", "text/plain")])

    DIGEST_ROUTES = {
        "md5": [Auth("Digest", "MD5")],
        "sha256": [Auth("Digest", "SHA-256")],
        "md5-sess": [Auth("Digest", "MD5-sess")],
        "sha256-sess": [Auth("Digest", "SHA-256-sess")],
        "noqop": [Auth("Digest", "MD5", qop=None)],
        "auth-int": [Auth("Digest", "MD5", qop="auth,auth-int")],
        "stale": [Auth("Digest", "MD5", stale_once=True)],
        "never": [Auth("Digest", "MD5")],
        "multi": [Auth("Basic"), Auth("Digest", "MD5"), Auth("Digest", "SHA-256")],
    }

    async def route_digest(self, req, w, path):
        name = path[len("/digest/"):].split("/")[0]
        auths = self.DIGEST_ROUTES.get(name)
        if auths is None:
            return await self.respond(req, w, 404, b"no such digest route\n")
        return await self.protected(req, w, path, auths, never=name == "never")

    async def route_basic(self, req, w, path):
        name = path[len("/basic/"):].split("/")[0]
        return await self.protected(req, w, path, [Auth("Basic")], never=name == "never")

    async def route_auth_odd(self, req, w, path):
        name = path[len("/auth/"):].split("/")[0]
        if name == "unknown":
            headers = [("WWW-Authenticate", "Negotiate"), ("WWW-Authenticate", 'NTLM realm="x"')]
        elif name == "nochallenge":
            headers = []
        else:
            return await self.respond(req, w, 404, b"no such auth route\n")
        return await self.respond(req, w, 401, b"401 challenge body\n", headers)

    # -- proxy

    def _proxy_auths(self, path):
        if path.startswith(("/proxy-digest/", "/proxy407-digest/")):
            return [Auth("Digest", "MD5")]
        return [Auth("Basic")]

    async def route_proxy(self, req, w, inner):
        """A forward proxy for absolute-form requests: 407 until the
        Proxy-Authorization is right, then the answer of this server's own
        route for the URL's path."""
        inner_path = urllib.parse.urlsplit(inner).path or "/"
        auths = self._proxy_auths(inner_path)
        if inner_path.startswith("/proxy-digest/"):
            inner_path = inner_path[len("/proxy-digest"):]

        async def serve():
            return await self.route(req, w, inner_path)
        return await self.protected(req, w, inner_path, auths, status=407, then=serve)

    async def tunnel(self, req, reader, writer):
        """CONNECT HOST:PORT, a tunnelling proxy: 407 with a challenge until
        the Proxy-Authorization holds the server's login (Digest for the
        host name localhost, Basic for the loopback addresses), then the
        bytes both ways between the client and PORT on loopback (any other
        host is refused with 403)."""
        self.record(req)
        host, _, port = req.target.rpartition(":")
        host = host.strip("[]")
        auth = Auth("Digest", "MD5") if host == "localhost" else Auth("Basic")
        ok, stale = self.check(req, "Proxy-Authorization", [auth])
        if not ok:
            headers = [("Proxy-Authenticate", self.challenge(auth, stale=stale)), ("Content-Type", "text/plain")]
            return await self.respond(req, writer, 407, b"the tunnel needs credentials\n", headers)
        if host not in ("127.0.0.1", "::1", "localhost") or not port.isdigit():
            return await self.respond(req, writer, 403, b"tunnels lead to loopback only\n", close=True)
        # localhost is loopback by definition: no lookup for it.
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1" if host == "localhost" else host, int(port))
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()

        async def copy(source, sink):
            try:
                while chunk := await source.read(1 << 16):
                    sink.write(chunk)
                    await sink.drain()
                sink.write_eof()
            except (ConnectionError, OSError, RuntimeError):
                pass
        await asyncio.gather(copy(reader, up_writer), copy(up_reader, writer))
        up_writer.close()
        return False

    async def route_proxy_origin_form(self, req, w, path):
        """/proxy407/PATH and /proxy407-digest/PATH: the same 407 exchange
        without a proxy set up, then PATH."""
        rest = "/" + path.split("/", 2)[2] if path.count("/") >= 2 else "/"
        auths = self._proxy_auths(path)

        async def serve():
            return await self.route(req, w, rest)
        return await self.protected(req, w, path, auths, status=407, then=serve)

    # -- broken connections

    async def route_close_before_status(self, req, w, path):
        await self.close_hard(w)

    async def route_reset_before_status(self, req, w, path):
        await self.close_hard(w, reset=True)

    async def route_close_in_headers(self, req, w, path):
        w.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Le")
        await self.close_hard(w, reset=req.query.get("reset") == "1")

    async def route_close_mid_body(self, req, w, path):
        n = req.int_param("len", 100000)
        at = req.int_param("at", n // 2, 0, n)
        self.write_head(w, 200, [("Content-Length", n)])
        await self.send_pattern(w, 0, at)
        await self.close_hard(w, reset=req.query.get("reset") == "1", delay=0.05)

    async def route_close_after_body(self, req, w, path):
        n = req.int_param("len", 100000)
        self.write_head(w, 200, [("Content-Length", n)])
        await self.send_pattern(w, 0, n)
        await self.close_hard(w, reset=req.query.get("reset", "1") == "1",
                              delay=req.int_param("delay", 200, 0, 10000) / 1000)

    async def route_length_longer(self, req, w, path):
        n = req.int_param("len", 1000)
        sent = req.int_param("sent", n // 2, 0, n)
        self.write_head(w, 200, [("Content-Length", n)])
        await self.send_pattern(w, 0, sent)
        await self.close_hard(w, delay=0.05)

    async def route_length_shorter(self, req, w, path):
        n = req.int_param("len", 1000)
        sent = req.int_param("sent", 2 * n, n)
        self.write_head(w, 200, [("Content-Length", n), ("Connection", "close")])
        await self.send_pattern(w, 0, sent)
        await self.close_hard(w, delay=0.05)

    async def route_chunked(self, req, w, path, cut=None):
        n = req.int_param("len", 100000)
        size = req.int_param("chunk", 4096, 1, 1 << 20)
        self.write_head(w, 200, [("Transfer-Encoding", "chunked")])
        offset = 0
        while offset < n:
            piece = pattern(offset, min(size, n - offset))
            if cut is not None and offset + len(piece) > cut:
                w.write(f"{len(piece):x}\r\n".encode() + piece[:cut - offset])
                await self.close_hard(w, delay=0.05)
            w.write(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
            await w.drain()
            offset += len(piece)
        if cut is not None:
            await self.close_hard(w, delay=0.05)  # all chunks sent, but no last chunk
        w.write(b"0\r\n\r\n")
        await w.drain()
        return True

    async def route_chunked_cut(self, req, w, path):
        n = req.int_param("len", 100000)
        return await self.route_chunked(req, w, path, cut=req.int_param("at", n // 2, 0, n))

    async def route_stall(self, req, w, path):
        n = req.int_param("len", 1 << 20)
        after = req.int_param("after", 1000, 0, n)
        hold = req.int_param("hold", 60, 0, MAX_HOLD_SECONDS)
        self.write_head(w, 200, [("Content-Length", n)])
        await self.send_pattern(w, 0, after)
        await asyncio.sleep(hold)
        await self.close_hard(w)

    async def route_drip(self, req, w, path):
        n = req.int_param("bytes", 100, 0, 1 << 30)
        delay = req.int_param("delay", 100, 0, 60000) / 1000
        size = req.int_param("chunk", 1, 1, 1 << 20)
        headers = [("Content-Length", n)] if req.query.get("len", "1") == "1" else [("Connection", "close")]
        self.write_head(w, 200, headers)
        await w.drain()
        offset = 0
        while offset < n:
            await asyncio.sleep(delay)
            piece = pattern(offset, min(size, n - offset))
            w.write(piece)
            await w.drain()
            offset += len(piece)
        if req.query.get("len", "1") != "1":
            await self.close_hard(w)
        return True

    async def route_huge_header(self, req, w, path):
        size = req.int_param("size", 300000, 1, 64 << 20)
        count = req.int_param("count", 1, 1, 100000)
        value = "h" * size
        headers = [(f"X-Huge-{i}", value) for i in range(count)]
        return await self.respond(req, w, 200, b"body after a huge header\n", headers)

    async def route_resumable(self, req, w, path):
        """A resource of len pattern bytes that honours Range and If-Range,
        whose first `cuts` answers break off after `at` body bytes (the
        very first after `first`, default `at`): closed (reset=1: reset), or
        held open for `stall` seconds first (else for `linger` ms, default
        100, so that a client takes the data in before the cut). Requests
        are counted per `id`. range=0 ignores Range; validator=etag|date|none
        chooses the validator sent; change=1 makes every answer after the
        first a new version (other bytes, other validator). part=P answers
        a range with at most P bytes (a 206 that stops short of the total);
        ifrange=0 answers a range whatever If-Range says, with newlen=M the
        new version's length."""
        n = req.int_param("len", 100000)
        cuts = req.int_param("cuts", 1)
        at = req.int_param("at", n // (cuts + 1), 0, n)
        key = req.query.get("id", "default")
        attempt = self.resumables.get(key, 0)
        self.resumables[key] = attempt + 1
        version = 1 if req.query.get("change") == "1" and attempt > 0 else 0
        offset = version * 100  # byte i of version v is (100 v + i) % 251
        if version:
            n = req.int_param("newlen", n)
        etag = f'"v{version}-{n}"'
        modified = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(1600000000 + 3600 * version))
        kind = req.query.get("validator", "etag")
        headers = [("Accept-Ranges", "bytes")]
        if kind == "etag":
            headers.append(("ETag", etag))
        if kind in ("etag", "date"):
            headers.append(("Last-Modified", modified))
        start = 0
        wanted = req.header("range")
        match = re.fullmatch(r"bytes=(\d+)-", wanted or "")
        if_range = req.header("if-range")
        honour_if_range = req.query.get("ifrange", "1") == "1"
        if match and req.query.get("range", "1") == "1" and \
                (if_range is None or if_range in (etag, modified) or not honour_if_range) \
                and int(match.group(1)) < n:
            start = int(match.group(1))
        status = 206 if start else 200
        end = n
        if start:
            end = min(n, start + req.int_param("part", n))
            headers.append(("Content-Range", f"bytes {start}-{end - 1}/{n}"))
        self.write_head(w, status, [("Content-Length", end - start)] + headers)
        if attempt >= cuts:
            await self.send_pattern(w, offset + start, end - start)
            return True
        if attempt == 0:
            at = req.int_param("first", at, 0, n)
        await self.send_pattern(w, offset + start, min(at, end - start))
        hold = req.int_param("stall", 0, 0, MAX_HOLD_SECONDS)
        if hold:
            await asyncio.sleep(hold)
        linger = 0 if hold else req.int_param("linger", 100, 0, 10000) / 1000
        await self.close_hard(w, reset=req.query.get("reset") == "1", delay=linger)

    async def route_encoded(self, req, w, path):
        """`lines` text lines ("line 1\n", ...; default 1000), sent with a
        Content-Encoding: enc=gzip|deflate|br|zstd|identity, or enc=auto
        (default): the first coding of the request's Accept-Encoding that
        this server knows, identity when none. corrupt=1 spoils the encoded
        bytes from the middle on; half=1 sends only the first half of them
        (with that Content-Length). Requests are counted per `id`; the first
        `cuts` (default 0) break off after `at` encoded bytes (default half).
        Range is never honoured: the client must start over."""
        codings = ("gzip", "deflate", "br", "zstd")
        enc = req.query.get("enc", "auto")
        if enc == "auto":
            offered = [c.split(";")[0].strip().lower() for c in (req.header("accept-encoding") or "").split(",")]
            enc = next((c for c in offered if c in codings), "identity")
        lines = req.int_param("lines", 1000, 0, 1 << 24)
        body = encode_body("".join(f"line {i + 1}\n" for i in range(lines)).encode(), enc)
        if req.query.get("corrupt") == "1" and len(body) > 16:
            middle = len(body) // 2
            body = body[:middle] + bytes((b ^ 0x5A) for b in body[middle:])
        if req.query.get("half") == "1":
            body = body[:len(body) // 2]
        key = req.query.get("id", "default")
        attempt = self.resumables.get(key, 0)
        self.resumables[key] = attempt + 1
        headers = [("Content-Length", len(body)), ("Content-Type", "text/plain"), ("Vary", "Accept-Encoding")]
        if enc != "identity":
            headers.append(("Content-Encoding", enc))
        self.write_head(w, 200, headers)
        if req.method == "HEAD":
            return True
        if attempt < req.int_param("cuts", 0):
            w.write(body[:req.int_param("at", len(body) // 2, 0, len(body))])
            await self.close_hard(w, delay=0.1)
        w.write(body)
        await w.drain()
        return True

    SIGNED_HASHES = {"sha-256": hashlib.sha256, "sha-512": hashlib.sha512, "sha": hashlib.sha1, "md5": hashlib.md5}

    async def route_signed(self, req, w, path):
        """len pattern bytes with a digest of the body in a header field:
        field=repr-digest|content-digest (RFC 9530, `alg=:base64:`),
        digest (RFC 3230, `ALG=base64`), content-md5; alg=sha-256|sha-512|
        sha|md5; wrong=1 sends the digest of other bytes; status=206 sends
        the body as a 206 for all of it; encoding=gzip compresses the body
        (Content-Encoding: gzip), the digest then being of the gzip bytes."""
        body = pattern(0, req.int_param("len", 1000))
        headers = [("Content-Type", "application/octet-stream")]
        if req.query.get("encoding") == "gzip":
            body = gzip.compress(body, mtime=0)
            headers.append(("Content-Encoding", "gzip"))
        field = req.query.get("field", "repr-digest")
        alg = req.query.get("alg", "md5" if field == "content-md5" else "sha-256")
        signed = body + (b"x" if req.query.get("wrong") == "1" else b"")
        value = base64.b64encode(self.SIGNED_HASHES[alg](signed).digest()).decode()
        if field in ("repr-digest", "content-digest"):
            headers.append((field.title(), f"{alg}=:{value}:"))
        elif field == "digest":
            headers.append(("Digest", f"{alg.upper()}={value}"))
        else:
            headers.append(("Content-MD5", value))
        status = req.int_param("status", 200, 200, 299)
        if status == 206:
            headers.append(("Content-Range", f"bytes 0-{len(body) - 1}/{len(body)}"))
        return await self.respond(req, w, status, body, headers)

    MALFORMED = {
        "nocolon": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nThis line has no colon\r\n\r\nhello",
        "badstatus": b"HTTP/1.1 twohundred OK\r\nContent-Length: 5\r\n\r\nhello",
        "garbage": b"\x00\x01\x02 this is not HTTP at all\r\n\r\n",
        "badlength": b"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello",
        "negativelength": b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello",
        "twolengths": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello",
        # Framing: a length past 2^63-1, two lengths of which the last fits,
        # a list that differs, and repeats that agree (allowed).
        "hugelength": b"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nhello world",
        "twolengths-lastfits": b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 5\r\n\r\nhello",
        "lengthlist-differ": b"HTTP/1.1 200 OK\r\nContent-Length: 5, 7\r\n\r\nhello",
        "samelengths": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
        "lengthlist-same": b"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello",
        "nul": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Bad: a\x00b\r\n\r\nhello",
        "fold": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Folded: a\r\n  continued\r\n\r\nhello",
    }

    async def route_malformed_header(self, req, w, path):
        w.write(self.MALFORMED.get(req.query.get("kind", "nocolon"), self.MALFORMED["nocolon"]))
        await self.close_hard(w, delay=0.05)


async def serve(args, stop, tmp):
    server = FaultServer(args.user, args.password, args.digest_realm)
    done = asyncio.get_running_loop().create_future()
    loop = asyncio.get_running_loop()
    stop.on_stop(lambda: loop.call_soon_threadsafe(lambda: done.done() or done.set_result(None)))
    listener = await asyncio.start_server(server.handle_connection, serverlib.LOOPBACK, 0,
                                          limit=MAX_REQUEST_HEAD, backlog=512)
    server.port = listener.sockets[0].getsockname()[1]
    ready = {"port": server.port, "url": f"http://127.0.0.1:{server.port}", "backend_port": server.port,
             "user": args.user, "password": args.password,
             "realm": args.digest_realm, "root": args.root, "pid": os.getpid(),
             "workdir": tmp}
    front = None
    if args.h2_front:
        import h2_front
        port, ca_file, front = await h2_front.start(server.port, tmp, args.h2_front)
        ready.update(port=port, url=f"https://127.0.0.1:{port}", ca_file=ca_file)
    serverlib.announce_ready(ready)
    await done
    listener.close()
    if front is not None:
        front.close()
    for task in asyncio.all_tasks():
        if task is not asyncio.current_task():
            task.cancel()


def run(args, stop, tmp, watchdog):
    asyncio.run(serve(args, stop, tmp))
    return 0


def add_options(parser):
    parser.add_argument("--h2-front", metavar="CA_DIR",
                        help="fault: answer over HTTP/2 too: url and port are those of an https front (HTTP/2 by "
                             "ALPN, certificate of the CA in CA_DIR) that sends each stream on to the fault "
                             "server, whose own port is backend_port (h2_front.py)")
    parser.add_argument("--digest-realm", default="xfer tests, digest",
                        help="realm of every challenge (the default holds a comma on purpose)")
