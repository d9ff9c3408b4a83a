#!/usr/bin/env bash
# The build a fuzzing service or a distribution makes: clang, sanitizer flags
# from the environment only, the fuzz targets without GoogleTest. The
# libraries must link, and a fuzz target must run.
#   environment_flags.sh SOURCE_DIR [SECONDS]
set -euo pipefail
source=$(cd "$1" && pwd)
seconds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

CC=clang CXX=clang++ CXXFLAGS='-fsanitize=address,fuzzer-no-link' LDFLAGS='-fsanitize=address' \
    cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRANE_FUZZ=ON -DKESTRANE_BUILD_TESTS=OFF -DKESTRANE_BUILD_TOOLS=OFF \
    -DKESTRANE_BUILD_BENCHMARKS=OFF -DKESTRANE_BUILD_EXAMPLES=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log"
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
for library in KestraneEncrypt TolvarisEncrypt; do
    test -f "$work/build/src/lib$library.so.1.0.0"
done
mkdir "$work/corpus"
cp "$source"/tests/fuzz/corpus/decrypt/* "$work/corpus/"
ASAN_OPTIONS=detect_leaks=1 "$work/build/tests/fuzz/decrypt_fuzzer" -max_total_time="$seconds" \
    -print_final_stats=1 "$work/corpus" >"$work/fuzz.log" 2>&1 || { tail -n 30 "$work/fuzz.log" >&2; exit 1; }
grep "^stat::number_of_executed_units" "$work/fuzz.log"
echo "environment flags: all checks passed"
