#!/usr/bin/env bash
# In-place runs stopped at any moment -- killed at a chosen system call,
# killed at a random moment, cut off by a simulated power loss -- then
# resumed or undone: every file is transformed exactly once, and undo gives
# every file its exact previous bytes. Also: each file once whatever its
# names, -o that never walks or replaces its inputs, empty files and
# directories both ways.
#   journal_test.sh PATH_TO_KESTRANE PATH_TO_KILL_AT_LIBRARY
set -uo pipefail
tool=$(realpath "$1")
shim=$(realpath "$2")
work=$(mktemp -d)
trap 'cd /; rm -rf "$work"' EXIT
cd "$work" || exit 1
unset XDG_STATE_HOME
export HOME="$work/home"
mkdir "$HOME"

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }
same_tree() { if diff -r "$1" "$2" >diffs 2>&1; then ok; else bad "$3: $(head -5 diffs)"; fi; }

# A small data set with what real ones hold: files of many sizes (one of
# several chunks), an empty file and an empty directory, one file under two
# names, plain text whose first byte (a tab, a newline) is a key index, and
# a name with a newline in it.
make_tree() {
    mkdir -p "$1/a/b" "$1/c" "$1/empty-dir"
    for i in $(seq 1 20); do
        head -c $(((i * 7919) % 20000 + 1)) /dev/urandom >"$1/a/f$i"
    done
    head -c 600000 /dev/urandom >"$1/a/b/big"
    : >"$1/c/empty"
    printf '\tstarts with a tab\n' >"$1/c/tab.txt"
    printf '\nstarts with a newline\n' >"$1/c/newline.txt"
    head -c 5000 /dev/urandom >"$1/c/linked"
    ln "$1/c/linked" "$1/a/other-name"
    printf 'odd name' >"$1/c/new"$'\n'"line"
}

# The starting trees: plain for encrypt; for decrypt, the same scrambled
# plus two plain files whose first byte is a key index (decrypt takes them
# for records; only the journal can bring them back). expected-decrypt is
# what an uninterrupted decrypt makes of its tree.
make_tree start-encrypt
"$tool" encrypt -q -r -o enc start-encrypt || bad "scrambling the start tree"
mv enc/start-encrypt start-decrypt
printf '\x05plain, not a record' >start-decrypt/c/plain5
printf '\x1dplain too' >start-decrypt/a/plain29
printf '\n' >start-decrypt/c/lone-newline  # one byte: decrypted, nothing is left
cp -a start-decrypt expected-decrypt
"$tool" decrypt -q -r -i --journal expected.journal expected-decrypt || bad "decrypting the start tree"

# after DIRECTION TREE WHAT: TREE holds the result of DIRECTION on its start
# tree, every file transformed exactly once.
after() {
    if [ "$1" = encrypt ]; then
        rm -rf check
        "$tool" decrypt -q -r -o check "$2" || bad "$3: the result does not decrypt"
        same_tree start-encrypt "check/$(basename "$2")" "$3: not each file encrypted once"
    else
        same_tree expected-decrypt "$2" "$3: not each file decrypted once"
    fi
}

