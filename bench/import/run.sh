#!/usr/bin/env bash
# The browser import's extraction times (bench/import/import_bench.mjs) against the server of
# <build-dir> (default build/release); needs web/node_modules, Debian's chromium and manpages-zh.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
TIDEWELL_BIN="$PWD/$build/tidewell" node bench/import/import_bench.mjs "${IMPORT_BENCH_ROUNDS:-3}"
