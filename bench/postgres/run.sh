#!/usr/bin/env bash
# The server on PostgreSQL next to SQLite in one run: ingestion of a 1 MB document through the API,
# retrieval and question latency (p50 / p99, fake provider), and questions per second at one
# server on each database and at two servers sharing one PostgreSQL database.
#
#   bench/postgres/run.sh [build-dir]   (DOC_BYTES=1048576 ROUNDS=2 QUESTIONS=200 CLIENTS=8
#                                        SECONDS_EACH=20 LAYERS=4 THREADS=2)
#
# PostgreSQL 15 runs from Debian's postgresql-15 as a throwaway cluster (scripts/pg_test_cluster.sh)
# with fsync, synchronous_commit and full_page_writes on. Model: the bge-small-zh shape with random
# weights (tests/fixtures/make_test_model.py); document: paragraphs of Debian's manpages-zh
# (bench/segmenter/make_corpus.py). See pg_bench.py for what each figure times.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
bin=$build/tidewell
py=/usr/bin/python3   # Debian's python sees python3-requests, -cryptography, -psycopg2 and -numpy
doc_bytes=${DOC_BYTES:-1048576}
[ -x "$bin" ] || { echo "postgres bench: $bin not built (cmake --build $build --target tidewell)" >&2; exit 1; }
$py -c "import requests, cryptography, psycopg2, numpy" 2>/dev/null \
  || { echo "postgres bench: python3-requests, -cryptography, -psycopg2 or -numpy missing (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$py bench/segmenter/make_corpus.py "$work/corpus.txt" --max-bytes $((doc_bytes * 2 + 65536))
$py bench/postgres/pg_bench.py --bin "$bin" --corpus "$work/corpus.txt" --doc-bytes "$doc_bytes" \
    --rounds "${ROUNDS:-2}" --questions "${QUESTIONS:-200}" --clients "${CLIENTS:-8}" \
    --seconds "${SECONDS_EACH:-20}" --layers "${LAYERS:-4}" --threads "${THREADS:-2}"
