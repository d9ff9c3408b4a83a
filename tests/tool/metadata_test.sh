#!/usr/bin/env bash
# What results carry besides their bytes, end to end: `-o` gives each result,
# directory and symbolic link its source's permissions, owner, group, ACLs,
# extended attributes and times (to the nanosecond), and its "already done"
# check still sees an input rewritten with its size and time kept; as
# another user, a result withholds what rests on an owner or group it cannot
# have; in place, a run and its undo keep every file's times; and `rsync -a`
# from a view of the results reproduces the originals' modes and times.
# Root only (it gives files to other owners); exits 77 otherwise.
#   metadata_test.sh PATH_TO_KESTRANE
set -uo pipefail
tool=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
    echo "metadata: needs root to give files other owners; skipped"
    exit 77
fi
# Every read dates its file (strictatime), so that a read before a file's
# times are taken shows: the test runs again in a mount namespace of its
# own, on a tmpfs mounted so (it keeps ACLs and extended attributes too).
if [ -z "${KESTRANE_STRICT_TMP:-}" ]; then
    strict=$(mktemp -d)
    unshare --mount --propagation private -- bash -c '
        mount -t tmpfs -o strictatime,mode=755 tmpfs "$1" || exit 1
        KESTRANE_STRICT_TMP=1 TMPDIR="$1" exec bash "$2" "$3"' bash "$strict" "$0" "$tool"
    status=$?
    rmdir "$strict"
    exit "$status"
fi
for program in setfacl getfacl setfattr getfattr; do
    if ! command -v "$program" >/dev/null; then
        echo "metadata: $program is missing (scripts/deps.sh installs it)" >&2
        exit 1
    fi
done
work=$(mktemp -d)
chmod 755 "$work"
cd "$work" || exit 1
cleanup() {
    cd /
    awk -v work="$work/" 'index($5, work) == 1 { print $5 }' /proc/self/mountinfo |
        while read -r point; do umount -l "$point" 2>/dev/null || fusermount3 -uz "$point"; done
    rm -rf "$work"
}
trap cleanup EXIT
unset XDG_STATE_HOME
export HOME="$work/home"
mkdir "$HOME"
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }

# Every entry of a tree, one line each: type, mode, owner, times, link
# target; ACL and extended attributes of files and directories. Sizes are
# left out (a record is one byte longer), and so are the access times of
# directories and links (listing or reading one here sets it).
describe() {
    (cd "$1" && find . -printf '%P\n' | LC_ALL=C sort | while IFS= read -r name; do
        entry=${name:-.}
        if [ -d "$entry" ] || [ -L "$entry" ]; then
            stat -c "%F %a %u:%g %y" "$entry" | tr '\n' ' '
        else
            stat -c "%F %a %u:%g %x %y" "$entry" | tr '\n' ' '
        fi
        if [ -L "$entry" ]; then
            echo "-> $(readlink "$entry") $name"
        else
            echo "$name"
            getfacl -cp "$entry" 2>/dev/null | grep -v '^$' | sed 's/^/    acl /'
            getfattr -hd -m '^user\.' "$entry" 2>/dev/null | grep -v '^#\|^$' | sed 's/^/    xattr /'
        fi
    done)
}

