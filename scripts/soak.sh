#!/usr/bin/env bash
# The fault soak: the whole daemon on this machine, local clients calling
# through it without pause while peers are killed, stopped, restarted, cut
# off and their connections dropped, the controller list reloaded and the
# client certificate rotated. Builds zyn_system_soak (and the programs it
# runs) into BUILD_DIR when needed, then runs it.
#
#   scripts/soak.sh [--seconds N] [other zyn_system_soak options]
#
# Default 1800 s; CI runs --seconds 120. Needs root (network namespaces,
# nftables: scripts/setup.sh installs nft). Exit status 0 on pass.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build}"
args=("$@")
seconds_given=0
for a in "${args[@]}"; do
  [ "$a" = "--seconds" ] && seconds_given=1
done
[ "$seconds_given" = 1 ] || args=(--seconds 1800 "${args[@]}")

for tool in ip nft; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "soak: $tool not found (scripts/setup.sh installs it)" >&2
    exit 2
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "soak: needs root (network namespaces and nftables)" >&2
  exit 2
fi

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  scripts/build-openvswitch.sh
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
cmake --build "$BUILD_DIR" -j"${SOAK_JOBS:-$(nproc)}" --target zyn_system_soak >"$log" 2>&1 || {
  tail -40 "$log"
  exit 2
}
rm -f "$log"
trap - EXIT
exec "$BUILD_DIR/bench/system/zyn_system_soak" "${args[@]}"
