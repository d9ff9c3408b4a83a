#!/usr/bin/env bash
# An in-place run over a data set, against copying the same tree: 2,000
# files of 16 KiB, medians of 5 whole-process runs (wall seconds).
#   bench/dataset_bench.sh PATH_TO_KESTRANE [OTHER_KESTRANE] [WORK_DIR]
# OTHER_KESTRANE (say, an older build) runs the same in-place command for
# comparison, and bench/replace_floor (built beside the tool) the least an
# in-place rewrite can do. WORK_DIR should be on the disk to measure
# (default: a directory under the current one). Another shape of tree, and fewer runs:
#   DIRS=100 PER_DIR=1000 SIZE=100 RUNS=1 bench/dataset_bench.sh ...
# Where strace is installed it also counts the system calls an in-place run
# makes a file (tests/tool/system_calls_test.sh holds them to 14).
set -euo pipefail
tool=$(realpath "$1")
other=${2:+$(realpath "$2")}
work=$(realpath -m "${3:-./dataset-bench}")
mkdir -p "$work"
trap 'rm -rf "$work/tree" "$work/copy" "$work/half" "$work/home" "$work/calls" "$work"/journal* "$work"/other-journal*' EXIT
dirs=${DIRS:-20} per_dir=${PER_DIR:-100} size=${SIZE:-16384} runs=${RUNS:-5}
make_tree() { # DIR FILES_PER_DIR
    rm -rf "$1" && mkdir "$1"
    for d in $(seq 1 "$dirs"); do
        mkdir "$1/d$d"
        head -c $(($2 * size)) /dev/urandom | (cd "$1/d$d" && split -b "$size" -a 5 - f)
    done
}
make_tree "$work/tree" "$per_dir"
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

# System calls a file in place: a run over the tree less one over a tree of
# half as many files, divided by the difference, so that what a run pays
# once (starting, its journal, each directory) cancels; each with an empty
# home (no journals or private directory of its own yet), the calls of
# threads and memory (futex, mmap, ...) left out, as their number follows
# timing. An existing /var/tmp/kestrane-UID is left as it is: copies of
# old bytes in it make every file looked at for its own.
if command -v strace >/dev/null && [ $((per_dir / 2)) -gt 0 ]; then
    calls() { # TREE: the calls of one in-place run over it
        rm -rf "$work/home" && mkdir "$work/home"
        env -u XDG_STATE_HOME HOME="$work/home" strace -f -c -o "$work/calls" \
            "$tool" encrypt -q -r -i "$1" >/dev/null 2>&1
        awk '$1 ~ /^[0-9.]+$/ && $NF != "total" &&
             $NF !~ /^(futex|brk|mmap|munmap|mremap|mprotect|madvise|sched_yield)$/ { sum += $4 }
             END { print sum + 0 }' "$work/calls"
    }
    make_tree "$work/half" $((per_dir / 2))
    half=$(calls "$work/half")
    whole=$(calls "$work/tree")
    files=$((dirs * (per_dir - per_dir / 2)))
    hundredths=$(((whole - half) * 100 / files))
    printf '%-52s %d.%02d\n' "system calls a file, in place (strace)" \
        $((hundredths / 100)) $((hundredths % 100))
fi
