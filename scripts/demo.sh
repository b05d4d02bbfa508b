#!/usr/bin/env bash
# Sets up and starts qlnd on a demo disk share and printer, run as root on
# Debian 12 (or with sudo in front):
#   bash scripts/demo.sh          installs the Debian packages, builds, starts
#   bash scripts/demo.sh stop     stops the demo's qlnd, qlnlockd and qlnmount
# Environment: QLN_DEMO_DIR (state directory, default /var/lib/quorle-demo),
# QLN_DEMO_PASSWORD (the demo user's SMB password, default "demo"),
# QLN_BUILD_DIR (the build directory, default build/default),
# QLN_DEMO_NAMESERVER=1 (run qlnd's name server, which answers on the host's
# networks), QLN_DEMO_BUILD=0 (install and build nothing: use the programs
# already in QLN_BUILD_DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
state=$(realpath -m "${QLN_DEMO_DIR:-/var/lib/quorle-demo}")
build=$(realpath -m "${QLN_BUILD_DIR:-$here/build/default}")
cd "$here"
export QLN_DEMO_PASSWORD=${QLN_DEMO_PASSWORD:-demo}
user=demo
qlnd=$build/bin/qlnd
lockd=$build/bin/qlnlockd
gateway=$build/bin/qlnmount
pids=$state/demo.pids  # qlnd's connection manager, then qlnlockd
python=/usr/bin/python3
nameserver=${QLN_DEMO_NAMESERVER:-0}
export QLN_DEMO_NAMESERVER=$nameserver

# Whether pid is alive and running the program (not a reused pid).
runs() {
  local pid=$1 program=$2
  [[ -n "$pid" && -d /proc/$pid ]] || return 1
  [[ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]] || return 1
  [[ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" == "$(readlink -f "$program")" ]]
}

# SIGTERM to pid when it runs the program; waits for it to end.
terminate() {
  local pid=$1 program=$2 name=$3
  if ! runs "$pid" "$program"; then
    echo "$name is not running"
    return 0
  fi
  kill -TERM "$pid"
  for _ in $(seq 200); do
    runs "$pid" "$program" || { echo "stopped $name (pid $pid)"; return 0; }
    sleep 0.1
  done
  echo "$name (pid $pid) did not end within 20 s" >&2
  return 1
}

# A qlnmount started with the demo's profile names its event log
# cl<pid>.log in the demo's gateway log directory.
stop_gateway() {
  local log pid
  for log in "$state"/qlnmount/logs/cl[0-9]*.log; do
    [[ -e "$log" ]] || continue
    pid=${log##*/cl}
    pid=${pid%.log}
    if runs "$pid" "$gateway"; then
      terminate "$pid" "$gateway" "qlnmount" || return 1
    fi
  done
  return 0
}

stop() {
  stop_gateway || true
  if [[ ! -f "$pids" ]]; then
    echo "no demo recorded in $state"
    return 0
  fi
  local cm lockd_pid status=0
  read -r cm lockd_pid <"$pids"
  terminate "$cm" "$qlnd" "qlnd" || status=1
  # qlnd sends qlnlockd SIGTERM itself when it ends.
  sleep 0.5
  if runs "$lockd_pid" "$lockd"; then
    terminate "$lockd_pid" "$lockd" "qlnlockd" || status=1
  else
    echo "qlnlockd has ended"
  fi
  ((status == 0)) && rm -f "$pids"
  return $status
}

# Fails, naming the holder, when another program has bound a port the demo's
# qlnd needs (a Samba smbd started as a host service holds 139, say).
# Arguments: tcp:PORT or udp:PORT.
ports_free() {
  local spec proto port holders busy=0
  for spec in "$@"; do
    proto=${spec%%:*} port=${spec#*:}
    if [[ $proto == tcp ]]; then
      holders=$(ss -Hltnp "sport = :$port" 2>/dev/null)
    else
      holders=$(ss -Hlunp "sport = :$port" 2>/dev/null)
    fi
    [[ -n "$holders" ]] || continue
    busy=1
    local names
    names=$(grep -o 'users:(.*)' <<<"$holders" | grep -o '"[^"]*",pid=[0-9]*' | tr -d '"' | sort -u | paste -sd ' ')
    echo "port $port/$proto is in use by ${names:-another program}, and qlnd needs it." >&2
  done
  if ((busy)); then
    echo "Stop that program first (for a Samba host service: systemctl stop smbd nmbd), then run the demo again." >&2
    return 1
  fi
}

if [[ $(id -u) != 0 ]]; then
  echo "run as root: bash scripts/demo.sh${1:+ $1}  (or: sudo bash scripts/demo.sh${1:+ $1})" >&2
  exit 1
fi
case "${1:-start}" in
  stop) stop; exit ;;
  start) ;;
  *) echo "usage: bash scripts/demo.sh [start|stop]" >&2; exit 1 ;;
esac

if [[ -f "$pids" ]]; then
  read -r cm lockd_pid <"$pids" || true
  if runs "${cm:-}" "$qlnd" || runs "${lockd_pid:-}" "$lockd"; then
    echo "a demo is already running from $state; stop it first: bash scripts/demo.sh stop" >&2
    exit 1
  fi
  rm -f "$pids"
fi

# Without the name server only the session service's port matters.
case $nameserver in
  0) ports_free tcp:139 || exit 1 ;;
  1) ports_free tcp:139 udp:137 udp:138 || exit 1 ;;
  *) echo "QLN_DEMO_NAMESERVER is 0 or 1, not $nameserver" >&2; exit 1 ;;
