#!/usr/bin/env bash
# Builds everything and runs the whole test suite (unit and system tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j"$(( $(nproc) * 2 ))" --timeout 600 "$@"
