#!/usr/bin/env bash
# An in-place run over a data set, against copying the same tree: 2,000
# files of 16 KiB, medians of 5 whole-process runs (wall seconds).
#   bench/dataset_bench.sh PATH_TO_KESTRANE [OTHER_KESTRANE] [WORK_DIR]
# OTHER_KESTRANE (say, an older build) runs the same in-place command for
# comparison. WORK_DIR should be on the disk to measure (default: a
# directory under the current one). Another shape of tree, and fewer runs:
#   DIRS=100 PER_DIR=1000 SIZE=100 RUNS=1 bench/dataset_bench.sh ...
set -euo pipefail
tool=$(realpath "$1")
other=${2:+$(realpath "$2")}
work=$(realpath -m "${3:-./dataset-bench}")
mkdir -p "$work"
trap 'rm -rf "$work/tree" "$work/copy" "$work"/journal* "$work"/other-journal*' EXIT
dirs=${DIRS:-20} per_dir=${PER_DIR:-100} size=${SIZE:-16384} runs=${RUNS:-5}
rm -rf "$work/tree" && mkdir "$work/tree"
for d in $(seq 1 "$dirs"); do
    mkdir "$work/tree/d$d"
    head -c $((per_dir * size)) /dev/urandom | (cd "$work/tree/d$d" && split -b "$size" -a 5 - f)
done
sync -f "$work/tree"

median() { sort -n | sed -n "$(((runs + 1) / 2))p"; }
seconds() { # COMMAND...: wall milliseconds of one run
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}
run() { # LABEL COMMAND...
    local label=$1 times=()
    shift
    "$@" >/dev/null 2>&1  # warm-up
    for _ in $(seq 1 "$runs"); do times+=("$(seconds "$@")"); done
    local ms
    ms=$(printf '%s\n' "${times[@]}" | median)
    printf '%-52s %d.%03d s\n' "$label" $((ms / 1000)) $((ms % 1000))
}
fresh_journal() { rm -f "$work"/journal*; "$tool" encrypt -q -r -i --journal "$work/journal" "$work/tree"; }
copy_and_sync() { rm -rf "$work/copy"; cp -r "$work/tree" "$work/copy"; sync -f "$work/copy"; }
plain_copy() { rm -rf "$work/copy"; cp -r "$work/tree" "$work/copy"; }

run "kestrane encrypt -r -i (with its journal)" fresh_journal
fresh_other() { rm -f "$work"/other-journal*; "$other" encrypt -q -r -i --journal "$work/other-journal" "$work/tree"; }
if [ -n "$other" ]; then
    run "$other encrypt -r -i (with its journal)" fresh_other
fi
run "cp -r + sync -f" copy_and_sync
run "cp -r" plain_copy
