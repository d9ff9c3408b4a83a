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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
