"""The `sshd` kind of serve.py: OpenSSH's sshd on a loopback port for SFTP,
with everything of its own in the temporary folder: a host key, the
configuration, client keys and the authorized_keys that admits them, and a
known_hosts file that trusts the host key. It never reads or writes the
machine's sshd configuration or anyone's ~/.ssh.

Logins are as the user running the server, by key: two client keys are
made, `key` without a passphrase and `key_with_passphrase`, encrypted with
--password. With --password-logins that user may also log in with
--password. sshd checks a password against the account database, so as
root it runs in a private mount namespace of its own where a made
/etc/shadow (and /etc/passwd) with that password is mounted over the real
one: only this sshd sees them, the machine's accounts stay as they are.
The log (LogLevel DEBUG1, `log` in READY) shows every authentication
request that reached the server, so a test can show that a client sent
none, and "Accepted password" / "Failed password" for every password tried.

READY holds port, url (sftp://127.0.0.1:PORT), root, user, key,
key_with_passphrase, known_hosts, host_key_sha256 (as "SHA256:..."),
other_known_hosts (a file that names another key for this host: a changed
key), password_logins (true with --password-logins), log and pid."""
import base64
import getpass
import hashlib
import os
import shutil
import subprocess
import time

import serverlib


def find_sshd():
    for candidate in (shutil.which("sshd"), "/usr/sbin/sshd"):
        if candidate and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    raise SystemExit("serve: sshd not found (install openssh-server)")


def keygen(path, passphrase=""):
    # The passphrase goes on the command line of ssh-keygen: it is a test
    # secret of a throwaway key in the server's own folder.
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "xfer tests", "-f", path],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(path + ".pub") as f:
        return f.read().strip()


def sha256_fingerprint(public_line):
    """SHA256:base64 (unpadded) of the key blob, as ssh-keygen -l shows it."""
    blob = base64.b64decode(public_line.split()[1])
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


def password_logins_unavailable():
    """Why this machine cannot give sshd a password of the tests' own, or ""."""
    if os.geteuid() != 0:
        return "a password login needs root: sshd runs in a private mount namespace with a test /etc/shadow"
    if not shutil.which("unshare") or not os.path.exists("/etc/shadow"):
        return "a password login needs unshare(1) and an /etc/shadow to mount over"
    return ""


