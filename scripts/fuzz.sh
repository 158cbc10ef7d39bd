#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and runs
# them side by side, each for a bounded time on a scratch copy of its seed
# corpus.
#
#   FUZZ_SECONDS   seconds per target (default 30)
#   FUZZ_BUILD_DIR build directory (default build-fuzz)
#   FUZZ_TARGETS   space-separated target names (default: all)
# Crashers are written to $FUZZ_BUILD_DIR/artifacts/<target>/; the script
# exits non-zero when any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET="${FUZZ_SECONDS:-30}"
BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
TARGETS="${FUZZ_TARGETS:-frame_read chunk_walk message_deserialize aph_config_read}"
CC_BIN="${FUZZ_CC:-clang-14}"
CXX_BIN="${FUZZ_CXX:-clang++-14}"

CC="$CC_BIN" CXX="$CXX_BIN" cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZYN_BUILD_FUZZ=ON -DZYN_BUILD_TESTS=OFF -DZYN_BUILD_BENCH=OFF >/dev/null

build_targets=()
for t in $TARGETS; do build_targets+=("fuzz_$t"); done
cmake --build "$BUILD_DIR" --target "${build_targets[@]}"

# The targets run side by side, each on one core.
pids=()
for t in $TARGETS; do
  corpus="$BUILD_DIR/corpus/$t"
  artifacts="$BUILD_DIR/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  echo "== fuzz_$t for ${SECONDS_PER_TARGET}s"
  "$BUILD_DIR/fuzz/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" 2>"$BUILD_DIR/fuzz_$t.log" &
  pids+=($!)
done
status=0
i=0
for t in $TARGETS; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz_$t FAILED; see $BUILD_DIR/fuzz_$t.log and $BUILD_DIR/artifacts/$t/" >&2
    tail -n 40 "$BUILD_DIR/fuzz_$t.log" >&2
    status=1
  else
    echo "== fuzz_$t"
    grep -E "^stat::number_of_executed_units|^Done" "$BUILD_DIR/fuzz_$t.log" || true
  fi
  i=$((i + 1))
done
exit $status
