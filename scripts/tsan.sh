#!/usr/bin/env bash
# Builds the tests with clang and ThreadSanitizer (ZYN_TSAN) in their own
# build directory and runs every test under it. A race report fails the test
# that made it.
#
#   TSAN_BUILD_DIR build directory (default build-tsan)
#   TSAN_CC/TSAN_CXX compilers (default clang-14 / clang++-14)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${TSAN_BUILD_DIR:-build-tsan}"
CC_BIN="${TSAN_CC:-clang-14}"
CXX_BIN="${TSAN_CXX:-clang++-14}"

CC="$CC_BIN" CXX="$CXX_BIN" cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYN_TSAN=ON -DZYN_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

symbolizer="$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)"
export TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp${symbolizer:+ external_symbolizer_path=$symbolizer} ${TSAN_OPTIONS:-}"
# One run over every test of the build, so that the slow ones overlap.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" ${CTEST_EXTRA_ARGS:-}
