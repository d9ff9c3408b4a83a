#!/usr/bin/env bash
# The kestrane tool end to end: each command, '-' pipes, every exit status,
# and a one-line explanation for each failure, with nothing written.
#   tool_test.sh PATH_TO_KESTRANE
set -uo pipefail
tool=$(realpath "$1")
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
cd "$work" || exit 1
# In-place runs keep their journals under the home directory: a fresh one.
unset XDG_STATE_HOME
export HOME="$work/self"
mkdir "$HOME"

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }

# run EXPECTED_STATUS ARGS... : runs the tool, keeps stdout/stderr in out/err.
run() {
    local expected=$1; shift
    "$tool" "$@" >out 2>err
    local status=$?
    if [ "$status" -eq "$expected" ]; then ok; else bad "kestrane $* exited $status, not $expected: $(cat err)"; fi
}
# says FILE TEXT: FILE holds TEXT (a fixed string).
says() { if grep -qF -- "$2" "$1"; then ok; else bad "$1 lacks '$2': $(cat "$1")"; fi; }
one_line() { if [ "$(wc -l <err)" -eq 1 ]; then ok; else bad "stderr is not one line: $(cat err)"; fi; }
same() { if cmp -s "$1" "$2"; then ok; else bad "$1 and $2 differ"; fi; }
absent() { if [ ! -e "$1" ]; then ok; else bad "$1 was written"; fi; }

head -c 100000 /dev/urandom >plain
printf 'old' >keep

# Each command, file to file, and in place.
run 0 encrypt plain rec
test "$(stat -c %s rec)" -eq 100001 && ok || bad "record is not one byte longer"
run 0 info rec
says out "rec: 100001 bytes, key index "
says out "(it may be a record: only the first byte can be checked)"
run 0 decrypt rec back
same back plain
cp plain inplace
run 0 encrypt inplace inplace
run 0 decrypt inplace inplace
same inplace plain

# '-' for standard input and output, on either side.
"$tool" encrypt - - <plain | "$tool" decrypt - - >piped && same piped plain || bad "pipe round trip"
"$tool" encrypt - rec2 <plain && "$tool" decrypt rec2 - >back2 && same back2 plain || bad "- and file"

# Help, version, usage errors.
run 0 --help
says out "encrypt"
run 0 --version
says out "kestrane 1.0.0"
run 2
run 2 frobnicate
says err "unknown command 'frobnicate'"
run 2 encrypt onlyone
run 2 decrypt a b c
says err "-i (in place) or -o DIR"
run 2 encrypt -r plain
run 2 encrypt -i -o out plain
run 2 encrypt -i -
run 2 info
run 2 encrypt --bogus a b
says err "--bogus"

# Every usage error is one line, "kestrane: ...", naming what is wrong.
while IFS= read -r line; do
    read -ra words <<<"$line"
    run 2 "${words[@]}"
    one_line
    grep -q '^kestrane: ' err && ok || bad "kestrane $line: not in the kestrane: form: $(cat err)"
done <<'EOF'
frobnicate
-x
encrypt
encrypt onlyone
encrypt -j
encrypt -j 0 -i plain
encrypt -j many -i plain
encrypt --bogus a b
encrypt -r plain
encrypt -i -o out plain
encrypt -i -
encrypt -i
encrypt --journal j plain copy
decrypt a b c
info
undo
undo a b
EOF
run 2
one_line
says err "kestrane: no command given (commands: encrypt, decrypt, undo, info, mount, umount)"
run 2 encrypt -j
says err "kestrane: encrypt: option '-j' needs a value (N) (see 'kestrane encrypt --help')"
run 0 decrypt --help
says out "kestrane decrypt data.kst data.bin"
says out "--journal FILE"
run 0 undo --help
says out "kestrane undo [-j N] [-q] JOURNAL"

# Names are printed with their control characters escaped, so that a name
# can neither split a line nor reach the terminal as an escape sequence.
run 1 encrypt $'no\nsuch' out10
says err 'kestrane: no\nsuch: no such file'; one_line
run 1 encrypt $'\033[31mred' out11
says err 'kestrane: \033[31mred: no such file'

# What reaches standard output is checked: a full device, a closed pipe
# (with SIGPIPE ignored, as many services run), fail with the cause.
for command in "info rec" "--help" "--version" "encrypt plain -"; do
    # shellcheck disable=SC2086
    "$tool" $command >/dev/full 2>err
    test $? -eq 1 && ok || bad "kestrane $command >/dev/full did not fail"
    says err "kestrane: standard output: no space left on the device"