# A run killed at each of these calls (the call's number; before it, after
# it, or half-way through a write): the journal's flushes, the copies kept
# aside and the file written in place, the flush of a batch of new files,
# their links and renames, each at several points.
cases=(
    "fdatasync 1 before" "fdatasync 1 after" "fdatasync 2 before" "fdatasync 2 after"
    "renameat 1 before" "renameat 1 after" "renameat 8 after" "renameat 20 before"
    "fsync 1 before" "fsync 1 after" "fsync 2 after" "fsync 3 before"
    "syncfs 1 before" "syncfs 1 after"
    "write 4 after" "write 6 after" "rename 1 before" "rename 1 after"
    "ftruncate 1 before" "ftruncate 1 after" "ftruncate 2 after"
    "write 1 half" "write 2 half" "write 3 half" "write 5 half" "write 8 after" "write 13 half"
)
killed=0
for direction in encrypt decrypt; do
    for case in "${cases[@]}"; do
        read -r call at when <<<"$case"
        for then in resume undo; do
            what="$direction killed at $call #$at ($when), then $then"
            rm -rf t j j.copies && cp -a "start-$direction" t
            KILL_CALL=$call KILL_AT=$at KILL_WHEN=$when LD_PRELOAD="$shim" \
                "$tool" "$direction" -q -r -i -j 1 --journal j t 2>err
            status=$?
            [ "$status" -eq 137 ] && killed=$((killed + 1))
            [ "$status" -eq 137 ] || echo "not stopped: $what (exit $status)"
            if [ "$then" = resume ]; then
                "$tool" "$direction" -q -r -i -j 1 --journal j t 2>err ||
                    bad "$what: resuming failed: $(cat err)"
                after "$direction" t "$what"
                # Nothing the killed run was making is left, in any directory.
                left=$(find t -name '.kestrane-*')
                [ -z "$left" ] && ok || bad "$what: left after resuming: $left"
            fi
            "$tool" undo -q j 2>err || bad "$what: undo failed: $(cat err)"
            same_tree "start-$direction" t "$what: undo did not restore every file"
            [ ! -e j.copies ] && ok || bad "$what: copies left beside the journal"
        done
    done
