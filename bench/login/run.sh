#!/usr/bin/env bash
# Login and landing-page benchmark: login round trips per second at 1 and 2 clients next to a
# bare OpenSSL PBKDF2 loop, and p50/p99 of /api/v1/land/get under wrk next to /ping; then
# password guessing: 60 parallel guessers and 300 throttled logins (guessing.py; pass it another
# build's tidewell with --bin to see both side by side).
#   bench/login/run.sh [build-dir] [rounds] [seconds-per-measurement]
# Needs Debian's wrk (scripts/setup.sh --bench) and a build with the tidewell and pbkdf2_bench targets.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
rounds=${2:-3}
seconds=${3:-10}
if [ ! -x "$build/tidewell" ] || [ ! -x "$build/bench/login/pbkdf2_bench" ]; then
  cmake --build "$build" --target tidewell pbkdf2_bench -j 2
fi
/usr/bin/python3 bench/login/compare.py --bin "$build/tidewell" --pbkdf2 "$build/bench/login/pbkdf2_bench" \
  --rounds "$rounds" --seconds "$seconds"
/usr/bin/python3 bench/login/guessing.py --bin "$build/tidewell" --seconds "$seconds"