done
head -c 10000000 /dev/zero >big
(
    trap '' PIPE
    "$tool" encrypt big - 2>err | head -c 10 >/dev/null
    test "${PIPESTATUS[0]}" -eq 1
) && ok || bad "a closed pipe did not fail"
says err "kestrane: standard output: broken pipe"
# Where SIGPIPE has its default action, a closed pipe ends the tool as it
# ends cat or gzip: by the signal, without a word. (A shell started with
# SIGPIPE ignored cannot restore it, so there is nothing to see there.)
if ! grep -q '^SigIgn:.*[13579bdf]...$' /proc/$$/status; then
    "$tool" encrypt big - 2>err | head -c 10 >/dev/null
    test "${PIPESTATUS[0]}" -eq 141 && ok || bad "a closed pipe did not end the tool by SIGPIPE"
    test ! -s err && ok || bad "a closed pipe was reported: $(cat err)"
fi

# A stream of any length in bounded memory: 1.5 GiB through both commands
# with the address space of each process limited to 128 MiB (holding the
# stream would need 1.5 GiB or more).
count=$(
    ulimit -v 131072
    head -c 1610612736 /dev/zero | "$tool" encrypt - - | "$tool" decrypt - - | wc -c
)
test "$count" -eq 1610612736 && ok || bad "the 1.5 GiB stream came back as $count bytes"
# A regular file on standard input is refused from its size, unread.
truncate -s 2147483647 huge
"$tool" encrypt - out9 <huge 2>err
test $? -eq 1 && ok || bad "an oversized standard input was taken"
says err "kestrane: standard input: too large"; absent out9
rm -f huge big

# Failures: exit 1, one line naming the file and the cause, nothing written.
run 1 encrypt missing out1
says err "kestrane: missing: no such file"; one_line; absent out1
: >empty
run 1 encrypt empty out2
says err "kestrane: empty: empty source"; one_line; absent out2
printf '\310abc' >notrec
run 1 decrypt notrec keep
says err "kestrane: notrec: first byte 200 is not a key index (0-29)"; one_line
test "$(cat keep)" = old && ok || bad "keep was changed"
printf '\310abc' | "$tool" decrypt - - >out 2>err
test $? -eq 1 && ok || bad "stdin decrypt of a non-record did not fail"
says err "kestrane: standard input: first byte 200 is not a key index (0-29)"
test ! -s out && ok || bad "stdout was written on failure"
truncate -s 2147483647 huge
run 1 encrypt huge out3
says err "kestrane: huge: too large (more than 2,147,483,646 bytes)"; absent out3
truncate -s 2147483648 huger
run 1 decrypt huger out4
says err "kestrane: huger: too large (more than 2,147,483,647 bytes)"; absent out4
rm -f huge huger
run 1 encrypt plain nodir/out5
says err "kestrane: nodir/out5: destination cannot be written: no such directory"; one_line
mkdir adir
run 1 encrypt adir out6
says err "kestrane: adir: is a directory"; absent out6

# Permission denied, as an unprivileged user (root passes every check).
# The tool is copied where that user can reach it: the build tree may lie
# where other users cannot enter (root's home is 0700).
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$work"
    mkdir -m 755 "$work/bin"
    cp "$tool" "$work/bin/kestrane"
    chmod 755 "$work/bin/kestrane"
    mkdir -m 700 "$work/home" && chown 65534:65534 "$work/home"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work/home")
    tool_as_user="$work/bin/kestrane"
else
    tool_as_user=$tool
fi
cp plain secret && chmod 000 secret
mkdir locked && chmod 555 locked
cp plain readable && chmod 644 readable
"${as_user[@]}" "$tool_as_user" encrypt secret out7 >out 2>err
test $? -eq 1 && ok || bad "unreadable source did not fail"
says err "kestrane: secret: permission denied"; absent out7
"${as_user[@]}" "$tool_as_user" encrypt readable locked/out8 >out 2>err
test $? -eq 1 && ok || bad "unwritable directory did not fail"
says err "kestrane: locked/out8: destination cannot be written"; absent locked/out8

