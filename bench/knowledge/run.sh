#!/usr/bin/env bash
# Knowledge base figures in one run: a document added through the data operation (split, cut,
# embed in batches, one write transaction) against the embedder's own batch throughput over the
# same sections, then retrieval latency at 1k, 10k and 100k stored sections with the share of
# cutting + embedding the question against SQL (nearest five + neighbours), the whole question with
# the in-memory vector index instead of the vector table, the neighbour lookups
# by rowid against the filtered lookup, and a delete through the section index against a scan.
#
#   bench/knowledge/run.sh [build-dir]     (DOC_BYTES=1048576 ROUNDS=2 SIZES=1000,10000,100000;
#                                           MMAP=0 runs the retrieval rows without memory-mapped reads)
#
# Model: the bge-small-zh shape (hidden 512, 4 layers, 8 heads, intermediate 2048, 512 positions)
# with random weights and the 21,128-entry vocabulary of tests/fixtures/vocab-zh-21128.txt.
# Corpus: Debian's manpages-zh (bench/segmenter/make_corpus.py). Stored sections for the
# retrieval rows carry random unit vectors (a search reads every vector whatever it holds);
# questions are the first 30 characters of corpus paragraphs.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
bin=$build/bench/knowledge/kn_bench
py=/usr/bin/python3
[ -x "$bin" ] || { echo "knowledge bench: $bin not built (cmake -DTIDEWELL_BENCH=ON)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$py tests/fixtures/make_test_model.py --out "$work/model" --seed 11 --hidden 512 --layers 4 --heads 8 \
    --intermediate 2048 --max-pos 512 --vocab tests/fixtures/vocab-zh-21128.txt >/dev/null
$py bench/segmenter/make_corpus.py "$work/corpus.txt" --max-bytes 4000000

"$bin" --model "$work/model" --corpus "$work/corpus.txt" --vec "$build/vec0.so" \
    --doc-bytes "${DOC_BYTES:-1048576}" --rounds "${ROUNDS:-2}" --sizes "${SIZES:-1000,10000,100000}" \
    --questions "${QUESTIONS:-50}" ${MMAP:+--mmap "$MMAP"}
