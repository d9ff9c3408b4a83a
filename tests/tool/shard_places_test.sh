#!/usr/bin/env bash
# Shares of one tree given to processes that spell it differently (tx,
# ./tx/, its absolute path, through a linked parent, from another working
# directory) or that see it at another place (a second copy of the tree,
# as another node mounts it elsewhere): every file is done by exactly one
# share, whatever the spelling, in place and into a directory.
#   shard_places_test.sh PATH_TO_KESTRANE
set -uo pipefail
tool=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
unset XDG_STATE_HOME
export HOME="$work/self"
mkdir "$HOME"

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }

# The original: 513 small files over nested directories, an empty one
# among them.
mkdir -p original
for d in 0 1 2; do
    for e in a b c; do
        mkdir -p "original/d$d/$e"
        for f in $(seq 1 57); do
            echo "file $d $e $f" >"original/d$d/$e/f$f.bin"
        done
    done
done
: >original/d0/a/f1.bin
count=$(find original -type f | wc -l)
[ "$count" -eq 513 ] || { echo "the fixture has $count files" >&2; exit 1; }

# fresh DIR: a copy of the original at DIR/tx.
fresh() { rm -rf "$1"; mkdir -p "$1"; cp -a original "$1/tx"; }

# plain TREE: TREE's records decrypted into a directory of their own (what
# is no record is left out); echoes where.
plain() {
    local into
    into=$(mktemp -d "$work/plain.XXXXXX")
    "$tool" decrypt -q -r -o "$into" "$1" 2>/dev/null
    echo "$into/tx"
}

# once A B: for every file of the original, exactly one of A/<name> and
# B/<name> is its record, the other the file unchanged: done once, by one
# share.
once() {
    local a=$1 b=$2 name in_a in_b records
    in_a=$(plain "$a")
    in_b=$(plain "$b")
    while IFS= read -r -d '' name; do
        name=${name#original/}
        [ -s "original/$name" ] || continue  # an empty file is its own result
        records=0
        for pair in "$in_a:$a" "$in_b:$b"; do
            if cmp -s "${pair%%:*}/$name" "original/$name"; then
                records=$((records + 1))
            elif ! cmp -s "${pair#*:}/$name" "original/$name"; then
                bad "${pair#*:}/$name is neither the file nor its record"
                return
            fi
        done
        [ "$records" -eq 1 ] || { bad "$name done $records times ($a, $b)"; return; }
    done < <(find original -type f -print0)
    ok
}

# case DIR0 SPELLING0 DIR1 SPELLING1 TREE0 TREE1: share 0 of 2 run from
# DIR0 naming the tree SPELLING0, share 1 from DIR1 naming it SPELLING1; TREE0
# and TREE1 are the trees they changed (the same tree, or two copies).
in_place() {
    (cd "$1" && "$tool" encrypt -q -r -i --shard 0/2 "$2") || bad "share 0 of $2 failed"
    (cd "$3" && "$tool" encrypt -q -r -i --shard 1/2 "$4") || bad "share 1 of $4 failed"
    if [ "$5" = "$6" ]; then
        # One tree: every file its record, none twice (a record of a record
        # decrypts to a record; a file never done is no record).
        if diff -r "$(plain "$5")" original >"$work/diff" 2>&1; then
            ok
        else
            bad "$2 and $4 did not do each file once: $(head -n 5 "$work/diff")"
        fi
    else
        once "$5" "$6"
    fi
}

fresh "$work/one"
mkdir -p "$work/one/elsewhere"
in_place "$work/one" tx "$work/one/elsewhere" ../tx/ "$work/one/tx" "$work/one/tx"

fresh "$work/two"
in_place "$work/two" ./tx/ / "$work/two/tx" "$work/two/tx" "$work/two/tx"

fresh "$work/three/real"
ln -s real "$work/three/linked"
in_place "$work/three" linked/tx "$work/three/real" tx "$work/three/real/tx" "$work/three/real/tx"

# Two copies of the tree at different places, as two nodes mount one.
fresh "$work/node0/scratch"
fresh "$work/node1/mnt/data"
in_place "$work/node0" scratch/tx/ "$work/node1" "$work/node1/mnt/data/tx" \
    "$work/node0/scratch/tx" "$work/node1/mnt/data/tx"

# Into a directory: each share names its own files, none already done by
# the other, and together they hold every file.
fresh "$work/out"
(cd "$work/out" && "$tool" encrypt -r --shard 0/2 -o results tx 2>"$work/share0.log") ||
    bad "share 0 into results failed"
(cd / && "$tool" encrypt -r --shard 1/2 -o "$work/out/results" "$work/out/tx/" 2>"$work/share1.log") ||
    bad "share 1 into results failed"
taken=0
for log in "$work/share0.log" "$work/share1.log"; do
    files=$(grep -o '[0-9]* files:' "$log" | grep -o '^[0-9]*')
    taken=$((taken + ${files:-0}))
    if grep -q 'already' "$log"; then bad "a file done by both shares: $(cat "$log")"; fi
done
if [ "$taken" -eq 513 ]; then ok; else bad "the shares took $taken files of 513"; fi
made=$(find "$work/out/results" -type f | wc -l)
if [ "$made" -eq 513 ]; then ok; else bad "the shares made $made results of 513"; fi

echo "shard places: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
