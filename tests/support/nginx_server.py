"""The `http` and `https` kinds of serve.py: nginx serving a folder, with a
Basic-protected copy under /basic/, a rate-limited copy under /slow/ and
redirect chains under /redirect/N/. Runs as the current user with a
generated configuration in a temporary folder."""
import os
import shutil
import subprocess

import certs
import serverlib

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "nginx.conf.template")
REDIRECT_HOPS = 30


def find_nginx():
    for candidate in (shutil.which("nginx"), "/usr/sbin/nginx"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise SystemExit("serve: nginx not found (install nginx-light)")


def write_htpasswd(path, user, password):
    """Basic credentials for /basic/, hashed with openssl passwd -apr1 (the
    password goes to openssl on stdin, never on a command line)."""
    hashed = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=password + "\n",
                            capture_output=True, text=True, check=True).stdout.strip()
    with open(path, "w") as f:
        f.write(f"{user}:{hashed}\n")
    os.chmod(path, 0o600)


def redirect_locations():
    lines = ["        location ~ ^/redirect/1/(.*)$ { return 302 /$1$is_args$args; }"]
    for n in range(2, REDIRECT_HOPS + 1):
        lines.append(f"        location ~ ^/redirect/{n}/(.*)$ "
                     f"{{ return 302 /redirect/{n - 1}/$1$is_args$args; }}")
    return "\n".join(lines)


def write_config(tmp, port, root, slow_rate, tls, http2=False, ipv6=False):
    with open(TEMPLATE) as f:
        text = f.read()
    # nginx 1.22 takes http2 as a flag of the listen line; on a TLS port it
    # is offered by ALPN beside HTTP/1.1.
    listen_flags = (" ssl" if tls else "") + (" http2" if http2 else "")
    tls_lines = ""
    if tls:
        tls_lines = (f"        ssl_certificate {tls[0]};\n"
                     f"        ssl_certificate_key {tls[1]};\n"
                     "        ssl_protocols TLSv1.2 TLSv1.3;\n"
                     "        ssl_session_cache shared:tls:1m;\n")
    fields = {
        "TMP": tmp, "PORT": str(port), "ROOT": root, "SLOW_RATE": slow_rate,
        "LISTEN_SSL": listen_flags, "TLS": tls_lines,
        "LISTEN_IPV6": f"        listen [::1]:{port}{listen_flags};\n" if ipv6 else "",
        "REDIRECTS": redirect_locations(),
    }
    for name, value in fields.items():
        text = text.replace(f"@@{name}@@", value)
    path = os.path.join(tmp, "nginx.conf")
    with open(path, "w") as f:
        f.write(text)
    return path


def start_nginx(nginx, tmp, root, slow_rate, tls, http2=False, ipv6=False, attempts=5):
    """Starts nginx on a free port; retries on a new port when the chosen one
    was taken meanwhile. Returns (process, port)."""
    for _ in range(attempts):
        reserved = serverlib.reserve_port()
        port = reserved.getsockname()[1]
        conf = write_config(tmp, port, root, slow_rate, tls, http2, ipv6)
        errlog = open(os.path.join(tmp, "stderr.log"), "ab")
        proc = subprocess.Popen([nginx, "-p", tmp, "-c", conf, "-e", os.path.join(tmp, "error.log")],
                                stdin=subprocess.DEVNULL, stdout=errlog, stderr=errlog,
                                preexec_fn=serverlib.child_dies_with_parent)
        errlog.close()
        ready = serverlib.wait_for_port(port, lambda: proc.poll() is None)
        reserved.close()
        if ready and proc.poll() is None:
            return proc, port
        serverlib.stop_process(proc)
        serverlib.log("nginx did not start on port", port, "- retrying;", tail(tmp))
    raise SystemExit("serve: nginx would not start: " + tail(tmp))


def tail(tmp):
    return serverlib.tail(os.path.join(tmp, "error.log"))


def run(args, stop, tmp, watchdog):
    nginx = find_nginx()
    for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(tmp, sub), exist_ok=True)
    write_htpasswd(os.path.join(tmp, "htpasswd"), args.user, args.password)
    info = {"root": args.root, "user": args.user, "password": args.password,
            "slow_rate": args.slow_rate, "workdir": tmp, "http2": bool(args.http2),
            "access_log": os.path.join(tmp, "access.log")}
    tls = None
    if args.kind == "https":
        ca_file, cert, key = certs.make_certs(tmp, args.cert, args.ca_dir)
        tls = (cert, key)
        info.update(ca_file=ca_file, cert=args.cert)
    if args.http2 and not tls:
        raise SystemExit("serve: --http2 needs the https kind (HTTP/2 is offered by ALPN)")
    proc, port = start_nginx(nginx, tmp, args.root, args.slow_rate, tls, args.http2, args.ipv6)
    watchdog.watch(proc.pid, "nginx")
    info["port"] = port
    info["url"] = f"{args.kind}://127.0.0.1:{port}"
    info["pid"] = proc.pid
    serverlib.announce_ready(info)
    try:
        while not stop.wait(0.2):
            if proc.poll() is not None:
                serverlib.log("nginx exited unexpectedly:", tail(tmp))
                return 1
    finally:
        serverlib.stop_process(proc)
        watchdog.forget(proc.pid)
    return 0


def add_options(parser):
    parser.add_argument("--slow-rate", default="65536",
                        help="bytes per second under /slow/ (nginx limit_rate syntax)")
    parser.add_argument("--cert", choices=("good", "untrusted", "wronghost"), default="good",
                        help="https and ftp --tls: which server certificate to present")
    parser.add_argument("--ca-dir", metavar="DIR",
                        help="https and ftp --tls: sign with the CA in DIR (made there on first use)")
    parser.add_argument("--http2", action="store_true",
                        help="https: offer HTTP/2 by ALPN besides HTTP/1.1")
