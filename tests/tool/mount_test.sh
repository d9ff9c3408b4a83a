#!/usr/bin/env bash
# The read-only view end to end, through a real kernel mount: every file
# through the view equals its decrypt, random reads from 8 threads, sizes,
# blocks and listings, a non-record (EIO and one line in the log), EROFS for
# every kind of change, another user refused, a source replaced during a
# read, a record cut shorter while open, unmount with open files, a user's
# umount passing on fusermount3's cause, Ctrl-C in the foreground; the
# background mount giving back its caller's
# standard error; what other users may read
# (modes, owners, ACLs) the same through the view as in the source;
# extended attributes; busy and non-empty mount points; a source rewritten
# in place, also under an open file (another key index, a non-record, a cut
# to 0, a cut-off direct write), a renamed directory, opens racing
# replacements; a view whose process died.
# Exits 77 (skipped, saying why) where /dev/fuse cannot be opened or the
# tool was built without the view.
#   mount_test.sh PATH_TO_KESTRANE PATH_TO_PREAD_CHECK PATH_TO_KILL_AT_LIBRARY
set -uo pipefail
tool=$(realpath "$1")
pread_check=$(realpath "$2")
shim=$(realpath "$3")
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

# In the background the view gives its caller's standard output and error
# back once mounted: $(...) and a pipe that capture them return, and the
# view's later lines go to the --log file. (timeout only turns a view that
# holds them into a failure instead of a hang.)
captured() {
    "$@" 2>&1 | timeout 60 cat
    local statuses=("${PIPESTATUS[@]}")
    [ "${statuses[1]}" -ne 124 ] || echo "(still held a minute later)"
    return "${statuses[0]}"
}
if ! said=$(captured "$tool" mount --log "$work/view.log" "$src" view); then
    bad "mount: $said"
    echo "$passed passed, $failed failed"
    exit 1
fi
test -z "$said" && ok || bad "mount said: $said"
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
    (cd "$1" && find . -mindepth 1 ! -name notrec -printf '%y|%m|%T@|%b|%s|%P\n' | sort -t '|' -k 6)
}
listing "$src" | awk -F '|' -v OFS='|' '$1 == "f" && $5 > 0 { $5 = $5 - 1 } { print }' >expected.list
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
test "$(grep -c 'kestrane\[[0-9]*\]: mount: notrec: first byte 200 is not a key index' view.log)" -eq 1 &&
    ok || bad "not one line for the non-record in the log: $(cat view.log)"

# Every kind of change fails with EROFS.
for change in "touch view/new" "sh -c 'echo x >>view/one'" "rm view/one" "mv view/one view/two" \
    "chmod 600 view/one" "mkdir view/dir" "ln -s one view/l2" "truncate -s 0 view/big" \
    "touch view/big" "setfattr -n user.note -v x view/one" "setfacl -m u:nobody:r view/one"; do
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

# A record cut shorter in place while open (as a direct write of a shorter
# result leaves it, same file): the open file reads on to the new end, not
# failing there. The kernel learns the new end from the view's short
# answers; where two of its read-aheads past that end are answered out of
# order, it fills the earlier one with zeros and ends after it (its own
# rule): so past the new end there may be zeros, never old bytes.
head -c 16777216 /dev/urandom >long.plain
"$tool" encrypt -q long.plain "$src/long" || bad "making the record to cut"
exec 3<view/long
dd bs=1000 count=1 <&3 >long.out 2>/dev/null
truncate -s 12582913 "$src/long"
cat <&3 >>long.out 2>long.err && ok || bad "reading on after the record was cut: $(cat long.err)"
exec 3<&-
head -c 12582912 long.out | cmp -s - <(head -c 12582912 long.plain) && ok ||
    bad "not read to the new end: $(stat -c %s long.out) bytes"
past=$(($(stat -c %s long.out) - 12582912))
test "$past" -lt 4194304 && test "$(tail -c +12582913 long.out | tr -d '\0' | wc -c)" -eq 0 && ok ||
    bad "past the new end: $past bytes, not all zeros"
rm "$src/long"

# A user's umount goes through fusermount3 (umount(2) is root's), and says
# its cause as fusermount3 gives it: busy only where it says busy. A
# fusermount3 of the test's own, first on PATH, answers as the real one
# does when /etc/mtab cannot be opened, when files are open, and with no
# words; or there is none. The view stays mounted each time. (As root, run
# as nobody, with the tool copied where nobody can run it.)
#   fusermount3's script (- for none) | what umount says
as_user() { "$@"; }
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null && as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; } ||
        as_user() { return 77; }
