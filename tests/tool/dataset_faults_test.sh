#!/usr/bin/env bash
# In-place runs over data sets on real file systems, through what happens to
# disks between a run and the next command:
#   - the device renumbered: ext4, xfs and btrfs images killed part-way,
#     then mounted again from another loop device (and, for btrfs, another
#     anonymous device number), before the resume, a run again and undo;
#   - a power cut that keeps only what had reached the disk: the run frozen
#     at a chosen call and its image copied as it is, the copy mounted;
#   - a nearly full file system: every file done and undone one at a time
#     and a parallel run failing no file that one at a time does.
# Each ends with: every file transformed exactly once, or named in the
# tool's output and left as it was; and undo gives every file not named its
# exact first bytes.
#   dataset_faults_test.sh PATH_TO_KESTRANE PATH_TO_KILL_AT_LIBRARY
#
# KESTRANE_SKIP_CASES: names of cases to leave out (device, power, space),
# separated by spaces.
set -uo pipefail
tool=$(realpath "$1")
shim=$(realpath "$2")
skip_cases=" ${KESTRANE_SKIP_CASES:-} "
if [ "$(id -u)" -ne 0 ] || ! command -v losetup >/dev/null ||
    ! unshare -m --propagation private true 2>/dev/null; then
    echo "skipped: needs root, losetup and a mount namespace of its own"
    exit 77
fi
# Every mount is made in a mount namespace of this script's own, gone with
# it; loop devices are the machine's, and are given back on the way out.
if [ -z "${KESTRANE_DATASET_FAULTS_NS:-}" ]; then
    KESTRANE_DATASET_FAULTS_NS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
