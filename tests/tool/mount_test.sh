#!/usr/bin/env bash
# The read-only view end to end, through a real kernel mount: every file
# through the view equals its decrypt, random reads from 8 threads, sizes
# and listings, a non-record (EIO and one line), EROFS for every kind of
# change, another user refused, a source replaced during a read, unmount
# with open files, Ctrl-C in the foreground.
# Exits 77 (skipped, saying why) where /dev/fuse cannot be opened or the
# tool was built without the view.
#   mount_test.sh PATH_TO_KESTRANE PATH_TO_PREAD_CHECK
set -uo pipefail
tool=$(realpath "$1")
pread_check=$(realpath "$2")
if ! { exec 9<>/dev/fuse; } 2>/dev/null; then
    echo "mount: /dev/fuse cannot be opened here; skipped"
    exit 77
fi
exec 9<&-
work=$(mktemp -d)
chmod 755 "$work"
cd "$work" || exit 1
mkdir view
cleanup() {
    cd /
    # Whatever is still mounted under the work directory, and any view
    # process of this test.
    awk -v work="$work/" 'index($5, work) == 1 { print $5 }' /proc/self/mountinfo |
        while read -r point; do umount -l "$point" 2>/dev/null || fusermount3 -uz "$point"; done
    pkill -f "kestrane mount.* $work/" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }

# A tree of plain files, and its records: sizes across the 1 MiB requests
# of the view, an empty file, a one-byte file, odd names, a symbolic link.
mkdir -p plain/deep/er plain/odd
head -c 3000001 /dev/urandom >plain/big
head -c 1 /dev/urandom >plain/one
: >plain/empty
printf 'a small file\n' >plain/deep/er/small
head -c 1048576 /dev/urandom >plain/deep/mib
printf 'odd\n' >"plain/odd/a name with spaces"
printf 'odd\n' >"plain/odd/tab$(printf '\t')name"
"$tool" encrypt -q -r -o records plain || bad "making the records"
src="$work/records/plain"
ln -s deep/er/small "$src/link"
printf '\310not a record' >"$src/notrec"
chmod 640 "$src/deep/mib"

if ! "$tool" mount "$src" view 2>mount.err; then
    bad "mount: $(cat mount.err)"
    echo "$passed passed, $failed failed"
    exit 1
fi
mountpoint -q view && ok || bad "not mounted once 'kestrane mount' returned"

