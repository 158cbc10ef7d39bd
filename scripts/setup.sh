#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, then configures and
# builds into build/. Safe to run again: installs only what is missing.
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
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" ${CMAKE_EXTRA_ARGS:-}
cmake --build "$BUILD_DIR" -j"$(nproc)"
