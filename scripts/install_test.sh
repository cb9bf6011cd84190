#!/usr/bin/env bash
# Installs the default build into a temporary prefix, moves the prefix
# elsewhere, hides the build tree's plug-in, and runs a download with the
# installed norv: it must find its libraries and the installed trell.xfer
# from where it is, without the build tree.
#
#   scripts/install_test.sh        (after scripts/build.sh default)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

build=build/default
plugin=$build/lib/norv/plugins/trell.xfer.so
[ -f "$plugin" ] || { echo "install test: build the default preset first ($plugin is missing)" >&2; exit 2; }

work=$(mktemp -d /tmp/norv-install-test.XXXXXX)
restore() {
  [ ! -f "$work/hidden/trell.xfer.so" ] || mv "$work/hidden/trell.xfer.so" "$plugin"
  rm -rf "$work"
}
trap restore EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
# A moved install still works: everything is found relative to the program.
mv "$work/prefix" "$work/moved"
mkdir -p "$work/hidden" "$work/out"
mv "$plugin" "$work/hidden/"

norv=$work/moved/bin/norv
fail() { echo "install test: $*" >&2; exit 1; }
[ -x "$norv" ] || fail "no $norv"
[ -f "$work/moved/lib/norv/plugins/trell.xfer.so" ] || fail "the plug-in is not installed in lib/norv/plugins"
[ -f "$work/moved/lib/norv/libcf_dates.so" ] || fail "the date module libcf_dates.so is not installed beside libcf.so.0"
# As a package installs: bin holds norv alone, lib no library of its own
# (they are private, in lib/norv, with versioned names), the manual and the
# documents under share.
extra=$(ls -A "$work/moved/bin" | grep -vx norv || true)
[ -z "$extra" ] || fail "bin holds more than norv: $extra"
direct=$(find "$work/moved/lib" -maxdepth 1 -type f -o -maxdepth 1 -type l)
[ -z "$direct" ] || fail "libraries directly in lib: $direct"
for so in libnorv.so.0 libcf.so.0; do
  [ -e "$work/moved/lib/norv/$so" ] || fail "lib/norv/$so is not installed"
  soname=$(readelf -d "$work/moved/lib/norv/$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "$so" ] || fail "lib/norv/$so has the soname '$soname'"
done
[ ! -e "$work/moved/lib/norv/libcf.so" ] || fail "a link-time name lib/norv/libcf.so is installed"
[ -f "$work/moved/share/man/man1/norv.1" ] || fail "the manual page norv.1 is not installed"
[ -f "$work/moved/share/doc/norv/trell.xfer.md" ] || fail "the documents are not installed in share/doc/norv"
# Relative run paths only, and none empty (an empty entry is the current folder).
for f in "$norv" "$work/moved/lib/norv/plugins/trell.xfer.so"; do
  rpath=$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]/\2/p')
  case ":$rpath:" in
    *::*) fail "$f has an empty run-path entry: '$rpath'" ;;
  esac
  for entry in ${rpath//:/ }; do
    case "$entry" in '$ORIGIN'*) ;; *) fail "$f has a run-path entry not relative to itself: $entry" ;; esac
  done
done
libs=$(env -u LD_LIBRARY_PATH ldd "$norv")
echo "$libs" | grep -q "libnorv.so.0 => $work/moved/bin/../lib/norv/" || fail "libnorv.so.0 is not taken from the install: $libs"

source=$top/examples/files/readme.txt
out=$(cd "$work" && env -u LD_LIBRARY_PATH "$norv" \
  -e "new x trell.xfer @defaultdir $work/out" \
  -e "x download file://$source" \
  -e "wait x download 30") || fail "norv failed: $out"
echo "$out" | grep -qx "x dumpout: download 1 $work/out/readme.txt" || fail "unexpected output: $out"
cmp -s "$source" "$work/out/readme.txt" || fail "the downloaded file differs"
echo "install test: ok (installed norv, moved, loaded its own trell.xfer without the build tree's)"
