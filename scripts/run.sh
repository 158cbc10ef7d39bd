#!/usr/bin/env bash
# Runs the daemon on this machine. Does the set-up of scripts/test.sh
# (installs what is missing, builds into build/) for the programs it runs
# only (scripts/test.sh builds everything), then:
#
#   scripts/run.sh                 the whole node: under the root (default
#                                  build/run, kept between runs) the
#                                  configuration database, the alarms
#                                  provider, two test hubs playing the
#                                  management plane (hub A holds the master
#                                  MP), two test controllers, the local
#                                  daemons and the threat detector, then
#                                  zyn-proxy as a bare-metal node
#                                  ("zyn-bms"), all as zyn_system_cast starts
#                                  them (tests/system/cast.h); it prints
#                                  where to look ("cast: ..." lines).
#   scripts/run.sh --daemon-only [ARGS]
#                                  the daemon alone with the database:
#                                  lays out the root with the default
#                                  configuration of scripts/default-root
#                                  (files already there are not replaced)
#                                  and the daemon's events catalogue and
#                                  varbind map, starts zyn-cavedb-server on
#                                  its default endpoint, then zyn-proxy
#                                  (with ARGS) in the foreground.
#
# Ctrl-C or SIGTERM stops everything in order (the daemon first), at any
# moment once the programs are built; the script ends with the daemon's exit
# status. When the daemon ends by itself, the cast says how and shows its
# last lines, stops the peers and ends non-zero. The whole node uses the
# host's fixed ports 4096, 9004, 4098, 4993, 4999, 2480 and 2080.
#
#   ZYN_RUN_ROOT     the root directory (default build/run)
#   ZYN_RUN_NO_SETUP when 1, skips the set-up and uses the built tree as is
#   BUILD_DIR, BUILD_TYPE, CMAKE_EXTRA_ARGS  passed on to setup.sh
set -euo pipefail
cd "$(dirname "$0")/.."

daemon_only=0
if [[ "${1:-}" == "--daemon-only" ]]; then
  daemon_only=1
  shift
fi

if [[ "${ZYN_RUN_NO_SETUP:-0}" != 1 ]]; then
  if [[ "$daemon_only" == 1 ]]; then
    echo "run.sh: set-up for zyn-proxy and zyn-cavedb-server only (scripts/test.sh builds everything)"
    scripts/setup.sh zyn-proxy zyn-cavedb-server
  else
    # The cast's program and every program it starts.
    echo "run.sh: set-up for the programs of the run only: zyn-proxy, zyn-cavedb-server, the test peers and" \
      "zyn_system_cast (from a fresh clone about 5 minutes on 4 cores; scripts/test.sh builds everything)"
    scripts/setup.sh zyn_system_cast_program
  fi
fi

BUILD_DIR="${BUILD_DIR:-build}"
ROOT="${ZYN_RUN_ROOT:-$BUILD_DIR/run}"
mkdir -p "$ROOT"
ROOT="$(cd "$ROOT" && pwd)"

if [[ "$daemon_only" != 1 ]]; then
  [[ $# == 0 ]] || { echo "run.sh: arguments go with --daemon-only" >&2; exit 1; }
  CAST="$BUILD_DIR/tests/system/zyn_system_cast"
  [[ -x "$CAST" ]] || { echo "run.sh: $CAST is not built" >&2; exit 1; }
  # In a session of its own, so that a Ctrl-C reaches only this script,
  # which asks the cast to stop in order.
  # A signal that comes before the pid is known is passed on once it is.
  cast_pid=""
  stop_asked=0
  stop_cast() {
    stop_asked=1
    if [[ -n "$cast_pid" ]]; then kill -TERM "$cast_pid" 2> /dev/null || true; fi
  }
  trap stop_cast INT TERM
  setsid "$CAST" --root "$ROOT" &
  cast_pid=$!
  if [[ "$stop_asked" == 1 ]]; then stop_cast; fi
  echo "run.sh: starting the cast (pid $cast_pid) under $ROOT; it prints where to look once the daemon is attached (about 10 s)"
  status=0
  while kill -0 "$cast_pid" 2> /dev/null; do
    wait "$cast_pid" && status=0 || status=$?
  done
  trap - INT TERM
  # A stop that comes before the cast takes its signals (the first thing it
  # does, before it starts anything) ends it by the signal itself.
  if [[ "$stop_asked" == 1 && "$status" == 143 ]]; then
    echo "run.sh: the cast was stopped before it started anything"
    exit 0
  fi
  echo "run.sh: the cast ended with status $status"
  exit "$status"
fi
PROXY="$BUILD_DIR/proxy/zyn-proxy"
CAVEDB="$BUILD_DIR/services/cavedb/server/zyn-cavedb-server"
for program in "$PROXY" "$CAVEDB"; do
  [[ -x "$program" ]] || { echo "run.sh: $program is not built" >&2; exit 1; }
done

# The default configuration, without replacing what an earlier run (or the
# operator) left in the root; and the directories the daemon writes to.
cp -rn scripts/default-root/etc "$ROOT"/
mkdir -p "$ROOT/var/run/quorix/zyn" "$ROOT/var/spool/snmp" "$ROOT/var/log/quorix/zyn"
# The daemon's events catalogue and SNMP varbind map belong to the build:
# always the current ones.
catalogue_dir="$ROOT/opt/quorix/zyn-monitoring/python/zyn_monitoring"
mkdir -p "$catalogue_dir"
cp monitoring/data/events.json "$catalogue_dir/events.json"
cp monitoring/data/varbinds.json "$catalogue_dir/varbinds.json"

# Both programs run in sessions of their own, so that a Ctrl-C reaches only
# this script, which stops them in order.
cavedb_log="$ROOT/var/log/quorix/zyn/zyn-cavedb-server.log"
: > "$cavedb_log"
setsid "$CAVEDB" > "$cavedb_log" 2>&1 &
cavedb_pid=$!
for _ in $(seq 100); do
  grep -q '^listening ' "$cavedb_log" && break
  kill -0 "$cavedb_pid" 2> /dev/null || { cat "$cavedb_log" >&2; echo "run.sh: zyn-cavedb-server ended" >&2; exit 1; }
  sleep 0.1
done
grep -q '^listening ' "$cavedb_log" || { echo "run.sh: zyn-cavedb-server does not listen" >&2; kill "$cavedb_pid"; exit 1; }
echo "run.sh: root $ROOT; zyn-cavedb-server $(head -n 1 "$cavedb_log")"

proxy_pid=""
stop_asked=0
stop_proxy() {
  stop_asked=1
  if [[ -n "$proxy_pid" ]]; then kill -TERM "$proxy_pid" 2> /dev/null || true; fi
}
trap stop_proxy INT TERM

ZYN_ROOT="$ROOT" setsid "$PROXY" "$@" &
proxy_pid=$!
if [[ "$stop_asked" == 1 ]]; then stop_proxy; fi
status=0
# A trapped signal ends `wait` early; wait again until the daemon is gone.
while kill -0 "$proxy_pid" 2> /dev/null; do
  wait "$proxy_pid" && status=0 || status=$?
done
trap - INT TERM

kill -TERM "$cavedb_pid" 2> /dev/null || true
wait "$cavedb_pid" 2> /dev/null || true
echo "run.sh: zyn-proxy ended with status $status"
exit "$status"
