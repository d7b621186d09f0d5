#!/usr/bin/env bash
# Ingestion of one Chinese document through the HTTP API of the real server: the built tidewell
# runs in a temporary working folder, and each round posts the same document under a new name to
# /api/v1/kn/add, timed from the start of the request to the end of the response.
#
#   bench/knowledge/api_ingest.sh [build-dir]     (DOC_BYTES=1048576 ROUNDS=3 THREADS=2 LAYERS=4
#                                                  MALLOC=fair SETTLE=5 SERVER_ENV="K=V ...")
#
# The server's memory (idle, after each round, peak, settled) is printed with the times. For the
# figures of memory after large documents, run it with glibc's own malloc settings, as an
# installation runs: DOC_BYTES=10485760 ROUNDS=10 MALLOC=default; SERVER_ENV=MALLOC_ARENA_MAX=1
# compares another arena count (the server keeps a number the environment sets).
#
# Model: the bge-small-zh shape (hidden 512, 4 layers, 8 heads, intermediate 2048, 512 positions)
# with random weights from tests/fixtures/make_test_model.py and the vocabulary of
# tests/fixtures/vocab-zh-21128.txt. Document: paragraphs of Debian's manpages-zh
# (bench/segmenter/make_corpus.py) up to DOC_BYTES bytes of UTF-8; sections of 500 characters with
# an overlap of 100, the shipped defaults. The server gets the environment of
# bench/embedder/run.sh: OpenBLAS and OpenMP pinned to THREADS threads, passive OpenMP waiting,
# the same malloc tunables; OPENBLAS_CORETYPE is left as the machine sets it.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
bin=$build/tidewell
py=/usr/bin/python3   # Debian's python sees python3-requests, -cryptography, -pytest and -numpy
doc_bytes=${DOC_BYTES:-1048576}
[ -x "$bin" ] || { echo "api ingest bench: $bin not built (cmake --build $build --target tidewell)" >&2; exit 1; }
$py -c "import requests, cryptography, pytest, numpy" 2>/dev/null \
  || { echo "api ingest bench: python3-requests, -cryptography, -pytest or -numpy missing (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$py bench/segmenter/make_corpus.py "$work/corpus.txt" --max-bytes $((doc_bytes * 2 + 65536))
env_args=()
for kv in ${SERVER_ENV:-}; do env_args+=(--env "$kv"); done

$py bench/knowledge/api_ingest.py --bin "$bin" --corpus "$work/corpus.txt" \
    --vocab tests/fixtures/vocab-zh-21128.txt --doc-bytes "$doc_bytes" --rounds "${ROUNDS:-3}" \
    --threads "${THREADS:-2}" --layers "${LAYERS:-4}" --malloc "${MALLOC:-fair}" --settle "${SETTLE:-5}" \
    "${env_args[@]}"
