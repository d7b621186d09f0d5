#!/usr/bin/env bash
# Builds the checkpoint reader's fuzz target (clang, libFuzzer, ASan + UBSan) in build/fuzz, makes
# its seed corpus (a generated torch checkpoint and crafted cases) and runs it for a bounded time.
#   tests/fuzz/run.sh [SECONDS]      (default 90)
# Fails when the fuzzer finds a crashing input; the input is kept in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-90}
py=/usr/bin/python3
out=build/fuzz
cxx=$(command -v clang++-14 || command -v clang++ || true)
[ -n "$cxx" ] || { echo "fuzz: clang++ not found; scripts/setup.sh installs it" >&2; exit 1; }

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S tests/fuzz -B "$out" -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" >/dev/null
cmake --build "$out" -j "$(nproc)" >/dev/null

seeds=$out/seeds corpus=$out/corpus findings=$out/findings
rm -rf "$seeds" "$out/model"
mkdir -p "$seeds" "$corpus" "$findings"
$py tests/fixtures/make_test_model.py --out "$out/model" --hidden 16 --heads 2 --intermediate 24 \
    --layers 1 --max-pos 32 >/dev/null
cp "$out/model/pytorch_model.bin" "$seeds/generated-model"
$py tests/fuzz/make_seeds.py "$seeds"

# New inputs go to corpus (kept between runs); seeds are read only.
log=$out/fuzz.log
status=0
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/checkpoint_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -timeout=10 -dict=tests/fuzz/checkpoint.dict -artifact_prefix="$findings/" -print_final_stats=1 \
    "$corpus" "$seeds" >"$log" 2>&1 || status=$?
runs=$(grep -oE 'Done [0-9]+ runs in [0-9]+ second' "$log" | tail -1 || true)
if [ $status -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz: checkpoint reader FAILED (exit $status); inputs in $findings, log in $log"
  exit $status
fi
echo "fuzz: checkpoint reader ran clean: ${runs:-no summary} ($(ls "$corpus" | wc -l) inputs in the corpus)"
