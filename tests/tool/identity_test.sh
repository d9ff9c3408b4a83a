#!/usr/bin/env bash
# An in-place run is exact whatever happens to its files between its steps:
# a file is known by what it is, not by its name. Renamed, appended to,
# rewritten with its times put back, replaced by an editor, edited through
# another name; the run spelled another way; another run, or a symbolic
# link, let in while it is frozen; its journal removed under it; paths past
# PATH_MAX. Each case ends with every file transformed exactly once or
# named and left as it is, and undo giving back every file not named.
#   identity_test.sh PATH_TO_KESTRANE PATH_TO_KILL_AT_LIBRARY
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
same() { if cmp -s "$1" "$2"; then ok; else bad "$3"; fi; }
says() { if grep -q -- "$2" "$1"; then ok; else bad "$3: $(cat "$1")"; fi; }
# encrypted_once FILE PLAIN: FILE is PLAIN encrypted exactly once.
encrypted_once() {
    "$tool" decrypt "$1" - >once 2>/dev/null && cmp -s once "$2" && ok ||
        bad "$3: not encrypted exactly once"
}

# A tree of plain files, one under two names, one starting with a byte that
# is a key index (so that a decrypt would take it for a record).
make_tree() {
    rm -rf "$1" d j j.copies j1 j-encrypt j-decrypt && mkdir -p "$1/sub"
    for i in 1 2 3 4 5 6; do head -c $((i * 3001)) /dev/urandom >"$1/f$i"; done
    head -c 4000 /dev/urandom >"$1/sub/linked"
    ln "$1/sub/linked" "$1/other-name"
    printf '\x05plain' >"$1/sub/low"
}
# Frozen at the named call (KILL_SIGNAL=STOP), in the background: $frozen.
freeze_at() {
    local call=$1 at=$2
    shift 2
    KILL_SIGNAL=STOP KILL_CALL=$call KILL_AT=$at KILL_WHEN=after LD_PRELOAD="$shim" \
        "$tool" "$@" 2>frozen.err &
    frozen=$!
    until [ "$(cut -d' ' -f3 "/proc/$frozen/stat" 2>/dev/null)" = T ] ||
        ! kill -0 "$frozen" 2>/dev/null; do
        sleep 0.01
    done
}

# 1. Between a finished run and the same run again, and its undo.
make_tree start
cp -a start d
"$tool" encrypt -q -r -i --journal j d || bad "first run"
mv d/f1 d/f1.renamed                               # renamed
echo more >>d/f2                                   # appended to
cp -p d/f3 f3.times && head -c 9004 /dev/urandom >d/f3 && touch -r f3.times d/f3  # same size, times put back
# An editor's save: a new file of the result's size, starting with a byte
# that is a key index.
{ printf '\x03' && head -c 12004 /dev/urandom; } >d/f4.new && mv d/f4.new d/f4
echo edit >>d/other-name                           # edited through its other name
cp -a d changed
"$tool" encrypt -r -i --journal j d 2>err
test $? -eq 1 && ok || bad "run again over changed files: not exit 1"
says err "0 done" "run again: files done twice"
for f in f2 f3 f4 '(sub/linked|other-name)'; do
    grep -Eq "d/$f: changed since the run made it; left as it is" err && ok ||
        bad "run again: d/$f not named: $(cat err)"
done
for f in f2 f3 f4 sub/linked; do same "d/$f" "changed/$f" "run again: d/$f was changed"; done
"$tool" undo j 2>err
test $? -eq 1 && ok || bad "undo over changed files: not exit 1"
same d/f1.renamed start/f1 "undo: the renamed file not given back"
for f in f5 f6 sub/low; do same "d/$f" "start/$f" "undo: d/$f not given back"; done
for f in f2 f3 f4 '(sub/linked|other-name)'; do
    grep -Eq "d/$f: changed since the run; left as it is" err && ok || bad "undo: d/$f not named"
done
for f in f2 f3 f4 sub/linked; do same "d/$f" "changed/$f" "undo: d/$f was changed"; done

# 2. The run spelled another way finds its journal: a trailing slash, a
# symbolic link on the way, an absolute path.
make_tree start
rm -rf d alias && cp -a start d && ln -s d alias
KILL_CALL=renameat KILL_AT=3 KILL_WHEN=after LD_PRELOAD="$shim" \
    "$tool" encrypt -q -r -i -j 1 d 2>/dev/null
