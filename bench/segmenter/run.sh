#!/usr/bin/env bash
# Segmenter benchmark: our cutter against python3-jieba, @node-rs/jieba and nodejieba over the
# Chinese man pages, one call per line, accurate mode with the HMM.
#   bench/segmenter/run.sh [build-dir] [rounds]
# Needs scripts/setup.sh --bench (npm peers) and a build with the segmenter_bench target.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
rounds=${2:-3}
bench="$build/bench/segmenter_bench"
if [ ! -x "$bench" ]; then
  cmake --build "$build" --target segmenter_bench -j 2
fi
mkdir -p bench/out/segmenter
corpus=bench/out/segmenter/corpus.txt
if [ ! -s "$corpus" ] || [ bench/segmenter/make_corpus.py -nt "$corpus" ]; then
  /usr/bin/python3 bench/segmenter/make_corpus.py "$corpus"
fi
/usr/bin/python3 bench/segmenter/compare.py --bench "$bench" --corpus "$corpus" --rounds "$rounds"