fi
mkdir -m 755 fake && cp "$tool" fake/kestrane
while IFS='|' read -r script expected; do
    [ -n "$script" ] || continue
    rm -f fake/fusermount3
    if [ "$script" != - ]; then
        printf '#!/bin/sh\n%s\n' "$script" >fake/fusermount3 && chmod 755 fake/fusermount3
    fi
    as_user env PATH="$work/fake" fake/kestrane umount view 2>fake.err
    status=$?
    [ "$status" -ne 77 ] || { echo "mount: no setpriv here; umount as a user is not checked"; break; }
    test "$status" -eq 1 && test "$(wc -l <fake.err)" -eq 1 && grep -q "^kestrane: umount: view: $expected\$" fake.err &&
        ok || bad "umount where fusermount3 does '$script': status $status: $(cat fake.err)"
    mountpoint -q view && ok || bad "unmounted where fusermount3 does '$script'"
done <<'CASES'
echo 'fusermount3: failed to open /etc/mtab: Permission denied' >&2; exit 1|fusermount3: failed to open /etc/mtab: Permission denied
echo "fusermount3: failed to unmount $PWD/view: Device or resource busy" >&2; exit 1|busy: files in it are open (-z detaches it now)
exit 3|fusermount3 failed (exit status 3)
kill -KILL $$|fusermount3 ended by signal 9
-|cannot run fusermount3: no such file
CASES

# fusermount3 writes the mount point's name as it is: a line end in it
# leaves the name whole in what umount says, escaped as names are, and the
# cause after it.
odd=$(printf 'odd\nview')
mkdir "$odd" && "$tool" mount "$src" "$odd" 2>odd.err || bad "mounting at an odd name: $(cat odd.err)"
printf '#!/bin/sh\n%s\n' 'echo "fusermount3: entry for $3 not found in /etc/mtab" >&2; exit 1' \
    >fake/fusermount3 && chmod 755 fake/fusermount3
as_user env PATH="$work/fake" fake/kestrane umount "$odd" 2>fake.err
status=$?
if [ "$status" -ne 77 ]; then
    test "$status" -eq 1 && test "$(wc -l <fake.err)" -eq 1 &&
        grep -qxF "kestrane: umount: odd\\nview: fusermount3: entry for $work/odd\\nview not found in /etc/mtab" fake.err &&
        ok || bad "umount of an odd name where fusermount3 names it: status $status: $(cat fake.err)"
fi
"$tool" umount "$odd" 2>odd.err && ok || bad "unmounting the odd name: $(cat odd.err)"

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

said=$(captured "$tool" mount --log "$work/view.log" "$src" view)
test $? -eq 0 && test -z "$said" && ok || bad "mounting again: $said"

# A mount point in use, or holding files, is refused (status 1, one line).
mkdir -p points/full points/other
: >points/full/file
if [ "$(id -u)" -eq 0 ]; then
    mount -t tmpfs none points/other
fi
for case in "view|a view is already mounted there" "points/full|not empty" \
    "points/other|in use: a tmpfs file system is mounted there"; do
    point=${case%%|*}
    if [ "$point" = points/other ] && ! mountpoint -q points/other; then continue; fi
    "$tool" mount "$src" "$point" 2>refused.err
    status=$?
    test "$status" -eq 1 && test "$(wc -l <refused.err)" -eq 1 &&
        grep -q "^kestrane: mount: $point: ${case#*|}" refused.err && ok ||
        bad "mount on $point: status $status: $(cat refused.err)"
done
mountpoint -q points/other && umount points/other

# A record rewritten in place, its modification time put back (as rsync
# --inplace and touch -r leave it): the next open reads the new content,
# not the pages the kernel kept of the old, at the same size and at another.
head -c 300000 /dev/urandom >inplace.plain
"$tool" encrypt -q inplace.plain "$src/inplace"
cmp -s view/inplace inplace.plain || bad "reading the file to be rewritten"
for size in 300000 400000; do
    head -c "$size" /dev/urandom >rewrite.plain
    "$tool" encrypt -q rewrite.plain rewrite.rec
    touch -r "$src/inplace" times.ref
    cmp -s view/inplace inplace.plain || bad "reading the file again ($size)"
    if command -v rsync >/dev/null; then
        rsync --inplace -I rewrite.rec "$src/inplace"
    else
        dd if=rewrite.rec of="$src/inplace" conv=notrunc status=none
    fi
    touch -r times.ref "$src/inplace"
    cmp -s view/inplace rewrite.plain && ok || bad "a rewrite in place to $size bytes served stale"
    cp rewrite.plain inplace.plain