done
# Every case stops the run where it says (the calls of a run with -j 1
# come in the same order every time).
test "$killed" -eq $((${#cases[@]} * 4)) && ok || bad "only $killed of $((${#cases[@]} * 4)) runs were stopped"

# Killed once a first batch is done in one directory and the next is being
# made in another: what the run was making is gone after the resume, also
# from the directory where nothing was left to do.
rm -rf t j j.copies && mkdir -p t/d1 t/d2
head -c $((1024 * 64)) /dev/urandom | (cd t/d1 && split -b 64 -a 4 - f)
for i in 1 2 3 4 5; do head -c 300 /dev/urandom >"t/d2/f$i"; done
KILL_CALL=syncfs KILL_AT=2 KILL_WHEN=after LD_PRELOAD="$shim" \
    "$tool" encrypt -q -r -i -j 1 --journal j t 2>/dev/null
test $? -eq 137 && ok || bad "two batches: the run was not stopped at the second flush"
"$tool" encrypt -q -r -i -j 1 --journal j t 2>err || bad "two batches: resuming failed: $(cat err)"
left=$(find t -name '.kestrane-*')
[ -z "$left" ] && ok || bad "two batches: left after resuming: $left"
# The same for its undo, killed in the second directory after the first
# was given back whole: the undo run again leaves nothing in either.
KILL_CALL=syncfs KILL_AT=2 KILL_WHEN=after LD_PRELOAD="$shim" \
    "$tool" undo -q -j 1 j 2>/dev/null
test $? -eq 137 && ok || bad "two batches, undo: not stopped at the second flush"
"$tool" undo -q -j 1 j 2>err || bad "two batches: undo again failed: $(cat err)"
left=$(find t -name '.kestrane-*')
[ -z "$left" ] && ok || bad "two batches: left after the undo: $left"

# Killed at a random moment, with two workers, on a larger set, both ways:
# any moment must do, so how far the run came does not matter.
mkdir many
for i in $(seq 1 300); do head -c 16384 /dev/urandom >"many/f$i"; done
"$tool" encrypt -q -r -o scrambled many
for round in 1 2 3 4 5 6; do
    direction=encrypt from=many to=scrambled/many
    [ "$round" -gt 3 ] && direction=decrypt from=scrambled/many to=many
    rm -rf t j j.copies && cp -a "$from" t
    "$tool" "$direction" -q -r -i -j 2 --journal j t 2>/dev/null &
    pid=$!
    sleep "0.0$((RANDOM % 10))"
    kill -9 "$pid" 2>/dev/null
    wait "$pid"
    "$tool" "$direction" -q -r -i --journal j t 2>err || bad "round $round: resuming failed: $(cat err)"
    if [ "$direction" = encrypt ]; then
        rm -rf check && "$tool" decrypt -q -r -o check t && same_tree many check/t "round $round: not each file once"
    else
        same_tree many t "round $round: not each file once"
    fi
    "$tool" undo -q j 2>err || bad "round $round: undo failed: $(cat err)"
    same_tree "$from" t "round $round: undo"
done

# The order of a batch: every new file is flushed (one syncfs) before the
# first rename puts one in place, and the directory is flushed after the
# last; the journal's steps are on disk before all of it.
rm -rf t order.log && cp -a many t
KILL_LOG="$PWD/order.log" LD_PRELOAD="$shim" "$tool" encrypt -q -r -i -j 2 --journal jo t ||
    bad "the logged run failed"
calls=$(grep -Ex 'fdatasync|syncfs|fsync|linkat|renameat' order.log | uniq | tr '\n' ' ' | sed -E 's/((linkat )?renameat )+/renames /')
case "$calls" in
    "fdatasync syncfs renames fsync fdatasync ") ok ;;
    *) bad "a batch's calls came in the wrong order: $calls" ;;
esac

# Ctrl-C (SIGINT) and SIGTERM stop a run cleanly: exit 130, and the same
# command finishes it.
for signal in INT TERM; do
    rm -rf t && cp -a many t
    rm -f "$HOME"/.local/state/kestrane/*
    KILL_SIGNAL=STOP KILL_CALL=renameat KILL_AT=50 KILL_WHEN=after LD_PRELOAD="$shim" \
        "$tool" encrypt -r -i -j 1 t 2>err &
    pid=$!
    until [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" = T ] || ! kill -0 "$pid" 2>/dev/null; do
        sleep 0.01
    done
    kill "-$signal" "$pid"
    kill -CONT "$pid"
    wait "$pid"
    test $? -eq 130 && ok || bad "SIG$signal: not exit 130: $(cat err)"
    grep -q "interrupted: 300 files: " err && ok || bad "SIG$signal: no summary: $(cat err)"
    grep -q "the same command finishes the run" err && ok || bad "SIG$signal: no word on resuming: $(cat err)"
    # The same command, without naming the journal, finds it.
    "$tool" encrypt -r -i t 2>err || bad "SIG$signal: finishing failed: $(cat err)"
    grep -q "resuming the interrupted run" err && ok || bad "SIG$signal: not resumed: $(cat err)"
    grep -Eq "300 files: [0-9]+ done .*, [0-9]+ already done, 0 failed" err && ok || bad "SIG$signal: $(cat err)"
    rm -rf check && "$tool" decrypt -q -r -o check t && same_tree many check/t "SIG$signal: not each file once"
    # Run again once finished: nothing is done twice.
    "$tool" encrypt -r -i t 2>err && grep -q "300 files: 0 done (0 B), 300 already done, 0 failed" err &&
        ok || bad "SIG$signal: a second run did files again: $(cat err)"
done

# A journal kept inside the tree it records is never taken for data, nor
# are the copies beside it.
rm -rf t && cp -a start-encrypt t && mkdir t/keep
KILL_CALL=write KILL_AT=8 KILL_WHEN=half LD_PRELOAD="$shim" \
    "$tool" encrypt -q -r -i -j 1 --journal t/keep/j t 2>/dev/null
"$tool" encrypt -q -r -i -j 1 --journal t/keep/j t 2>err || bad "journal in the tree: $(cat err)"
head -c 18 t/keep/j | grep -q "kestrane-journal 2" && ok || bad "the journal in the tree was scrambled"
"$tool" undo -q t/keep/j 2>err || bad "journal in the tree, undo: $(cat err)"
rm -r t/keep && same_tree start-encrypt t "journal in the tree"

# Each file once, whatever its names: hard links, the same file named twice
# on the command line, and (as root) a bind mount inside the tree.
rm -rf t && cp -a start-encrypt t
"$tool" encrypt -r -i --journal j1 t t/a t/c/linked 2>err || bad "names: $(cat err)"
grep -q "26 files (and 24 other names of them): 26 done" err && ok || bad "names: counted wrong: $(cat err)"
after encrypt t "several names"
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    rm -rf t && cp -a start-encrypt t && mkdir t/c/bound
    unshare -m --propagation private bash -c \
        "mount --bind t/a t/c/bound && '$tool' encrypt -q -r -i --journal j2 t" 2>err ||
        bad "bind mount: $(cat err)"
    rmdir t/c/bound
    after encrypt t "a bind mount in the tree"
fi

# Work lists: one path a line or NUL-separated, with the same rules as
# operands (each file once, the journal, a missing file named).
rm -rf t && cp -a start-encrypt t
printf 'odd name' >"t/c/ - dash"
printf '%s\n' t/a/f1 t/a/f2 "t/c/ - dash" t/a/f1 t/missing t/c >list
"$tool" encrypt -i --files-from list --journal jl 2>err
test $? -eq 1 && ok || bad "a list with a missing file did not fail"
grep -q "t/missing: no such file" err && grep -q "t/c: is a directory" err && ok || bad "$(cat err)"
grep -q "5 files (and 1 other name of them): 3 done" err && ok || bad "list summary: $(cat err)"
"$tool" decrypt t/a/f1 - | cmp -s - start-encrypt/a/f1 && ok || bad "a listed file was not done once"
rm -rf t && cp -a start-encrypt t
find t -type f -print0 | "$tool" encrypt -q -i --files-from - -0 --journal jn 2>err || bad "find -print0: $(cat err)"
after encrypt t "a NUL-separated list from find"

# Shards: three processes over one tree, in place, each with its journal
# and report; one of them killed and resumed. Together they do every file
# once, and their reports name each file once.
rm -rf t && cp -a start-encrypt t
KILL_CALL=renameat KILL_AT=3 LD_PRELOAD="$shim" \
    "$tool" encrypt -q -r -i -j 1 --shard 1/3 --journal js1 --report r1.json t 2>/dev/null
grep -q '"totals"' r1.json 2>/dev/null && bad "a killed run's report has totals" || ok
for k in 0 1 2; do
    "$tool" encrypt -q -r -i --shard "$k/3" --journal "js$k" --report "r$k.json" t 2>err ||
        bad "shard $k: $(cat err)"
done
after encrypt t "three shards"
total=$(cat r0.json r1.json r2.json | grep -c '"result":"done"')
already=$(cat r1.json | grep -c '"result":"already done"')
test "$total" -eq $((26 - already)) && test "$already" -ge 1 && ok ||
    bad "the shards' reports count $total done and $already already done of 26"
dups=$(cat r0.json r1.json r2.json | grep -o '^{"path":"[^"]*"' | sort | uniq -d)
test -z "$dups" && ok || bad "files in two shards: $dups"
grep -q '^{"totals":{"files":[0-9]*,"done":[0-9]*,.*"failed":0,.*"interrupted":false' r0.json && ok ||
    bad "no totals: $(tail -1 r0.json)"
# A report says why for failures and skips, and names what was never started.
printf 'not a record' >t/a/zz-plain
"$tool" decrypt -q -r -o out-r --strict --report rr.json t/a 2>/dev/null
grep -q '^{"path":"t/a/zz-plain","result":"failed","why":"t/a/zz-plain: first byte 110 is not a key index (0-29)"}$' rr.json &&
    ok || bad "report of a failure: $(grep zz-plain rr.json)"
rm -f t/a/zz-plain
rm -rf t && cp -a many t
# Stopped at the journal's flush of the second batch of steps: the files of
# the first are done, the rest never started.
KILL_SIGNAL=STOP KILL_CALL=fdatasync KILL_AT=3 LD_PRELOAD="$shim" \
    "$tool" encrypt -q -r -i -j 1 --journal ji --report ri.json t 2>/dev/null &
pid=$!
until [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" = T ] || ! kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
kill -INT "$pid"
kill -CONT "$pid"
wait "$pid"
test "$(grep -c '"result":"not started"' ri.json)" -ge 1 && grep -q '"interrupted":true' ri.json && ok ||
    bad "an interrupted run's report: $(tail -2 ri.json)"

# Undo after decrypting plain files: their first byte comes back from the
# journal.
mkdir texts
printf '\tindented\n' >texts/one
printf '\nblank first line\n' >texts/two
printf '\x00zero\n' >texts/three
cp -a texts texts-orig
"$tool" decrypt -q -r -i --journal jt texts || bad "decrypting plain files"
cmp -s texts/one texts-orig/one && bad "the plain file was not decrypted" || ok
"$tool" undo jt 2>err || bad "undo of plain files: $(cat err)"
same_tree texts-orig texts "undo of decrypted plain files"
grep -q "3 files: 3 restored" err && ok || bad "undo summary: $(cat err)"
# A file changed since the run is named and left alone.
"$tool" encrypt -q -r -i --journal jc texts
echo changed >texts/one
"$tool" undo jc 2>err
test $? -eq 1 && ok || bad "undo over a changed file did not fail"
grep -q "texts/one: changed since the run; left as it is" err && ok || bad "$(cat err)"
test "$(cat texts/one)" = changed && ok || bad "the changed file was touched"
# An undone journal is not run again; a journal of the other command is refused.
"$tool" encrypt -q -r -i --journal jc texts 2>err
test $? -eq 1 && grep -q "has been undone" err && ok || bad "an undone journal was run: $(cat err)"
"$tool" decrypt -q -r -i --journal jt2 texts && "$tool" encrypt -q -r -i --journal jt2 texts 2>err
test $? -eq 1 && grep -q "kept by a run of 'decrypt'" err && ok || bad "$(cat err)"

# Into an output directory: never the inputs themselves, never the
# output directory as input, nothing redone, empty files and directories
# both ways.
rm -rf t && cp -a start-encrypt t
"$tool" encrypt -q -r -o . t 2>err
test $? -eq 2 && ok || bad "-o . replaced the inputs"
grep -q "is t itself (to change files in place, use -i)" err && ok || bad "$(cat err)"
(cd t/c && "$tool" encrypt -q -o . tab.txt linked 2>../../err)
test $? -eq 2 && ok || bad "-o . inside the input's directory was taken"
same_tree start-encrypt t "-o . changed the inputs"
"$tool" encrypt -r -o t/out t 2>err || bad "-o inside the input: $(cat err)"
"$tool" encrypt -r -o t/out t 2>err || bad "-o inside the input, again: $(cat err)"
grep -q "already done" err && ! grep -q "[1-9][0-9]* done" err && ok || bad "a second -o run redid files: $(cat err)"
test ! -e t/out/t/out && ok || bad "the output directory was walked as input"
"$tool" decrypt -q -r -o back t/out/t && rm -rf t/out && same_tree start-encrypt back/t "-o round trip"
test -d back/t/empty-dir && test -f back/t/c/empty && ! test -s back/t/c/empty && ok ||
    bad "empty files and directories did not come through -o"
test "$(stat -c %i back/t/c/linked)" = "$(stat -c %i back/t/a/other-name)" && ok ||
    bad "two names of one file did not stay one file"
rm -rf t && cp -a start-encrypt t
"$tool" encrypt -q -r -i --journal je t && "$tool" decrypt -q -r -i --journal jd t 2>err &&
    ok || bad "in place both ways: $(cat err)"
same_tree start-encrypt t "in place both ways"

# Under a low descriptor limit (64, soft and hard, so the run cannot raise
# it): many small directories and one large one, with a few workers and
# with more than the limit leaves room for. Every file is done exactly once
# and undo gives the tree back -- the run only holds fewer files and
# directories at once. A directory another process holds locked, met after
# the run has let go of the directories it was done with, is still left
# alone.
rm -rf low && mkdir -p low/one
for d in $(seq 1 150); do
    mkdir -p "low/a$((d % 7))/b$d"
    for f in 1 2 3; do head -c $((d * 37 % 3000 + 1)) /dev/urandom >"low/a$((d % 7))/b$d/f$f"; done
done
for f in $(seq 1 1500); do echo "file $f" >"low/one/f$f"; done
for jobs in 2 16; do
    what="descriptor limit 64, -j $jobs"
    rm -rf t j j.copies check && cp -a low t
    (ulimit -n 64 && "$tool" encrypt -q -r -i -j "$jobs" --journal j t) 2>err ||
        bad "$what: the run failed: $(head -3 err)"
    "$tool" decrypt -q -r -o check t && same_tree low check/t "$what: not each file once"
    (ulimit -n 64 && "$tool" undo -q -j "$jobs" j) 2>err || bad "$what: undo failed: $(head -3 err)"
    same_tree low t "$what: undo"
done
rm -rf t j j.copies && cp -a low t
(ulimit -n 64 && flock t/a6/b146 "$tool" encrypt -q -r -i -j 2 --journal j t) 2>err
test $? -eq 1 && ok || bad "descriptor limit 64: a locked directory was not refused"
test "$(grep -c 'another run of kestrane is working in .*/t/a6/b146; left as it is' err)" -eq 3 &&
    test "$(grep -c . err)" -eq 3 && ok ||
    bad "descriptor limit 64, a locked directory: $(head -5 err)"
same_tree low/a6/b146 t/a6/b146 "descriptor limit 64: the locked directory was changed"
(ulimit -n 64 && "$tool" encrypt -q -r -i -j 2 --journal j t) 2>err ||
    bad "descriptor limit 64, the rest: $(head -3 err)"
rm -rf check && "$tool" decrypt -q -r -o check t && same_tree low check/t "descriptor limit 64, the rest"

# A simulated power cut: a loop-mounted ext4 image copied while the run is
# frozen (after a flush of something unrelated, so that the file system's
# own journal has committed what the run did), then the copy mounted and
# the run resumed from the journal on it. Root only; in a mount namespace
# of its own, so that nothing stays mounted.
power_cut() { # CALL AT WHEN FLUSH DIRECTION
    local what="$5, power cut at $1 #$2 ($3, unrelated flush: $4)"
    rm -rf img && mkdir img
    truncate -s 96M img/disk && mkfs.ext4 -q -F img/disk || return 1
    mkdir img/mnt
    unshare -m --propagation private bash -s -- "$@" >power.log 2>&1 <<EOF
set -u
mount -o loop,commit=300 img/disk img/mnt || exit 77
cp -a start-$5 img/mnt/t && sync -f img/mnt
KILL_SIGNAL=STOP KILL_CALL=$1 KILL_AT=$2 KILL_WHEN=$3 LD_PRELOAD='$shim' \
    '$tool' $5 -q -r -i -j 1 --journal img/mnt/j img/mnt/t &
pid=\$!
until [ "\$(cut -d' ' -f3 /proc/\$pid/stat 2>/dev/null)" = T ] || ! kill -0 \$pid 2>/dev/null; do
    sleep 0.01
done
[ $4 = yes ] && dd if=/dev/zero of=img/mnt/unrelated bs=4k count=1 conv=fsync status=none
cp --sparse=always img/disk img/cut
kill -9 \$pid; wait \$pid
umount img/mnt
mount -o loop img/cut img/mnt || exit 1
'$tool' $5 -q -r -i -j 1 --journal img/mnt/j img/mnt/t || exit 2
cp -a img/mnt/t after
'$tool' undo -q img/mnt/j || exit 3
cp -a img/mnt/t undone
umount img/mnt
EOF
    local status=$?
    [ "$status" -eq 77 ] && return 77
    [ "$status" -eq 0 ] && ok || bad "$what: exit $status: $(cat power.log)"
    after "$5" after "$what"
    same_tree "start-$5" undone "$what: undo"
    rm -rf after undone img
}
if [ "$(id -u)" -eq 0 ] && command -v mkfs.ext4 >/dev/null && unshare -m true 2>/dev/null; then
    for cut in "renameat 6 after yes encrypt" "syncfs 1 after no encrypt" \
        "syncfs 1 before yes decrypt" "renameat 3 after no decrypt"; do
        # shellcheck disable=SC2086
        power_cut $cut
        if [ $? -eq 77 ]; then
            echo "power cut: skipped, no loop device can be mounted here"
            break
        fi
    done
else
    echo "power cut: skipped, needs root, mkfs.ext4 and a mount namespace"
fi

# A mark a power cut left on a file with two names (its copy's removal on
# disk, the mark's not): the undo takes it off and gives the file back.
rm -rf mark && mkdir mark && head -c 5000 /dev/urandom >mark/linked && ln mark/linked mark/other
cp mark/linked mark-start
"$tool" encrypt -q -r -i --journal mark-j mark
if setfattr -n user.kestrane.copy -v "$work/mark/.kestrane-r1z" mark/linked 2>/dev/null; then
    if "$tool" undo -q mark-j && cmp -s mark/linked mark-start; then ok; else bad "a mark left behind: the undo did not give the file back"; fi
else
    echo "a mark left behind: skipped, no user attributes here"
fi
rm -rf mark mark-start mark-j mark-j.*

# A power cut during an undo, on xfs, in the middle of writing a file with
# two names directly (its old bytes kept aside, the file written in place):
# the undo run again gives every file its first bytes.
undo_power_cut() { # CALL AT WHEN
    local what="undo on xfs, power cut at $1 #$2 ($3)"
    rm -rf img undo-start && mkdir img undo-start
    head -c 600000 /dev/urandom >undo-start/linked
    ln undo-start/linked undo-start/other
    head -c 3000 /dev/urandom >undo-start/plain
    truncate -s 300M img/disk && mkfs.xfs -q -f img/disk || return 77
    mkdir img/mnt
    unshare -m --propagation private bash -s -- "$@" >power.log 2>&1 <<EOF
set -u
mount -o loop img/disk img/mnt || exit 77
cp -a undo-start img/mnt/t && '$tool' encrypt -q -r -i -j 1 --journal img/mnt/j img/mnt/t &&
    sync -f img/mnt || exit 1
KILL_SIGNAL=STOP KILL_CALL=$1 KILL_AT=$2 KILL_WHEN=$3 LD_PRELOAD='$shim' \
    '$tool' undo -q img/mnt/j &
pid=\$!
until [ "\$(cut -d' ' -f3 /proc/\$pid/stat 2>/dev/null)" = T ] || ! kill -0 \$pid 2>/dev/null; do
    sleep 0.01
done
cp --sparse=always img/disk img/cut
kill -9 \$pid; wait \$pid
umount img/mnt
mount -o loop,nouuid img/cut img/mnt || exit 1
'$tool' undo -q img/mnt/j || exit 3
cp -a img/mnt/t undone
umount img/mnt
EOF
    local status=$?
    [ "$status" -eq 77 ] && return 77
    [ "$status" -eq 0 ] && ok || bad "$what: exit $status: $(cat power.log)"
    same_tree undo-start undone "$what"
    rm -rf undone undo-start img
}
if [ "$(id -u)" -eq 0 ] && command -v mkfs.xfs >/dev/null && unshare -m true 2>/dev/null; then
    for cut in "pwrite 9 half" "fsync 3 after" "ftruncate 1 after" "unlinkat 1 before"; do
        # shellcheck disable=SC2086
        undo_power_cut $cut
        if [ $? -eq 77 ]; then
            echo "power cut during undo: skipped, no xfs image can be mounted here"
            break
        fi
    done
else
    echo "power cut during undo: skipped, needs root, mkfs.xfs and a mount namespace"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
