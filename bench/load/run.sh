#!/usr/bin/env bash
# Strangers and crowds at once: page loads and /ping under wrk, streamed questions, an ingestion
# and a password guesser against one server; errors, time-outs, p99s, lost chat-log rows, peaks.
#   bench/load/run.sh [build-dir] [seconds] [settle-seconds]
# Needs Debian's wrk (scripts/setup.sh --bench).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
if [ ! -x "$build/tidewell" ]; then
  cmake --build "$build" --target tidewell -j 2
fi
/usr/bin/python3 bench/load/load_bench.py --bin "$build/tidewell" --seconds "${2:-30}" --settle "${3:-60}"
