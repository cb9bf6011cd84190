"""The `ftp` kind of serve.py: pyftpdlib on 127.0.0.1 with one user who may
do everything under --root, anonymous read-only access to the same folder,
passive and active mode, and faults on request:

  --fail-stor-end CODE     take all the data of a STOR, then answer CODE
                           (e.g. 552) instead of 226 and drop the file
  --fail-retr CODE         RETR sends only the first --fail-retr-after bytes
                           (never the whole file), closes the data
                           connection and answers CODE (451 or 426)
  --close-control-after-150  close the control connection right after the
                           1xx reply that starts a RETR, STOR or LIST
  --max-upload-bytes N     an upload that passes N bytes is cut off with 552
                           and dropped
  --cut-retr N             the first N RETRs of each file send --cut-retr-at
                           bytes (from where the RETR starts, never the rest
                           of the file), close the data connection and answer
                           426; later ones, and REST, work as usual
  --size-reply N           every SIZE of a file is answered "213 N", whatever
                           the file's size (a server that lies about it)
  --delay-retr-end SECONDS a RETR sends all its data at once, its final 226
                           only SECONDS later
  --stor-never-reads       a STOR's data connection is accepted, never read
  --echo-password-in-530   every PASS is refused with a 530 that repeats the
                           password 300 bytes into the reply

TLS (pyftpdlib's TLS handler, python3-openssl): --tls explicit offers AUTH
TLS, PBSZ and PROT on the usual port; --tls implicit starts TLS at once on
connecting (ftps://); --tls-required refuses USER/PASS before TLS and any
data connection before PROT P. The certificate comes from certs.py
(--cert as for https); READY holds its ca_file.

and, to show what a client sent, --command-log FILE: every command line the
server receives, one per line (a backslash, CR, LF or NUL inside it written
as a backslash escape; a PASS argument as "******").

A folder that holds a file named .raw-listing is listed (LIST) as that
file's bytes, verbatim: the listing of another kind of server; one that
holds .raw-mlsd is listed so by MLSD. FEAT offers MLSD (its MLST line)
unless --feat-without-mlst; --refuse-mlsd CODE answers every MLSD with CODE
(e.g. 500), as a server that offers it and then refuses it.
"""
import logging
import os
import socket

from pyftpdlib import ioloop as ftp_ioloop
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

import certs
import serverlib

FULL_PERMS = "elradfmwMT"
RAW_LISTING = ".raw-listing"
RAW_MLSD = ".raw-mlsd"
READ_PERMS = "elr"


def _del_own_channel(self, map=None):
    """pyftpdlib 1.5.7 unregisters whatever socket now holds a closed
    channel's descriptor number: a channel cleaned up after its number was
    reused (an active-mode data connection, say) took a live session off the
    event loop, which then never read its next command or accepted its data
    connection. A channel unregisters only itself."""
    fd = self._fileno
    if fd is not None and self.ioloop.socket_map.get(fd) is self:
        self.ioloop.unregister(fd)


ftp_ioloop.AsyncChat.del_channel = _del_own_channel


class Faults:
    fail_stor_end = None
    fail_retr = None
    fail_retr_after = 8192
    close_control_after_150 = False
    max_upload_bytes = None
    cut_retr = None
    cut_retr_at = 8192
    retrs_cut = None  # file path -> RETRs cut so far
    size_reply = None
    command_log = None
    feat_mlst = True
    refuse_mlsd = None
    delay_retr_end = None
    stor_never_reads = False
    echo_password = False


FAULT_TEXT = {
    426: "Connection closed; transfer aborted.",
    451: "Requested action aborted: local error in processing.",
    452: "Requested action not taken: insufficient storage space.",
    550: "Requested action not taken: file unavailable.",
    552: "Requested file action aborted: exceeded storage allocation.",
    553: "Requested action not taken: file name not allowed.",
}


def fault_reply(code):
    return f"{code} {FAULT_TEXT.get(code, 'Requested action aborted.')}"


def escape_line(line):
    """A command line as one line of text: backslash, CR, LF and NUL escaped."""
    return (line.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
            .replace("\0", "\\0"))


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