# Every file as its decrypt, with its size; the listing the source's, less
# one byte a record.
while IFS= read -r -d '' file; do
    name=${file#plain/}
    cmp -s "view/$name" "$file" && ok || bad "view/$name is not its plain file"
    test "$(stat -c %s "view/$name")" -eq "$(stat -c %s "$file")" && ok || bad "size of $name"
done < <(find plain -type f -print0)
test "$(readlink view/link)" = deep/er/small && ok || bad "the link is not shown as it is"
cmp -s view/link plain/deep/er/small && ok || bad "reading through the link"
listing() {
    (cd "$1" && find . -mindepth 1 ! -name notrec -printf '%y|%m|%T@|%s|%P\n' | sort -t '|' -k 5)
}
listing "$src" | awk -F '|' -v OFS='|' '$1 == "f" && $4 > 0 { $4 = $4 - 1 } { print }' >expected.list
listing view >view.list
cmp -s expected.list view.list && ok || bad "listing differs: $(diff expected.list view.list | head -5)"
ls -lR view >/dev/null && ok || bad "ls -lR"

# Random reads from 8 threads at once.
"$pread_check" view/big plain/big 8 200 && ok || bad "random reads of big"
"$pread_check" view/deep/mib plain/deep/mib 8 100 && ok || bad "random reads of mib"

# A file that is not a record: unreadable, with one line the first time.
cat view/notrec >/dev/null 2>cat.err && bad "a non-record was read" || ok
grep -q "Input/output error" cat.err && ok || bad "not EIO: $(cat cat.err)"
cat view/notrec >/dev/null 2>&1
test "$(grep -c 'notrec: first byte 200 is not a key index' mount.err)" -eq 1 && ok ||
    bad "not one line for the non-record: $(cat mount.err)"

# Every kind of change fails with EROFS.
for change in "touch view/new" "sh -c 'echo x >>view/one'" "rm view/one" "mv view/one view/two" \
    "chmod 600 view/one" "mkdir view/dir" "ln -s one view/l2" "truncate -s 0 view/big" \
    "touch view/big"; do
    eval "$change" 2>change.err && bad "$change succeeded"
    grep -q "Read-only file system" change.err && ok || bad "$change: $(cat change.err)"
done
cmp -s "$src/one" records/plain/one && ok || bad "a change reached the source"

# Another user is refused, whatever the files' permissions.
if [ "$(id -u)" -eq 0 ] && command -v runuser >/dev/null; then
    runuser -u nobody -- cat view/deep/er/small >/dev/null 2>other.err && bad "another user read the view"
    grep -q "Permission denied" other.err && ok || bad "another user: $(cat other.err)"
fi

# A source replaced during a read: the open file goes on with what it
# opened, the next open sees the new file.
exec 3<view/big
dd bs=1000 count=1 <&3 >part1 2>/dev/null
head -c 2000000 /dev/urandom >newplain
"$tool" encrypt newplain "$src/big" || bad "replacing the source"
cat <&3 >part2
exec 3<&-
cat part1 part2 | cmp -s - plain/big && ok || bad "the open file did not keep its content"
cmp -s view/big newplain && ok || bad "the next open did not see the new file"

# Unmount with an open file: refused, then detached at once with -z while
# the open file goes on reading.
exec 4<view/deep/mib
"$tool" umount view 2>umount.err && bad "unmounted with a file open"
grep -q "busy" umount.err && ok || bad "umount with an open file: $(cat umount.err)"
"$tool" umount -z view 2>umount.err && ok || bad "umount -z: $(cat umount.err)"
mountpoint -q view && bad "still mounted after umount -z" || ok
cmp -s - plain/deep/mib <&4 && ok || bad "the open file stopped reading after umount -z"
exec 4<&-
"$tool" umount view 2>umount.err && bad "umount of what is not a view succeeded"
grep -q "not a view" umount.err && ok || bad "umount of a directory: $(cat umount.err)"

# In the foreground, Ctrl-C (SIGINT) unmounts and ends with status 0.
"$tool" mount -f "$src" view 2>fg.err &
fg=$!
for _ in $(seq 1 200); do mountpoint -q view && break; sleep 0.1; done
mountpoint -q view && ok || bad "the foreground view did not mount: $(cat fg.err)"
cmp -s view/one plain/one && ok || bad "reading the foreground view"
kill -INT "$fg"
wait "$fg"
status=$?
test "$status" -eq 0 && ok || bad "Ctrl-C: exit status $status: $(cat fg.err)"
mountpoint -q view && bad "still mounted after Ctrl-C" || ok

# Where FUSE is missing (no /dev/fuse: a mount namespace of its own with an
# empty /dev), one line and status 1.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs none /dev && exec "$0" mount "$1" "$2"' \
        "$tool" "$src" view 2>nofuse.err && bad "mounted without /dev/fuse"
    test "$(wc -l <nofuse.err)" -eq 1 && grep -q "^kestrane: mount: FUSE is not available here" nofuse.err &&
        ok || bad "without FUSE: $(cat nofuse.err)"
fi
mkdir "$src/inner"
"$tool" mount "$src" "$src/inner" 2>inner.err && bad "mounted a view inside its source"
grep -q "inside" inner.err && ok || bad "a view inside its source: $(cat inner.err)"
rmdir "$src/inner"
"$tool" mount "$work/missing" view 2>missing.err && bad "mounted a missing source"
test "$(wc -l <missing.err)" -eq 1 && grep -q "^kestrane: mount: .*missing: no such file" missing.err &&
    ok || bad "a missing source: $(cat missing.err)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
