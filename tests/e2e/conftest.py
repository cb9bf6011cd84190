"""Shared fixtures for the end-to-end tests: the norv host and its output."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from xfer_e2e import resolver_env

SOURCE_DIR = Path(os.environ.get("XFER_SOURCE_DIR", Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE_DIR / "tests"))

# Loopback servers (HTTP, HTTPS, FTP, the fault server) live in tests/support.
if (SOURCE_DIR / "tests" / "support" / "servers.py").exists():
    pytest_plugins = ["support.servers"]


class NorvResult:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.lines = proc.stdout.splitlines()

    def __repr__(self):
        return f"<norv rc={self.returncode}\n--stdout--\n{self.stdout}\n--stderr--\n{self.stderr}>"


@pytest.fixture(scope="session")
def norv_bin():
    path = os.environ.get("NORV_BIN")
    if not path:
        pytest.skip("NORV_BIN is not set (run through ctest)")
    return path


@pytest.fixture
def norv(norv_bin, tmp_path):
    """run(*lines, script=None, args=(), cwd=tmp_path, timeout=60, env=None)

    Runs norv with each line as an -e option (or a script file holding the
    lines when script=True) and returns a NorvResult."""

    def run(*lines, script=False, args=(), cwd=None, timeout=60, env=None, stdin=None):
        cmd = [norv_bin, "--plugins", os.environ["NORV_PLUGIN_DIR"], *args]
        if script:
            path = Path(cwd or tmp_path) / "script.norv"
            path.write_text("\n".join(lines) + "\n")
            cmd.append(str(path))
        else:
            for line in lines:
                cmd += ["-e", line]
        # Every norv a test runs resolves names through the test resolver:
        # no lookup reaches the machine's DNS server.
        full_env = dict(os.environ, **resolver_env())
        if env:
            full_env.update(env)
        proc = subprocess.run(cmd, cwd=cwd or tmp_path, capture_output=True, text=True,
                              timeout=timeout, env=full_env,
                              stdin=subprocess.DEVNULL if stdin is None else None,
                              input=stdin)
        return NorvResult(proc)

    return run
