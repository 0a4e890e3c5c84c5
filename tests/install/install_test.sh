#!/bin/sh
# Installs a build into a temporary folder, as a packager would (DESTDIR and
# a prefix), and checks the tree: the library with its SONAME and links, the
# broker registration, and nothing of the test tools.
set -eu
build=$1
dest=$(mktemp -d /tmp/orvek-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT INT TERM

DESTDIR="$dest" cmake --install "$build" --prefix /opt/orvek >/dev/null
root=$dest/opt/orvek
fail() { echo "install: $*" >&2; find "$dest" | sed "s|^$dest||" >&2; exit 1; }

real=$(find "$root" -name 'liborvekcimprovider.so.1' -type f)
[ -n "$real" ] || fail "no liborvekcimprovider.so.1 file"
libdir=$(dirname "$real")
case "$libdir" in "$root"/lib*) ;; *) fail "library outside the prefix's lib folder: $libdir" ;; esac
[ -L "$libdir/liborvekcimprovider.so" ] || fail "no development link liborvekcimprovider.so"
[ "$(readlink "$libdir/liborvekcimprovider.so")" = liborvekcimprovider.so.1 ] ||
    fail "development link points at $(readlink "$libdir/liborvekcimprovider.so")"
soname=$(readelf -d "$real" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = liborvekcimprovider.so.1 ] || fail "SONAME is '$soname'"

for f in orvekcim.reg orvekcim.mof; do
    [ -f "$root/share/orvekcim/$f" ] || fail "no share/orvekcim/$f"
done
grep -q '^\[Orvekcim_DeviceSensor\]' "$root/share/orvekcim/orvekcim.reg" || fail "registration names no class"

# The platform brings its own libvmkmgmt; the tools stay out by default.
[ -z "$(find "$root" -name 'libvmkmgmt*' -o -name 'orvek-hostsim')" ] || fail "tools installed by default"
echo "install tree ok: $(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ')"
