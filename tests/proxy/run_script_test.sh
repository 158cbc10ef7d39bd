#!/usr/bin/env bash
# scripts/run.sh on a built tree, without set-up and without a terminal:
# the daemon comes up under a fresh root, answers a daemon-health echo on
# 127.0.0.1:4096, and a SIGTERM to the script stops it with status 0 and
# "[PROXY-MAIN] Done" as its last main line, then the database; nothing
# says a file of the default root is missing.
#   run_script_test.sh SOURCE_DIR BUILD_DIR HEALTH_ECHO
set -euo pipefail
# In a network namespace of its own where one can be made, so that the
# daemon's fixed port 4096 meets no other run on the machine.
if [[ -z "${ZYN_OWN_NETNS:-}" ]] && unshare -n true 2> /dev/null; then
  exec unshare -n env ZYN_OWN_NETNS=1 bash -c '/bin/ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
source_dir="$1" build_dir="$2" health_echo="$3"
work="$(mktemp -d)"
# On a failure the script is stopped as an operator would (it stops the
# daemon and the database, which run in sessions of their own).
cleanup() {
  if [[ -n "${script_pid:-}" ]] && kill -0 "$script_pid" 2> /dev/null; then
    kill -TERM "$script_pid" 2> /dev/null || true
    wait "$script_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
out="$work/out.txt"
: > "$out"

ZYN_RUN_NO_SETUP=1 BUILD_DIR="$build_dir" ZYN_RUN_ROOT="$work/root" \
  bash "$source_dir/scripts/run.sh" > "$out" 2>&1 < /dev/null &
script_pid=$!

# Waits for the start-up line as it is written (bounded by the test's own
# time-out); an early end of run.sh ends the wait too.
( tail -n +1 -f --pid="$script_pid" "$out" | grep -m 1 -q '\[PROXY-MAIN\] Start main provider' ) || true
grep -q '\[PROXY-MAIN\] Start main provider' "$out" || { cat "$out"; echo "FAIL: no start-up"; exit 1; }

for data in events.json varbinds.json; do
  cmp -s "$source_dir/monitoring/data/$data" \
    "$work/root/opt/quorix/zyn-monitoring/python/zyn_monitoring/$data" || { echo "FAIL: no $data"; exit 1; }
done

answer="$("$health_echo" tcp://127.0.0.1:4096 hello-from-run-sh)"
[[ "$answer" == "echo hello-from-run-sh" ]] || { cat "$out"; echo "FAIL: echo answered '$answer'"; exit 1; }
kill -0 "$script_pid" || { echo "FAIL: run.sh did not stay up"; exit 1; }

kill -TERM "$script_pid"
status=0
wait "$script_pid" || status=$?
[[ "$status" == 0 ]] || { cat "$out"; echo "FAIL: run.sh ended with $status"; exit 1; }
last_main="$(grep '\[PROXY-MAIN\]' "$out" | tail -n 1)"
[[ "$last_main" == *"[PROXY-MAIN] Done"* ]] || { cat "$out"; echo "FAIL: last main line: $last_main"; exit 1; }
grep -q 'run.sh: zyn-proxy ended with status 0' "$out" || { cat "$out"; echo "FAIL: no end line"; exit 1; }
# The default root holds every file the daemon reads at start.
if grep -E 'Error reading supported versions file|Error processing event varbinds' "$out"; then
  echo "FAIL: a default file is missing"; exit 1
fi
[[ -f "$work/root/etc/quorix/zyn/zyn-proxy.xml" && -d "$work/root/var/run/quorix/zyn" ]] || {
  echo "FAIL: root not laid out"; exit 1; }
echo "PASS"
