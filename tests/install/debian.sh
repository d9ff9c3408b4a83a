#!/usr/bin/env bash
# The Debian packages from end to end: built with debhelper from a copy of
# the tree, checked by lintian (no error, no warning), installed with apt
# into this machine, used by a pkg-config host, a find_package host, the
# installed tool and its man page, then purged, leaving nothing behind.
# Needs root (it installs packages); exits 77 (skipped) otherwise.
#   debian.sh SOURCE_DIR [DEB_DIR]
# DEB_DIR, if given, is emptied and left holding the built packages, for
# debian_chroot.sh to install into a minimal system.
set -euo pipefail
source=$(cd "$1" && pwd)
deb_out=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "debian: installing packages needs root; skipped"
    exit 77
fi
# One run at a time on this machine (two test runs at once would install and
# purge the same packages under each other), and patience with dpkg's lock.
exec 9>/var/lock/kestrane-debian-test.lock
flock 9
apt_get=(apt-get -o DPkg::Lock::Timeout=300)
packages=(kestrane libkestraneencrypt-dev libkestraneencrypt1 python3-kestrane)
work=$(mktemp -d)
installed=no
cleanup() {
    [ "$installed" = yes ] && "${apt_get[@]}" purge -y "${packages[@]}" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

echo "== dpkg-buildpackage"
mkdir "$work/src"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/src" -xf -
(cd "$work/src" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; exit 1; }
(cd "$work" && ls -1 ./*.deb)

echo "== lintian"
lintian --fail-on error,warning "$work"/*.changes

echo "== contents"
contents() { dpkg-deb -c "$work"/"$1"_*.deb | awk '{print $6}'; }
expect() { # package, pattern...
    local package=$1; shift
    local listing; listing=$(contents "$package")
    for pattern in "$@"; do
        grep -qE "$pattern" <<<"$listing" || { echo "$package lacks $pattern" >&2; echo "$listing" >&2; exit 1; }
    done
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect libkestraneencrypt1 "usr/lib/$multiarch/libKestraneEncrypt\.so\.1\.0\.0$" \
    "usr/lib/$multiarch/libKestraneRecords\.so\.1\.0\.0$" \
    "usr/lib/$multiarch/libTolvarisEncrypt\.so\.1\.0\.0$" "usr/lib/$multiarch/libKestraneEncrypt\.so\.1$"
expect libkestraneencrypt-dev 'usr/include/KestraneEncrypt\.h$' "usr/lib/$multiarch/libKestraneEncrypt\.so$" \
    'usr/include/kestrane\.h$' 'usr/include/KestraneRecords\.h$' "usr/lib/$multiarch/libKestraneRecords\.so$" \
    "usr/lib/$multiarch/cmake/KestraneEncrypt/KestraneEncryptConfig\.cmake$" \
    "usr/lib/$multiarch/pkgconfig/TolvarisEncrypt\.pc$"
expect python3-kestrane 'usr/lib/python3/dist-packages/kestrane/__init__\.py$' \
    'usr/lib/python3/dist-packages/kestrane/_kestrane\.cpython-[^/]*\.so$'
expect kestrane 'usr/bin/kestrane$' 'usr/share/man/man1/kestrane\.1\.gz$'
test -f "$work"/libkestraneencrypt1-dbgsym_*.deb
symbols=$(dpkg-deb -I "$work"/libkestraneencrypt1_*.deb symbols)
# The class's six members in each of its two libraries, and the C functions.
test "$(grep -c '@Base' <<<"$symbols")" -eq $((12 + $(wc -l <"$source/tests/records/exported_symbols.txt")))

echo "== install"
before=$(find /usr /etc -xdev 2>/dev/null | sort)
installed=yes
"${apt_get[@]}" install -y "$work"/libkestraneencrypt1_*.deb "$work"/libkestraneencrypt-dev_*.deb \
    "$work"/kestrane_*.deb "$work"/python3-kestrane_*.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }

echo "== hosts against the installed files"
for name in KestraneEncrypt TolvarisEncrypt; do
    # shellcheck disable=SC2046
    c++ -o "$work/pc_$name" "$here/consumer.cpp" $(pkg-config --cflags --libs "$name")
    "$work/pc_$name"
done
cmake -S "$here/find_package" -B "$work/find_package" >/dev/null
cmake --build "$work/find_package" >/dev/null
"$work/find_package/consumer_KestraneEncrypt"
"$work/find_package/consumer_TolvarisEncrypt"
mkdir "$work/c_host"
# shellcheck disable=SC2046
cc -std=c99 -o "$work/c_host/host" "$here/../records/c_host.c" $(pkg-config --cflags --libs KestraneRecords)
"$work/c_host/host" "$work/c_host" >/dev/null

echo "== the installed Python package, with Debian's interpreter"
/usr/bin/python3 - "$work" <<'PYTHON'
import os, sys
# The package's own copy, not one that `make install` or the demo put in
# /usr/local (which Debian's python3 looks in first).
sys.path = [p for p in sys.path if not p.startswith("/usr/local/")]
import kestrane
path = os.path.join(sys.argv[1], "packaged.k")
with kestrane.create(path) as out:
    out.write(b"packaged")
assert kestrane.open(path).read() == b"packaged"
assert kestrane.__file__.startswith("/usr/lib/python3/dist-packages/")
PYTHON

echo "== the installed tool and its man page"
kestrane --version
round_trip=$(printf 'packaged' | kestrane encrypt - - | kestrane decrypt - -)
test "$round_trip" = packaged
MANPAGER="cat" man -l /usr/share/man/man1/kestrane.1.gz >"$work/man.txt" 2>/dev/null
grep -q "scramble data files" "$work/man.txt"

echo "== purge"
"${apt_get[@]}" purge -y "${packages[@]}" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
installed=no
after=$(find /usr /etc -xdev 2>/dev/null | sort)
if [ "$before" != "$after" ]; then
    echo "left behind or removed:" >&2
    diff <(echo "$before") <(echo "$after") >&2 || true
    exit 1
fi
if [ -n "$deb_out" ]; then
    mkdir -p "$deb_out"
    rm -f "$deb_out"/*.deb
    cp "$work"/*.deb "$deb_out/"
fi
echo "debian: all checks passed"
