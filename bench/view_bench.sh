#!/usr/bin/env bash
# Reads through the view (kestrane mount) against cat of the records in the
# same run, whole processes, alternating, medians of RUNS (default 7):
#   - a 512 MiB file read first: the view's pages of it dropped before each
#     run (the records stay in the page cache), so every byte goes through
#     the view;
#   - the same file read again, the view's pages kept;
#   - sha256sum of 2,000 files of 16 KiB (names and pages as a second
#     reader finds them);
# and the CPU per GiB read (user + system, 10 ms ticks summed over the
# runs) of the reader plus the view's process, against cat's.
#   bench/view_bench.sh PATH_TO_KESTRANE [WORK_DIR] [RUNS]
# Prints the README's rows. WORK_DIR should be on the disk to measure
# (default: a directory under the current one).
set -euo pipefail
tool=$(realpath "$1")
work=$(realpath -m "${2:-./view-bench}")
runs=${3:-7}
[ -x /usr/bin/time ] || { echo "view_bench.sh: needs /usr/bin/time (Debian package time)" >&2; exit 1; }
mkdir -p "$work"
cd "$work"
cleanup() {
    mountpoint -q view && "$tool" umount view
    rm -rf "$work/src" "$work/view"
}
trap cleanup EXIT
rm -rf src view && mkdir -p src/small view
head -c 512M /dev/urandom | "$tool" encrypt - src/big
for d in $(seq 1 20); do
    mkdir "src/small/d$d"
    for i in $(seq 1 100); do head -c 16384 /dev/urandom >"src/small/d$d/f$i"; done
done
"$tool" encrypt -q -r -i src/small
cat src/big >/dev/null
"$tool" mount src view
viewer=$(pgrep -n -f -- "mount src view$")
ticks_per_second=$(getconf CLK_TCK)

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
view_ticks() { awk '{ print $14 + $15 }' "/proc/$viewer/stat"; }
# COMMAND...: "WALL_MS CPU_TICKS" of one run, its CPU that of the command
# plus that of the view's process meanwhile.
one() {
    local before after start end
    before=$(view_ticks)
    start=$(date +%s%N)
    /usr/bin/time -f '%U %S' -o times.out "$@" >/dev/null
    end=$(date +%s%N)
    after=$(view_ticks)
    awk -v wall=$(((end - start) / 1000000)) -v view=$((after - before)) -v hz="$ticks_per_second" \
        '{ printf "%d %d\n", wall, ($1 + $2) * hz + view + 0.5 }' times.out
}
drop_view_pages() { dd if=view/big iflag=nocache count=0 status=none; }
# LABEL GIB PREPARE VIEW_COMMAND RECORD_COMMAND: alternating runs; a row
# with both medians and their ratio, and CPU per GiB when GIB is not 0.
row() {
    local label=$1 gib=$2 prepare=$3 through=$4 direct=$5
    local -a tw=() tc=() dw=() dc=()
    $prepare
    (eval "$through") >/dev/null 2>&1  # warm-up
    (eval "$direct") >/dev/null 2>&1
    for _ in $(seq 1 "$runs"); do
        $prepare
        read -r w c < <(one sh -c "$through")
        tw+=("$w") tc+=("$c")
        read -r w c < <(one sh -c "$direct")
        dw+=("$w") dc+=("$c")
    done
    local a b
    a=$(printf '%s\n' "${tw[@]}" | median)
    b=$(printf '%s\n' "${dw[@]}" | median)
    awk -v l="$label" -v a="$a" -v b="$b" \
        'BEGIN { printf "| %s | %.3f s | %.3f s | %.2f |\n", l, a / 1000, b / 1000, a / b }'
    if [ "$gib" != 0 ]; then
        local sa sb
        sa=$(printf '%s\n' "${tc[@]}" | awk '{ s += $1 } END { print s }')
        sb=$(printf '%s\n' "${dc[@]}" | awk '{ s += $1 } END { print s }')
        awk -v l="$label" -v a="$sa" -v b="$sb" -v n="$runs" -v g="$gib" -v hz="$ticks_per_second" \
            'BEGIN { printf "  CPU per GiB (%s): %.3f s through the view (reader + view), %.3f s cat of the record (%.1f times)\n",
                     l, a / hz / n / g, b / hz / n / g, (b > 0 ? a / b : 0) }' >&2
    fi
}
nothing() { :; }

echo "| run | through the view | the records directly | ratio |"
echo "|---|---|---|---|"
row "\`cat\` of a 512 MiB file, first read" 0.5 drop_view_pages \
    "cat view/big" "cat src/big"
row "\`cat\` of the same file again (the view's pages kept)" 0.5 nothing \
    "cat view/big" "cat src/big"
row "\`sha256sum\` of 2,000 × 16 KiB files" 0 nothing \
    "cd view/small && sha256sum */*" "cd src/small && sha256sum */*"