test $? -eq 137 && ok || bad "spelled: the run was not stopped"
"$tool" encrypt -r -i alias/ 2>err || bad "spelled: resuming failed: $(cat err)"
says err "resuming the interrupted run" "spelled: alias/ did not find the journal"
"$tool" encrypt -r -i "$work/d" 2>err || bad "spelled: run again failed: $(cat err)"
says err "0 done (0 B), 8 already done" "spelled: files done twice"
for f in f1 f2 f3 f4 f5 f6 sub/linked sub/low; do encrypted_once "d/$f" "start/$f" "spelled: d/$f"; done

# 3. Another run of the tool, with a journal of its own, while one is
# frozen after writing its steps down: it leaves every file alone, an
# encrypt as well as a decrypt; the first then finishes, each file once.
make_tree start
cp -a start d
freeze_at fdatasync 2 encrypt -q -r -i -j 1 --journal j1 d
for other in encrypt decrypt; do
    "$tool" "$other" -r -i --journal "j-$other" d 2>err
    test $? -eq 1 && ok || bad "two runs: the $other beside it did not fail"
    says err "another run of kestrane is working in" "two runs: the $other beside it"
    says err "0 done" "two runs: the $other beside it changed files"
done
kill -CONT "$frozen"
wait "$frozen" && ok || bad "two runs: the first did not finish: $(cat frozen.err)"
for f in f1 f2 f3 f4 f5 f6 sub/linked sub/low; do encrypted_once "d/$f" "start/$f" "two runs: d/$f"; done
"$tool" undo -q j1 || bad "two runs: undo failed"
for f in f1 f2 f3 f4 f5 f6 sub/linked sub/low; do same "d/$f" "start/$f" "two runs: undo of d/$f"; done

# 4. A file swapped for a symbolic link out of the tree while the run is
# frozen after recording it: never followed, the outside file untouched.
make_tree start
cp -a start d
printf 'outside the tree\n' >outside.txt && cp outside.txt outside.start
freeze_at fdatasync 2 encrypt -q -r -i -j 1 --journal j d
rm d/f3 && ln -s ../outside.txt d/f3
kill -CONT "$frozen"
wait "$frozen"
test $? -eq 1 && ok || bad "link swapped in: not exit 1: $(cat frozen.err)"
says frozen.err "d/f3: changed since the run looked at it; left as it is" "link swapped in: not named"
same outside.txt outside.start "link swapped in: the outside file was written"
"$tool" undo j 2>err
same outside.txt outside.start "link swapped in: undo wrote the outside file"
for f in f1 f2 f4 f5 f6 sub/linked sub/low; do same "d/$f" "start/$f" "link swapped in: undo of d/$f"; done

# 5. The journal removed while the run is frozen: it stops before any file
# changes, and says so once.
make_tree start
cp -a start d
freeze_at fdatasync 2 encrypt -q -r -i -j 1 --journal j d
rm j
kill -CONT "$frozen"
wait "$frozen"
test $? -eq 1 && ok || bad "journal removed: not exit 1"
says frozen.err "journal removed or replaced while the run went on" "journal removed: not said"
test "$(grep -c journal frozen.err)" -eq 1 && ok || bad "journal removed: said more than once: $(cat frozen.err)"
for f in f1 f2 f3 f4 f5 f6 sub/linked sub/low; do same "d/$f" "start/$f" "journal removed: d/$f changed"; done

# 6. A file with two names, written in place, cut off half-way (the first
# piece of its result written over its old bytes), then edited through its
# other name: the old bytes are never put back over the edit, by the resume
# or by the undo; the file is named with the copy of what it was.
rm -rf e je je.copies && mkdir -p e/a e/b
head -c 300000 /dev/urandom >e/a/f && ln e/a/f e/b/g && cp e/a/f e.start
KILL_CALL=pwrite KILL_AT=7 KILL_WHEN=after LD_PRELOAD="$shim" \
    "$tool" encrypt -q -r -i -j 1 --journal je e/a 2>/dev/null
