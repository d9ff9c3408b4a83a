#!/usr/bin/env bash
# The Debian packages installed with apt into a minimal Debian system
# (scripts/debian-chroot: debootstrap's minbase, nothing else), so that apt
# must fetch from the archive everything they declare they depend on and
# nothing this machine happens to have can stand in for what they forget;
# then the Python package, the tool and the libraries behind them used there
# (tests/install/in_chroot.sh). Needs root and the archive; exits 77
# (skipped), saying why, without either.
#   debian_chroot.sh DEB_DIR     DEB_DIR: the packages debian.sh built
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
chroot_tool="$here/../../scripts/debian-chroot"
if [ "$(id -u)" -ne 0 ]; then
    echo "debian chroot: chroot and apt need root; skipped"
    exit 77
fi
debs=$(cd "$1" && pwd)
if [ ! -f "$("$chroot_tool" where)/.kestrane-recipe" ] && ! command -v debootstrap >/dev/null; then
    echo "debian chroot: debootstrap is not installed (scripts/deps.sh installs it); skipped"
    exit 77
fi
if ! why=$("$chroot_tool" reachable 2>&1); then
    echo "debian chroot: the Debian archive cannot be reached ($why); skipped"
    exit 77
fi
"$chroot_tool" prepare

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for package in libkestraneencrypt1 libkestraneencrypt-dev kestrane python3-kestrane; do
    set -- "$debs/${package}"_*.deb
    if [ $# -ne 1 ] || [ ! -f "$1" ]; then
        echo "debian chroot: no single ${package}_*.deb in $debs" >&2
        exit 1
    fi
    cp "$1" "$stage/"
done
cp "$here/in_chroot.sh" "$stage/"
"$chroot_tool" run "$stage" bash ./in_chroot.sh
echo "debian chroot: all checks passed"
