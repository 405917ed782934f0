#!/usr/bin/env bash
# A private one-node Slurm cluster on this machine, for tests that submit real job arrays.
#
#   one_node.sh start [--dir DIR] [--owner PID] [--timeout SECONDS]
#       Installs Debian's slurm-wlm and munge when missing (as root, or with passwordless sudo), writes a
#       private slurm.conf, starts a private munged, slurmctld and slurmd and waits until the node is idle.
#       Prints the cluster's folder on standard output (everything else goes to standard error); point
#       the clients at it with  export SLURM_CONF=DIR/slurm.conf.  --owner PID stops the cluster by itself
#       once that process is gone (a test that is killed leaves nothing running).
#   one_node.sh stop DIR
#       Cancels the cluster's jobs, stops exactly the daemons `start` started and removes DIR.
#
# Everything lives in DIR (a new temporary folder unless --dir names one): the configuration, the munge
# key and socket, the controller's state, slurmd's spool, logs and pid files. Nothing under /etc/slurm,
# /etc/munge or /run/munge is read or written, and no system service is started: the daemons run in the
# foreground as children of this script's background launcher, on free ports found at start.
#
# Exit status: 0 started (or stopped), 2 usage error, 77 Slurm cannot be started on this machine (not root
# and no passwordless sudo, the packages cannot be installed, or a daemon refuses to come up here); the
# reason is printed on standard error.
set -euo pipefail

readonly CANNOT_START=77
readonly SLURM_PACKAGES=(slurm-wlm munge)

say() { echo "one_node: $*" >&2; }
cannot_start() { say "cannot start Slurm here: $*"; exit "$CANNOT_START"; }
usage() { say "$*"; say "usage: one_node.sh start [--dir DIR] [--owner PID] [--timeout SECONDS] | stop DIR"; exit 2; }

# Root, or passwordless sudo; sets SUDO to the prefix for privileged commands.
need_root() {
    SUDO=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
            SUDO=(sudo -n)
        else
            cannot_start "slurmd must run as root, and this user ($(id -un)) is not root and has no passwordless sudo"
        fi
    fi
}

# The log's last lines, indented, for a failure message.
tail_log() {
    local f
    for f in "$@"; do
        if [ -s "$f" ]; then
            say "--- last lines of $f:"
            tail -n 15 "$f" | sed 's/^/    /' >&2
        fi
    done
}

have_packages() {
    local p
    for p in "${SLURM_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || return 1
    done
    command -v slurmctld >/dev/null && command -v slurmd >/dev/null && command -v munged >/dev/null
}

# Installs the packages without letting their maintainer scripts start system services: a Debian
# policy-rc.d that refuses every start is put in place for the install when the machine has none.
install_packages() {
    have_packages && return 0
    command -v apt-get >/dev/null 2>&1 || cannot_start "${SLURM_PACKAGES[*]} are not installed and there is no apt-get"
    say "installing ${SLURM_PACKAGES[*]}"
    local policy=/usr/sbin/policy-rc.d placed=0 status=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\n# Placed by selftune one_node.sh during its package install; removed after it.\nexit 101\n' |
            "${SUDO[@]}" tee "$policy" >/dev/null && "${SUDO[@]}" chmod 0755 "$policy" && placed=1
    fi
    {
        "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq &&
            DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
                --no-install-recommends "${SLURM_PACKAGES[@]}"
    } >&2 || status=$?
    if ((placed)); then "${SUDO[@]}" rm -f "$policy"; fi
    ((status == 0)) || cannot_start "apt-get could not install ${SLURM_PACKAGES[*]} (status $status)"
    have_packages || cannot_start "${SLURM_PACKAGES[*]} installed, but slurmctld, slurmd or munged is missing"
}

