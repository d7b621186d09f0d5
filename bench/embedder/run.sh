#!/usr/bin/env bash
# Embedder throughput side by side in one run: ours (products on libxsmm's JIT kernels), ours with
# the products on OpenBLAS (as before the change), and a plain PyTorch forward; plus the ceiling of
# the products alone on our own product code at the same shapes.
#
#   bench/embedder/run.sh [build-dir]   (ROUNDS=3 SECONDS_PER_SHAPE=1.5 SHAPES=1x32,1x128,1x512,16x128
#                                        THREADS="1 2"; LIBXSMM_TARGET=hsw holds libxsmm to AVX2)
#
# Model: the bge-small-zh shape (hidden 512, 4 layers, 8 heads, intermediate 2048, 512 positions)
# with random weights from tests/fixtures/make_test_model.py and the real 21,128-entry vocabulary
# of tests/fixtures/vocab-zh-21128.txt. Every side runs in its own process with the same thread
# count and the same environment: OpenBLAS and OpenMP pools pinned to N threads, passive OpenMP
# waiting, and glibc malloc tunables that stop PyTorch from returning and re-faulting its buffers
# on every call. OPENBLAS_CORETYPE and the other OPENBLAS_* settings of the machine are left as
# they are. Rounds interleave the sides in a rotating order; the table shows medians over rounds
# and the medians of the per-round ratios. Any side failing stops the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
bin=$build/bench/embedder/emb_bench
py=/usr/bin/python3   # Debian's python sees python3-torch and python3-numpy
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_SHAPE:-1.5}
shapes=${SHAPES:-1x32,1x128,1x512,16x128}
threads_list=${THREADS:-1 2}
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
for t in $threads_list; do fair "$t" "$bin" --sgemm --threads "$t" >>"$out"; done
run_side() {  # side threads round
  local side=$1 t=$2 r=$3
  case $side in
    ours) fair "$t" "$bin" --model "$work/model" --threads "$t" --shapes "$shapes" --seconds "$secs" ;;
    openblas) fair "$t" "$bin" --model "$work/model" --threads "$t" --shapes "$shapes" --seconds "$secs" \
                  --products openblas ;;
    ceiling) fair "$t" "$bin" --ceiling --threads "$t" --shapes "$shapes" --seconds 1 ;;
    torch) fair "$t" $py bench/embedder/torch_bench.py --model "$work/model" --threads "$t" --shapes "$shapes" \
               --seconds "$secs" ;;
  esac >"$work/side.jsonl" || { echo "embedder bench: side $side failed ($t threads, round $r)"; exit 1; }
  [ -s "$work/side.jsonl" ] || { echo "embedder bench: side $side printed nothing"; exit 1; }
  sed "s/}\$/,\"round\":$r}/" "$work/side.jsonl" >>"$out"
}
sides=(ours openblas torch ceiling)
for r in $(seq 1 "$rounds"); do
  for t in $threads_list; do
    echo "round $r, $t thread(s)"
    k=$(( (r - 1) % ${#sides[@]} ))
    for i in "${!sides[@]}"; do run_side "${sides[$(( (i + k) % ${#sides[@]} ))]}" "$t" "$r"; done
  done
done

$py - "$out" <<'EOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
H, I, NL = 512, 2048, 4
def flops_per_token(L):  # linear layers + attention scores and context
    return NL * (8 * H * H + 4 * H * I + 4 * L * H)
med = statistics.median
sg = {(r["shape"], r["threads"]): r["gflops"] for r in rows if r["impl"] == "sgemm"}
isa = {r.get("isa") for r in rows if r["impl"] == "ceiling"}
print()
print("products: libxsmm kernels for", ", ".join(sorted(i for i in isa if i)),
      "| OpenBLAS sgemm GFLOP/s:", ", ".join(f"{s} {t}T {g:.0f}" for (s, t), g in sorted(sg.items())))
print()
print("| threads | batch × len | ours seq/s | ours tok/s | ours, OpenBLAS products seq/s | PyTorch seq/s "
      "| ours / OpenBLAS | ours / PyTorch | products ceiling GFLOP/s | ours GFLOP/s | % of ceiling |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
cells = {}
for r in rows:
    if "len" in r and "round" in r:
        cells.setdefault((r["threads"], r["batch"], r["len"]), {}).setdefault(r["round"], {})[r["impl"]] = r
def ratio(by_round, a, b):
    v = [x[a]["seq_per_s"] / x[b]["seq_per_s"] for x in by_round.values() if a in x and b in x]
    return med(v) if v else float("nan")
for (t, B, L), by_round in sorted(cells.items()):
    col = lambda impl: [v[impl]["seq_per_s"] for v in by_round.values() if impl in v]
    ours, blas, torch = col("tidewell"), col("tidewell_openblas"), col("pytorch")
    ceil = [v["ceiling"]["gflops"] for v in by_round.values() if "ceiling" in v]
    if not (ours and blas and torch and ceil):
        sys.exit(f"embedder bench: a side is missing for {t} threads, {B}x{L}")
    o = med(ours)
    gf = o * L * flops_per_token(L) / 1e9
    print(f"| {t} | {B} × {L} | {o:.1f} | {o * L:,.0f} | {med(blas):.1f} | {med(torch):.1f} | "
          f"{ratio(by_round, 'tidewell', 'tidewell_openblas'):.2f}× | {ratio(by_round, 'tidewell', 'pytorch'):.2f}× | "
          f"{med(ceil):.0f} | {gf:.0f} | {100 * gf / med(ceil):.0f}% |")
print()
print("products ceiling: the 16 weight products of one forward (4 layers × qkv, attention output,")
print("FFN in, FFN out) at the same rows, on our own product code and thread team, nothing else.")
print("ours GFLOP/s counts the whole forward (products + attention) at that rate.")
print()
for r in rows:
    if r["impl"] == "first_open":
        print(f"first start (converts the checkpoint): {r['open_seconds']:.2f} s")
    elif r["impl"] == "tidewell" and "peak_rss_mib" in r:
        print(f"later start (converted copy in place, weights packed): {r['open_seconds']:.2f} s; "
              f"peak resident memory after encoding 1×512, 16×128, 16×512: {r['peak_rss_mib']:.0f} MiB")
EOF
