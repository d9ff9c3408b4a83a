#!/usr/bin/env bash
# The Node.js package against Node's own ways over the same files, side by
# side in one run: medians of 5 whole-process runs (wall seconds), files in
# the page cache.
#   bench/node_bench.sh BUILD_DIR [WORK_DIR]
# BUILD_DIR: a release build with the addon (build/release/node/kestrane.node).
# WORK_DIR should be on the disk to measure (default: a directory under the
# current one); it needs 3 times KESTRANE_BENCH_MIB (default 512) MiB.
set -euo pipefail
build=$(realpath "$1")
work=$(realpath -m "${2:-./node-bench}")
here=$(dirname "$(realpath "$0")")
mib=${KESTRANE_BENCH_MIB:-512}
node=${NODE:-node}
export KESTRANE_NODE_ADDON="$build/node/kestrane.node"
[ -f "$KESTRANE_NODE_ADDON" ] || { echo "no addon at $KESTRANE_NODE_ADDON" >&2; exit 1; }
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
head -c $((mib << 20)) /dev/urandom >"$work/plain"
"$node" "$here/node_bench.js" encrypt-file "$work/plain" "$work/record"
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
    "$@" >/dev/null # warm-up: the files in the page cache
    for _ in 1 2 3 4 5; do
        times+=("$(seconds "$@")")
    done
    local ms
    ms=$(printf '%s\n' "${times[@]}" | median)
    printf '%-66s %d.%03d s\n' "$label" $((ms / 1000)) $((ms % 1000))
}
bench() { "$node" "$here/node_bench.js" "$@"; }
write_with() { rm -f "$work/out"; bench "$1" "$work/plain" "$work/out"; }
memory_write() { rm -f "$work/out"; bench write-memory "$mib" "$work/out"; }

run "$mib MiB to a null sink: fs.createReadStream of the record" bench fs-stream "$work/record"
run "$mib MiB to a null sink: kestrane.createReadStream" bench stream "$work/record"
run "10,000 random 4 KiB reads: FileHandle.read of the record" bench fs-random "$work/record" 10000
run "10,000 random 4 KiB reads: RecordHandle.read" bench random "$work/record" 10000
run "$mib MiB written: kestrane.encryptFile (a new file)" write_with encrypt-file
run "$mib MiB written: kestrane.createWriteStream (a new file; read in 1 MiB)" write_with write-stream
run "  its source alone: fs.createReadStream of the plain file in 1 MiB" bench feed "$work/plain"
run "  the stream alone: kestrane.createWriteStream fed from memory" memory_write
