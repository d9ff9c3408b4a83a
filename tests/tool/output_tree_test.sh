#!/usr/bin/env bash
# What a second run into an output directory rests on: "already done" means
# the output holds this input's result, byte for byte, whatever the times
# say; with --shard every name of a file goes with its first name's share
# and stays a name of one output; and -o never leaves an input directory out
# nor makes anything inside one.
#   output_tree_test.sh PATH_TO_KESTRANE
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
says() { if grep -qF -- "$2" "$1"; then ok; else bad "$1 lacks '$2': $(cat "$1")"; fi; }

# results OP IN OUT: every file under IN has OUT/<same name> as its result
# (an empty file's is empty).
results() {
    local op=$1 in=$2 out=$3 file
    while IFS= read -r -d '' file; do
        if [ ! -s "$file" ]; then
            test -f "$out/${file#"$in"/}" && test ! -s "$out/${file#"$in"/}"
        elif [ "$op" = encrypt ]; then
            "$tool" decrypt "$out/${file#"$in"/}" - 2>/dev/null | cmp -s - "$file"
        else
            "$tool" decrypt "$file" - 2>/dev/null | cmp -s - "$out/${file#"$in"/}"
        fi || bad "$out/${file#"$in"/} is not the result of $file"
    done < <(find "$in" -type f -print0)
}

# "Already done" by the bytes. Each case starts from a finished run over
# d (two directories of alike files: 600 kB, more than one chunk of the
# comparison, with the same sizes and times; an untouched file; an empty
# one), changes something, and runs again: what it must redo, it redoes, and
# every output is its input's result.
fresh() {
    rm -rf d res saved
    mkdir -p d/a d/b d/c
    head -c 600000 /dev/urandom >d/a/f
    head -c 600000 /dev/urandom >d/b/f
    printf 'untouched\n' >d/c/g
    : >d/c/empty
    touch -d '2020-01-02 03:04:05.5' d/a/f d/b/f
    "$tool" encrypt -q -r -o res d || bad "the first run failed"
}
unchanged() { :; }
swapped() { mv d/a d/t && mv d/b d/a && mv d/t d/b; }
# Replaced by other bytes of its size and time (cp -p, rsync -t, tar x),
# its result then brought back from a copy (which dates it later).
replaced_result_restored() {
    cp -a res saved
    head -c 600000 /dev/urandom >other && touch -r d/a/f other && cp -p other d/a/f
    rm -rf res && cp -a saved res
}
# The last byte of a result changed in place, its size and times kept.
result_damaged() {
    printf '\001' | dd of=res/d/a/f bs=1 seek=600000 conv=notrunc status=none
    touch -r d/a/f res/d/a/f
}
while read -r change redone; do
    fresh
    "$change"
    "$tool" encrypt -r -o res d 2>err || bad "$change: $(cat err)"
    says err "4 files: $redone done"
    results encrypt d res/d
done <<'EOF'
unchanged 0
swapped 2
replaced_result_restored 1
result_damaged 1
EOF
# Decrypting, the same: two directories of records swapped.
fresh
"$tool" decrypt -q -r -o back res/d || bad "decrypt failed"
mv res/d/a res/d/t && mv res/d/b res/d/a && mv res/d/t res/d/b
"$tool" decrypt -r -o back res/d 2>err || bad "decrypt again: $(cat err)"
says err "4 files: 2 done"
results decrypt res/d back/d
"$tool" decrypt -r -o back res/d 2>err && says err "4 files: 0 done (0 B), 4 already done"

# Shares of a tree whose files have several names in several directories:
# each name in its share's output, and the names of one file one output
# (as many links as names), made once.
mkdir -p h/p h/q/r h/s
for i in 1 2 3 4 5 6 7 8; do
    head -c $((i * 1000)) /dev/urandom >"h/p/f$i"
    ln "h/p/f$i" "h/q/r/g$i"
    [ $((i % 2)) -eq 0 ] && ln "h/p/f$i" "h/s/h$i"
done
printf 'alone\n' >h/s/alone
names=$(find h -type f | wc -l)
for count in 2 3; do
    rm -rf sh sh*.json
    for ((k = 0; k < count; k++)); do
        "$tool" encrypt -q -r -o sh --shard "$k/$count" --report "sh$k.json" h 2>err ||
            bad "shard $k/$count: $(cat err)"
    done
    results encrypt h sh/h
    for i in 1 2 3 4 5 6 7 8; do
        want=$(stat -c %h "h/p/f$i")
        test "$(stat -c %h "sh/h/p/f$i")" -eq "$want" &&
            test "$(stat -c %i "sh/h/p/f$i")" = "$(stat -c %i "sh/h/q/r/g$i")" && ok ||
            bad "/$count: the names of h/p/f$i are not $want names of one output"
    done
    reported=$(cat sh*.json | grep -o '^{"path":"[^"]*"' | sort)
    test "$(printf '%s\n' "$reported" | wc -l)" -eq "$names" &&
        test -z "$(printf '%s\n' "$reported" | uniq -d)" && ok ||
        bad "/$count: the shares' reports do not name each of the $names names once: $reported"
done

# -o into an input. A directory of the tree named as the output, holding
# inputs, is refused as an input (only a directory holding nothing but
# results is skipped as this run's own); a link where an output directory
# goes makes nothing where it points.
mkdir -p own/sub/deeper
echo a >own/a && echo b >own/sub/b && echo c >own/sub/deeper/c
cp -a own own.before
for target in own/sub own/sub/ own/sub/deeper; do
    "$tool" encrypt -r -o "$target" own 2>err
    test $? -eq 2 && ok || bad "-o $target: not refused: $(cat err)"
    says err ", an input directory holding own/sub/"
done
rm -rf own && cp -a own.before own
mkdir -p planted && ln -s ../own/sub planted/own
"$tool" encrypt -r -o planted own 2>err
test $? -eq 1 && ok || bad "-o through a planted link: $(cat err)"
says err "planted/own: cannot be made this user's alone"
diff -r own.before own >diffs && ok || bad "something was made inside the input: $(cat diffs)"
mkdir own/out
for _ in 1 2; do
    "$tool" encrypt -r -o own/out --report own/out/run.json own 2>err || bad "-o own/out: $(cat err)"
done
says err "3 files: 0 done (0 B), 3 already done"
results encrypt own.before own/out/own

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
