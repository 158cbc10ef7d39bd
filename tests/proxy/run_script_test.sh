#!/usr/bin/env bash
# scripts/run.sh on a built tree, without set-up and without a terminal, in
# both forms:
# - the whole node (no arguments): every "cast: ..." line that says where to
#   look appears (hubs attached and master found, the controller handshake
#   and the CCP session, a local daemon's call through :4096 answered, the
#   command socket's get/aph-conn-status with both hubs connected, the
#   health agent's metric, alarms, logs); the daemon answers a daemon-health echo on 127.0.0.1:4096; a
#   SIGINT (Ctrl-C) to the script stops the daemon first, with status 0 and
#   "[PROXY-MAIN] Done" as its last main line, then every peer; no process
#   of the cast is left;
# - --daemon-only: the daemon comes up under a fresh root, answers the echo,
#   and a SIGTERM to the script stops it with status 0 and "[PROXY-MAIN]
#   Done" as its last main line, then the database; nothing says a file of
#   the default root is missing.
#   run_script_test.sh SOURCE_DIR BUILD_DIR HEALTH_ECHO
set -euo pipefail
# In a network namespace of its own where one can be made, so that the
# daemon's fixed port 4096 meets no other run on the machine.
if [[ -z "${ZYN_OWN_NETNS:-}" ]] && unshare -n true 2> /dev/null; then
  exec unshare -n env ZYN_OWN_NETNS=1 bash -c '/bin/ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
