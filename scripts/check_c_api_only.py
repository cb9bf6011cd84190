#!/usr/bin/env python3
"""Checks that the given shared libraries export their C API only: no name
that `nm -D` lists as defined may be a C++ name (mangled, _Z...). The C++
inside libcf and libnorv is theirs alone; a plug-in or the host that bound to
it would break on any change inside.

    check_c_api_only.py LIBRARY...

Prints one line per C++ export and exits 1 when there is any (2 when a
library cannot be read)."""
import subprocess
import sys


def cxx_exports(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True, check=True).stdout
    names = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2].startswith("_Z"):
            names.append(fields[2].split("@")[0])
    return sorted(set(names))


def demangled(name):
    r = subprocess.run(["c++filt", name], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else name


def main(libraries):
    if not libraries:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = 0
    for library in libraries:
        try:
            names = cxx_exports(library)
        except (OSError, subprocess.CalledProcessError) as e:
            print(f"check_c_api_only: cannot read {library}: {e}", file=sys.stderr)
            return 2
        for name in names:
            print(f"{library}: {demangled(name)} is a C++ name exported; only the C API may be")
        found += len(names)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
