#!/usr/bin/env python3
"""Checks that every exported C function of the given shared libraries goes
through the export boundary (platform/common/export_boundary.h): each name
that `nm -D` lists as a defined function with C linkage must be recorded in
the library's .export_boundaries section, which only EXPORT_END writes.

    check_export_boundaries.py LIBRARY...

Prints one line per unwrapped export and exits 1 when there is any (2 when
a library cannot be read)."""
import subprocess
import sys
import tempfile

SECTION = ".export_boundaries"


def exported_functions(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        # Functions: T (text), W (weak), i (indirect); C++ names start with _Z.
        if len(fields) == 3 and fields[1] in ("T", "W", "i") and not fields[2].startswith("_Z"):
            names.add(fields[2].split("@")[0])
    return names


def wrapped_functions(library):
    with tempfile.NamedTemporaryFile() as dump:
        # A library without the section yields an empty dump.
        subprocess.run(["objcopy", "-O", "binary", f"--only-section={SECTION}", library, dump.name],
                       capture_output=True, check=True)
        data = open(dump.name, "rb").read()
    return {name.decode() for name in data.split(b"\0") if name}


def main(libraries):
    if not libraries:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    missing = 0
    for library in libraries:
        try:
            unwrapped = exported_functions(library) - wrapped_functions(library)
        except (OSError, subprocess.CalledProcessError) as e:
            print(f"check_export_boundaries: cannot read {library}: {e}", file=sys.stderr)
            return 2
        for name in sorted(unwrapped):
            print(f"{library}: {name} is exported without the export boundary (EXPORT_END)")
        missing += len(unwrapped)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