work=$(mktemp -d)
cleanup() {
    cd / || return
    findmnt -rn -o TARGET | grep -F "$work/" | sort -r | while read -r target; do
        umount "$target" 2>/dev/null
    done
    # Only the loop devices bound to this script's own images.
    for image in "$work"/*.img; do
        [ -e "$image" ] || continue
        losetup -n -O NAME -j "$image" | while read -r device; do losetup -d "$device"; done
    done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
unset XDG_STATE_HOME
export HOME="$work/home"
mkdir home m
# Holds a loop device that was given up, so that the next image is bound to
# another one.
truncate -s 1M blocker.img
if ! held=$(losetup -f --show blocker.img 2>/dev/null) || ! losetup -d "$held"; then
    echo "skipped: no loop devices here"
    exit 77
fi

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }
# Seconds since the script began, for the case's own line.
since() { echo "$((SECONDS - $1)) s"; }

# ---- images ----------------------------------------------------------------------

# new_image KIND FILE: a fresh file system of KIND in FILE (a new file each
# time: a loop device never shows what it cached of another).
new_image() {
    rm -f "$2"
    case "$1" in
        ext4) truncate -s 64M "$2" && mkfs.ext4 -q -F -m 0 "$2" ;;
        btrfs) truncate -s 128M "$2" && mkfs.btrfs -q -f "$2" ;;
        xfs) truncate -s 300M "$2" && mkfs.xfs -q -f "$2" ;;
    esac >/dev/null 2>&1
}
# attach FILE: binds FILE to the first free loop device, named in $device.
attach() { device=$(losetup -f --show "$1"); }
# mount_image FILE: FILE mounted at m, from the loop device $device.
mount_image() { attach "$1" && [ -n "$device" ] && mount "$device" m; }
unmount_image() {
    umount m || return 1
    losetup -d "$device"
}
# has_uuid: the kernel gives the file system at m its UUID (FS_IOC_GETFSUUID,
# Linux 6.5 and later), which a device renumbered keeps; without it the
# volume may be known by its device number. Without python3 to ask, taken
# as given.
has_uuid() {
    command -v python3 >/dev/null || return 0
    python3 -c 'import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.ioctl(fd, 0x80111500, bytearray(17))' m 2>/dev/null
}
# remount FILE: m unmounted and mounted again with another device number: the
# loop device given up and the anonymous device number freed (btrfs numbers
# its subvolumes from those, as tmpfs and every other file system without a
# device of its own does) are taken first by others.
holders=0
remount() {
    local before old=$device
    before=$(stat -c %d m)
    unmount_image || return 1
    losetup "$old" blocker.img 2>/dev/null || losetup -f blocker.img
    holders=$((holders + 1))
    mkdir -p "hold/$holders" && mount -t tmpfs -o size=64k none "hold/$holders"
    mount_image "$1" || return 1
    [ "$(stat -c %d m)" != "$before" ]
}
# Gives back the loop devices and anonymous numbers held.
release() {
    local target
    for target in hold/*; do
        [ -d "$target" ] && umount "$target" && rmdir "$target"
    done
    losetup -n -O NAME -j "$work/blocker.img" | while read -r held; do losetup -d "$held"; done
}

# ---- checks ----------------------------------------------------------------------

# named LOG...: the files the tool's output names (left alone, failed).
named() { grep -ohE "^kestrane: $work/[^:]*:" "$@" 2>/dev/null | sed -E 's/^kestrane: (.*):$/\1/' | sort -u; }

# compare START TREE CHECK NAMES: the files of START that CHECK does not
# hold as START does, but those named in NAMES (one a line), which must be
# in TREE as in START where CHECK is not TREE.
compare() {
    local start=$1 tree=$2 check=$3 names=$4 line f
    diff -rq "$start" "$check" 2>&1 | while read -r line; do
        case "$line" in
            "Files $start/"*) f=${line#"Files $start/"} f=${f%% and *} ;;
            "Only in $start/"*) f=${line#"Only in $start/"} f="${f%%: *}/${f#*: }" ;;
            "Only in $start: "*) f=${line#"Only in $start: "} ;;
            *) printf ' %s' "$line" && continue ;;
        esac
        grep -qxF -- "$tree/$f" <<<"$names" || printf ' %s' "$f"
    done | head -c 400
    [ "$check" = "$tree" ] && return
    printf '%s\n' "$names" | while read -r f; do
        [ -n "$f" ] || continue
        cmp -s "$start/${f#"$tree/"}" "$f" || printf ' %s (named, but changed)' "${f#"$tree/"}"
    done
}
# once START TREE WHAT LOG...: every file of START is in TREE encrypted
# exactly once -- or, named in one of the logs, left as it was.
once() {
    local start=$1 tree=$2 what=$3 differ
    shift 3
    rm -rf check && mkdir check
    "$tool" decrypt -q -r -o check "$tree" 2>/dev/null
    differ=$(compare "$start" "$tree" "check/$(basename "$tree")" "$(named "$@")")
    if [ -z "$differ" ]; then ok; else bad "$what: not encrypted exactly once: $differ"; fi
    # What the tool said of the first such file, and what it holds.
    local first
    first=$(echo "$differ" | awk '{print $1}')
    [ -n "$differ" ] && [ -f "$start/$first" ] &&
        echo "  $first: $(stat -c %s "$start/$first") bytes, now $(stat -c %s "$tree/$first" 2>&1)," \
            "starts $(head -c 4 "$tree/$first" | od -An -tx1), said: $(grep -hF "/$first" "$@" | head -3)" >&2
}
# undone START TREE WHAT LOG...: every file of START not named in the logs
# is in TREE with its exact first bytes.
undone() {
    local start=$1 tree=$2 what=$3 differ
    shift 3
    differ=$(compare "$start" "$tree" "$tree" "$(named "$@")")
    if [ -z "$differ" ]; then ok; else bad "$what: undo did not restore: $differ"; fi
}
# unnamed WHAT LOG...: nothing else touched the files: the tool names none.
unnamed() {
    local what=$1 names
    shift
    names=$(named "$@")
    if [ -z "$names" ]; then ok; else bad "$what: files named though nothing changed them: $(echo "$names" | head -3)"; fi
}

# strays: an undo leaves no work files and no copies on the image.
strays() {
    local left
    left=$(find m -name '.kestrane-*' -o -name 'j.copies' | head -3)
    [ -z "$left" ] && ok || bad "$what: left behind: $left"
}

# A data set: files of many sizes (one of several MiB, one empty), one file
# under two names (written in place).
mkdir -p start/t/a/b start/t/c
for i in $(seq 1 30); do
    head -c $(((i * 104729) % 300000 + 1)) /dev/urandom >"start/t/a/f$i"
done
head -c 3000000 /dev/urandom >start/t/a/b/big
: >start/t/c/empty
head -c 70000 /dev/urandom >start/t/c/linked
ln start/t/c/linked start/t/a/other-name
# How the tool counts them: each file once, whatever its names.
files=$(find start/t -type f -printf '%i\n' | sort -u | wc -l)

# ---- the device renumbered -------------------------------------------------------

# A run killed part-way (its batch of new files flushed, some of them put
# in place), then each next command from another device number: resumed,
# then run again, then undone; or undone at once. The journal is on the
# image too, as a data set's own would be.
device_case() {
    local kind=$1 stop=$2 then=$3 call at when what status
    read -r call at when <<<"$stop"
    what="$kind, killed at $call #$at ($when), then $then on another device"
    new_image "$kind" "$kind.img" || { echo "skipped $kind: no mkfs.$kind or no $kind here"; return; }
    mount_image "$kind.img" || { echo "skipped $kind: it does not mount here"; return; }
    if ! has_uuid; then
        echo "skipped $kind renumbered: the kernel does not give its UUID"
        unmount_image
        return
    fi
    cp -a start/t m/t
    # (The braces keep the shell's word on the killed job out of the log.)
    { KILL_CALL=$call KILL_AT=$at KILL_WHEN=$when LD_PRELOAD="$shim" \
        "$tool" encrypt -q -r -i -j 1 --journal m/j m/t 2>log.killed; status=$?; } 2>/dev/null
    [ "$status" -eq 137 ] && ok || bad "$what: not stopped (exit $status)"
    if [ "$then" = resume ]; then
        remount "$kind.img" && ok || bad "$what: the device number did not change"
        "$tool" encrypt -r -i -j 1 --journal m/j m/t 2>log.resume ||
            bad "$what: resuming failed: $(head -3 log.resume)"
        grep -q "resuming the interrupted run" log.resume && ok || bad "$what: not taken as a resume: $(cat log.resume)"
        unnamed "$what, resumed" log.resume
        once "$work/start/t" "$work/m/t" "$what, resumed" log.resume
        remount "$kind.img" && ok || bad "$what: the device number did not change"
        "$tool" encrypt -r -i --journal m/j m/t 2>log.again ||
            bad "$what: the run again failed: $(head -3 log.again)"
        grep -Eq "[0-9]+ files( \(and [0-9]+ other names? of them\))?: 0 done \(0 B\), $files already done, 0 failed" log.again && ok ||
            bad "$what: run again: $(grep -v '^kestrane: resuming' log.again | head -3)"
        once "$work/start/t" "$work/m/t" "$what, run again" log.resume log.again
    fi
    remount "$kind.img" && ok || bad "$what: the device number did not change"
    "$tool" undo m/j 2>log.undo || bad "$what: undo failed: $(head -3 log.undo)"
    unnamed "$what, undone" log.undo
    undone "$work/start/t" "$work/m/t" "$what" log.undo
    strays
    unmount_image
    release
    rm -f "$kind.img"
}

if [[ "$skip_cases" != *" device "* ]]; then
    for kind in ext4 xfs btrfs; do
        began=$SECONDS
        device_case "$kind" "renameat 12 after" resume
        device_case "$kind" "renameat 5 before" undo
        echo "device renumbered, $kind: $(since "$began")"
    done
fi

# ---- a power cut -----------------------------------------------------------------

# The run frozen at a chosen call and the image copied as it is then: what
# the disk holds, without what is still only in memory, as a power cut
# leaves it (the copy does not tear or reorder what the device received,
# so it shows that the flushes are in the right places, not what a given
# disk does). The copy, mounted, is resumed and then undone, or undone at
# once. The journal is on the image, cut with it.
power_case() {
    local kind=$1 stop=$2 then=$3 call at when what status
    read -r call at when <<<"$stop"
    what="$kind, power cut at $call #$at ($when), then $then"
    new_image "$kind" "$kind.img" || { echo "skipped $kind: no mkfs.$kind or no $kind here"; return; }
    mount_image "$kind.img" || { echo "skipped $kind: it does not mount here"; return; }
    cp -a start/t m/t && sync -f m
    # Job control: wait returns when the run stops itself.
    set -m
    KILL_SIGNAL=STOP KILL_CALL=$call KILL_AT=$at KILL_WHEN=$when LD_PRELOAD="$shim" \
        "$tool" encrypt -q -r -i -j 1 --journal m/j m/t 2>log.cut &
    local pid=$!
    wait "$pid"
    status=$?
    rm -f cut.img
    [ "$status" -eq $((128 + 19)) ] && cp --sparse=always "$kind.img" cut.img
    kill -KILL "$pid" 2>/dev/null
    # Gone, not only stopped, before its file system is unmounted.
    while kill -0 "$pid" 2>/dev/null; do wait -f "$pid" 2>/dev/null; done
    set +m
    unmount_image
    rm -f "$kind.img"
    if [ "$status" -ne $((128 + 19)) ] || [ ! -s cut.img ]; then
        bad "$what: the run did not stop there (exit $status)"
        return
    fi
    mount_image cut.img || { bad "$what: the copy does not mount"; rm -f cut.img; return; }
    local logs=()
    if [ "$then" = resume ]; then
        "$tool" encrypt -r -i --journal m/j m/t 2>log.resume ||
            bad "$what: resuming failed: $(head -3 log.resume)"
        unnamed "$what, resumed" log.resume
        once "$work/start/t" "$work/m/t" "$what, resumed" log.resume
        logs+=(log.resume)
    fi
    "$tool" undo m/j 2>log.undo || bad "$what: undo failed: $(head -3 log.undo)"
    unnamed "$what, undone" log.undo
    undone "$work/start/t" "$work/m/t" "$what" "${logs[@]}" log.undo
    strays
    unmount_image
    rm -f cut.img
}

if [[ "$skip_cases" != *" power "* ]]; then
    # The calls of a run of one batch: the journal's flushes (its first
    # lines; the steps), the file with two names written in place (its old
    # bytes copied aside and flushed, half of it written, the copy
    # removed), the batch's new files flushed (syncfs), put in place
    # (renameat) and their directory flushed (the last fsync but one:
    # every file in place, no `done` on disk).
    stops=("fdatasync 1 after" "fdatasync 3 after" "fsync 2 after" "pwrite 2 half"
        "unlinkat 1 after" "syncfs 1 after" "renameat 6 after" "renameat 25 after" "fsync 10 after")
    for kind in ext4 xfs btrfs; do
        began=$SECONDS
        n=0
        for stop in "${stops[@]}"; do
            n=$((n + 1))
            then=resume
            [ $((n % 3)) -eq 0 ] && then=undo
            power_case "$kind" "$stop" "$then"
        done
        echo "power cut, $kind: $(since "$began")"
    done
fi

# ---- a nearly full file system ---------------------------------------------------

# 300 files of up to 400 KiB with 6 MiB free: the new files of a batch
# take room their old ones still hold until it commits, so a run that
# meets a full disk commits its batch and tries the file again. One file
# at a time, every file is done and undone; a parallel run, and its undo,
# may fail no file that one at a time does not; each file failed is named
# and as it was; undo gives every file back.
space_case() {
    local kind=$1 jobs=$2 what="$1, 6 MiB free, -j $2" used
    mkdir -p full
    case "$kind" in
        tmpfs) mount -t tmpfs -o size=200m none full ;;
        ext4)
            rm -f space.img && truncate -s 200M space.img && mkfs.ext4 -q -F -m 0 space.img >/dev/null 2>&1 &&
                attach space.img && mount "$device" full ;;
    esac || { echo "skipped $kind: it does not mount here"; return 1; }
    cp -a start/many full/many && sync -f full
    # Then filled to 6 MiB of room: tmpfs by its size, ext4 by a file.
    if [ "$kind" = tmpfs ]; then
        used=$(df -B1 --output=used full | tail -1)
        mount -o remount,size=$(((used >> 10) + 6144))k full
    else
        fallocate -l $(($(df -B1 --output=avail full | tail -1) - (6 << 20))) full/filler && sync -f full
    fi
    rm -f "j$jobs"
    "$tool" encrypt -r -i -j "$jobs" --journal "j$jobs" full/many 2>"log.space$jobs"
    once "$work/start/many" "$work/full/many" "$what" "log.space$jobs"
    "$tool" undo -j "$jobs" "j$jobs" 2>"log.unspace$jobs" ||
        bad "$what: undo failed: $(grep -E "^kestrane: /" "log.unspace$jobs" | head -3)"
    undone "$work/start/many" "$work/full/many" "$what" "log.space$jobs" "log.unspace$jobs"
    umount full
    [ "$kind" = ext4 ] && losetup -d "$device"
    rm -f space.img
    return 0
}

if [[ "$skip_cases" != *" space "* ]]; then
    mkdir -p start/many
    for i in $(seq 1 300); do
        head -c $(((i * 104729) % 409600 + 1)) /dev/urandom >"start/many/f$i"
    done
    for kind in tmpfs ext4; do
        began=$SECONDS
        space_case "$kind" 1 || continue
        # Room for every file, one at a time.
        [ -z "$(named log.space1)" ] && ok || bad "$kind, 6 MiB free, -j 1: failed: $(grep -E "^kestrane: /" log.space1 | head -3)"
        space_case "$kind" 4
        more=$(comm -13 <(named log.space1) <(named log.space4))
        [ -z "$more" ] && ok || bad "$kind, 6 MiB free: failed with -j 4, not with -j 1: $(echo "$more" | head -3)"
        echo "low space, $kind: $(since "$began")"
    done
fi

# ---- a directory's default ACL -----------------------------------------------------

# In a directory with a default ACL, a file without an ACL of its own and one
# with: each result has exactly its original's (a new file inherits the
# default, which must go -- on xfs an ACL has two names, and removing one
# removes the other), and the undo gives both back.
if [[ "$skip_cases" != *" acl "* ]] && command -v setfacl >/dev/null; then
    for kind in ext4 xfs btrfs; do
        new_image "$kind" acl.img && mount_image acl.img || { bad "$kind acl: no image"; continue; }
        mkdir m/t && setfacl -d -m u:nobody:r m/t
        head -c 5000 /dev/urandom >m/t/bare && head -c 5000 /dev/urandom >m/t/granted
        setfacl -b m/t/bare && setfacl -m u:nobody:rw m/t/granted
        cp -a m/t acl-start
        (cd m/t && getfacl -c bare granted) >acl.before
        "$tool" encrypt -q -r -i --journal m/acl.j m/t 2>log.acl && ok ||
            bad "$kind acl: the run failed: $(cat log.acl)"
        (cd m/t && getfacl -c bare granted) | diff acl.before - >/dev/null && ok ||
            bad "$kind acl: the results' ACLs differ from the originals'"
        "$tool" undo -q m/acl.j 2>log.acl && diff -r acl-start m/t >/dev/null && ok ||
            bad "$kind acl: undo: $(cat log.acl)"
        rm -rf acl-start && unmount_image && rm -f acl.img
    done
fi

echo "$passed passed, $failed failed"
[ $((passed + failed)) -gt 0 ] || exit 77
[ "$failed" -eq 0 ]