# Is a TCP port on the loopback free (nothing accepts on it)?
port_free() {
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Two consecutive free ports, away from Slurm's defaults so a system Slurm is left alone.
free_ports() {
    local p
    for ((p = 16817; p < 17817; p += 2)); do
        if port_free "$p" && port_free "$((p + 1))"; then
            echo "$p $((p + 1))"
            return 0
        fi
    done
    return 1
}

# Is PID alive and one of this cluster's processes (its command line names DIR)? Guards against a pid
# that was reused after the daemon ended.
ours() {
    local pid=$1 dir=$2
    [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$dir/"
}

# Starts one daemon in the foreground, detached from this script, and records its pid in DIR/NAME.pid.
launch() {
    local dir=$1 name=$2
    shift 2
    # setsid: the daemon gets its own session, so a terminal's or ctest's signals to this script's
    # process group do not reach it; stop (or the owner watch) ends it by its pid.
    "${SUDO[@]}" setsid "$@" </dev/null >"$dir/$name.out" 2>&1 &
    echo "$!" >"$dir/$name.pid"
}

# The daemon's pid: from the pid file it writes itself once up (right whether it was launched directly,
# through sudo, or by a setsid that had to fork), else the launcher's $!.
daemon_pid() {
    local dir=$1 name=$2 own pid
    case $name in
        munged) own=$dir/munge/munged.pid ;;
        *) own=$dir/$name.pidfile ;;
    esac
    pid=$(cat "$own" 2>/dev/null) && ours "$pid" "$dir" && { echo "$pid"; return 0; }
    cat "$dir/$name.pid" 2>/dev/null
}

alive() {
    local pid
    pid=$(daemon_pid "$1" "$2") && ours "$pid" "$1"
}

wait_for() { # wait_for SECONDS COMMAND...: polls COMMAND every half second
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.5
    done
}

write_conf() {
    local dir=$1 host=$2 ctld_port=$3 slurmd_port=$4 node_line=$5
    cat >"$dir/slurm.conf" <<EOF
# A private one-node cluster written by selftune scripts/slurm/one_node.sh; everything lives in $dir.
ClusterName=selftune
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pidfile
SlurmdPidFile=$dir/slurmd.pidfile
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
PlugStackConfig=$dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=60
InactiveLimit=0
KillWait=5
MinJobAge=300
$node_line NodeHostname=$host NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
    : >"$dir/plugstack.conf"
}

node_state() { # the node's state as sinfo prints it (idle, down*, ...)
    SLURM_CONF="$1/slurm.conf" timeout 10 sinfo -h -N -o '%T' 2>/dev/null | head -n 1
}

node_idle() { [ "$(node_state "$1")" = idle ]; }

# Every daemon is still running; else prints which one ended, with its log, and fails.
daemons_alive() {
    local dir=$1 name
    for name in munged slurmctld slurmd; do
        if [ -e "$dir/$name.pid" ] && ! alive "$dir" "$name"; then
            say "$name ended"
            return 1
        fi
    done
}

idle_or_dead() { node_idle "$1" || ! daemons_alive "$1" 2>/dev/null; }