source_dir="$1" build_dir="$2" health_echo="$3"
work="$(mktemp -d)"
# On a failure the script is stopped as an operator would (it stops what it
# started, which runs in sessions of its own).
cleanup() {
  if [[ -n "${script_pid:-}" ]] && kill -0 "$script_pid" 2> /dev/null; then
    kill -TERM "$script_pid" 2> /dev/null || true
    wait "$script_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts run.sh with `$@` under root $work/$name, its output in $out. A
# background job of a script ignores SIGINT; env gives it back, as a shell
# gives it to a command in the foreground.
start() {
  name="$1"
  shift
  step "run.sh${*:+ $*} under root $name"
  out="$work/$name.txt"
  : > "$out"
  ZYN_RUN_NO_SETUP=1 BUILD_DIR="$build_dir" ZYN_RUN_ROOT="$work/$name" \
    env --default-signal=INT bash "$source_dir/scripts/run.sh" "$@" > "$out" 2>&1 < /dev/null &
  script_pid=$!
}
# Each step is announced with the time, so that a run that stops short
# shows where.
step() { echo "$(date +%T.%N | cut -c1-12) $*"; }
# What the run printed, then the last lines of each of its logs.
fail() {
  cat "$out"
  local log
  for log in "$work/$name"/var/log/cast/*.log "$work/$name"/var/log/cast/*.err; do
    [[ -s "$log" ]] || continue
    echo "--- last lines of $log"
    tail -n 15 "$log" | cut -c1-400
  done
  step "FAIL: $1"
  exit 1
}
# A step's longest wait: far beyond a healthy run's few seconds, below the
# test's own time-out, so that a run that hangs is shown.
bound=150
# Waits for a line holding `text` as it is written; an early end of run.sh
# ends the wait too.
await() {
  ( timeout "$bound" tail -n +1 -f --pid="$script_pid" "$out" | grep -m 1 -qF -- "$1" ) || true
  grep -qF -- "$1" "$out" || fail "no '$1'"
}
# Waits for run.sh to end; its status in `status`.
await_end() {
  timeout "$bound" tail -f --pid="$script_pid" /dev/null || true
  kill -0 "$script_pid" 2> /dev/null && fail "run.sh did not end within $bound s"
  status=0
  wait "$script_pid" || status=$?
  script_pid=""
}
echo_answers() {
  local answer
  answer="$("$health_echo" tcp://127.0.0.1:4096 hello-from-run-sh)"
  [[ "$answer" == "echo hello-from-run-sh" ]] || fail "echo answered '$answer'"
  kill -0 "$script_pid" || fail "run.sh did not stay up"
}
# Sends `signal` to run.sh and checks it ended with status 0.
stop() {
  step "SIG$1 to run.sh"
  kill "-$1" "$script_pid"
  await_end
  [[ "$status" == 0 ]] || fail "run.sh ended with $status after SIG$1"
}

# --- the whole node
start cast
await "cast: logs: "
for line in "cast: hubs attached, master found" "cast: controller handshake: " "Changing state to Active" \
  "cast: CCP session with controller A" "is_current_controller: true" \
  "cast: a local daemon's call through tcp://127.0.0.1:4096 to service://quorix.zyn.test.Echo behind the hubs: answered \"hello from a local daemon\"" \
  '"UUID":"aaaaaaaa-0000-4000-8000-00000000000a","STATUS":"CONNECTED"' \
  '"UUID":"bbbbbbbb-0000-4000-8000-00000000000b","STATUS":"CONNECTED"' \
  'the daemon'"'"'s health metric: ok key: "kvo-health-monitor.zyn-proxy.zyn-proxy.all"' "cast: alarms: "; do
  grep -qF -- "$line" "$out" || fail "no '$line'"
done
# The command socket from the operator's side too.
appctl="$(grep -o '(ovs-appctl: [^)]*)' "$out" | sed 's/(ovs-appctl: //; s/)$//')"
socket="$work/cast/var/run/quorix/zyn-proxy/zyn-proxy-cli"
"$appctl" -t "$socket" get/aph-conn-status | grep -q '"CONNECTED"' || fail "no answer on $socket"
echo_answers
# Every process of the cast, by the pids it printed.
pids="$(grep -o '(pid [0-9]*)' "$out" | grep -o '[0-9]*' | tr '\n' ' ')"
[[ -n "$pids" ]] || fail "no pids printed"
stop INT
daemon_log="$work/cast/var/log/cast/daemon.log"
last_main="$(grep '\[PROXY-MAIN\]' "$daemon_log" | tail -n 1)"
[[ "$last_main" == *"[PROXY-MAIN] Done"* ]] || fail "last main line: $last_main"
grep -q 'cast: stopping on SIGTERM: the daemon first, then the peers' "$out" || fail "no stop line"
grep -q 'cast: zyn-proxy ended with status 0' "$out" || fail "the daemon did not end with 0"
# The daemon ended before the peers were stopped.
stopping="$(grep -n 'cast: zyn-proxy ended with status' "$out" | cut -d: -f1)"
peers_stopped="$(grep -n 'cast: peers stopped: ' "$out" | cut -d: -f1)"
[[ -n "$peers_stopped" && "$stopping" -lt "$peers_stopped" ]] || fail "not stopped in order"
grep -q 'run.sh: the cast ended with status 0' "$out" || fail "no end line"
for pid in $pids; do
  if kill -0 "$pid" 2> /dev/null; then fail "process $pid is left"; fi
done

# Every process of the cast's session (the cast leads it; the peers and the
# daemon are its children) is gone, and no fixed port is held. An exited
# child not yet reaped (a sanitizer build's symbolizer, say) holds nothing
# and is not counted.
nothing_left() {
  local cast_pid="$1" left
  left="$(ps -e -o sid=,pid=,stat=,args= | awk -v sid="$cast_pid" '$1 == sid && $3 !~ /^Z/')"
  [[ -z "$left" ]] || fail "left behind: $left"
  if ss -Hltn | grep -E ':(4096|9004|4098|4993|4999|2480|2080)\b'; then fail "a fixed port is still bound"; fi
}
cast_pid_of() { grep -o 'starting the cast (pid [0-9]*' "$out" | grep -o '[0-9]*$'; }

# --- a second run in the same root attaches too
start cast
await "cast: logs: "
grep -qF 'answered "hello from a local daemon"' "$out" || fail "the second run's call was not answered"
grep -qF '"UUID":"bbbbbbbb-0000-4000-8000-00000000000b","STATUS":"CONNECTED"' "$out" ||
  fail "the second run's hubs are not connected"
# The stored session reads as text: uuid and address.
grep -qF 'controller_uuid: a0000000-0000-4000-8000-00000000000a address: 127.0.0.1' "$out" ||
  fail "the stored session is not shown as text"
cast_pid="$(cast_pid_of)"
stop INT
nothing_left "$cast_pid"

# --- a stop signal while the cast starts, at two moments: as it starts its
# peers, and once the daemon starts (before it is attached)
n=0
for moment in "run.sh: starting the cast" "[PROXY-MAIN] Start zyn proxy"; do
  n=$((n + 1))
  start "early$n"
  if [[ "$moment" == "run.sh:"* ]]; then
    await "$moment"
  else
    await "run.sh: starting the cast"
    daemon_log="$work/early$n/var/log/cast/daemon.log"
    ( timeout "$bound" tail -n +1 -F --pid="$script_pid" "$daemon_log" 2> /dev/null | grep -m 1 -qF -- "$moment" ) || true
    grep -qF -- "$moment" "$daemon_log" || fail "the daemon did not start"
  fi
  cast_pid="$(cast_pid_of)"
  stop TERM
  # As the peers start, the stop comes before any of them is up (the cast
  # does not wait for the attachment first); once the daemon runs, it is
  # stopped first.
  if [[ "$n" == 1 ]]; then
    grep -qE 'cast: stopped on SIGTERM while starting|run.sh: the cast was stopped before it started anything' \
      "$out" || fail "no stop while starting"
  else
    grep -qE 'cast: (stopped on SIGTERM while starting|zyn-proxy ended with status 0)' "$out" ||
      fail "no orderly stop after a SIGTERM at '$moment'"
  fi
  nothing_left "$cast_pid"
done

# --- the daemon dies: the cast notices, says how and stops the peers
start dies
await "cast: logs: "
daemon_pid="$(grep -o 'cast: zyn-proxy (pid [0-9]*' "$out" | grep -o '[0-9]*$')"
cast_pid="$(cast_pid_of)"
step "SIGKILL to the daemon"
kill -KILL "$daemon_pid"
await_end
[[ "$status" == 137 ]] || fail "run.sh ended with $status after the daemon was killed"
grep -qF "cast: zyn-proxy ended by itself: killed by SIGKILL" "$out" || fail "the death was not told"
grep -qF "cast: peers stopped: " "$out" || fail "the peers were not stopped"
# Its last lines follow the death line.
[[ "$(sed -n '/ended by itself/,$p' "$out" | grep -c 'level=')" -gt 0 ]] || fail "no last lines shown"
nothing_left "$cast_pid"

# --- the daemon and the database only
start daemon --daemon-only
await '[PROXY-MAIN] Start main provider'
for data in events.json varbinds.json; do
  cmp -s "$source_dir/monitoring/data/$data" \
    "$work/daemon/opt/quorix/zyn-monitoring/python/zyn_monitoring/$data" || fail "no $data"
done
echo_answers
stop TERM
last_main="$(grep '\[PROXY-MAIN\]' "$out" | tail -n 1)"
[[ "$last_main" == *"[PROXY-MAIN] Done"* ]] || fail "last main line: $last_main"
grep -q 'run.sh: zyn-proxy ended with status 0' "$out" || fail "no end line"
# The default root holds every file the daemon reads at start.
if grep -E 'Error reading supported versions file|Error processing event varbinds' "$out"; then
  fail "a default file is missing"
fi
[[ -f "$work/daemon/etc/quorix/zyn/zyn-proxy.xml" && -d "$work/daemon/var/run/quorix/zyn" ]] || fail "root not laid out"
step "PASS"