done

# A file held open through the view while its record changes in place (the
# same file): read again through the same descriptor, it gives what the
# record holds now -- with the key index it holds now -- or fails with EIO
# (another file copied in; a direct write cut off, its copy of old bytes
# beside the file), never the new bytes taken with the old key; a record cut
# to 0 reads as empty at once, size 0, never its old bytes. held_read VIEW
# BEFORE COMMAND AFTER: AFTER is the expected content's file, EIO or EMPTY.
# (The kernel asks the view for an open file's attributes again at most
# once a clock tick, at most 10 ms: the pause makes sure one has passed.)
held_read() {
    python3 - "$@" <<'PYTHON'
import errno, os, subprocess, sys, time
view, before, command, after = sys.argv[1:5]
fd = os.open(view, os.O_RDONLY)
def whole():
    out = b""
    while True:
        piece = os.pread(fd, 1 << 20, len(out))
        if not piece:
            return out
        out += piece
if whole() != open(before, "rb").read():
    sys.exit("not the content before")
subprocess.run(command, shell=True, check=True)
time.sleep(0.05)
try:
    got = whole()
except OSError as e:
    sys.exit(0 if after == "EIO" and e.errno == errno.EIO else "failed: %s" % e)
if after == "EMPTY":
    size = os.fstat(fd).st_size
    sys.exit(0 if got == b"" and size == 0 else "%d bytes read after the cut, size %d" % (len(got), size))
if after == "EIO" or got != open(after, "rb").read():
    sys.exit("read %d bytes, not what the record holds now" % len(got))
PYTHON
}
# A record of the same bytes under another key index: its first byte
# changed, so its content is whatever the rest means under the new key.
rekeyed() { # RECORD OUT
    local first
    first=$(od -An -tu1 -N1 "$1" | tr -d ' ')
    printf "\\$(printf %03o $(((first + 1) % 30)))" >"$2"
    tail -c +2 "$1" >>"$2"
}
copy_name() { # FILE: the name of the copy of its old bytes beside it
    local inode digits=0123456789abcdefghijklmnopqrstuvwxyz name=
    inode=$(stat -c %i "$1")
    while [ "$inode" -gt 0 ]; do
        name=${digits:$((inode % 36)):1}$name
        inode=$((inode / 36))
    done
    echo ".kestrane-r$name"
}
head -c 2500000 /dev/urandom >held.plain
"$tool" encrypt -q held.plain held.rec
rekeyed held.rec held.rekeyed
"$tool" decrypt held.rekeyed held.rekeyed.plain || bad "decrypting the rekeyed record"
for how in "cp held.rekeyed $src/held" "dd if=held.rekeyed of=$src/held conv=notrunc status=none"; do
    cp held.rec "$src/held"
    held_read view/held held.plain "$how" held.rekeyed.plain && ok ||
        bad "an open file read across a rewrite with another key ($how)"
done
cp held.rec "$src/held"
held_read view/held held.plain "printf '\\310' | dd of=$src/held conv=notrunc status=none" EIO &&
    ok || bad "an open file read across a non-record copied in"
cp held.rec "$src/held"
held_read view/held held.plain "truncate -s 0 $src/held" EMPTY && ok ||
    bad "an open file read across its record cut to 0"
# The cut: a direct write of a file with two names killed once its result
# is in, before it is cut to length and its copy of old bytes removed.
cp held.rec "$src/held"
ln "$src/held" "$src/held.second"
copy="$src/$(copy_name "$src/held")"
held_read view/held held.plain \
    "KILL_CALL=ftruncate KILL_AT=1 KILL_WHEN=before LD_PRELOAD=$shim $tool encrypt -q held.plain $src/held; test -f $copy" \
    EIO && ok || bad "an open file read across a cut-off direct write"
