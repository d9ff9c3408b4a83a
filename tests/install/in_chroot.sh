#!/usr/bin/env bash
# Run by debian_chroot.sh as root in a throwaway minimal Debian system, in a
# directory holding the project's .deb files (and no compiler anywhere).
set -euo pipefail

echo "== apt install into a minimal system"
apt-get update -q --error-on=any >apt.log 2>&1 || { cat apt.log >&2; exit 1; }
before=$(dpkg-query -W -f='${Package}\n' | sort)
# Recommends left out: what the packages depend on must be enough.
apt-get install -y --no-install-recommends ./libkestraneencrypt1_*.deb ./libkestraneencrypt-dev_*.deb \
    ./kestrane_*.deb ./python3-kestrane_*.deb >apt.log 2>&1 || { cat apt.log >&2; exit 1; }
pulled=$(comm -13 <(echo "$before") <(dpkg-query -W -f='${Package}\n' | sort) |
    grep -vxE 'kestrane|libkestraneencrypt1|libkestraneencrypt-dev|python3-kestrane' || true)
echo "apt brought in $(wc -l <<<"$pulled") packages from the archive, among them:" \
    "$(grep -xE 'python3|fuse3|libfuse3-3|libstdc\+\+6' <<<"$pulled" | paste -sd' ')"
# Every package configured, every dependency met.
apt-get check -q >/dev/null
test -z "$(dpkg --audit)"
for package in kestrane libkestraneencrypt1 libkestraneencrypt-dev python3-kestrane; do
    test "$(dpkg-query -W -f='${db:Status-Status}' "$package")" = installed
done

echo "== Python"
python3 - <<'PYTHON'
import kestrane
assert kestrane.__file__.startswith("/usr/lib/python3/dist-packages/kestrane/"), kestrane.__file__
plain = bytes(range(256)) * 3
record = kestrane.encrypt(plain)
assert len(record) == len(plain) + 1 and record[1:] != plain
assert kestrane.decrypt(record) == plain
with kestrane.create("from_python.k") as out:
    out.write(b"written by python3-kestrane")
with kestrane.open("from_python.k") as record_file:
    assert record_file.read() == b"written by python3-kestrane"
print("python3-kestrane", kestrane.VERSION, "from", kestrane.__file__)
PYTHON

echo "== the tool"
kestrane --version
round_trip=$(printf 'through the tool' | kestrane encrypt - - | kestrane decrypt - -)
test "$round_trip" = "through the tool"
# Records the tool and the Python package write are read by the other.
kestrane decrypt from_python.k from_python.txt
test "$(cat from_python.txt)" = "written by python3-kestrane"
printf 'written by kestrane' >plain.txt
kestrane encrypt plain.txt from_tool.k
python3 -c 'import kestrane; assert kestrane.open("from_tool.k").read() == b"written by kestrane"'
kestrane info from_tool.k
