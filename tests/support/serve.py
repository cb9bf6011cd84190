#!/usr/bin/env python3
"""Starts one loopback test server and keeps it running until SIGTERM,
SIGINT, the end of a piped standard input, or the death of its parent.

    serve.py KIND [--root DIR] [--user U] [--password P] [options...]

KIND is http, https (nginx), ftp (pyftpdlib), fault (fault_server.py) or
sshd (OpenSSH, for SFTP).
Once the server accepts connections, exactly one line goes to stdout:

    READY {"port": 40123, "url": "http://127.0.0.1:40123", "root": ..., ...}

Everything else goes to stderr. See README.md for every kind and option."""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import serverlib  # noqa: E402

DEFAULT_USER = "xferuser"
DEFAULT_PASSWORD = "Pw-xfer-7Qz!"


def parse_args(argv):
    import fault_server
    import ftp_server
    import nginx_server

    parser = argparse.ArgumentParser(prog="serve.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=("http", "https", "ftp", "fault", "sshd"))
    parser.add_argument("--root", help="folder to serve (default: a new empty temporary folder)")
    parser.add_argument("--user", default=DEFAULT_USER)
    parser.add_argument("--password", default=DEFAULT_PASSWORD)
    parser.add_argument("--ipv6", action="store_true",
                        help="http, https, sshd: listen on [::1] too, on the same port; ftp: on [::1] instead "
                             "of 127.0.0.1")
    sshd = parser.add_argument_group("sshd")
    sshd.add_argument("--sftp-readonly", action="store_true",
                      help="the SFTP server refuses every change (internal-sftp -R): a write is permission denied")
    sshd.add_argument("--sftp-deny", metavar="REQUESTS",
                      help="the SFTP server refuses these requests (internal-sftp -P, e.g. open,opendir) with "
                           "permission denied")
    sshd.add_argument("--password-logins", action="store_true",
                      help="the user may also log in with --password (needs root: a private mount namespace "
                           "with a test /etc/shadow)")
    nginx_server.add_options(parser.add_argument_group("http, https"))
    ftp_server.add_options(parser.add_argument_group("ftp"))
    fault_server.add_options(parser.add_argument_group("fault"))
    return parser.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    stop = serverlib.StopSignal()
    tmp = tempfile.mkdtemp(prefix=f"xfer-{args.kind}-")
    watchdog = serverlib.Watchdog(tmp)
    try:
        if args.root is None:
            args.root = os.path.join(tmp, "root")
            os.mkdir(args.root)
        args.root = os.path.realpath(args.root)
        if not os.path.isdir(args.root):
            raise SystemExit(f"serve: --root {args.root} is not a folder")
        if args.kind in ("http", "https"):
            import nginx_server
            return nginx_server.run(args, stop, tmp, watchdog)
        if args.kind == "sshd":
            import sshd_server
            return sshd_server.run(args, stop, tmp, watchdog)
        if args.kind == "ftp":
            import ftp_server
            return ftp_server.run(args, stop, tmp, watchdog)
        import fault_server
        return fault_server.run(args, stop, tmp, watchdog)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        watchdog.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
