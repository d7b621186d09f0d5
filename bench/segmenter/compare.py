#!/usr/bin/env python3
"""Runs our segmenter and its peers over the same corpus in interleaved rounds and prints a table.

    compare.py --bench BUILD/bench/segmenter_bench --corpus CORPUS [--rounds 3]

Every runner is a separate process that loads its dictionary, cuts each corpus line with one call
(accurate mode with the HMM) and prints one JSON line. A peer that is not installed is skipped.
Figures are medians over the rounds; "x fastest peer" is the ratio to the fastest peer of the same
round, then the median of those ratios. MB/CPU-s divides by the process's CPU time instead of the
wall time, which a busy shared machine disturbs less; "x (CPU)" is its ratio.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PYTHON = "/usr/bin/python3"


def runners(bench, corpus):
    node_modules = os.path.join(HERE, "..", "node_modules")
    out = [("ours", [bench, corpus, "--mode", "cut"]), ("ours", [bench, corpus, "--mode", "string"])]
    if os.path.isdir(os.path.join(node_modules, "@node-rs", "jieba")):
        out.append(("peer", ["node", os.path.join(HERE, "peer_node.js"), "noders", corpus]))
    else:
        print("(skipping @node-rs/jieba: run scripts/setup.sh --bench)")
    if os.path.isdir(os.path.join(node_modules, "nodejieba")):
        out.append(("peer", ["node", os.path.join(HERE, "peer_node.js"), "nodejieba", corpus]))
    else:
        print("(skipping nodejieba: run scripts/setup.sh --bench)")
    out.append(("peer", [DEBIAN_PYTHON, os.path.join(HERE, "peer_jieba.py"), corpus]))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    plan = runners(args.bench, args.corpus)
    results = {}  # name -> list of per-round dicts
    kinds = {}
    for r in range(args.rounds):
        round_rows = []
        for kind, cmd in plan:
            proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if proc.returncode != 0:
                print(f"(runner failed: {' '.join(cmd)}: {proc.stderr.strip()[-300:]})")
                continue
            row = json.loads(proc.stdout.strip().splitlines()[-1])
            kinds[row["name"]] = kind
            round_rows.append(row)
        peers = [x for x in round_rows if kinds[x["name"]] == "peer"]
        best_peer = max((x["mb_per_s"] for x in peers), default=None)
        best_cpu = max((x["cpu_mb_per_s"] for x in peers), default=None)
        for row in round_rows:
            row["ratio"] = row["mb_per_s"] / best_peer if best_peer else float("nan")
            row["cpu_ratio"] = row["cpu_mb_per_s"] / best_cpu if best_cpu else float("nan")
            results.setdefault(row["name"], []).append(row)
        print(f"round {r + 1}: " + ", ".join(f"{x['name']} {x['mb_per_s']:.2f} MB/s" for x in round_rows))

    size = os.path.getsize(args.corpus)
    print(f"\nCorpus {args.corpus}: {size / 1e6:.2f} MB; {args.rounds} rounds; medians\n")
    head = (f"| {'segmenter':<26} | {'ready (ms)':>10} | {'MB/s':>8} | {'x fastest peer':>14} | "
            f"{'MB/CPU-s':>8} | {'x (CPU)':>7} | {'peak RSS (MB)':>13} |")
    print(head)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    for name, rows in sorted(results.items(), key=lambda kv: -statistics.median(x["mb_per_s"] for x in kv[1])):
        med = lambda k: statistics.median(x[k] for x in rows)
        print(f"| {name:<26} | {med('load_ms'):>10.1f} | {med('mb_per_s'):>8.2f} | {med('ratio'):>14.2f} | "
              f"{med('cpu_mb_per_s'):>8.2f} | {med('cpu_ratio'):>7.2f} | {med('peak_rss_kb') / 1024:>13.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