esac

programs=(qlnd qlnlockd qlnprint pwdupdate qlncprint qlnmount)
client=$build/nfsgw/nfsgw_client  # the test suite's NFS version 2 client
if [[ "${QLN_DEMO_BUILD:-1}" == 0 ]]; then
  for program in "${programs[@]/#/$build/bin/}" "$client"; do
    [[ -x "$program" ]] || { echo "QLN_DEMO_BUILD=0, but $program is not built" >&2; exit 1; }
  done
else
  echo "== Debian packages"
  bash scripts/install-packages.sh scripts/demo-packages.txt

  echo "== building into $build"
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "${programs[@]}" nfsgw_client
fi

echo "== preparing $state"
if ! id -u "$user" >/dev/null 2>&1; then
  # The share's files are read and written as this Unix account.
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
  echo "created the Unix system account '$user' (remove it with: userdel $user)"
fi
"$python" scripts/demo_setup.py prepare "$state" "$user"
diag=$state/diag
profile=$state/qlnprofile

echo "== starting qlnlockd"
port_file=$diag/qlnlockd.port
rm -f "$port_file"
# setsid leaves the terminal's session; it execs in place, so $! is qlnlockd.
setsid "$lockd" --port 0 --port-file "$port_file" --log-dir "$diag" --error-log qlnlockd \
  </dev/null >>"$diag/qlnlockd.out" 2>&1 &
lockd_pid=$!
for _ in $(seq 100); do
  [[ -s "$port_file" ]] && break
  if ! kill -0 "$lockd_pid" 2>/dev/null; then
    echo "qlnlockd exited:" >&2
    cat "$diag/qlnlockd.out" "$diag/qlnlockd.log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
if [[ ! -s "$port_file" ]]; then
  echo "qlnlockd wrote no port file within 10 s" >&2
  kill -TERM "$lockd_pid"
  exit 1
fi
lockd_port=$(<"$port_file")
echo "qlnlockd answers on 127.0.0.1:$lockd_port (UDP), pid $lockd_pid"