cat view/held >/dev/null 2>cat.err && bad "a file a direct write was cut off in was read" || ok
grep -q "Input/output error" cat.err && ok || bad "reading it: not EIO: $(cat cat.err)"
cp held.rec "$src/held"
rm "$copy"
cmp -s view/held held.plain && ok || bad "the record once its old bytes are back"
rm "$src/held" "$src/held.second"

# A directory renamed under the source: its files are reached under the new
# name at once (the kernel still knows them under the old one), and under
# the old again once it is renamed back.
cmp -s view/deep/er/small plain/deep/er/small || bad "reading before the rename"
mv "$src/deep" "$src/moved"
cmp -s view/moved/er/small plain/deep/er/small && ok || bad "the renamed directory's file"
test "$(ls view/moved/er)" = small && ok || bad "listing the renamed directory"
mv "$src/moved" "$src/deep"
cmp -s view/deep/er/small plain/deep/er/small && ok || bad "the directory renamed back"

# Opens racing replacements: each open reads one whole version, never
# fails (ESTALE), while the source is replaced over and over.
head -c 70000 /dev/urandom >version.a
head -c 90000 /dev/urandom >version.b
"$tool" encrypt -q version.a "$src/race"
# An open file whose source has since been replaced answers fstat (stat -)
# from the file it opened, also once the kernel's attributes of it have
# expired (after a second) and it asks the view again.
exec 5<view/race
"$tool" encrypt -q version.b "$src/race"
sleep 1.5
size=$(stat -c %s - <&5 2>&1)
test "$size" = 70000 && ok || bad "fstat of an open file whose source was replaced: $size"
exec 5<&-
(for _ in $(seq 1 100); do
    "$tool" encrypt -q version.b "$src/race"
    "$tool" encrypt -q version.a "$src/race"
done) &
replacer=$!
reads=0 wrong=0
while kill -0 "$replacer" 2>/dev/null; do
    if cat view/race >race.out 2>race.err; then
        cmp -s race.out version.a || cmp -s race.out version.b || wrong=$((wrong + 1))
    else
        wrong=$((wrong + 1))
        echo "$(cat race.err)" >>race.errors
    fi
    reads=$((reads + 1))
done
wait "$replacer"
test "$wrong" -eq 0 && ok || bad "$wrong of $reads reads racing replacements failed: $(sort race.errors | uniq -c)"
"$tool" umount view || bad "unmounting"