# '-' into a file goes through the same replacement as file to file: a
# write-protected file is refused, a writable file in a read-only directory
# is written in place, another user's file keeps its owner.
if [ "$(id -u)" -eq 0 ]; then
    mkdir shut && cp plain shut/writable && cp plain protected
    chown -R 65534:65534 shut protected
    chmod 644 shut/writable && chmod 555 shut && chmod 444 protected
    "${as_user[@]}" "$tool_as_user" encrypt - protected <plain 2>err
    test $? -eq 1 && ok || bad "- into a write-protected file was taken"
    says err "kestrane: protected: destination cannot be written: permission denied"
    same protected plain
    "${as_user[@]}" "$tool_as_user" encrypt - shut/writable <plain && ok || bad "- into a read-only directory"
    "$tool" decrypt shut/writable - >back3 && same back3 plain
    cp plain owned && chown 65534:65534 owned
    "$tool" encrypt - owned <plain && ok || bad "- into another user's file"
    test "$(stat -c %u:%g owned)" = 65534:65534 && ok || bad "the owner changed: $(stat -c %u:%g owned)"
fi

# info on several files: one line each; fails when any is not a record.
run 1 info rec empty notrec missing
says out "rec: 100001 bytes, key index"
says out "empty: 0 bytes, not a record: empty source"
says out "notrec: 4 bytes, not a record: first byte 200 is not a key index (0-29)"
says err "kestrane: missing: no such file"

# What has no size to read gets the same answer from every command, at once:
# a pipe with no writer is not waited for.
mkfifo fifo
for command in "info fifo" "encrypt fifo fifo.out" "decrypt fifo fifo.out"; do
    timeout 20 "$tool" $command >out 2>err
    test $? -eq 1 && ok || bad "kestrane $command: not refused at once"
    says err "kestrane: fifo: not a file with a size"
done
run 1 info /proc/self/status
says err "not a file with a size"
absent fifo.out
# -o makes its directory for files named alone as for directories.
run 0 encrypt plain -o made/here
test -f made/here/plain && ok || bad "-o DIR not made for a file"

# Data sets: a tree of a few hundred files, with a file that is not a
# record, a symbolic link out of the tree and a file its user cannot read;
# into an output directory and in place. Run as the unprivileged user, to
# whom the unreadable file is unreadable.
mkdir -p tree/a/b tree/c
for i in $(seq 1 300); do
    d=tree/a; [ $((i % 3)) -eq 0 ] && d=tree/a/b; [ $((i % 5)) -eq 0 ] && d=tree/c
    head -c $((i * 37)) /dev/urandom >"$d/f$i"
done
ln -s /etc/hostname tree/c/outside
cp plain tree/closed && chmod 000 tree/closed
cp -r tree orig
[ "$(id -u)" -eq 0 ] && chown -R 65534:65534 tree && chmod 777 .
"${as_user[@]}" "$tool_as_user" encrypt -r -o res tree >out 2>err
test $? -eq 1 && ok || bad "a tree with an unreadable file did not fail"
says err "kestrane: tree/closed: permission denied"
says err "301 files: 300 done"
says err "), 1 failed"
test ! -s out && ok || bad "data sets wrote to standard output"
test "$(find res/tree -type f | wc -l)" -eq 300 && ok || bad "res/tree does not hold 300 files"
absent res/tree/closed
test "$(readlink res/tree/c/outside)" = /etc/hostname && ok || bad "the link was not made again as a link"
printf 'not a record' >res/tree/a/stray
"${as_user[@]}" "$tool_as_user" decrypt -r -o tree-back res/tree 2>err
test $? -eq 0 && ok || bad "decrypting with a non-record failed: $(cat err)"
says err "kestrane: res/tree/a/stray: skipped, not a record: first byte 110 is not a key index (0-29)"
"${as_user[@]}" "$tool_as_user" decrypt --strict -q -r -o tree-strict res/tree 2>err
test $? -eq 1 && ok || bad "--strict took a non-record"
test "$(wc -l <err)" -eq 1 && ok || bad "-q printed more than the failure: $(cat err)"
rm res/tree/a/stray
diff -r orig tree-back/tree 2>&1 | grep -v "closed\|outside" >diffs
test ! -s diffs && ok || bad "the tree did not come back: $(cat diffs)"
"${as_user[@]}" "$tool_as_user" encrypt -q -r -i -j 3 tree/a tree/c 2>err && ok || bad "in place: $(cat err)"
"${as_user[@]}" "$tool_as_user" decrypt -q -r -i tree 2>err
test $? -eq 1 && ok || bad "in place back did not report the unreadable file"
diff -r orig tree 2>&1 | grep -v closed >diffs
test ! -s diffs && ok || bad "in place did not come back: $(cat diffs)"

