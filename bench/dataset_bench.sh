#!/usr/bin/env bash
# An in-place run over a data set, against copying the same tree: 2,000
# files of 16 KiB, medians of 5 whole-process runs (wall seconds).
#   bench/dataset_bench.sh PATH_TO_KESTRANE [OTHER_KESTRANE] [WORK_DIR]
# OTHER_KESTRANE (say, an older build) runs the same in-place command for
# comparison, and bench/replace_floor (built beside the tool) the least an
# in-place rewrite can do. WORK_DIR should be on the disk to measure
# (default: a directory under the current one). Another shape of tree, and fewer runs:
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
run() { # LABEL PREPARE COMMAND...: PREPARE runs before each, untimed
    local label=$1 prepare=$2 times=()
    shift 2
    $prepare && "$@" >/dev/null 2>&1  # warm-up
    for _ in $(seq 1 "$runs"); do
        $prepare
        times+=("$(seconds "$@")")
    done
    local ms
    ms=$(printf '%s\n' "${times[@]}" | median)
    printf '%-52s %d.%03d s\n' "$label" $((ms / 1000)) $((ms % 1000))
}
no_journal() { rm -f "$work"/journal* "$work"/other-journal*; }
no_copy() { rm -rf "$work/copy" && sync -f "$work"; }  # its removal flushed, untimed
copy_and_sync() { cp -r "$work/tree" "$work/copy" && sync -f "$work/copy"; }

run "kestrane encrypt -r -i (with its journal)" no_journal \
    "$tool" encrypt -q -r -i --journal "$work/journal" "$work/tree"
if [ -n "$other" ]; then
    run "$other encrypt -r -i (with its journal)" no_journal \
        "$other" encrypt -q -r -i --journal "$work/other-journal" "$work/tree"
fi
floor=$(dirname "$tool")/../bench/replace_floor
if [ -x "$floor" ]; then
    run "replace_floor (each file replaced, nothing more)" true "$floor" "$work/tree"
fi
run "cp -r + sync -f" no_copy copy_and_sync
run "cp -r" no_copy cp -r "$work/tree" "$work/copy"
