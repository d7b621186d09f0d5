#!/usr/bin/env bash
# Question-answering benchmark against the fake provider: the latency the server adds before the
# provider call, and many questions streaming long answers at once.
#   bench/chat/run.sh [build-dir] [questions-for-latency] [clients] [pieces]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
if [ ! -x "$build/tidewell" ]; then
  cmake --build "$build" --target tidewell -j 2
fi
/usr/bin/python3 bench/chat/chat_bench.py --bin "$build/tidewell" --questions "${2:-300}" \
  --clients "${3:-100}" --pieces "${4:-2000}"
