#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs host
# programs against it through find_package and through pkg-config, and runs
# the installed tool.
#   run.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
library=$(cd "$prefix" && find . -name 'libKestraneEncrypt.so.1.0.0')
libdir=$(dirname "$library")

echo "== installed files"
(cd "$prefix" && find . -type f -o -type l | sort)
for name in KestraneEncrypt TolvarisEncrypt; do
    test -f "$prefix/$libdir/lib$name.so.1.0.0"
    test "$(readlink "$prefix/$libdir/lib$name.so.1")" = "lib$name.so.1.0.0"
    test "$(readlink "$prefix/$libdir/lib$name.so")" = "lib$name.so.1"
done

echo "== find_package"
cmake -S "$here/find_package" -B "$work/find_package" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/find_package" >/dev/null
for name in KestraneEncrypt TolvarisEncrypt; do
    "$work/find_package/consumer_$name"
    # Captured, not piped into grep -q (SIGPIPE under pipefail).
    loaded=$(ldd "$work/find_package/consumer_$name")
    grep -q "lib$name.so.1 => $prefix" <<<"$loaded"
done

echo "== pkg-config"
for name in KestraneEncrypt TolvarisEncrypt; do
    export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
    test "$(pkg-config --modversion "$name")" = "1.0.0"
    # shellcheck disable=SC2046
    c++ -o "$work/pc_$name" "$here/consumer.cpp" $(pkg-config --cflags --libs "$name")
    LD_LIBRARY_PATH="$prefix/$libdir" "$work/pc_$name"
done

echo "== the C interface: a C99 host through pkg-config and through find_package"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
test "$(pkg-config --modversion KestraneRecords)" = "1.0.0"
mkdir "$work/c_host"
# shellcheck disable=SC2046
cc -std=c99 -o "$work/c_host/host" "$here/../records/c_host.c" $(pkg-config --cflags --libs KestraneRecords)
LD_LIBRARY_PATH="$prefix/$libdir" "$work/c_host/host" "$work/c_host" >/dev/null
"$work/find_package/consumer_records" "$work/c_host" >/dev/null

echo "== the header and a library, nothing else"
# What a host has that copies the two files: no CMake, no pkg-config, no
# generated header, no include path but the header's own directory.
mkdir "$work/bare"
cp "$prefix/include/KestraneEncrypt.h" "$work/bare/"
cp "$prefix/$libdir/libKestraneEncrypt.so.1.0.0" "$work/bare/libKestraneEncrypt.so.1"
ln -s libKestraneEncrypt.so.1 "$work/bare/libKestraneEncrypt.so"
c++ -std=c++98 -fsyntax-only -I"$work/bare" -x c++ - <<<'#include "KestraneEncrypt.h"'
c++ -o "$work/bare/host" -I"$work/bare" "$here/consumer.cpp" -L"$work/bare" -lKestraneEncrypt
LD_LIBRARY_PATH="$work/bare" "$work/bare/host"

echo "== installed tool"
"$prefix/bin/kestrane" --version
round_trip=$(printf 'tool' | "$prefix/bin/kestrane" encrypt - - | "$prefix/bin/kestrane" decrypt - -)
test "$round_trip" = tool
echo "install: all checks passed"