echo "== starting qlnd"
rm -f "$profile/qlnd.pid" "$profile/session"
# qlnd forks into the background and its first process returns.
if ! QUORLE_DIR=$state _qlnlockd_port=$lockd_port _qlnlockd_pid=$lockd_pid \
  "$qlnd" --profile "$profile" --diag "$diag" </dev/null >>"$diag/qlnd.out" 2>&1; then
  echo "qlnd did not start:" >&2
  cat "$diag/qlnd.out" >&2
  kill -TERM "$lockd_pid"
  exit 1
fi
if ! ready=$("$python" scripts/demo_setup.py wait "$state" 30); then
  echo "qlnd is not answering; see $diag/qlnd.out and $diag/error.log" >&2
  cm=$(awk '{print $4}' "/proc/$(cat "$profile/qlnd.pid" 2>/dev/null)/stat" 2>/dev/null || true)
  echo "${cm:-} $lockd_pid" >"$pids"
  stop || true
  exit 1
fi
read -r cm sm <<<"$ready"
echo "$cm $lockd_pid" >"$pids"
chmod 0644 "$pids"
echo "qlnd answers NetBIOS session requests on 127.0.0.1:139 (connection manager pid $cm, session manager pid $sm)"

quoted_password=$(printf '%q' "$QLN_DEMO_PASSWORD")
uid=$(id -u "$user")
smb="-m NT1 --option='client min protocol=NT1' --option='client ntlmv2 auth=no'"
if [[ $nameserver == 1 ]]; then
  host=$(hostname -s | tr '[:lower:]' '[:upper:]')
  naming="on: $host<00> and <20> on every broadcast network of this host (UDP 137, 138)"
else
  naming="off (QLN_DEMO_NAMESERVER=1 bash scripts/demo.sh runs it)"
fi
cat <<EOF

The Quorle demo is running.

  Share:          //127.0.0.1/demo  ->  $state/share
  Printer:        //127.0.0.1/lp    ->  jobs kept in $state/printer/jobs
  SMB user:       $user
  Demo password:  $QLN_DEMO_PASSWORD   (a demo password; choose another with QLN_DEMO_PASSWORD=...)
  Profile:        $profile/current.prf
  Logs:           $diag
  Name server:    $naming

Connect with smbclient (SMB1, loopback only):

  smbclient //127.0.0.1/demo -U $user%$quoted_password $smb

List the shares (srvsvc on IPC\$):

  smbclient -L //127.0.0.1 -U $user%$quoted_password $smb

Print a file to the demo printer (qlnprint runs $state/printer/bin/addjob.sh,
which keeps the job in $state/printer/jobs):

  smbclient //127.0.0.1/lp -U $user%$quoted_password $smb -c 'print /etc/hostname'

Try the other programs on what runs now:

  # pwdupdate: a new user (with a Unix account of the same name) who then logs on
  useradd --system --no-create-home --shell /usr/sbin/nologin demo2
  $build/bin/pwdupdate --add $profile/authfile demo2 Second-2
  smbclient -L //127.0.0.1 -U demo2%Second-2 $smb

  # qlncprint: print, then list the queue (QLNC_BCAST: where it asks for NetBIOS names;
  # qlnd reads the queue at most every 10 s, so a new job may show a listing later)
  QLNC_BCAST=127.255.255.255 $build/bin/qlncprint //127.0.0.1/lp --print /etc/hostname --user $user --password $quoted_password
  QLNC_BCAST=127.255.255.255 $build/bin/qlncprint //127.0.0.1/lp --list --user $user --password $quoted_password

  # qlnmount: the NFS version 2 gateway on loopback (UDP 4242) for the user $user, who
  # reaches this qlnd as the machine "qlnd"; the test suite's NFS client lists through it
  $gateway $state/qlnmount/gateway.prf $state/qlnmount/user.prf $state/qlnmount/logs
  $python $here/scripts/demo_setup.py nfsls $client $uid $user/qlnd
  $python $here/scripts/demo_setup.py nfsls $client $uid $user/qlnd/demo

Stop the demo, qlnmount included (as root; or with sudo in front):

  bash scripts/demo.sh stop
EOF
