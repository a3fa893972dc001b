#!/usr/bin/env bash
# The test suite on the board's build (big-endian MIPS32):
#   - the unit tests, built for the board, run under qemu-mips user emulation;
#   - the system tests, host programs like plugsim and plugctl, start the
#     board's plugd under emulation (PLUGD_EXE, PLUGD_LAUNCHER) on simulated
#     boards and talk to it from the host.
# Builds what is missing first (scripts/cross-build.sh, scripts/build.sh).
#
# Environment: SYSTEM_TESTS, a ctest -R pattern choosing system tests (default
# all of them); UNIT_TESTS=OFF or SYSTEM_TESTS=none to skip a part; JOBS (2).
# Extra arguments go to both ctest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-2}
target_dir=${TARGET_BUILD_DIR:-build-mips}
host_dir=${BUILD_DIR:-build}
sysroot=/usr/mips-linux-gnu

bash scripts/cross-build.sh
BUILD_DIR=$host_dir bash scripts/build.sh

status=0
if [ "${UNIT_TESTS:-ON}" != OFF ]; then
  echo "== unit tests on the board's build (qemu-mips)"
  (cd "$target_dir" && ctest --output-on-failure -j"$jobs" --timeout 600 -L unit "$@") || status=1
fi
if [ "${SYSTEM_TESTS:-}" != none ]; then
  echo "== system tests against the board's plugd (qemu-mips)"
  select=()
  [ -n "${SYSTEM_TESTS:-}" ] && select=(-R "$SYSTEM_TESTS")
  (cd "$host_dir" && PLUGD_EXE="$root/$target_dir/plugd" PLUGD_LAUNCHER="qemu-mips -L $sysroot" \
    ctest --output-on-failure -j"$jobs" --timeout 600 -L system "${select[@]}" "$@") || status=1
fi
exit $status
