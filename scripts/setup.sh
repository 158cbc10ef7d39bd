#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, then configures and
# builds into build/. Safe to run again: installs only what is missing.
#
#   scripts/setup.sh [TARGET...]   builds only the named targets (and what
#                                  they need); none: everything
#   JOBS   parallel build jobs (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-system1.81-dev libboost-thread1.81-dev
  libboost-chrono1.81-dev libboost-date-time1.81-dev libboost-filesystem1.81-dev
  libboost-program-options1.81-dev libboost-json1.81-dev
  libprotobuf-dev protobuf-compiler libprotoc-dev
  libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  rsyslog python3 python3-protobuf
  iproute2 net-tools curl nftables socat
  clang-14 libclang-rt-14-dev clang-format-14
  snmp snmptrapd
  openvswitch-source
)

source scripts/install-missing.sh
install_missing "${PACKAGES[@]}"

# The Open vSwitch library from its source package, once (kept in
# build/openvswitch for every build directory).
scripts/build-openvswitch.sh

BUILD_DIR="${BUILD_DIR:-build}"
BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  echo "== Configuring $BUILD_DIR (about 10 s)"
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" ${CMAKE_EXTRA_ARGS:-}
if [ $# -gt 0 ]; then
  echo "== Building $* into $BUILD_DIR (a first build takes minutes; later ones only what changed)"
  cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target "$@"
else
  echo "== Building everything into $BUILD_DIR (a first build takes about 10 minutes on 4 cores)"
  cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}"
fi