class LimitedProducer:
    """Hands out at most limit bytes of a file producer, then ends as if the
    file had ended there."""

    def __init__(self, producer, limit):
        self.producer = producer
        self.left = limit

    def more(self):
        if self.left <= 0:
            return b""
        data = self.producer.more()[:self.left]
        self.left -= len(data)
        return data


class FaultDTPHandler(DTPHandler):
    faults = Faults

    def enable_receiving(self, type, cmd):
        super().enable_receiving(type, cmd)
        if cmd == "STOR" and self.faults.stor_never_reads:
            # Accepted and never read: the client's sends fill the socket
            # buffers and stop there.
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            self.modify_ioloop_events(0)
            self._wanted_io_events = 0

    def handle_read(self):
        super().handle_read()
        limit = self.faults.max_upload_bytes
        if (limit is not None and self.receive and not self._closed
                and self.tot_bytes_received > limit):
            self._resp = (fault_reply(552), logging.info)
            self.transfer_finished = False
            name = self.file_obj.name if self.file_obj is not None else None
            self.close()
            if name:
                _remove(name)

    handle_read_event = handle_read

    def close(self):
        if self._closed:
            return
        name = None
        if self.receive and self.transfer_finished and self.faults.fail_stor_end:
            self._resp = (fault_reply(self.faults.fail_stor_end), logging.info)
            name = self.file_obj.name if self.file_obj is not None else None
        elif not self.receive and self.cmd == "RETR" and self.faults.fail_retr:
            self._resp = (fault_reply(self.faults.fail_retr), logging.info)
        elif not self.receive and self.cmd == "RETR" and getattr(self.cmd_channel, "cut_pending", False):
            self.cmd_channel.cut_pending = False
            self._resp = (fault_reply(426), logging.info)
        elif (not self.receive and self.cmd == "RETR" and self.faults.delay_retr_end
              and self._resp and self._resp[0].startswith("226")):
            # All the data has gone; the final reply follows only later.
            reply, self._resp = self._resp, ()
            channel = self.cmd_channel
            channel.ioloop.call_later(self.faults.delay_retr_end,
                                      lambda: channel.connected and channel.respond(reply[0], logfun=reply[1]))
        super().close()
        if name:
            _remove(name)


class FaultFTPHandler(FTPHandler):
    faults = Faults
    dtp_handler = FaultDTPHandler
    permit_foreign_addresses = False
    banner = "xfer test FTP server ready."

    def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
        if cmd == "RETR" and isproducer and self.faults.fail_retr:
            size = os.fstat(file.fileno()).st_size if file is not None else 0
            limit = min(self.faults.fail_retr_after, max(size - 1, 0))
            data = LimitedProducer(data, limit)
        cut = False
        if cmd == "RETR" and isproducer and file is not None and self.faults.cut_retr:
            done = self.faults.retrs_cut.get(file.name, 0)
            left = os.fstat(file.fileno()).st_size - file.tell()
            if done < self.faults.cut_retr and left > 1:
                self.faults.retrs_cut[file.name] = done + 1
                data = LimitedProducer(data, min(self.faults.cut_retr_at, left - 1))
                cut = True
        self.cut_pending = cut
        super().push_dtp_data(data, isproducer=isproducer, file=file, cmd=cmd)

    def _push_raw(self, path, name, cmd):
        """Sends the folder's raw listing file NAME, if it has one."""
        raw = os.path.join(path, name)
        if not (self.fs.isdir(path) and os.path.isfile(raw)):
            return False
        with open(raw, "rb") as f:
            self.push_dtp_data(f.read(), cmd=cmd)
        return True

    def ftp_PASS(self, line):
        if self.faults.echo_password:
            # A refusal that repeats the password 300 bytes in, past where a
            # client cutting the reply short would stop looking.
            self.respond("530 " + "x" * 290 + " " + line + " is not it")
            return
        super().ftp_PASS(line)

    def ftp_LIST(self, path):
        if self._push_raw(path, RAW_LISTING, "LIST"):
            return path
        return super().ftp_LIST(path)

    def ftp_MLSD(self, path):
        if self.faults.refuse_mlsd:
            self.respond(f"{self.faults.refuse_mlsd} MLSD not understood.")
            return None
        if self._push_raw(path, RAW_MLSD, "MLSD"):
            return path
        return super().ftp_MLSD(path)

    def ftp_FEAT(self, line):
        if self.faults.feat_mlst:
            return super().ftp_FEAT(line)
        push = self.push
        self.push = lambda data: push("".join(
            part for part in data.splitlines(True) if not part.upper().startswith(" MLST")))
        try:
            return super().ftp_FEAT(line)
        finally:
            del self.push

    def pre_process_command(self, line, cmd, arg):
        if self.faults.command_log:
            shown = "PASS ******" if cmd == "PASS" else escape_line(line)
            with open(self.faults.command_log, "a", encoding="utf-8", errors="surrogateescape") as f:
                f.write(shown + "\n")
        super().pre_process_command(line, cmd, arg)

    def ftp_SIZE(self, path):
        if self.faults.size_reply is not None and self.fs.isfile(self.fs.realpath(path)):
            self.respond(f"213 {self.faults.size_reply}")
            return
        super().ftp_SIZE(path)

    def respond(self, resp, logfun=logging.debug):
        super().respond(resp, logfun)
        if self.faults.close_control_after_150 and resp[:3] in ("125", "150"):
            # Later, from the loop: the command that replied still uses the channels.
            self.ioloop.call_later(0, self._drop_connection)

    def _drop_connection(self):
        if self.data_channel is not None:
            self.data_channel.close()
        self.close_when_done()


