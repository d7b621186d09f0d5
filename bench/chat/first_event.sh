#!/usr/bin/env bash
# Time to the first answer event, idle and during the add of a large document (fake provider on
# loopback, a model of the bge-small-zh shape with random weights).
#   bench/chat/first_event.sh [build-dir]     (DOC_BYTES=1048576 QUESTIONS=200 THREADS=2 LAYERS=4
#                                              NAGLE=1 for a provider without TCP_NODELAY)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
py=/usr/bin/python3
doc_bytes=${DOC_BYTES:-1048576}
[ -x "$build/tidewell" ] || { echo "first event bench: $build/tidewell not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$py bench/segmenter/make_corpus.py "$work/corpus.txt" --max-bytes $((doc_bytes + 65536))
extra=()
[ -n "${NAGLE:-}" ] && extra+=(--nagle)
$py bench/chat/first_event.py --bin "$build/tidewell" --corpus "$work/corpus.txt" --doc-bytes "$doc_bytes" \
    --questions "${QUESTIONS:-200}" --threads "${THREADS:-2}" --layers "${LAYERS:-4}" "${extra[@]}"