start() {
    local dir="" owner="" timeout=90
    while (($#)); do
        case $1 in
            --dir) dir=${2:?}; shift 2 ;;
            --owner) owner=${2:?}; shift 2 ;;
            --timeout) timeout=${2:?}; shift 2 ;;
            *) usage "start: unknown argument '$1'" ;;
        esac
    done
    need_root
    install_packages
    command -v setsid >/dev/null || cannot_start "setsid (util-linux) is missing"

    local host
    host=$(hostname -s 2>/dev/null || hostname)
    [ -n "$host" ] || cannot_start "this machine has no host name"
    if [ -z "$dir" ]; then
        dir=$(mktemp -d "${TMPDIR:-/tmp}/selftune-slurm.XXXXXX")
    else
        mkdir -p "$dir"
        dir=$(cd "$dir" && pwd)
    fi
    # munged insists on a socket folder that everybody may enter, and the job's user reads slurm.conf.
    chmod 0755 "$dir"
    mkdir -p "$dir/munge" "$dir/state" "$dir/spool"
    chmod 0755 "$dir/munge" "$dir/state" "$dir/spool"
    # A unix socket path is limited to 108 bytes.
    ((${#dir} < 80)) || cannot_start "the folder $dir is too long for munge's socket path (TMPDIR is long)"

    local ports
    ports=$(free_ports) || cannot_start "no two free TCP ports between 16817 and 17816 on 127.0.0.1"
    local node_line
    node_line=$(slurmd -C 2>/dev/null | grep '^NodeName=' | head -n 1) ||
        cannot_start "slurmd -C could not describe this machine"
    # slurmd -C names the node after the host; the node here is always the short host name.
    node_line="NodeName=$host ${node_line#NodeName=* }"
    # shellcheck disable=SC2086 # the two ports, split on purpose
    write_conf "$dir" "$host" $ports "$node_line"
    say "cluster in $dir (slurmctld port ${ports% *}, slurmd port ${ports#* }, $node_line)"

    # The private munge key: 1024 random bytes, readable by the daemon's user only.
    if command -v mungekey >/dev/null; then
        mungekey --create --keyfile="$dir/munge/munge.key" --bits=1024 >&2
    else
        dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
    fi
    chmod 0400 "$dir/munge/munge.key"
    if ((${#SUDO[@]})); then "${SUDO[@]}" chown -R root:root "$dir"; fi

    launch "$dir" munged munged -F --socket="$dir/munge/munge.socket" --key-file="$dir/munge/munge.key" \
        --pid-file="$dir/munge/munged.pid" --log-file="$dir/munge/munged.log" --seed-file="$dir/munge/munged.seed"
    if ! wait_for 15 test -S "$dir/munge/munge.socket" || ! alive "$dir" munged; then
        tail_log "$dir/munged.out" "$dir/munge/munged.log"
        stop "$dir"
        cannot_start "munged did not come up"
    fi
    if ! munge -n -S "$dir/munge/munge.socket" 2>/dev/null | unmunge -S "$dir/munge/munge.socket" >/dev/null 2>&1; then
        tail_log "$dir/munge/munged.log"
        stop "$dir"
        cannot_start "munged is running but a credential does not round-trip through it"
    fi

    launch "$dir" slurmctld env SLURM_CONF="$dir/slurm.conf" slurmctld -D -i -f "$dir/slurm.conf"
    launch "$dir" slurmd env SLURM_CONF="$dir/slurm.conf" slurmd -D -f "$dir/slurm.conf" -N "$host"

    if ((${#owner})); then
        # The watch: once the owner is gone, the cluster goes too. Its own session, like the daemons.
        setsid bash "${BASH_SOURCE[0]}" _watch "$dir" "$owner" </dev/null >>"$dir/watch.out" 2>&1 &
        echo "$!" >"$dir/watch.pid"
    fi

    if ! wait_for "$timeout" idle_or_dead "$dir" || ! node_idle "$dir"; then
        local state ended="" why="" name
        state=$(node_state "$dir")
        for name in slurmctld slurmd; do
            if ! alive "$dir" "$name"; then
                say "$name ended"
                ended+="${ended:+ and }$name"
                # The daemon's first complaint says why (e.g. no cgroup file system in a container).
                [ -n "$why" ] || why=$(sed -n 's/^\(\[[^]]*\] \)\{0,1\}error: //p' "$dir/$name.log" 2>/dev/null | head -n 1)
            fi
        done
        tail_log "$dir/slurmctld.out" "$dir/slurmctld.log" "$dir/slurmd.out" "$dir/slurmd.log"
        SLURM_CONF="$dir/slurm.conf" timeout 10 scontrol show node "$host" >&2 2>/dev/null || true
        stop "$dir"
        if [ -n "$ended" ]; then
            cannot_start "$ended ended at start-up${why:+: $why}"
        fi
        cannot_start "the node did not become idle within ${timeout}s (state: ${state:-no answer from slurmctld})"
    fi
    say "node $host is idle"
    echo "$dir"
}

# Sends TERM to the pid if it is one of DIR's processes, then KILL if it has not ended after a while.
end_process() {
    local dir=$1 pid=$2 i
    ours "$pid" "$dir" || return 0
    "${SUDO[@]}" kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < 40; i++)); do
        ours "$pid" "$dir" || return 0
        sleep 0.25
    done
    "${SUDO[@]}" kill -KILL "$pid" 2>/dev/null || true
}

# This process and its ancestors, which may well have exported the cluster's SLURM_CONF themselves.
ancestors() {
    local pid=$$
    while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
        echo "$pid"
        # The parent from /proc (procps' ps is not on a minimal system).
        pid=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)
    done
}

# What is left of the cluster's work: slurmstepd, the jobs' processes (they have a SLURM_JOB_ID) and
# Slurm commands still talking to the cluster (a `sbatch --wait` whose caller was killed), each found by
# the cluster's SLURM_CONF in its environment. A shell that merely exported it is left alone.
step_pids() {
    local dir=$1 e pid env keep
    keep=" $(ancestors | tr '\n' ' ') "
    for e in /proc/[0-9]*/environ; do
        pid=${e#/proc/}
        pid=${pid%/environ}
        [[ $keep != *" $pid "* ]] || continue
        env=$("${SUDO[@]}" cat "$e" 2>/dev/null | tr '\0' '\n') || continue
        grep -qxF "SLURM_CONF=$dir/slurm.conf" <<<"$env" || continue
        case $(cat "/proc/$pid/comm" 2>/dev/null) in
            slurmstepd | sbatch | srun | salloc | squeue | sinfo | scontrol | scancel) echo "$pid" ;;
            *) if grep -q '^SLURM_JOB_ID=' <<<"$env"; then echo "$pid"; fi ;;
        esac
    done
}

stop() {
    local dir=${1:-}
    [ -n "$dir" ] || usage "stop: which cluster folder?"
    [ -d "$dir" ] || { say "stop: $dir is not there (already stopped?)"; return 0; }
    dir=$(cd "$dir" && pwd)
    if ! grep -qsF "one_node.sh" "$dir/slurm.conf"; then
        usage "stop: $dir is not a folder that one_node.sh start made"
    fi
    [ -n "${SUDO+set}" ] || need_root
    local name pid
    # The watch first (unless this is the watch), so it does not race with this stop.
    if [ "${ONE_NODE_WATCH:-}" != 1 ] && [ -f "$dir/watch.pid" ]; then
        pid=$(cat "$dir/watch.pid")
        if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "_watch $dir "; then
            kill -TERM "$pid" 2>/dev/null || true
        fi
    fi
    if [ -f "$dir/slurmctld.pid" ] && alive "$dir" slurmctld; then
        SLURM_CONF="$dir/slurm.conf" timeout 10 scancel --quiet --user="$(id -un)" 2>/dev/null || true
    fi
    for name in slurmd slurmctld; do
        if [ -f "$dir/$name.pid" ]; then
            pid=$(daemon_pid "$dir" "$name") && end_process "$dir" "$pid"
        fi
    done
    for pid in $(step_pids "$dir"); do
        "${SUDO[@]}" kill -KILL "$pid" 2>/dev/null || true
    done
    if [ -f "$dir/munged.pid" ]; then
        pid=$(daemon_pid "$dir" munged) && end_process "$dir" "$pid"
    fi
    "${SUDO[@]}" rm -rf "$dir"
    say "stopped the cluster in $dir"
}

watch() {
    local dir=$1 owner=$2
    while kill -0 "$owner" 2>/dev/null && [ -d "$dir" ]; do sleep 2; done
    if [ -d "$dir" ]; then
        say "owner $owner is gone; stopping the cluster in $dir"
        ONE_NODE_WATCH=1 stop "$dir"
    fi
}

case ${1:-} in
    start) shift; start "$@" ;;
    stop) shift; (($# == 1)) || usage "stop takes one folder"; stop "$1" ;;
    _watch) shift; watch "$@" ;;
    *) usage "which command: start or stop?" ;;
esac
