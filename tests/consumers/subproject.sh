#!/usr/bin/env bash
# KestraneEncrypt inside another project, with nothing but CMake and a
# compiler to hand (the test libraries and the benchmark library are hidden
# from it): only the two libraries are built and installed, the
# consumer's build type stays its own, and its hosts run. Then the project on
# its own with BUILD_TESTING=OFF builds no test.
#   subproject.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the tree, as a consumer would vendor it (no build trees, no .git).
mkdir "$work/tree"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/tree" -xf -

hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
for way in add_subdirectory fetchcontent; do
    echo "== $way"
    build="$work/build-$way"
    fetch=OFF
    [ "$way" = fetchcontent ] && fetch=ON
    cmake -S "$here/subproject" -B "$build" -G Ninja --no-warn-unused-cli "${hidden[@]}" \
        -DKESTRANE_TREE="$work/tree" -DUSE_FETCHCONTENT=$fetch >"$work/configure.log"
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
    if [ -n "$build_type" ]; then
        echo "the consumer's build type became '$build_type'" >&2
        exit 1
    fi
    targets=$(cmake --build "$build" --target help)
    # Its own targets and the two libraries (with their object library).
    unwanted=$(grep -iE 'test|bench|example|fuzz|replay|tool|kestrane:' <<<"$targets" || true)
    if [ -n "$unwanted" ]; then
        printf '%s: the consumer builds more than the libraries:\n%s\n' "$way" "$unwanted" >&2
        exit 1
    fi
    cmake --build "$build" >/dev/null
    "$build/host_KestraneEncrypt"
    "$build/host_TolvarisEncrypt"
    cmake --install "$build" --prefix "$work/prefix-$way" >/dev/null
    installed=$(cd "$work/prefix-$way" && find . -type f | sort)
    expected=$(printf '%s\n' ./bin/host_KestraneEncrypt ./bin/host_TolvarisEncrypt \
        ./lib/libKestraneEncrypt.so.1.0.0 ./lib/libTolvarisEncrypt.so.1.0.0)
    if [ "$installed" != "$expected" ]; then
        printf 'installed:\n%s\nexpected:\n%s\n' "$installed" "$expected" >&2
        exit 1
    fi
done

echo "== on its own, BUILD_TESTING=OFF"
cmake -S "$work/tree" -B "$work/alone" -G Ninja --no-warn-unused-cli -DBUILD_TESTING=OFF "${hidden[@]}" \
    -DKESTRANE_BUILD_TOOLS=OFF -DKESTRANE_BUILD_BENCHMARKS=OFF >"$work/configure.log"
targets=$(cmake --build "$work/alone" --target help)
if grep -q "kestrane_codec_test" <<<"$targets"; then
    echo "BUILD_TESTING=OFF still builds the tests" >&2
    exit 1
fi
echo "subproject: all checks passed"
