#!/usr/bin/env bash
# Retrieval quality (recall@5 and MRR of known-item questions in the keyword, vector and hybrid
# modes, and of other fusion rules) and the keyword leg's cost at scale, through the HTTP API of
# the built server:
#
#   bench/retrieval_quality/run.sh [build-dir]     (QUESTIONS=200 TERMS=60 SCALE=100000
#                                                   SOURCE_BYTES=400000 MODEL_DIR=...)
#
# Text: paragraphs of Debian's manpages-zh (bench/segmenter/make_corpus.py) and, when the package
# debian-reference-zh-cn is installed, the chapters of the Debian Reference in Chinese. Model: the
# stand-in (the bge-small-zh shape with random weights, one layer), or the model folder MODEL_DIR
# (a real bge-small-zh-v1.5) when given. SCALE=0 skips the timing at scale.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
bin=$build/tidewell
py=/usr/bin/python3   # Debian's python sees python3-requests, -cryptography, -pytest and -numpy
[ -x "$bin" ] || { echo "retrieval quality bench: $bin not built (cmake --build $build --target tidewell)" >&2; exit 1; }
$py -c "import requests, cryptography, pytest, numpy" 2>/dev/null \
  || { echo "retrieval quality bench: python3-requests, -cryptography, -pytest or -numpy missing (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$py bench/segmenter/make_corpus.py "$work/corpus.txt" --max-bytes $((${SOURCE_BYTES:-400000} * 2))
args=()
ref=/usr/share/debian-reference
if ls "$ref"/*.zh-cn.html >/dev/null 2>&1; then
  args+=(--reference "$ref")
else
  echo "(debian-reference-zh-cn not installed: manpages-zh only)"
fi
[ -n "${MODEL_DIR:-}" ] && args+=(--model "$MODEL_DIR")
$py bench/retrieval_quality/quality.py --bin "$bin" --corpus "$work/corpus.txt" \
    --questions "${QUESTIONS:-200}" --terms "${TERMS:-60}" --scale "${SCALE:-100000}" \
    --source-bytes "${SOURCE_BYTES:-400000}" "${args[@]}"
