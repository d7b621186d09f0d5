#!/usr/bin/env bash
# Runs every benchmark subject: bench/<subject>/run.sh <build-dir>, then ingestion through the API.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
for script in bench/*/run.sh; do
  echo "== $script"
  bash "$script" "$build" || echo "(benchmark $script failed)"
done
echo "== bench/chat/first_event.sh"
bash bench/chat/first_event.sh "$build" || echo "(benchmark bench/chat/first_event.sh failed)"
echo "== bench/knowledge/api_ingest.sh"
bash bench/knowledge/api_ingest.sh "$build" || echo "(benchmark bench/knowledge/api_ingest.sh failed)"
