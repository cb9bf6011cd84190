#!/usr/bin/env python3
"""Checks that every exported C function of the given shared libraries goes
through the export boundary (platform/common/export_boundary.h): each name
that `nm -D` lists as a defined function with C linkage must be recorded in
the library's .export_boundaries section, which only EXPORT_END writes.
With --c-api-only, checks instead that they export their C API only: no
name `nm -D` lists as defined may be a C++ name (mangled, _Z...), since a
plug-in or the host that bound to one would break on any change inside.

    check_export_boundaries.py [--c-api-only] LIBRARY...

Prints one line per unwrapped (or C++) export and exits 1 when there is any
(2 when a library cannot be read)."""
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


def cxx_exports(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True, check=True).stdout
    names = {fields[2].split("@")[0] for fields in (line.split() for line in out.splitlines())
             if len(fields) == 3 and fields[2].startswith("_Z")}
    return sorted(names)


def demangled(name):
    r = subprocess.run(["c++filt", name], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else name


def unwrapped_lines(library):
    return [f"{library}: {name} is exported without the export boundary (EXPORT_END)"
            for name in sorted(exported_functions(library) - wrapped_functions(library))]


def cxx_lines(library):
    return [f"{library}: {demangled(name)} is a C++ name exported; only the C API may be"
            for name in cxx_exports(library)]


def main(args):
    check = unwrapped_lines
    if args[:1] == ["--c-api-only"]:
        check, args = cxx_lines, args[1:]
    if not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = 0
    for library in args:
        try:
            lines = check(library)
        except (OSError, subprocess.CalledProcessError) as e:
            print(f"check_export_boundaries: cannot read {library}: {e}", file=sys.stderr)
            return 2
        for line in lines:
            print(line)
        found += len(lines)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
