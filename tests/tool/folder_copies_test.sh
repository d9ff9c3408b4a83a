#!/usr/bin/env bash
# A run looks for what killed direct writes left once a directory, not file
# by file: where a copy of old bytes is there when it opens the directory,
# every file is looked at for its own. A file written directly (it had two
# names) by a call killed before it dropped its copy, its second name gone
# since, lies in one directory after 300 others -- in a later batch than
# the one the run opened the directory for: the run puts its old bytes back
# before it looks at the file, encrypts it once, removes the copy, and
# encrypts every other file once (exit 0; its resumes never find the file
# changed since the run looked at it).
#   folder_copies_test.sh PATH_TO_KESTRANE PATH_TO_KILL_AT_LIBRARY PATH_TO_FILE_CALL
set -uo pipefail
tool=$(realpath "$1")
shim=$(realpath "$2")
file_call=$(realpath "$3")
work=$(mktemp -d)
trap 'cd /; rm -rf "$work"' EXIT
cd "$work" || exit 1
unset XDG_STATE_HOME
export HOME="$work/home"
mkdir "$HOME" t plain

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }

(cd t && head -c $((300 * 4096)) /dev/urandom | split -b 4096 -a 4 - f)
head -c 20000 /dev/urandom >t/zz
cp -p t/* plain/
ln t/zz second-name
KILL_CALL=unlinkat KILL_AT=1 KILL_WHEN=before KILL_SIGNAL=KILL LD_PRELOAD="$shim" \
    "$file_call" encrypt t/zz t/zz 2>/dev/null
status=$?
rm second-name
copies() { find t "$HOME" -name '.kestrane-r*' | wc -l; }
if [ "$status" -ne 137 ] || [ "$(copies)" -eq 0 ] || cmp -s t/zz plain/zz; then
    bad "the direct write was not cut off with its copy kept (exit $status, $(copies) copies)"
fi

"$tool" encrypt -q -r -i t 2>err
status=$?
if [ "$status" -eq 0 ] && "$tool" decrypt t/zz - 2>/dev/null | cmp -s - plain/zz; then
    ok
else
    bad "t/zz: not its old bytes encrypted once (exit $status): $(cat err)"
fi
[ "$(copies)" -eq 0 ] && ok || bad "the copy of old bytes is still there"
rm t/zz plain/zz
"$tool" decrypt -q -r -o back t 2>/dev/null
diff -r back/t plain >/dev/null && ok || bad "not every other file encrypted once: $(cat err)"

echo "folder copies: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
