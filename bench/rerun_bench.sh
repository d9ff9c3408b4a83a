#!/usr/bin/env bash
# An -o run again over a finished output tree, where every output is
# already done and is read beside its input to show it: 2,000 files of
# 64 KiB, and one file of 512 MiB; medians of 5 whole-process runs (wall
# seconds, warm page cache), with the peak memory of the last.
#   bench/rerun_bench.sh PATH_TO_KESTRANE [OTHER_KESTRANE] [WORK_DIR]
# OTHER_KESTRANE (say, an older build) runs the same commands for
# comparison. WORK_DIR should be on the disk to measure (default: a
# directory under the current one).
set -euo pipefail
tool=$(realpath "$1")
other=${2:+$(realpath "$2")}
work=$(realpath -m "${3:-./rerun-bench}")
mkdir -p "$work"
trap 'rm -rf "$work/small" "$work/big" "$work/out"' EXIT
rm -rf "$work/small" "$work/big" "$work/out"
mkdir "$work/small" "$work/big"
for i in $(seq 1 2000); do head -c 65536 /dev/urandom >"$work/small/f$i"; done
head -c 512M /dev/urandom >"$work/big/huge"
"$tool" encrypt -q -r -o "$work/out" "$work/small" "$work/big"
sync -f "$work/out"

median() { sort -n | sed -n 3p; }
seconds() { # COMMAND...: wall milliseconds of one run
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}
run() { # LABEL COMMAND...
    local label=$1 times=() peak=""
    shift
    "$@" >/dev/null 2>&1  # warm-up
    for _ in 1 2 3 4 5; do times+=("$(seconds "$@")"); done
    if [ -x /usr/bin/time ]; then
        peak=$(/usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1)
        peak=" (peak $((peak / 1024)) MiB)"
    fi
    local ms
    ms=$(printf '%s\n' "${times[@]}" | median)
    printf '%-60s %d.%03d s%s\n' "$label" $((ms / 1000)) $((ms % 1000)) "$peak"
}
for set in small big; do
    run "$set: kestrane encrypt -r -o, again" "$tool" encrypt -q -r -o "$work/out" "$work/$set"
    if [ -n "$other" ]; then
        run "$set: $other encrypt -r -o, again" "$other" encrypt -q -r -o "$work/out" "$work/$set"
    fi
done
