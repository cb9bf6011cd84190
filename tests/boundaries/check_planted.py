"""The export check run over the planted library: it fails and names the
one export without the boundary, and only that one.

    check_planted.py CHECK_SCRIPT LIBRARY"""
import subprocess
import sys

check, library = sys.argv[1:3]
r = subprocess.run([sys.executable, check, library], capture_output=True, text=True)
assert r.returncode == 1, r
assert r.stdout.splitlines() == [f"{library}: planted_unwrapped is exported without the export boundary (EXPORT_END)"], r
