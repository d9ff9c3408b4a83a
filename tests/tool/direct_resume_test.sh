#!/usr/bin/env bash
# The tool's in-place run over files it must write directly -- through a
# FUSE view that refuses chmod (bindfs --chmod-deny), where no new file can
# be given a file's mode, so that even files with one name are written in
# place -- killed in the middle of a file, then resumed: every file is
# encrypted exactly once; or undone: every file has its exact first bytes.
#   direct_resume_test.sh PATH_TO_KESTRANE PATH_TO_KILL_AT_LIBRARY
set -uo pipefail
tool=$(realpath "$1")
shim=$(realpath "$2")
if [ "$(id -u)" -ne 0 ] || ! command -v bindfs >/dev/null ||
    ! unshare -m --propagation private true 2>/dev/null; then
    echo "skipped: needs root, bindfs and a mount namespace of its own"
    exit 77
fi
# The view is mounted in a mount namespace of this script's own, gone with it.
if [ -z "${KESTRANE_DIRECT_RESUME_NS:-}" ]; then
    KESTRANE_DIRECT_RESUME_NS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
work=$(mktemp -d)
trap 'cd /; umount "$work/view" "$work/shown" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
unset XDG_STATE_HOME
export HOME="$work/home"
mkdir home back view
# The view keeps no attributes or names: a file written behind it (each
# case lays its tree in the directory behind) is then seen as it is.
bindfs --chmod-deny -o attr_timeout=0,entry_timeout=0,negative_timeout=0 back view ||
    { echo "skipped: bindfs does not mount here"; exit 77; }

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }

# Files of many sizes, one of several MiB (many writes of the copy), one
# empty, one under two names.
mkdir -p start/t/a start/t/b
for i in 1 2 3 4 5; do
    head -c $((i * 70001)) /dev/urandom >"start/t/a/f$i"
done
head -c 3000000 /dev/urandom >start/t/b/big
: >start/t/b/empty
head -c 5000 /dev/urandom >start/t/b/linked
ln start/t/b/linked start/t/a/other-name

# Killed at: a write of the new file (half of it), writes of the copy into
# the file (half of one, early and late), the flush of the file, the
# removal of the old bytes kept aside.
cases=("write 3 half" "pwrite 2 half" "pwrite 30 half" "pwrite 45 half" "fsync 3 after"
    "unlinkat 1 before" "unlinkat 1 after" "ftruncate 1 after")
n=0
for case in "${cases[@]}"; do
    read -r call at when <<<"$case"
    for then in resume undo; do
        what="killed at $call #$at ($when), then $then"
        # A tree of a new name each time: nothing the view saw before.
        n=$((n + 1))
        t=t$n
        rm -rf j j.copies check && cp -a start/t "back/$t"
        inode=$(stat -c %i "back/$t/a/f1")
        KILL_CALL=$call KILL_AT=$at KILL_WHEN=$when LD_PRELOAD="$shim" \
            "$tool" encrypt -q -r -i -j 1 --journal j "view/$t" 2>err
        status=$?
        [ "$status" -eq 137 ] || bad "$what: not stopped (exit $status)"
        if [ "$then" = resume ]; then
            "$tool" encrypt -q -r -i -j 1 --journal j "view/$t" 2>err ||
                bad "$what: resuming failed: $(cat err)"
            [ "$(stat -c %i "back/$t/a/f1")" = "$inode" ] ||
                bad "$what: a file was replaced, not written in place"
            "$tool" decrypt -q -r -o check "back/$t" 2>err ||
                bad "$what: the result does not decrypt: $(cat err)"
            if diff -r start/t "check/$t" >diffs 2>&1; then ok; else bad "$what: not each file encrypted once: $(head -3 diffs)"; fi
        fi
        "$tool" undo -q j 2>err || bad "$what: undo failed: $(cat err)"
        if diff -r start/t "back/$t" >diffs 2>&1; then ok; else bad "$what: undo: $(head -3 diffs)"; fi
        rm -rf "back/$t"
        strays=$(find back "$HOME" -name '.kestrane-*' | head -3)
        [ -z "$strays" ] && ok || bad "$what: work files left: $strays"
    done
done

# A view that shows other modes than the files have (bindfs -p a+rX): the
# run's own directory of new files still goes when it ends, as its own.
mkdir -p behind shown && cp -r start/t behind/t
if bindfs -p a+rX behind shown; then
    "$tool" encrypt -q -r -i --journal js shown/t 2>err || bad "shown modes: $(cat err)"
    left=$(find behind -name '.kestrane-*' | head -3)
    [ -z "$left" ] && ok || bad "shown modes: left $left"
    umount shown
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
