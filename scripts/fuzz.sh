#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number
# of seconds (default 60) over its corpus in fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
bash scripts/deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLUGD_FUZZ=ON -DPLUGD_TESTS=OFF -DPLUGD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"
for bin in build-fuzz/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin" _fuzz)
  corpus=fuzz/corpus/$name
  work=$(mktemp -d)
  echo "fuzz $name for ${secs}s"
  # New inputs go to a scratch directory; the kept corpus is only read.
  "$bin" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 "$work" "$corpus" 2>&1 | tail -n 12
  rm -rf "$work"
done