# A data set with what protects and dates it: a private file in a private
# directory, other owners, an ACL that denies and one that grants, a
# directory's default ACL, extended attributes, set-ID bits, a read-only
# directory, hard links, symbolic links (one dangling), empty files and
# directories. Every time has nanoseconds, and each access time is an hour
# ahead, later than the change time that setting it gives, so that reading
# a file (here, or the tool reading its input) leaves it alone.
mkdir -p data/private data/pub/deeper data/empty-dir data/read-only
printf 'only root reads this\n' >data/private/only-root
chmod 600 data/private/only-root
chmod 700 data/private
head -c 70000 /dev/urandom >data/pub/denied
setfacl -m u:nobody:--- data/pub/denied
printf 'granted\n' >data/pub/granted
chmod 600 data/pub/granted
setfacl -m u:nobody:r data/pub/granted
setfattr -n user.origin -v survey-7 data/pub/deeper 2>/dev/null || true
printf 'tagged\n' >data/pub/deeper/tagged
setfattr -n user.origin -v survey-7 data/pub/deeper/tagged
setfattr -n user.empty data/pub/deeper/tagged
setfacl -d -m u:nobody:r data/pub
printf 'owned by another\n' >data/pub/deeper/theirs
chown 65534:65534 data/pub/deeper/theirs
chown 1:1 data/pub/deeper
printf '#!/bin/sh\n' >data/pub/tool
chgrp 1 data/pub/tool
chmod 4750 data/pub/tool
ln data/pub/granted data/pub/granted-again
: >data/empty
chmod 640 data/empty
printf 'read-only\n' >data/read-only/file
chmod 555 data/read-only
ln -s ../pub/granted data/private/link
ln -s nowhere data/dangling
chown -h 65534:65534 data/dangling
chmod 2770 data/pub/deeper
ahead=$(($(date +%s) + 3600))
find data -depth -print0 | while IFS= read -r -d '' entry; do
    touch -h -m -d "2001-02-03 04:05:06.123456789" "$entry"
    touch -h -a -d "@$ahead.987654321" "$entry"
done
touch -h -m -d "1999-12-31 23:59:59.000000001" data/private/only-root
cp -a data pristine
describe data >data.list  # after cp's reads, should the clock of reads be strict

"$tool" encrypt -r -o out data 2>err && ok || bad "encrypt -o: $(cat err)"
grep -q "9 files: 9 done" err && ok || bad "summary: $(cat err)"
describe out/data >out.list
diff data.list out.list >diffs && ok || bad "-o did not carry the metadata over: $(cat diffs)"
test "$(stat -c %a out/data/private/only-root)" = 600 &&
    test "$(stat -c %a out/data/private)" = 700 && ok || bad "the private file is not private"
test "$(stat -c %i out/data/pub/granted)" = "$(stat -c %i out/data/pub/granted-again)" && ok ||
    bad "two names of one file did not stay one file"
"$tool" decrypt -q -r -o back out/data 2>err && ok || bad "decrypt -o: $(cat err)"
describe back/data >back.list
diff data.list back.list >diffs && ok || bad "decrypt -o did not carry the metadata over: $(cat diffs)"
diff -r --no-dereference pristine back/data >diffs && ok || bad "the round trip differs: $(cat diffs)"

# Run again, nothing is redone; an input rewritten with its size and times
# kept is.
"$tool" encrypt -r -o out data 2>err && grep -q "9 files: 0 done (0 B), 9 already done" err &&
    ok || bad "a second run: $(cat err)"
printf 'ONLY ROOT READS THIS\n' >data/private/only-root
touch -r pristine/private/only-root data/private/only-root
"$tool" encrypt -r -o out data 2>err && grep -q "9 files: 1 done (21 B), 8 already done" err &&
    ok || bad "an input changed with its size and time kept: $(cat err)"
"$tool" decrypt out/data/private/only-root - | cmp -s - data/private/only-root && ok ||
    bad "the changed input's result is stale"
test "$(stat -c %y out/data/private/only-root)" = "$(stat -c %y pristine/private/only-root)" &&
    ok || bad "the redone result lost its time"
cp -a pristine/private/only-root data/private/only-root
"$tool" encrypt -r -o out data 2>err && grep -q "9 files: 1 done (21 B), 8 already done" err &&
    ok || bad "an input put back as it was: $(cat err)"

# As another user, whose results cannot have the sources' owners: the
# set-ID bit, the group's bits and the ACL's entries are withheld, nothing
# is granted that the source did not grant; times are kept.
mkdir -m 755 user-data && printf 'group reads\n' >user-data/shared
chgrp 1 user-data/shared
chmod 4754 user-data/shared
touch -m -d "2002-02-02 02:02:02.2" user-data/shared
mkdir -m 777 user-out
# A copy of the tool that user can reach: the build tree may lie where it
# cannot (root's home is 0700).
mkdir -m 755 bin && cp "$tool" bin/kestrane && chmod 755 bin/kestrane
setpriv --reuid=65534 --regid=65534 --clear-groups bin/kestrane encrypt -r -o user-out user-data 2>err &&
    ok || bad "as another user: $(cat err)"
