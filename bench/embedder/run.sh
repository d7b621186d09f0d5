#!/usr/bin/env bash
# Embedder throughput against a plain PyTorch forward, side by side in one run.
#
#   bench/embedder/run.sh [build-dir]        (ROUNDS=3 SECONDS_PER_SHAPE=1.5 by default)
#
# Model: the bge-small-zh shape (hidden 512, 4 layers, 8 heads, intermediate 2048, 512 positions)
# with random weights from tests/fixtures/make_test_model.py and the real 21,128-entry vocabulary
# of tests/fixtures/vocab-zh-21128.txt. Both sides run in their
# own processes with the same thread count and the same environment: OpenBLAS and OpenMP pools
# pinned to N threads, passive OpenMP waiting, and glibc malloc tunables that stop PyTorch from
# returning and re-faulting its buffers on every call. OPENBLAS_CORETYPE and the other
# OPENBLAS_* settings of the machine are left as they are. Rounds interleave the two sides; the
# table shows medians over rounds and the median of the per-round ratios.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
bin=$build/bench/embedder/emb_bench
py=/usr/bin/python3   # Debian's python sees python3-torch and python3-numpy
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_SHAPE:-1.5}
[ -x "$bin" ] || { echo "embedder bench: $bin not built (cmake -DTIDEWELL_BENCH=ON)"; exit 1; }
$py -c "import torch" 2>/dev/null || { echo "embedder bench: python3-torch missing (scripts/setup.sh --bench)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$py tests/fixtures/make_test_model.py --out "$work/model" --seed 11 --hidden 512 --layers 4 --heads 8 \
    --intermediate 2048 --max-pos 512 --vocab tests/fixtures/vocab-zh-21128.txt

fair() {  # threads command...
  local n=$1
  shift
  env OMP_NUM_THREADS="$n" OPENBLAS_NUM_THREADS="$n" OMP_WAIT_POLICY=PASSIVE \
      GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=1073741824:glibc.malloc.trim_threshold=4294967295 \
      "$@"
}

out=$work/results.jsonl
# First open converts the checkpoint; the second shows a start with the copy in place.
fair 1 "$bin" --model "$work/model" --memory | sed 's/"impl":"tidewell"/"impl":"first_open"/' >>"$out"
fair 1 "$bin" --model "$work/model" --memory >>"$out"
for t in 1 2; do fair "$t" "$bin" --sgemm --threads "$t" >>"$out"; done
for r in $(seq 1 "$rounds"); do
  for t in 1 2; do
    echo "round $r, $t thread(s)"
    if [ $((r % 2)) -eq 1 ]; then order=(ours torch); else order=(torch ours); fi
    for side in "${order[@]}"; do
      if [ "$side" = ours ]; then
        fair "$t" "$bin" --model "$work/model" --threads "$t" --seconds "$secs" | sed "s/}\$/,\"round\":$r}/" >>"$out"
        fair "$t" "$bin" --linear-bound --threads "$t" --seconds 1 | sed "s/}\$/,\"round\":$r}/" >>"$out"
      else
        fair "$t" $py bench/embedder/torch_bench.py --model "$work/model" --threads "$t" --seconds "$secs" \
            | sed "s/}\$/,\"round\":$r}/" >>"$out"
      fi
    done
  done
done

$py - "$out" <<'EOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
H, I, NL = 512, 2048, 4
def flops_per_token(L):  # linear layers + attention scores and context
    return NL * (8 * H * H + 4 * H * I + 4 * L * H)
sg = {(r["shape"], r["threads"]): r["gflops"] for r in rows if r["impl"] == "sgemm"}
print()
print("sgemm GFLOP/s (OpenBLAS, this machine):",
      ", ".join(f"{s} {t}T {g:.0f}" for (s, t), g in sorted(sg.items())))
for L in (32, 128, 512):
    print(f"FLOPs per token at length {L}: {flops_per_token(L) / 1e6:.1f} MFLOP")
print()
print("| threads | len × batch | ours seq/s | ours tok/s | PyTorch seq/s | PyTorch tok/s | ratio | % of sgemm | linear products alone seq/s |")
print("|---|---|---|---|---|---|---|---|---|")
cells = {}
for r in rows:
    if r["impl"] in ("tidewell", "pytorch", "linear_only") and "len" in r:
        cells.setdefault((r["threads"], r["len"], r["batch"]), {}).setdefault(r["round"], {})[r["impl"]] = r
for (t, L, B), by_round in sorted(cells.items()):
    ours = [v["tidewell"]["seq_per_s"] for v in by_round.values() if "tidewell" in v]
    peer = [v["pytorch"]["seq_per_s"] for v in by_round.values() if "pytorch" in v]
    ratios = [v["tidewell"]["seq_per_s"] / v["pytorch"]["seq_per_s"] for v in by_round.values()
              if "tidewell" in v and "pytorch" in v]
    bound = [v["linear_only"]["seq_per_s"] for v in by_round.values() if "linear_only" in v]
    o, p = statistics.median(ours), statistics.median(peer)
    b = statistics.median(bound) if bound else float("nan")
    limit = sg.get(("square2048", t), 0) * 1e9 / flops_per_token(L)
    pct = 100 * o * L / limit if limit else 0
    print(f"| {t} | {L} × {B} | {o:.1f} | {o * L:,.0f} | {p:.1f} | {p * L:,.0f} | "
          f"{statistics.median(ratios):.2f}× | {pct:.0f}% | {b:.1f} |")
print()
print("linear products alone: the 16 weight products of one forward through the same sgemm (with")
print("its own threads), nothing else; on one thread no encoder whose products go through this BLAS")
print("can pass that figure.")
print()
for r in rows:
    if r["impl"] == "first_open":
        print(f"first start (converts the checkpoint): {r['open_seconds']:.2f} s")
    elif r["impl"] == "tidewell" and "peak_rss_mib" in r:
        print(f"later start (converted copy in place): {r['open_seconds']:.2f} s; "
              f"peak resident memory after encoding 1×512, 16×128, 16×512: {r['peak_rss_mib']:.0f} MiB")
EOF
