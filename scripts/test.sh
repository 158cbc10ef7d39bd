#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs every test.
# BUILD_DIR, BUILD_TYPE and CMAKE_EXTRA_ARGS are passed on to setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" ${CTEST_EXTRA_ARGS:-}
