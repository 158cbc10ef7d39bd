#!/usr/bin/env bash
# Our RPC side by side with gRPC and haproxy's TCP relay on loopback: installs
# the peers when missing (gRPC's C++ library and protoc plugin, haproxy,
# valgrind for profiling), configures a build with the benchmarks, builds the
# comparison programs and the scale test (rpc_transport_scale_bench, run by
# hand), and prints one table with the goal lines. Arguments go to
# zyn_compare (--seconds S per case, --rounds R, --idle N streams, --no-tls);
# progress goes to stderr as each set of rows finishes. With --rounds 5 a run
# takes about 10 minutes (2 s per case), plus the install and the build the
# first time.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(libgrpc++-dev protobuf-compiler-grpc haproxy valgrind)
source scripts/install-missing.sh
install_missing "${PACKAGES[@]}"

BUILD_DIR="${BUILD_DIR:-build-compare}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYN_BUILD_BENCH=ON ${CMAKE_EXTRA_ARGS:-}
cmake --build "$BUILD_DIR" -j"${JOBS:-8}" --target zyn_compare rpc_transport_scale_bench
exec "$BUILD_DIR/bench/compare/zyn_compare" "$@"
