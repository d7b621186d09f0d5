#!/usr/bin/env bash
# Tokens per section at candidate chunk sizes over the Chinese man pages (manpages-zh), in two
# forms: the pages' prose (markup stripped, paragraphs separated by blank lines) and their troff
# source. Each section is split, cut and tokenised as the server does before embedding it.
#
#   bench/chunkcheck/run.sh [build-dir] [vocab.txt]   (SIZES=300,400,450,500,510 by default)
#
# The vocabulary is the model's WordPiece vocab.txt (21,128 entries for bge-small-zh); without
# the argument it is looked for at tests/fixtures/ and bench/data/ as vocab-zh-21128.txt.
# The splitter's "[WARN] created a chunk ..." lines go to bench/out/chunkcheck/warnings.txt.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
vocab=${2:-}
sizes=${SIZES:-300,400,450,500,510}
bin=$build/bench/chunk_tokens
if [ -z "$vocab" ]; then
  for v in tests/fixtures/vocab-zh-21128.txt bench/data/vocab-zh-21128.txt; do
    if [ -f "$v" ]; then vocab=$v; break; fi
  done
fi
[ -n "$vocab" ] && [ -f "$vocab" ] || { echo "chunkcheck: no vocabulary (give vocab.txt as the second argument)"; exit 1; }
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target chunk_tokens -j 2
fi
out=bench/out/chunkcheck
if [ ! -d "$out/docs/text" ] || [ bench/chunkcheck/man_docs.py -nt "$out/docs" ]; then
  rm -rf "$out/docs"
  /usr/bin/python3 bench/chunkcheck/man_docs.py "$out/docs"
fi
: > "$out/warnings.txt"
for form in text source; do
  "$bin" --vocab "$vocab" --sizes "$sizes" --label "manpages-zh, $form" "$out/docs/$form" 2>>"$out/warnings.txt"
  echo
done
echo "$(wc -l < "$out/warnings.txt") overlong-section warnings in $out/warnings.txt"