test $? -eq 137 && ok || bad "edited after a cut: the run was not stopped"
cmp -s e/a/f e.start && bad "edited after a cut: nothing was written before the kill" || ok
echo edit >>e/b/g && cp e/b/g e.edited
"$tool" encrypt -r -i -j 1 --journal je e/a 2>err
test $? -eq 1 && ok || bad "edited after a cut: resume not exit 1"
says err "e/a/f: changed since the interrupted run began on it; left as it is" "edited after a cut: not named"
says err "kept in je.copies/1" "edited after a cut: the copy not named"
same e/a/f e.edited "edited after a cut: the resume wrote over the edit"
"$tool" undo je 2>err
test $? -eq 1 && ok || bad "edited after a cut: undo not exit 1"
same e/a/f e.edited "edited after a cut: undo wrote over the edit"
same je.copies/1 e.start "edited after a cut: the copy is not what the file was"
left=$(find e -name '.kestrane-*' | head -3)
test -z "$left" && ok || bad "edited after a cut: the library's copy stayed: $left"

# 7. Paths past PATH_MAX, reached from a working directory deep enough that
# the tree's own names are short but their absolute paths are not.
long=$(printf 'n%.0s' $(seq 1 200))
(
    for _ in $(seq 1 22); do mkdir "$long" && cd "$long" || exit 1; done
    make_tree start
    cp -a start d
    "$tool" encrypt -q -r -i --journal "$work/jl" d 2>"$work/err" || echo "FAIL: PATH_MAX: run failed" >&2
    "$tool" undo -q "$work/jl" 2>>"$work/err" || echo "FAIL: PATH_MAX: undo failed" >&2
    diff -r start d >/dev/null || echo "FAIL: PATH_MAX: undo did not give every file back" >&2
) 2>path-max.err
if [ -s path-max.err ]; then bad "$(cat path-max.err) $(cat err)"; else ok; fi

# 8. An empty file written to after the walk found it, before the run
# decides its step (frozen once the journal has its first line): named and
# left as it is, never counted done with its new bytes plain; the same
# command then does it.
make_tree start
cp -a start d
: >d/empty
freeze_at fdatasync 1 encrypt -q -r -i -j 1 --journal j d
printf 'begun after the walk\n' >>d/empty && cp d/empty empty.written
kill -CONT "$frozen"
wait "$frozen"
test $? -eq 1 && ok || bad "empty file written: not exit 1: $(cat frozen.err)"
says frozen.err "d/empty: changed since the run looked at it; left as it is" "empty file written: not named"
same d/empty empty.written "empty file written: changed by the run"
"$tool" encrypt -q -r -i -j 1 --journal j d || bad "empty file written: the run again failed"
encrypted_once d/empty empty.written "empty file written: the run again"
for f in f1 f2 f3 f4 f5 f6 sub/linked sub/low; do encrypted_once "d/$f" "start/$f" "empty file written: d/$f"; done

# 9. A file renamed after its step was written down, before the run began
# on it: the run names it as gone; the same command then does it under its
# new name (the run never changed it), and the undo finishes clean.
make_tree start
cp -a start d
freeze_at fdatasync 2 encrypt -q -r -i -j 1 --journal j d
mv d/f2 d/g2
kill -CONT "$frozen"
wait "$frozen"
test $? -eq 1 && ok || bad "renamed before begun: not exit 1: $(cat frozen.err)"
"$tool" encrypt -r -i -j 1 --journal j d 2>err && ok || bad "renamed before begun: run again: $(cat err)"
says err "1 done" "renamed before begun: run again did not do it"
encrypted_once d/g2 start/f2 "renamed before begun: d/g2"
for f in f1 f3 f4 f5 f6 sub/linked sub/low; do encrypted_once "d/$f" "start/$f" "renamed before begun: d/$f"; done
"$tool" undo j 2>err && ok || bad "renamed before begun: undo: $(cat err)"
same d/g2 start/f2 "renamed before begun: undo of d/g2"
for f in f1 f3 f4 f5 f6 sub/linked sub/low; do same "d/$f" "start/$f" "renamed before begun: undo of d/$f"; done

# 10. A journal that is no file to keep lines in (a device, a pipe, a
# directory): refused with that cause, before any file changes.
make_tree start
cp -a start d
mkfifo jpipe
mkdir jdir
for journal in /dev/null jpipe jdir; do
    "$tool" encrypt -q -r -i --journal "$journal" d 2>err && bad "journal $journal: taken"
    grep -qE "$journal: (not a regular file|is a directory)" err && ok || bad "journal $journal: $(cat err)"
    for f in f1 f2 sub/low; do same "d/$f" "start/$f" "journal $journal: d/$f changed"; done
