#!/usr/bin/env bash
# Nearest five + neighbours at 100k and 1M sections: the in-memory vector index (1 and 2 threads)
# against sqlite-vec (today's path, 100k only unless SQL_1M=1), numpy sgemv (1 and 2 threads) and
# FAISS's flat index (python3-faiss), with this machine's read bandwidth measured in the same run
# as the floor. Also the index's load time at start and its memory per section.
#
#   bench/retrieval/run.sh [build-dir]        (SIZES=100000,1000000 ROUNDS=3)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
bin=$build/bench/retrieval/vi_bench
py=/usr/bin/python3
[ -x "$bin" ] || { echo "retrieval bench: $bin not built (cmake -DTIDEWELL_BENCH=ON)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
IFS=, read -ra sizes <<<"${SIZES:-100000,1000000}"
max=0
for n in "${sizes[@]}"; do ((n > max)) && max=$n; done
$py bench/retrieval/peers.py make "$work/vectors.f32" "$max" 5
has_faiss=1
$py -c "import faiss" 2>/dev/null || has_faiss=0

echo "| sections | isa | read bandwidth 1 / 2 threads → floor ms 1 / 2 | index 1 thread ms | index 2 threads ms | neighbours ms | nearest 5 + neighbours ms | sqlite-vec + neighbours ms | load ms | RSS |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for round in $(seq "${ROUNDS:-3}"); do
  for n in "${sizes[@]}"; do
    sql=1
    if ((n > 100000)) && [ -z "${SQL_1M:-}" ]; then sql=0; fi
    "$bin" --vec "$build/vec0.so" --vectors "$work/vectors.f32" --rows "$n" --work "$work" --sql "$sql"
    np1=$(OPENBLAS_NUM_THREADS=1 $py bench/retrieval/peers.py numpy "$work/vectors.f32" "$n" 1)
    np2=$(OPENBLAS_NUM_THREADS=2 $py bench/retrieval/peers.py numpy "$work/vectors.f32" "$n" 2)
    fa="–"
    if ((has_faiss)); then fa=$(OMP_NUM_THREADS=2 $py bench/retrieval/peers.py faiss "$work/vectors.f32" "$n" 2); fi
    echo "| $n | peers, round $round | numpy sgemv 1 / 2 threads: $np1 / $np2 ms | FAISS flat: $fa ms | | | | | | |"
  done
done
