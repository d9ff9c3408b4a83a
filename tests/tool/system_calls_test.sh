#!/usr/bin/env bash
# What an in-place run costs a file in system calls (`strace -f -c`): the
# calls of a run over 2N files less those of one over N, divided by N, so
# that what a run pays once -- starting, its journal, each directory --
# cancels. At most 14 a file (README): the walk's look, the file opened,
# looked at, read, its attributes and flags asked, the new file made,
# written and dated, the name looked at, the rename, the result looked at,
# two closes -- and nothing per file for what a run learns once: its
# private directories, whether a killed write left a copy, its user. On a
# fresh machine (an empty home, no /var/tmp/kestrane-UID), in one directory
# and over several, as root and, where root can give the files away, as
# another user. The calls of threads and memory (futex, mmap, ...) are left
# out: how many there are follows timing, not files.
# As root it runs in a mount namespace of its own, with a tmpfs as its
# /var/tmp and its work directory (the same file system wherever the clone
# lives); without one it skips (77) where /var/tmp/kestrane-UID holds copies
# of old bytes, the work directory's file system is one whose files get
# their identity one call at a time, or the descriptor limit cannot be
# raised to what a run asks for.
#   system_calls_test.sh PATH_TO_KESTRANE
set -uo pipefail
tool=$(realpath "$1")
if ! command -v strace >/dev/null || ! strace -f -c -o /dev/null true 2>/dev/null; then
    echo "system calls: strace is missing or cannot trace here (scripts/deps.sh installs it); skipped"
    exit 77
fi
uid=$(id -u)
if [ "$uid" -eq 0 ] && [ -z "${KESTRANE_FRESH_TMP:-}" ] &&
    unshare --mount --propagation private true 2>/dev/null; then
    fresh=$(mktemp -d)
    unshare --mount --propagation private -- bash -c '
        if ! mount -t tmpfs -o mode=755 tmpfs "$1" || ! mount -t tmpfs -o mode=1777 tmpfs /var/tmp; then
            echo "system calls: no tmpfs can be mounted here; skipped"
            exit 77
        fi
        KESTRANE_FRESH_TMP=1 TMPDIR="$1" exec bash "$2" "$3"' bash "$fresh" "$0" "$tool"
    status=$?
    rmdir "$fresh"
    exit "$status"
fi
# Descriptors enough for full batches, as a run asks for: under a lower
# limit more flushes share fewer files.
if ! ulimit -n 9472 2>/dev/null; then
    echo "system calls: fewer than 9472 descriptors may be had here; skipped"
    exit 77
fi
work=$(mktemp -d)
chmod 755 "$work"
trap 'cd /; rm -rf "$work"' EXIT
cd "$work" || exit 1
unset XDG_STATE_HOME
if [ -z "${KESTRANE_FRESH_TMP:-}" ]; then
    case $(stat -f -c %T .) in
        ext2/ext3 | xfs | btrfs | tmpfs | f2fs) ;;
        *)
            echo "system calls: $(stat -f -c %T .) gives each result its identity by calls; skipped"
            exit 77
            ;;
    esac
    if [ -n "$(find "/var/tmp/kestrane-$uid" /var/tmp/kestrane-65534 -maxdepth 1 \
        -name '.kestrane-r*' 2>/dev/null)" ]; then
        echo "system calls: /var/tmp/kestrane-$uid or -65534 holds copies of old bytes; skipped"
        exit 77
    fi
fi

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }

# calls AS DIRS PER_DIR: the system calls of `encrypt -r -i` over a new tree
# of DIRS directories of PER_DIR files of 16 KiB, run with an empty home by
# this user (AS self) or, from root, by user 65534 (AS other), in $counted;
# empty where the run failed.
calls() {
    local as=$1 dirs=$2 per=$3 d
    counted=""
    rm -rf tree home && mkdir tree home
    for d in $(seq 1 "$dirs"); do
        mkdir "tree/d$d"
        head -c $((per * 16384)) /dev/urandom | (cd "tree/d$d" && split -b 16384 -a 4 - f)
    done
    local run=(env HOME="$work/home" "$tool" encrypt -q -r -i tree)
    if [ "$as" = other ]; then
        chown -R 65534:65534 tree home
        run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
    fi
    # The namespace's own /var/tmp: as on a fresh machine, for each run.
    [ -n "${KESTRANE_FRESH_TMP:-}" ] && rm -rf "/var/tmp/kestrane-$uid" /var/tmp/kestrane-65534
    strace -f -c -o counts "${run[@]}" >/dev/null 2>err || return
    counted=$(awk '$1 ~ /^[0-9.]+$/ && $NF != "total" &&
                   $NF !~ /^(futex|brk|mmap|munmap|mremap|mprotect|madvise|sched_yield)$/ { sum += $4 }
                   END { print sum + 0 }' counts)
}

# per_file AS DIRS PER_DIR: the calls a file, in hundredths, between runs
# over DIRS x PER_DIR and DIRS x 2 PER_DIR files; at most 14 and a tenth
# (the journal's lines and flushes, one each for many files) passes.
per_file() {
    local as=$1 dirs=$2 per=$3 one two
    local who="user $uid, $dirs director$([ "$dirs" -eq 1 ] && echo y || echo ies)"
    [ "$as" = other ] && who="user 65534, $dirs director$([ "$dirs" -eq 1 ] && echo y || echo ies)"
    calls "$as" "$dirs" "$per"
    one=$counted
    [ -n "$one" ] && calls "$as" "$dirs" $((2 * per))
    two=$counted
    if [ -z "$one" ] || [ -z "$two" ]; then
        bad "$who: the run failed: $(cat err)"
        return
    fi
    local files=$((dirs * per))
    local hundredths=$(((two - one) * 100 / files))
    echo "system calls: $who, $files more files: $((hundredths / 100)).$(printf %02d $((hundredths % 100))) a file"
    if [ "$hundredths" -le 1410 ]; then ok; else bad "$who: more than 14 calls a file"; fi
}

per_file self 1 300
per_file self 6 50
if [ "$uid" -eq 0 ] && command -v setpriv >/dev/null; then
    per_file other 1 300
    per_file other 6 50
fi

echo "system calls: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
