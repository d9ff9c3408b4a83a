#!/usr/bin/env bash
# Readers and writers of records against the plain ways of doing the same,
# side by side in one run: medians of 5 whole-process runs (wall seconds),
# 512 MiB files in the page cache.
#   bench/records_bench.sh BUILD_DIR [WORK_DIR]
# BUILD_DIR: a release build (build/release). WORK_DIR should be on the disk
# to measure (default: a directory under the current one); it needs 2 GiB.
set -euo pipefail
build=$(realpath "$1")
work=$(realpath -m "${2:-./records-bench}")
bench="$build/bench/records_bench"
python=${PYTHON:-/usr/bin/python3}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
head -c $((512 << 20)) /dev/urandom >"$work/plain"
"$bench" encrypt "$work/plain" "$work/record"
sync -f "$work/plain"

median() { sort -n | sed -n 3p; }
seconds() { # COMMAND...: wall milliseconds of one run
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}
run() { # LABEL COMMAND...
    local label=$1 times=()
    shift
    "$@" >/dev/null # warm-up: both files in the page cache
    for _ in 1 2 3 4 5; do
        times+=("$(seconds "$@")")
    done
    local ms
    ms=$(printf '%s\n' "${times[@]}" | median)
    printf '%-64s %d.%03d s\n' "$label" $((ms / 1000)) $((ms % 1000))
}
rm_out() { rm -f "$work/out"; }
write_with() { rm_out; "$bench" "$1" "$work/plain" "$work/out"; }

run "200,000 random 4 KiB reads: pread of the plain file" "$bench" random-plain "$work/plain" 200000
run "200,000 random 4 KiB reads: pread of the record, one byte on" "$bench" random-shifted "$work/record" 200000
run "200,000 random 4 KiB reads: the reader" "$bench" random "$work/record" 200000
run "512 MiB in order: cat of the record" cat "$work/record"
run "512 MiB in order: the reader" "$bench" cat "$work/record"
run "Python: open(p, 'rb').read() of the record" \
    "$python" -c "import sys; open(sys.argv[1], 'rb').read()" "$work/record"
run "Python: kestrane.open(p).read()" \
    env PYTHONPATH="$build/python" "$python" -c "import sys, kestrane; kestrane.open(sys.argv[1]).read()" "$work/record"
run "512 MiB written: FileEncrypt (a new file)" write_with encrypt
run "512 MiB written: the writer (a new file)" write_with write
