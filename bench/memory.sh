#!/usr/bin/env bash
# plugd's resident memory, idle and after 10,000 requests, on the host build
# and on the board's build under qemu-mips user emulation (bench/README.md).
# Expects build/ (scripts/build.sh) and build-mips/ (scripts/cross-build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
count=${COUNT:-10000}
echo "== host build: build/plugd"
build/bench/memory_bench --plugd build/plugd --count "$count"
echo
echo "== board build under emulation: build-mips/plugd (qemu-mips)"
PLUGD_LAUNCHER="qemu-mips -L /usr/mips-linux-gnu" \
  build/bench/memory_bench --plugd build-mips/plugd --count "$count"

# The emulator's own share: the same qemu-mips running a static program that
# only sleeps (the guest part of that is a few pages).
echo
echo "== emulator floor: qemu-mips running a static program that sleeps"
printf '#include <unistd.h>\nint main(void) { sleep(30); return 0; }\n' > build-mips/idle.c
mips-linux-gnu-gcc -static -Os -o build-mips/idle build-mips/idle.c
qemu-mips -L /usr/mips-linux-gnu build-mips/idle &
idle_pid=$!
sleep 3
grep -E '^(VmRSS|VmHWM)' /proc/$idle_pid/status
kill $idle_pid
wait $idle_pid 2>/dev/null || true
