#!/usr/bin/env bash
# The ways a destination is written, 512 MiB each, against a flushed copy
# of the same bytes: medians of 5 whole-process runs (wall seconds).
#   bench/write_bench.sh PATH_TO_KESTRANE [OTHER_KESTRANE] [WORK_DIR]
# OTHER_KESTRANE (say, an older build) runs the replacement for comparison.
# WORK_DIR should be on the disk to measure (default: a directory under the
# current one); it needs about 2.5 GiB.
set -euo pipefail
tool=$(realpath "$1")
other=${2:+$(realpath "$2")}
work=$(realpath -m "${3:-./write-bench}")
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
head -c $((512 << 20)) /dev/urandom >"$work/plain"
sync -f "$work/plain"

median() { sort -n | sed -n 3p; }
seconds() { # COMMAND...: wall milliseconds of one run
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}
run() { # LABEL SETUP COMMAND...: SETUP runs untimed before each run
    local label=$1 setup=$2 times=()
    shift 2
    $setup && "$@" >/dev/null 2>&1 # warm-up
    for _ in 1 2 3 4 5; do
        $setup
        times+=("$(seconds "$@")")
    done
    local ms
    ms=$(printf '%s\n' "${times[@]}" | median)
    printf '%-58s %d.%03d s\n' "$label" $((ms / 1000)) $((ms % 1000))
}
# An existing destination of one name, of two, and a file of two names to
# be scrambled in place (each made afresh, flushed, before a run).
one_name() { rm -f "$work/out" "$work/out2"; cp "$work/plain" "$work/out"; sync -f "$work/out"; }
two_names() { one_name; ln "$work/out" "$work/out2"; }
in_place() { two_names; }
flushed_copy() { cp "$work/plain" "$work/out" && sync -f "$work/out"; }

run "cp + sync -f (a flushed copy)" one_name flushed_copy
run "kestrane encrypt (a replacement)" one_name "$tool" encrypt "$work/plain" "$work/out"
if [ -n "$other" ]; then
    run "$other encrypt (a replacement)" one_name "$other" encrypt "$work/plain" "$work/out"
fi
run "kestrane encrypt over a file of two names (direct)" two_names \
    "$tool" encrypt "$work/plain" "$work/out"
run "kestrane encrypt of a file of two names onto itself" in_place \
    "$tool" encrypt "$work/out" "$work/out"