def tls_handlers(handler, dtp, mode):
    """Handler classes that speak TLS: explicit (AUTH TLS) or implicit (TLS
    from the first byte, with PBSZ 0 taken as given)."""
    from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
    # FaultDTPHandler reads on every read event; with TLS the event first
    # drives the handshake. And pyftpdlib closes a data connection that is
    # readable before its command came: a client's TLS hello on a passive
    # connection, sent at once, is no reason to.
    # And a read event reads one TLS record, while OpenSSL may already hold
    # more that the socket will not signal again.
    def handle_read(self):
        for _ in range(1024):
            before = self.tot_bytes_received
            dtp.handle_read(self)
            if self._closed or not self.receive or self.tot_bytes_received == before:
                break

    tls_dtp = type("TLSServerDTPHandler", (dtp, TLS_DTPHandler), {
        "handle_read": handle_read,
        "handle_read_event": TLS_DTPHandler.handle_read_event,
        "readable": lambda self: self._ssl_accepting or TLS_DTPHandler.readable(self),
    })
    base = type("TLSServerFTPHandler", (handler, TLS_FTPHandler), {"dtp_handler": tls_dtp})
    if mode != "implicit":
        return base

    def handle(self):
        # The banner is the first thing sent over TLS.
        self.secure_connection(self.ssl_context)
        self._pbsz = True
        base.handle(self)

    return type("ImplicitTLSServerFTPHandler", (base,), {"handle": handle})


def parse_ports(text):
    if not text:
        return None
    first, _, last = text.partition("-")
    return list(range(int(first), int(last or first) + 1))


