#!/usr/bin/env bash
# An in-place run over a tree in which another program keeps a lock (flock)
# on a file the run must write directly (it has two names): the run waits
# for it a bounded time (KESTRANE_LOCK_WAIT), then leaves it as it is and
# says so, every other file done; Ctrl-C or SIGTERM ends the run while it
# waits. Once the lock is let go, the same command finishes the run.
#   held_lock_test.sh PATH_TO_KESTRANE
set -uo pipefail
tool=$(realpath "$1")
if ! command -v flock >/dev/null; then
    echo "skipped: needs flock (util-linux)"
    exit 77
fi
work=$(mktemp -d)
holder=
trap 'touch "$work/release"; [ -n "$holder" ] && wait "$holder"; cd /; rm -rf "$work"' EXIT
cd "$work" || exit 1
unset XDG_STATE_HOME KESTRANE_LOCK_WAIT
export HOME="$work/home"
mkdir home

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }

# hold FILE: another program takes FILE's lock and keeps it until let_go.
hold() {
    rm -f locked release
    flock "$1" sh -c ': >locked; while [ ! -e release ]; do sleep 0.05; done' &
    holder=$!
    while [ ! -e locked ]; do
        kill -0 "$holder" 2>/dev/null || { bad "flock did not take $1"; return 1; }
        sleep 0.02
    done
}
let_go() {
    touch release
    wait "$holder"
    holder=
}

# make_tree DIR: a few files, and held (two names: written directly).
make_tree() {
    mkdir -p "$1/sub" "plain-$1"
    for name in a b sub/c; do
        head -c 20000 /dev/urandom >"$1/$name"
    done
    head -c 30000 /dev/urandom >"$1/sub/held"
    ln "$1/sub/held" "$1/sub/held-too"
    cp -a "$1/." "plain-$1"
}
# records DIR WHAT: every file of DIR is the record of its plain copy.
records() {
    rm -rf check
    "$tool" decrypt -q -r -o check "$1" || bad "$2: does not decrypt"
    if diff -r "plain-$1" "check/$1" >diffs 2>&1; then ok; else bad "$2: $(head -3 diffs)"; fi
}

# Past the bound: the held file is left as it is, said, and counted as a
# failure; every other file is done.
make_tree t
hold t/sub/held || exit 1
KESTRANE_LOCK_WAIT=0.1 timeout -s KILL 600 "$tool" encrypt -r -i t >out 2>err
status=$?
test $status -eq 1 && ok || bad "a held file: exit status $status, not 1"
grep -q "^kestrane: .*t/sub/held: in use: locked by another program" err && ok ||
    bad "a held file: not said ($(cat err))"
grep -q "3 done.*1 failed" err && ok || bad "a held file: not the others done ($(cat err))"
cmp -s plain-t/sub/held t/sub/held && ok || bad "a held file: changed"
for name in a b sub/c; do
    cmp -s "plain-t/$name" "t/$name" && bad "a held file: $name not done" || ok
done
let_go
"$tool" encrypt -q -r -i t 2>err && ok || bad "the run once let go: $(cat err)"
records t "the run once let go"

# A signal while the run waits for the lock (said as it begins to wait)
# ends it at once, whatever the bound; the held file is as it was.
make_tree u
hold u/sub/held || exit 1
KESTRANE_LOCK_WAIT=100000 "$tool" encrypt -r -i u >out 2>err &
run=$!
# Should the signal not be heard, the run is ended here, and fails.
(
    for _ in $(seq 1200); do
        kill -0 "$run" 2>/dev/null || exit 0
        sleep 0.1
    done
    kill -KILL "$run" 2>/dev/null
) &
guard=$!
while ! grep -q "u/sub/held: locked; waiting its turn" err; do
    kill -0 "$run" 2>/dev/null || break
    sleep 0.02
done
kill -TERM "$run"
wait "$run"
status=$?
wait "$guard"
test $status -eq 130 && ok || bad "SIGTERM while waiting: exit status $status, not 130"
grep -q "interrupted" err && ok || bad "SIGTERM while waiting: not said ($(cat err))"
cmp -s plain-u/sub/held u/sub/held && ok || bad "SIGTERM while waiting: the held file changed"
let_go
"$tool" encrypt -q -r -i u 2>err && ok || bad "the run resumed: $(cat err)"
records u "the run resumed"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
