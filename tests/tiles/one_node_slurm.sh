#!/usr/bin/env bash
# A one-node batch engine on this machine for the tiled-run tests:
#   one_node_slurm.sh start DIR   starts munged, slurmctld and slurmd with
#                                 everything in DIR, prints the slurm.conf path
#                                 once the node is idle
#   one_node_slurm.sh stop DIR    stops them
# The ports are chosen free, so two runs at once do not meet.
set -euo pipefail
action=$1
dir=$2

if [ "$action" = stop ]; then
  for pid in "$dir"/run/*.pid; do
    [ -f "$pid" ] || continue
    kill "$(cat "$pid" 2>/dev/null)" 2>/dev/null || true
  done
  exit 0
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
mkdir -p "$dir"/run "$dir"/state "$dir"/spool "$dir"/log "$dir"/key
chmod 0700 "$dir"/key
mungekey -c -k "$dir/key/munge.key" >/dev/null 2>&1
chmod 0600 "$dir/key/munge.key"
munged -F -f -S "$dir/run/munge.socket" --key-file="$dir/key/munge.key" --pid-file="$dir/run/munged.pid" \
  --seed-file="$dir/run/munge.seed" --log-file="$dir/log/munged.log" </dev/null >/dev/null 2>&1 &
for _ in $(seq 100); do [ -S "$dir/run/munge.socket" ] && break; sleep 0.05; done

cpus=$(nproc)
[ "$cpus" -gt 4 ] && cpus=4
cat >"$dir/slurm.conf" <<CONF
ClusterName=tiles
SlurmctldHost=localhost
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/run/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerParameters=sched_min_interval=0,batch_sched_delay=0
ReturnToService=2
NodeName=localhost CPUs=$cpus State=UNKNOWN
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$dir/slurm.conf"
slurmctld -D -f "$SLURM_CONF" </dev/null >"$dir/log/slurmctld.out" 2>&1 &
echo $! >"$dir/run/slurmctld.launcher.pid"
slurmd -D -N localhost -f "$SLURM_CONF" </dev/null >"$dir/log/slurmd.out" 2>&1 &
echo $! >"$dir/run/slurmd.launcher.pid"
for _ in $(seq 200); do
  state=$(timeout 5 sinfo -h -n localhost -o %T 2>/dev/null || true)
  case "$state" in idle*) echo "$SLURM_CONF"; exit 0 ;; esac
  sleep 0.1
done
echo "one_node_slurm: the node did not become idle (see $dir/log)" >&2
exit 1
