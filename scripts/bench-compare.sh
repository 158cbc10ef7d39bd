#!/usr/bin/env bash
# Our RPC side by side with gRPC and haproxy's TCP relay on loopback, and a
# local daemon's call through zyn-proxy to a service behind a test hub beside
# the same call direct and through haproxy, and many local clients, each on a
# connection of its own, through zyn-proxy beside haproxy: installs the peers
# when missing (gRPC's C++ library and protoc plugin, haproxy, valgrind for
# profiling), configures a build with the benchmarks, builds the comparison
# programs (the daemon, the test hub and the scale client with them) and the
# scale test (rpc_transport_scale_bench, run by hand), and prints one table
# with the goal lines. Arguments go to zyn_compare (--seconds S per case,
# --rounds R, --idle N streams and idle clients, --no-tls, --clients N,... of
# the scale rows, --daemon-baseline PATH of another zyn-proxy build measured
# beside this one in paired rounds, --only SET,... of raw, direct, forwarded,
# memory, daemon, scale); progress goes to stderr as each set of rows
# finishes. The run is in
# a network namespace of its own (the daemon binds fixed ports), which needs
# root. With --rounds 5 a run takes about 13 minutes (2 s per case), plus the
# install and the build the first time; --only daemon about 2, --only scale
# about 2 more (twice each with a baseline).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(libgrpc++-dev protobuf-compiler-grpc haproxy valgrind)
source scripts/install-missing.sh
install_missing "${PACKAGES[@]}"

BUILD_DIR="${BUILD_DIR:-build-compare}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYN_BUILD_BENCH=ON ${CMAKE_EXTRA_ARGS:-}
cmake --build "$BUILD_DIR" -j"${JOBS:-8}" --target zyn_compare rpc_transport_scale_bench
exec "$BUILD_DIR/bench/compare/zyn_compare" "$@"
