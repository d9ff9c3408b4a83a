#!/usr/bin/env bash
# A data set shared out on a real scheduler: a single-node Slurm (munge,
# slurmctld and slurmd from Debian's packages, on localhost, with a private
# slurm.conf named by SLURM_CONF) started here, an array job of four tasks
# each running `kestrane encrypt --shard $SLURM_ARRAY_TASK_ID/4` over one
# tree, then everything stopped again. Every file must be done by exactly
# one task, exactly once, as a single-process run would.
# Needs root and the Slurm packages; exits 77 (skipped) otherwise. Runs
# without cgroups: where /sys/fs/cgroup is not mounted too.
#   slurm_test.sh PATH_TO_KESTRANE
set -uo pipefail
tool=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
    echo "slurm: needs root to start munged and slurmd; skipped"
    exit 77
fi
for command in munged mungekey slurmctld slurmd sbatch squeue sinfo; do
    if ! command -v "$command" >/dev/null; then
        echo "slurm: $command is not installed (munge, slurmctld, slurmd, slurm-client); skipped"
        exit 77
    fi
done
work=$(mktemp -d)
chmod 755 "$work"
pids=()
stop() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null
    done
    # Job steps of an interrupted run, if any: only those of this test.
    pkill -9 -f "$work/" 2>/dev/null
    rm -rf "$work"
}
trap stop EXIT
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }
logs() { tail -n 20 "$work"/*.log >&2; }

# munge, with a key and a socket of this test's own.
mkdir -p "$work/munge" "$work/state" "$work/spool"
chmod 700 "$work/munge"
mungekey --create --keyfile="$work/munge/key" || { echo "slurm: mungekey failed" >&2; exit 1; }
munged --force --key-file="$work/munge/key" --socket="$work/munge.socket" \
    --pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munge/seed" ||
    { logs; echo "slurm: munged did not start" >&2; exit 1; }
pids+=("$(cat "$work/munged.pid")")

# Ports of this run's own, so that two runs on one machine do not meet.
port=$((20000 + ($$ % 10000) * 2))
node=$(slurmd -C | head -n 1 | sed 's/^NodeName=[^ ]*/NodeName=localhost/; s/ UpTime=.*//')
cat >"$work/slurm.conf" <<EOF
ClusterName=kestrane-test
SlurmctldHost=localhost
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge.socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
$node State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
# Nothing here asks for cgroups (proctrack/linuxproc, task/none, no
# accounting), but slurmd loads a cgroup plugin at start whatever it is
# asked for, and the one that looks for the cgroup version refuses to start
# where /sys/fs/cgroup is not mounted (a container). Named outright, the
# version-1 plugin loads without looking and is never used.
echo "CgroupPlugin=cgroup/v1" >"$work/cgroup.conf"
export SLURM_CONF="$work/slurm.conf"
slurmctld -D -i >"$work/slurmctld.out.log" 2>&1 &
pids+=($!)
slurmd -D -N localhost >"$work/slurmd.out.log" 2>&1 &
pids+=($!)
ready=no
for _ in $(seq 1 300); do
    if [ "$(sinfo -h -o %T 2>/dev/null)" = idle ]; then ready=yes; break; fi
    sleep 0.2
done
[ "$ready" = yes ] || { logs; echo "slurm: the node did not come up" >&2; exit 1; }

# A tree of 400 small files and its copy; the array job scrambles the tree.
mkdir -p "$work/tree/a" "$work/tree/b"
for i in $(seq 1 400); do
    printf 'tile %d\n' "$i" >"$work/tree/$([ $((i % 2)) -eq 0 ] && echo a || echo b)/t$i"
done
cp -r "$work/tree" "$work/orig"
job=$(sbatch --parsable --array=0-3 --chdir="$work" --output="$work/task-%a.log" \
    --wrap="'$tool' encrypt -q -r -i --shard \$SLURM_ARRAY_TASK_ID/4 \
        --journal '$work'/journal-\$SLURM_ARRAY_TASK_ID \
        --report '$work'/report-\$SLURM_ARRAY_TASK_ID.json '$work/tree'") ||
    { logs; echo "slurm: sbatch failed" >&2; exit 1; }
# squeue answers at once; sbatch --wait only polls every few seconds.
for _ in $(seq 1 600); do
    [ -z "$(squeue -h -j "$job" 2>/dev/null)" ] && break
    sleep 0.2
done
[ -z "$(squeue -h -j "$job")" ] && ok || bad "the array job did not finish"
for task in 0 1 2 3; do
    [ -f "$work/report-$task.json" ] && ok || bad "task $task left no report: $(cat "$work/task-$task.log" 2>/dev/null)"
done
# Each file in exactly one task's report, done; the totals add up.
done_lines=$(cat "$work"/report-*.json | grep -c '"result":"done"')
test "$done_lines" -eq 400 && ok || bad "$done_lines files done by the tasks, not 400"
paths=$(cat "$work"/report-*.json | grep -o '"path":"[^"]*"' | sort | uniq -d)
test -z "$paths" && ok || bad "files done by two tasks: $paths"
for task in 0 1 2 3; do
    count=$(grep -c '"result":"done"' "$work/report-$task.json")
    [ "$count" -gt 60 ] && [ "$count" -lt 140 ] && ok || bad "task $task did $count of 400 files"
done
# Every file scrambled exactly once: one decrypt gives the original back.
"$tool" decrypt -q -r -o "$work/check" "$work/tree" && diff -r "$work/orig" "$work/check/tree" >/dev/null &&
    ok || bad "the tree did not decrypt to its original"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