done

# A journal someone else may have written could name any file for the
# undo to rewrite with this user's rights: one writable by others, or
# (as root) another user's, is refused before any file changes.
"$tool" encrypt -q -r -i --journal jmine d 2>err || bad "own journal: $(cat err)"
chmod g+w jmine
"$tool" undo jmine 2>err && bad "group-writable journal: taken"
says err "jmine: another user's, or writable by others" "group-writable journal"
for f in f1 f2 sub/low; do encrypted_once "d/$f" "start/$f" "group-writable journal: d/$f"; done
chmod go-w jmine
if [ "$(id -u)" -eq 0 ]; then
    chown 65534 jmine
    "$tool" undo jmine 2>err && bad "another user's journal: taken"
    says err "jmine: another user's" "another user's journal"
    chown 0 jmine
fi
"$tool" undo jmine 2>err || bad "own journal, undo: $(cat err)"
for f in f1 f2 sub/low; do same "d/$f" "start/$f" "own journal, undo: d/$f"; done

# 11. A file saved over a name (an editor's rename) after the run read the
# old one, while its result waited for the batch's flush: the saved file is
# kept and named, by the run, its resume and its undo; the rest is done and
# undone exactly.
make_tree start
cp -a start d
printf 'saved by an editor' >saved
freeze_at syncfs 1 encrypt -q -r -i -j 1 --journal j d
mv saved d/f3
kill -CONT "$frozen"
wait "$frozen"
test $? -eq 1 && ok || bad "saved over: not exit 1: $(cat frozen.err)"
says frozen.err "d/f3: changed since the run looked at it; left as it is" "saved over: not named"
printf 'saved by an editor' | cmp -s - d/f3 && ok || bad "saved over: the saved file was replaced"
for f in f1 f2 f4 f5 f6 sub/linked sub/low; do encrypted_once "d/$f" "start/$f" "saved over: d/$f"; done
"$tool" encrypt -q -r -i -j 1 --journal j d 2>err && bad "saved over: run again: exit 0"
says err "d/f3: changed since" "saved over: run again did not name it"
"$tool" undo j 2>err
printf 'saved by an editor' | cmp -s - d/f3 && ok || bad "saved over: undo replaced the saved file"
for f in f1 f2 f4 f5 f6 sub/linked sub/low; do same "d/$f" "start/$f" "saved over: undo of d/$f"; done

# 12. The directory moved away while a batch of its files waits for the
# flush, and another with files of the same names put at its path: the
# newcomers are never taken for results, by the run or by its undo.
make_tree start
cp -a start d
freeze_at syncfs 1 encrypt -q -r -i -j 1 --journal j d
mv d d.moved && mkdir -p d/sub
for f in f1 f2 f3 f4 f5 f6 sub/low; do printf '\005another program: %s\n' "$f" >"d/$f"; done
cp -a d newcomers
kill -CONT "$frozen"
wait "$frozen"
"$tool" undo j 2>err
for f in f1 f2 f3 f4 f5 f6 sub/low; do same "d/$f" "newcomers/$f" "moved: newcomer d/$f rewritten"; done
rm -rf d.moved newcomers

# 13. A file that is a mount point (a bind mount): its replacement is
# refused when the batch commits, and it is written directly then -- the
# run finishes, and the undo gives every file back.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    make_tree start
    cp -a start d
    head -c 5000 /dev/urandom >mounted && cp mounted mounted.start
    if unshare -m sh -c "mount --bind '$work/mounted' '$work/d/f2' &&
        '$tool' encrypt -q -r -i -j 1 --journal '$work/j' '$work/d' 2>'$work/err' &&
        '$tool' decrypt -q '$work/d/f2' - >'$work/f2.plain' &&
        '$tool' undo -q '$work/j' && cmp -s '$work/d/f2' '$work/mounted.start'"; then
        ok
    else
        bad "mount point: $(cat err)"
    fi
    same f2.plain mounted.start "mount point: not encrypted exactly once"
    for f in f1 f3 f4 f5 f6 sub/linked sub/low; do same "d/$f" "start/$f" "mount point: undo of d/$f"; done
