#!/usr/bin/env bash
# Builds everything and runs plugd on a new simulated board in the
# foreground.  Ctrl-C stops it; the board directory stays for another run
# (`build/plugsim run boards/NAME`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
name=${1:-plug-$(date +%Y%m%d-%H%M%S)}
mkdir -p boards
exec build/plugsim run "boards/$name" --new
