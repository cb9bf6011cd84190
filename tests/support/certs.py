"""Test certificates made on the fly with the openssl command line tool:
a CA that tests trust (through SSL_CERT_FILE), a second CA that nobody
trusts, and server certificates for the loopback names. EC P-256 keys keep
generation well under a second."""
import os
import secrets
import subprocess

LOOPBACK_NAMES = "IP:127.0.0.1,IP:::1,DNS:localhost"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _make_key(path, cwd):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", path, cwd=cwd)


def make_ca(folder, name):
    """Writes NAME.key and NAME.pem (a self-signed CA) into folder and
    returns (cert_path, key_path)."""
    key, cert = f"{name}.key", f"{name}.pem"
    _make_key(key, folder)
    _openssl("req", "-x509", "-new", "-key", key, "-sha256", "-days", "3650",
             "-subj", f"/CN=xfer tests {name}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-out", cert, cwd=folder)
    return os.path.join(folder, cert), os.path.join(folder, key)


def shared_ca(folder):
    """The CA in folder, made there by the first server that asks (under a
    lock, since servers start side by side)."""
    import fcntl
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        cert, key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
        if not (os.path.exists(cert) and os.path.exists(key)):
            make_ca(folder, "ca")
        return cert, key


def make_server_cert(folder, name, ca_cert, ca_key, alt_names=LOOPBACK_NAMES):
    """Writes NAME.key and NAME.pem, a server certificate for alt_names
    signed by the given CA, and returns (cert_path, key_path)."""
    key, csr, cert, ext = f"{name}.key", f"{name}.csr", f"{name}.pem", f"{name}.ext"
    _make_key(key, folder)
    first = alt_names.split(",")[0].split(":", 1)[1]
    _openssl("req", "-new", "-key", key, "-subj", f"/CN={first}", "-out", csr, cwd=folder)
    with open(os.path.join(folder, ext), "w") as f:
        f.write(f"subjectAltName={alt_names}\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
             "-set_serial", str(secrets.randbits(63)), "-days", "825", "-sha256",
             "-extfile", ext, "-out", cert, cwd=folder)
    return os.path.join(folder, cert), os.path.join(folder, key)


def make_certs(folder, mode="good", ca_dir=None):
    """Makes the trusted CA and the server certificate that mode asks for:
    good: signed by the trusted CA for 127.0.0.1, ::1 and localhost;
    untrusted: signed by another CA;
    wronghost: signed by the trusted CA, but only for wrong.invalid.
    Returns (ca_file, server_cert, server_key); ca_file is always the trusted CA.
    With ca_dir the trusted CA is the one there (made on first use), shared by
    every server given the same folder."""
    if ca_dir:
        ca_cert, ca_key = shared_ca(ca_dir)
    else:
        ca_cert, ca_key = make_ca(folder, "ca")
    if mode == "good":
        cert, key = make_server_cert(folder, "server", ca_cert, ca_key)
    elif mode == "untrusted":
        rogue_cert, rogue_key = make_ca(folder, "rogue-ca")
        cert, key = make_server_cert(folder, "server", rogue_cert, rogue_key)
    elif mode == "wronghost":
        cert, key = make_server_cert(folder, "server", ca_cert, ca_key, "DNS:wrong.invalid")
    else:
        raise ValueError(f"unknown certificate mode {mode!r}")
    return ca_cert, cert, key