def run(args, stop, tmp, watchdog):
    logging.basicConfig(level=logging.INFO if args.ftp_verbose else logging.WARNING,
                        format="ftp: %(message)s")
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm=FULL_PERMS)
    readonly = None
    if args.readonly_dir:
        readonly = os.path.join(args.root, args.readonly_dir)
        os.makedirs(readonly, exist_ok=True)
        authorizer.override_perm(args.user, readonly, READ_PERMS, recursive=True)
    if not args.no_anonymous:
        authorizer.add_anonymous(args.root, perm=READ_PERMS)

    faults = type("ServerFaults", (Faults,), {
        "fail_stor_end": args.fail_stor_end,
        "fail_retr": args.fail_retr,
        "fail_retr_after": args.fail_retr_after,
        "close_control_after_150": args.close_control_after_150,
        "max_upload_bytes": args.max_upload_bytes,
        "cut_retr": args.cut_retr,
        "cut_retr_at": args.cut_retr_at,
        "retrs_cut": {},
        "size_reply": args.size_reply,
        "command_log": args.command_log,
        "feat_mlst": not args.feat_without_mlst,
        "refuse_mlsd": args.refuse_mlsd,
        "delay_retr_end": args.delay_retr_end,
        "stor_never_reads": args.stor_never_reads,
        "echo_password": args.echo_password_in_530,
    })
    dtp = type("ServerDTPHandler", (FaultDTPHandler,), {"faults": faults})
    handler = type("ServerFTPHandler", (FaultFTPHandler,), {
        "faults": faults, "dtp_handler": dtp, "authorizer": authorizer,
        "passive_ports": parse_ports(args.passive_ports),
        # A short fault RETR must go through the producer, not sendfile.
        "use_sendfile": FTPHandler.use_sendfile and not args.fail_retr and args.cut_retr is None,
    })
    # Hundreds of clients may connect in the same instant (the load tests and
    # benchmarks start 200 at once): with pyftpdlib's backlog of 100 the
    # kernel drops the SYNs past it, and those clients wait out the 1 s SYN
    # retry, which would time the server's queue instead of the client.
    tls_info = {}
    if args.tls:
        ca_file, cert, key = certs.make_certs(tmp, args.cert, args.ca_dir)
        handler = tls_handlers(handler, dtp, args.tls)
        handler.certfile, handler.keyfile = cert, key
        handler.tls_control_required = args.tls_required
        handler.tls_data_required = args.tls_required
        tls_info = {"ca_file": ca_file, "cert": args.cert, "tls": args.tls}
    host = "::1" if args.ipv6 else serverlib.LOOPBACK
    server = FTPServer((host, 0), handler, backlog=1024)
    server.max_cons = 2048
    server.max_cons_per_ip = 0
    port = server.socket.getsockname()[1]
    scheme = "ftps" if args.tls == "implicit" else "ftp"
    shown = "[::1]" if args.ipv6 else "127.0.0.1"
    info = {"port": port, "url": f"{scheme}://{shown}:{port}", "root": args.root, **tls_info,
            "user": args.user, "password": args.password, "anonymous": not args.no_anonymous,
            "pid": os.getpid(), "workdir": tmp}
    if readonly:
        info["readonly_dir"] = args.readonly_dir
    serverlib.announce_ready(info)
    try:
        while not stop.is_set():
            server.ioloop.loop(timeout=0.2, blocking=False)
    finally:
        server.close_all()
    return 0


def add_options(parser):
    parser.add_argument("--passive-ports", metavar="FIRST-LAST",
                        help="passive data ports (default: any free port)")
    parser.add_argument("--readonly-dir", metavar="NAME",
                        help="a subfolder of the root (made if missing) the user may only read")
    parser.add_argument("--no-anonymous", action="store_true", help="refuse anonymous logins")
    parser.add_argument("--fail-stor-end", type=int, metavar="CODE")
    parser.add_argument("--fail-retr", type=int, metavar="CODE")
    parser.add_argument("--fail-retr-after", type=int, default=8192, metavar="BYTES")
    parser.add_argument("--close-control-after-150", action="store_true")
    parser.add_argument("--max-upload-bytes", type=int, metavar="N")
    parser.add_argument("--cut-retr", type=int, metavar="N",
                        help="cut the first N RETRs of each file (0: none, but without sendfile, as when cutting)")
    parser.add_argument("--cut-retr-at", type=int, default=8192, metavar="BYTES")
    parser.add_argument("--size-reply", type=int, metavar="N")
    parser.add_argument("--echo-password-in-530", action="store_true",
                        help="every PASS is refused with a 530 that repeats the password 300 bytes in")
    parser.add_argument("--stor-never-reads", action="store_true",
                        help="a STOR's data connection is accepted and never read")
    parser.add_argument("--delay-retr-end", type=float, metavar="SECONDS",
                        help="a RETR's 226 comes SECONDS after all its data")
    parser.add_argument("--command-log", metavar="FILE", help="append every command line received to FILE")
    parser.add_argument("--feat-without-mlst", action="store_true", help="FEAT does not offer MLSD")
    parser.add_argument("--refuse-mlsd", type=int, metavar="CODE", help="answer every MLSD with CODE")
    parser.add_argument("--ftp-verbose", action="store_true", help="log every FTP command to stderr")
    parser.add_argument("--tls", choices=("explicit", "implicit"),
                        help="FTPS: AUTH TLS on request, or TLS from the start (ftps://)")
    parser.add_argument("--tls-required", action="store_true",
                        help="with --tls: no login before TLS, no data connection before PROT P")