def account_files(tmp, user, password):
    """A shadow file that knows only USER, with PASSWORD, and a copy of the
    passwd file whose entry for USER defers to it ("x"): what the private
    namespace mounts over /etc/shadow and /etc/passwd."""
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n", capture_output=True,
                            text=True, check=True).stdout.strip()
    today = int(time.time() // 86400)  # a change day of 0 would force a password change
    shadow = os.path.join(tmp, "shadow")
    with open(os.open(shadow, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(f"{user}:{hashed}:{today}:0:99999:7:::\n")
    passwd = os.path.join(tmp, "passwd")
    with open("/etc/passwd") as real, open(passwd, "w") as f:
        for line in real:
            fields = line.split(":")
            if fields[0] == user and len(fields) > 1:
                fields[1] = "x"
            f.write(":".join(fields))
    os.chmod(passwd, 0o644)
    return shadow, passwd


def sshd_command(sshd, conf, accounts):
    if accounts is None:
        return [sshd, "-D", "-e", "-f", conf]
    # unshare(1) without --fork execs its command in place, and so does the
    # shell: the pid is sshd's own. The mounts end with the namespace, when
    # sshd and its sessions have exited.
    script = 'mount --bind "$1" /etc/shadow && mount --bind "$2" /etc/passwd && exec "$3" -D -e -f "$4"'
    return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
            *accounts, sshd, conf]


def write_config(tmp, port, ipv6, sftp_options="", passwords=False):
    listen = "ListenAddress 127.0.0.1\n" + ("ListenAddress ::1\n" if ipv6 else "")
    text = f"""# Generated for one loopback test server.
Port {port}
{listen}HostKey {tmp}/ssh_host_ed25519_key
PidFile {tmp}/sshd.pid
AuthorizedKeysFile {tmp}/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication {"yes" if passwords else "no"}
KbdInteractiveAuthentication no
PermitRootLogin {"yes" if passwords else "prohibit-password"}
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
LogLevel DEBUG1
Subsystem sftp internal-sftp{sftp_options}
"""
    path = os.path.join(tmp, "sshd_config")
    with open(path, "w") as f:
        f.write(text)
    return path


def sftp_options(args):
    """internal-sftp's options: -R refuses every change, -P the requests named."""
    return (" -R" if args.sftp_readonly else "") + (f" -P {args.sftp_deny}" if args.sftp_deny else "")


def start_sshd(sshd, tmp, args, log_path, accounts, attempts=5):
    for _ in range(attempts):
        reserved = serverlib.reserve_port()
        port = reserved.getsockname()[1]
        conf = write_config(tmp, port, args.ipv6, sftp_options(args), accounts is not None)
        log = open(log_path, "ab")
        proc = subprocess.Popen(sshd_command(sshd, conf, accounts), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                preexec_fn=serverlib.child_dies_with_parent)
        log.close()
        reserved.close()
        if serverlib.wait_for_port(port, lambda: proc.poll() is None) and proc.poll() is None:
            return proc, port
        serverlib.stop_process(proc)
        serverlib.log("sshd did not start on port", port, "- retrying;", serverlib.tail(log_path))
    raise SystemExit("serve: sshd would not start: " + serverlib.tail(log_path))


def run(args, stop, tmp, watchdog):
    sshd = find_sshd()
    if os.geteuid() == 0:
        # sshd running as root insists on its privilege separation folder,
        # which the package's service would make.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    host_pub = keygen(os.path.join(tmp, "ssh_host_ed25519_key"))
    key = os.path.join(tmp, "client_ed25519")
    key_pass = os.path.join(tmp, "client_ed25519_passphrase")
    keys = [keygen(key), keygen(key_pass, args.password)]
    with open(os.path.join(tmp, "authorized_keys"), "w") as f:
        f.write("\n".join(keys) + "\n")
    other_pub = keygen(os.path.join(tmp, "other_host_key"))
    user = getpass.getuser()
    accounts = None
    if args.password_logins:
        why = password_logins_unavailable()
        if why:
            raise SystemExit("serve: --password-logins: " + why)
        accounts = account_files(tmp, user, args.password)
    log_path = os.path.join(tmp, "sshd.log")
    proc, port = start_sshd(sshd, tmp, args, log_path, accounts)
    watchdog.watch(proc.pid, "sshd")
    hosts = [f"[127.0.0.1]:{port}"] + ([f"[::1]:{port}"] if args.ipv6 else [])
    known_hosts = os.path.join(tmp, "known_hosts")
    other_known_hosts = os.path.join(tmp, "known_hosts_changed")
    for path, pub in ((known_hosts, host_pub), (other_known_hosts, other_pub)):
        with open(path, "w") as f:
            f.writelines(f"{h} {' '.join(pub.split()[:2])}\n" for h in hosts)
    info = {"port": port, "url": f"sftp://127.0.0.1:{port}", "root": args.root, "user": user,
            "password": args.password, "password_logins": accounts is not None, "key": key, "key_with_passphrase": key_pass,
            "known_hosts": known_hosts, "other_known_hosts": other_known_hosts,
            "host_key_sha256": sha256_fingerprint(host_pub), "log": log_path, "pid": proc.pid,
            "workdir": tmp}
    serverlib.announce_ready(info)
    try:
        while not stop.wait(0.2):
            if proc.poll() is not None:
                serverlib.log("sshd exited unexpectedly:", serverlib.tail(log_path))
                return 1
    finally:
        serverlib.stop_process(proc)
        watchdog.forget(proc.pid)
    return 0
