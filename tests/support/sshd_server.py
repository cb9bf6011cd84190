"""The `sshd` kind of serve.py: OpenSSH's sshd on a loopback port for SFTP,
with everything of its own in the temporary folder: a host key, the
configuration, client keys and the authorized_keys that admits them, and a
known_hosts file that trusts the host key. It never reads or writes the
machine's sshd configuration or anyone's ~/.ssh.

Logins are by key only, as the user running the server (sshd can admit no
other without root's help, and a password would have to be that user's
real one). Two client keys are made: `key` without a passphrase and
`key_with_passphrase`, encrypted with --password. The log (LogLevel DEBUG1,
`log` in READY) shows every authentication request that reached the
server, so a test can show that a client sent none.

READY holds port, url (sftp://127.0.0.1:PORT), root, user, key,
key_with_passphrase, known_hosts, host_key_sha256 (as "SHA256:..."),
other_known_hosts (a file that names another key for this host: a changed
key), log and pid."""
import base64
import getpass
import hashlib
import os
import shutil
import subprocess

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


def write_config(tmp, port, ipv6, readonly=False):
    listen = "ListenAddress 127.0.0.1\n" + ("ListenAddress ::1\n" if ipv6 else "")
    text = f"""# Generated for one loopback test server.
Port {port}
{listen}HostKey {tmp}/ssh_host_ed25519_key
PidFile {tmp}/sshd.pid
AuthorizedKeysFile {tmp}/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
LogLevel DEBUG1
Subsystem sftp internal-sftp{" -R" if readonly else ""}
"""
    path = os.path.join(tmp, "sshd_config")
    with open(path, "w") as f:
        f.write(text)
    return path


def start_sshd(sshd, tmp, ipv6, log_path, readonly=False, attempts=5):
    for _ in range(attempts):
        reserved = serverlib.reserve_port()
        port = reserved.getsockname()[1]
        conf = write_config(tmp, port, ipv6, readonly)
        log = open(log_path, "ab")
        proc = subprocess.Popen([sshd, "-D", "-e", "-f", conf], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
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
    log_path = os.path.join(tmp, "sshd.log")
    proc, port = start_sshd(sshd, tmp, args.ipv6, log_path, args.sftp_readonly)
    watchdog.watch(proc.pid, "sshd")
    hosts = [f"[127.0.0.1]:{port}"] + ([f"[::1]:{port}"] if args.ipv6 else [])
    known_hosts = os.path.join(tmp, "known_hosts")
    other_known_hosts = os.path.join(tmp, "known_hosts_changed")
    for path, pub in ((known_hosts, host_pub), (other_known_hosts, other_pub)):
        with open(path, "w") as f:
            f.writelines(f"{h} {' '.join(pub.split()[:2])}\n" for h in hosts)
    info = {"port": port, "url": f"sftp://127.0.0.1:{port}", "root": args.root, "user": getpass.getuser(),
            "password": args.password, "key": key, "key_with_passphrase": key_pass,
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
