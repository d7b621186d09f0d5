#!/usr/bin/env bash
# The approximate index (knowledge::ApproxIndex over hnswlib) against hnswlib itself from Python
# (python3-hnswlib), same M / ef_construction / ef and build threads, same vectors and questions:
# build time, p50 of one nearest-five search, recall@5 against the exact five (the exact index's
# p50 beside it) and the memory per section the graph adds. Two kinds of vectors:
# - clustered synthetic vectors (peers.py clustered says how they are made), at SIZES;
# - embeddings of real text: every section (chunk 100, no overlap) of Debian's manpages-zh
#   (bench/segmenter/make_corpus.py) through the stand-in model (the bge-small-zh shape with random
#   weights, as bench/knowledge), questions the first 30 characters of 52 held-out paragraphs.
# Random unit vectors are left out on purpose: every point is about as far as every other, and no
# graph finds the nearest there (hnswlib at ef=64: recall@5 0.08).
#
#   bench/retrieval/approx.sh [build-dir]   (SIZES=100000,1000000 M=16 EFC=200 EF=64 THREADS=2 REAL=1)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
bin=$build/bench/retrieval/approx_bench
py=/usr/bin/python3
[ -x "$bin" ] || { echo "approx bench: $bin not built (cmake -DTIDEWELL_BENCH=ON)"; exit 1; }
$py -c "import hnswlib" 2>/dev/null || { echo "approx bench: python3-hnswlib missing (scripts/setup.sh --bench)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
m=${M:-16} efc=${EFC:-200} ef=${EF:-64} threads=${THREADS:-2}
IFS=, read -ra sizes <<<"${SIZES:-100000,1000000}"
max=0
for n in "${sizes[@]}"; do ((n > max)) && max=$n; done

echo "| sections | settings | index | build | search p50 | recall@5 | exact index p50 | memory |"
echo "|---|---|---|---|---|---|---|---|"
run() {  # file rows what
  echo "| $2 $3 | | | | | | | |"
  "$bin" --vectors "$1" --rows "$2" --m "$m" --efc "$efc" --ef "$ef" --threads "$threads"
  OMP_NUM_THREADS=$threads $py bench/retrieval/peers.py hnsw "$1" "$2" "$threads" "$m" "$efc" "$ef"
}
$py bench/retrieval/peers.py clustered "$work/clustered.f32" "$max" 5
for n in "${sizes[@]}"; do run "$work/clustered.f32" "$n" "clustered synthetic"; done
if [ "${REAL:-1}" = 1 ]; then
  $py tests/fixtures/make_test_model.py --out "$work/model" --seed 11 --hidden 512 --layers 4 --heads 8 \
      --intermediate 2048 --max-pos 512 --vocab tests/fixtures/vocab-zh-21128.txt >/dev/null
  $py bench/segmenter/make_corpus.py "$work/corpus.txt" --max-bytes 40000000
  n=$("$bin" --embed --model "$work/model" --corpus "$work/corpus.txt" --rows 0 --chunk 100 --vectors "$work/real.f32")
  run "$work/real.f32" "$n" "real-text embeddings"
fi