# Progress: redrawn in place on a terminal (a pseudo-terminal from script),
# never otherwise.
if command -v script >/dev/null; then
    script -qfec "'$tool' encrypt -r -o pty tree/a" typescript >/dev/null
    if grep -q $'\r\033\[K[0-9]*/[0-9]* files' typescript; then ok; else bad "no progress on a terminal"; fi
    "$tool" encrypt -r -o nopty tree/a 2>err
    if grep -q $'\r' err; then bad "progress without a terminal"; else ok; fi
fi

# Ctrl-C midway: exit 130 with a summary, every file either old or new.
# The signal goes as soon as the first file is new; should a busy machine
# let the whole set finish before it lands, the set is made larger and the
# attempt repeated, so the outcome never depends on the machine's speed.
interrupt_midway() {
    local count=$1
    rm -rf big bigorig && mkdir big
    for i in $(seq -w 1 "$count"); do head -c 2000000 /dev/urandom >"big/f$i"; done
    cp -r big bigorig
    "$tool" encrypt -r -i -j 1 big 2>err &
    local pid=$! names=(big/*)
    local first=${names[0]##*/}
    while cmp -s "big/$first" "bigorig/$first" && kill -0 "$pid" 2>/dev/null; do
        sleep 0.005
    done
    kill -INT "$pid" 2>/dev/null
    wait "$pid"
    status=$?
    new=0
    for f in bigorig/*; do
        name=${f##*/}
        if cmp -s "$f" "big/$name"; then continue; fi
        "$tool" decrypt "big/$name" - | cmp -s - "$f" && new=$((new + 1)) || bad "big/$name is neither old nor new"
    done
    [ "$new" -lt "$count" ]  # else the signal came too late
}
for count in 200 400 800; do
    if interrupt_midway "$count"; then break; fi
done
test "$status" -eq 130 && ok || bad "Ctrl-C did not end with 130"
says err "kestrane: interrupted: "
test "$new" -ge 1 && test "$new" -lt "$count" && ok || bad "$new of $count files new after Ctrl-C"

# -o must be a directory of its own: an input itself, or reached through a
# link into an input, would leave that input's files out without a word.
# Named inside the tree as itself, it is only skipped (run twice, nothing
# nests). A name holding a backslash is one name on POSIX.
mkdir -p own/sub 'own/back\slash'
echo a >own/a && echo b >own/sub/b && echo c >'own/back\slash/c'
ln -s own/sub into-sub
for target in own own/ into-sub; do
    run 2 encrypt -r -o "$target" own
    says err ", an input directory"
    one_line
done
says err "-o into-sub: is own/sub, an input directory"
ln -s own own-link
run 2 encrypt -r -o own own-link
test "$(find own -type f | wc -l)" -eq 3 && ok || bad "-o refused, yet something was written"
run 0 encrypt -r -o own/out own
run 0 encrypt -r -o own/out/ own
says err "3 already done"
test ! -e own/out/own/out && ok || bad "the output directory was walked as input"
"$tool" decrypt own/out/own/a a.back && same own/a a.back
"$tool" decrypt 'own/out/own/back\slash/c' c.back && same 'own/back\slash/c' c.back

# The run's report inside its own tree is never data, on the first run or
# the next.
mkdir reported && echo r >reported/r
for _ in 1 2; do
    run 0 encrypt -r -o reported-out --report reported/run.json reported
done
test "$(find reported-out -type f | wc -l)" -eq 1 && ok || bad "the report was taken as data"
says reported/run.json '"files":1'

# -o never writes through what another user left in the output tree: a
# directory an earlier run gave its source's owner holds, by the next run,
# a link to a file of root's where an output was.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    shared=$(mktemp -d /tmp/kestrane-shared.XXXXXX)
    chmod 755 "$shared"
    mkdir -p "$shared/data/home/al" && echo hello >"$shared/data/home/al/x"
    chown -R nobody:nogroup "$shared/data/home/al"
    echo 'root: safe' >"$shared/rootfile" && chmod 600 "$shared/rootfile"
    run 0 encrypt -q -r -o "$shared/enc" "$shared/data"
    setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c \
        "echo changed >'$shared/data/home/al/x' && rm '$shared/enc/data/home/al/x' &&
         ln -s '$shared/rootfile' '$shared/enc/data/home/al/x'"
    run 0 encrypt -q -r -o "$shared/enc" "$shared/data"
    test "$(cat "$shared/rootfile")" = 'root: safe' && ok || bad "-o wrote through another user's link"
    test ! -L "$shared/enc/data/home/al/x" && ok || bad "the planted link is still there"
    "$tool" decrypt "$shared/enc/data/home/al/x" "$shared/x.back" && same "$shared/data/home/al/x" "$shared/x.back"
    rm -rf "$shared"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