fi

# 14. A directory that removes no name (chattr +a, where the file system
# has the flag): its files are written directly, done once, and the run
# leaves nothing in it, however many times it runs.
make_tree start
cp -a start d
if chattr +a d 2>/dev/null; then
    "$tool" encrypt -q -r -i --journal j d 2>err || bad "append-only: $(cat err)"
    for f in f1 f2 f3; do encrypted_once "d/$f" "start/$f" "append-only: d/$f"; done
    "$tool" decrypt -q -r -i --journal j2 d 2>err || bad "append-only, back: $(cat err)"
    for f in f1 f2 f3; do same "d/$f" "start/$f" "append-only: d/$f not back"; done
    left=$(find d -name '.kestrane-*')
    [ -z "$left" ] && ok || bad "append-only: left $left"
    chattr -a d
fi

# 15. Killed after its first results were renamed into place and before
# their `done` lines; then a directory renamed and files moved to another
# directory: the resume knows the moved results by what they hold (never
# encrypted again), and the undo finds them under their new names.
make_tree start
cp -a start d
KILL_CALL=renameat KILL_AT=3 KILL_WHEN=after LD_PRELOAD="$shim" \
    "$tool" encrypt -q -r -i -j 1 --journal j d 2>/dev/null
test $? -eq 137 && ok || bad "moved: the run was not stopped"
for t in start d; do
    mv "$t/sub" "$t/moved" && for f in f1 f2 f3; do mv "$t/$f" "$t/moved/$f-here"; done
done
"$tool" encrypt -q -r -i --journal j d 2>err || bad "moved: resuming failed: $(cat err)"
for f in f4 f5 f6 moved/f1-here moved/f2-here moved/f3-here moved/linked moved/low; do
    encrypted_once "d/$f" "start/$f" "moved: d/$f"
done
"$tool" undo j 2>err || bad "moved: undo failed: $(cat err)"
diff -r start d >/dev/null && ok || bad "moved: undo left $(diff -rq start d)"

# The same, with a new file put at the moved result's old name: the result
# is still known by what it holds; the newcomer, at a name the journal
# knows for another file, is named and left as it is.
rm -rf e e.start j && mkdir -p e/sub && head -c 5000 /dev/urandom >e/sub/f1 && cp -a e e.start
KILL_CALL=renameat KILL_AT=1 KILL_WHEN=after LD_PRELOAD="$shim" \
    "$tool" encrypt -q -r -i -j 1 --journal j e 2>/dev/null
test $? -eq 137 && ok || bad "moved, name reused: the run was not stopped"
mv e/sub e/moved && mkdir e/sub && echo newcomer >e/sub/f1 && cp e/sub/f1 newcomer
"$tool" encrypt -q -r -i --journal j e 2>err && bad "moved, name reused: the newcomer not named"
says err "e/sub/f1: changed since" "moved, name reused"
encrypted_once e/moved/f1 e.start/sub/f1 "moved, name reused: e/moved/f1"
same e/sub/f1 newcomer "moved, name reused: the newcomer changed"
"$tool" undo j 2>err
same e/moved/f1 e.start/sub/f1 "moved, name reused: e/moved/f1 not given back"
same e/sub/f1 newcomer "moved, name reused: the newcomer changed by the undo"
rm -rf e e.start newcomer

# 16. Files and directories of the user's own whose names begin like the
# library's work files: data like any other, done and undone.
rm -rf d j start && mkdir -p d/.kestrane-release
echo 'one' >d/.kestrane-rc && echo 'two' >d/.kestrane-release/data && echo 'three' >d/.kestrane-n1
cp -a d start
"$tool" encrypt -r -i --journal j d 2>err || bad "look-alike names: $(cat err)"
says err "3 files: 3 done" "look-alike names: not all taken"
for f in .kestrane-rc .kestrane-release/data .kestrane-n1; do
    encrypted_once "d/$f" "start/$f" "look-alike names: d/$f"
done
"$tool" undo j 2>err || bad "look-alike names, undo: $(cat err)"
diff -r start d >/dev/null && ok || bad "look-alike names: undo left $(diff -rq start d)"

echo "$passed passed, $failed failed"
test "$failed" -eq 0
