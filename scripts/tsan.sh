#!/usr/bin/env bash
# Builds everything with ThreadSanitizer into build-tsan/ (or $BUILD_DIR) and
# runs the unit and system tests under it; any data race fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
BUILD_DIR=${BUILD_DIR:-build-tsan} BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  CMAKE_ARGS="-DPLUGD_TSAN=ON -DPLUGD_BENCH=OFF ${CMAKE_ARGS:-}" bash scripts/test.sh "$@"