test "$(stat -c '%a %u:%g %y' user-out/user-data/shared)" = \
    "704 65534:65534 $(stat -c %y user-data/shared)" && ok ||
    bad "as another user: $(stat -c '%a %u:%g %y' user-out/user-data/shared)"

# A copy of old bytes that another user's call keeps (0600, so its first
# bytes cannot be read here) is left out of the walk, as its name says.
mkdir -m 755 user-copy && printf 'data\n' >user-copy/data
head -c 100 /dev/zero >user-copy/.kestrane-r3f && chmod 600 user-copy/.kestrane-r3f
setpriv --reuid=65534 --regid=65534 --clear-groups bin/kestrane encrypt -r -o user-out user-copy 2>err &&
    ok || bad "another user's copy walked: $(cat err)"
grep -q "1 file: 1 done" err && ok || bad "another user's copy counted: $(cat err)"

# In place as another user, over a file that user may write but does not
# own: it is done (written directly, its owner kept), and since only its
# owner may give it its time back, the run says that time is lost.
mkdir -m 777 user-place && printf 'notes\n' >user-place/theirs && chmod 666 user-place/theirs
touch -m -d "2003-03-03 03:03:03" user-place/theirs
setpriv --reuid=65534 --regid=65534 --clear-groups \
    env HOME="$PWD/user-place" bin/kestrane encrypt -r -i --journal user-place/j user-place/theirs 2>err &&
    ok || bad "in place as another user: $(cat err)"
grep -q "theirs: its modification time could not be kept" err && ok ||
    bad "in place as another user, time lost silently: $(cat err)"
test "$(stat -c %U user-place/theirs)" = root && ok || bad "in place as another user: owner lost"

# In place: the run and its undo change what each file holds, not when it
# or its directory was written.
rm -rf t && cp -a pristine t
describe t >before.list
"$tool" encrypt -r -i --journal t.journal t 2>err && ok || bad "in place: $(cat err)"
bytes=$(grep -o 'done ([^)]*)' err)
describe t >during.list
diff before.list during.list | grep '^[<>] \(regular\|directory\)' >diffs
test ! -s diffs && ok || bad "in place changed times: $(cat diffs)"
"$tool" undo t.journal 2>err && ok || bad "undo: $(cat err)"
test -n "$bytes" && grep -qF "restored ${bytes#done }" err && ok ||
    bad "the undo counts other bytes than the run ($bytes): $(cat err)"
describe t | grep '^\(regular\|directory\)' >after.list
grep '^\(regular\|directory\)' before.list | diff - after.list >diffs && ok ||
    bad "the undo changed times: $(cat diffs)"
diff -r --no-dereference pristine t >diffs && ok || bad "undo: $(cat diffs)"

# Through a view of the results, rsync -a reproduces the originals' modes
# and times (where FUSE is at hand).
if { exec 9<>/dev/fuse; } 2>/dev/null && command -v rsync >/dev/null; then
    exec 9<&-
    mkdir view
    if "$tool" mount out/data view 2>mount.err; then
        rsync -a view/ copy/ 2>err && ok || bad "rsync -a from the view: $(cat err)"
        "$tool" umount view 2>/dev/null || umount -l view
        diff -r --no-dereference pristine copy >diffs && ok || bad "rsync from the view: $(cat diffs)"
        modes_times() {
            (cd "$1" && find . ! -type l -printf '%y %m %TY-%Tm-%Td %TT %P\n' | LC_ALL=C sort)
        }
        modes_times pristine >data.times
        modes_times copy >copy.times
        diff data.times copy.times >diffs && ok || bad "rsync from the view: $(cat diffs)"
    else
        bad "mount: $(cat mount.err)"
    fi
else
    echo "metadata: no /dev/fuse or rsync here; the view's part is not run"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
