"""The C-API-only check run over the planted library: it fails and names
the one C++ function exported there, and nothing else.

    check_cxx_planted.py CHECK_SCRIPT LIBRARY"""
import subprocess
import sys

check, library = sys.argv[1:3]
r = subprocess.run([sys.executable, check, "--c-api-only", library], capture_output=True, text=True)
assert r.returncode == 1, r
assert r.stdout.splitlines() == [
    f"{library}: cxx_planted::exported_by_mistake(int) is a C++ name exported; only the C API may be"], r