# Who may read what: the same answer through the view as from the source,
# for other users (setpriv) and a table of modes, owners and ACLs, through
# root's view with --allow-other and through a user's own view.
as() { # UID:GID COMMAND...
    local user=$1
    shift
    setpriv --reuid="${user%:*}" --regid="${user#*:}" --clear-groups "$@"
}
if [ "$(id -u)" -eq 0 ] && command -v setfacl >/dev/null && command -v setfattr >/dev/null; then
    # name          mode owner         ACL entries (setfacl -m), - for none
    table='
    f-0644          0644 root:root     -
    f-0600          0600 root:root     -
    f-0640-nogroup  0640 root:nogroup  -
    f-0604-nogroup  0604 root:nogroup  -
    f-0400-nobody   0400 nobody:root   -
    f-0044-nobody   0044 nobody:root   -
    f-acl-deny      0644 root:root     u:nobody:---
    f-acl-allow     0600 root:root     u:nobody:r--
    f-acl-masked    0600 root:root     u:nobody:r--,m::---
    f-acl-group     0600 root:root     g:4242:r--
    d-0700          0700 root:root     -
    d-0711          0711 root:root     -
    d-acl-deny      0755 root:root     u:nobody:---
    d-acl-allow     0700 root:root     u:4242:r-x,d:u:4242:r-x'
    mkdir table
    while read -r name _; do
        [ -n "$name" ] || continue
        case $name in
            d-*) mkdir "table/$name" && echo "in $name" >"table/$name/f" ;;
            *) echo "$name" >"table/$name" ;;
        esac
    done <<<"$table"
    "$tool" encrypt -q -r -o perm table || bad "making the table's records"
    while read -r name mode owner acl; do
        [ -n "$name" ] || continue
        chown "$owner" "perm/table/$name" && chmod "$mode" "perm/table/$name" || bad "setting $name"
        [ "$acl" = - ] || setfacl -m "$acl" "perm/table/$name" || bad "setfacl $acl $name"
    done <<<"$table"
    setfattr -n user.origin -v "tiles of 2026" perm/table/f-0644
    mkdir shared
    "$tool" mount --allow-other --log "$work/shared.log" perm/table shared 2>shared.err ||
        bad "mount --allow-other: $(cat shared.err)"
    compare() { # VIEW UID:GID
        local view=$1 user=$2 name target
        while read -r name _; do
            [ -n "$name" ] || continue
            for target in "$name" "$name/f"; do
                [ -e "table/$target" ] && [ "$target" != "$name/f" ] || [ -f "table/$target" ] ||
                    continue
                if [ -d "table/$target" ]; then
                    as "$user" ls "perm/table/$target" >/dev/null 2>&1
                    local expected=$?
                    as "$user" ls "$view/$target" >/dev/null 2>&1
                else
                    as "$user" cat "perm/table/$target" >/dev/null 2>&1
                    local expected=$?
                    as "$user" cat "$view/$target" >through 2>&1 &&
                        { cmp -s through "table/$target" || bad "$view/$target as $user: wrong bytes"; }
                fi
                local got=$?
                test "$got" -eq "$expected" && ok ||
                    bad "$view/$target as $user: status $got where the source gives $expected"
            done
        done <<<"$table"
    }
    compare shared 65534:65534
    compare shared 4242:4242
    # The sources' ACLs and extended attributes, shown as they are.
    (cd perm/table && getfacl -p -- * 2>&1) >acl.source
    (cd shared && getfacl -p -- * 2>&1) >acl.view
    cmp -s acl.source acl.view && ok || bad "ACLs through the view: $(diff acl.source acl.view | head -5)"
    grep -q "user:nobody:---" acl.view && ok || bad "no ACL shown: $(head -20 acl.view)"
    (cd perm/table && getfattr -d -- f-0644) >attr.source
    (cd shared && getfattr -d -- f-0644) >attr.view
    grep -q 'user.origin="tiles of 2026"' attr.view && cmp -s attr.source attr.view && ok ||
        bad "extended attributes through the view: $(cat attr.view)"
    "$tool" umount shared || bad "unmounting the shared view"

    # A user's own view, mounted by that user (nobody: fusermount3 needs
    # a user with a name) without --allow-other, with the tool copied where that user can run it. /dev/fuse is often
    # root's alone: the user is given a node of it in a mount namespace of
    # its own, where the checks run (each prints OK or FAIL: ...).
    mkdir -m 755 bin && cp "$tool" bin/kestrane
    mkdir own && : >own.log && chown 65534:65534 own own.log
    own_view() {
        ok() { echo OK; }
        bad() { echo "FAIL: $*"; }
        mount --bind fuse.node /dev/fuse || { bad "no /dev/fuse for the user"; return; }
        as 65534:65534 bin/kestrane mount --log "$work/own.log" perm/table own 2>own.err ||
            bad "a user's own view: $(cat own.err)"
        compare own 65534:65534
        as 65534:65534 bin/kestrane umount own 2>own.err && ok || bad "umount of a user's view: $(cat own.err)"
        mountpoint -q own && umount -l own
    }
    if mknod -m 666 fuse.node c 10 229 && unshare -m true 2>/dev/null; then
        table=$table work=$work unshare -m --propagation private \
            bash -c "$(declare -f as compare own_view); own_view" >own.results 2>&1
        passed=$((passed + $(grep -c '^OK$' own.results)))
        while IFS= read -r line; do bad "${line#FAIL: }"; done < <(grep -v '^OK$' own.results)
    else
        echo "mount: no device node or mount namespace here; a user's own view is not checked"
    fi
fi

# A view whose process has died: a new mount there is refused, and umount
# says it had died, and unmounts it.
(
    "$tool" mount -f "$src" view 2>dead.err &
    echo $! >dead.pid
    wait  # says "Killed", here only
) 2>/dev/null &
for _ in $(seq 1 200); do mountpoint -q view && break; sleep 0.1; done
kill -KILL "$(cat dead.pid)"
wait
"$tool" mount "$src" view 2>dead.err && bad "mounted over a view that had died"
grep -q "a view whose process has died is still mounted there" dead.err && ok ||
    bad "mount over a dead view: $(cat dead.err)"
"$tool" umount view 2>dead.err && ok || bad "umount of a dead view failed: $(cat dead.err)"
grep -q "^kestrane: umount: view: the view's process had died" dead.err && ok ||
    bad "umount of a dead view said: $(cat dead.err)"
mountpoint -q view && bad "the dead view is still mounted" || ok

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
