#!/usr/bin/env bash
# Runs every benchmark subject: bench/<subject>/run.sh <build-dir>.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
for script in bench/*/run.sh; do
  echo "== $script"
  bash "$script" "$build" || echo "(benchmark $script failed)"
done
