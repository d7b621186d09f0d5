#!/usr/bin/env python3
"""Writes the plain-text inputs of segdata_build from the packaged data sets.

    extract_tables.py --hmm-dir DIR --stopwords JSON --punctuation TXT --out DIR

Reads the HMM tables (Python literals, parsed with ast; nothing is imported), the `zh` list of
the stop-word JSON, our punctuation list, and Python's own Unicode case data. Writes into --out:
  hmm.tsv        "start<TAB>S<TAB>logp", "trans<TAB>S1<TAB>S2<TAB>logp", "emit<TAB>S<TAB>char<TAB>logp"
  stopwords.txt  one stop word per line, the list's order, then punctuation not yet listed
  lower.tsv      "codepoint<TAB>lowercase codepoint" (hex) for every character whose lower case
                 is one other character
Floats are written with repr(), which reads back to the identical double.
"""
import argparse
import ast
import json
import os
import sys


def read_literal(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # The files hold one assignment "P = {...}" after an optional __future__ import.
    tree = ast.parse(text, filename=path)
    for node in tree.body:
        if isinstance(node, ast.Assign):
            return ast.literal_eval(node.value)
    sys.exit(f"extract_tables: no table in {path}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hmm-dir", required=True)
    ap.add_argument("--stopwords", required=True)
    ap.add_argument("--punctuation", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    start = read_literal(os.path.join(args.hmm_dir, "prob_start.py"))
    trans = read_literal(os.path.join(args.hmm_dir, "prob_trans.py"))
    emit = read_literal(os.path.join(args.hmm_dir, "prob_emit.py"))
    with open(os.path.join(args.out, "hmm.tsv.tmp"), "w", encoding="utf-8", newline="\n") as f:
        for s in sorted(start):
            f.write(f"start\t{s}\t{float(start[s])!r}\n")
        for s1 in sorted(trans):
            for s2 in sorted(trans[s1]):
                f.write(f"trans\t{s1}\t{s2}\t{float(trans[s1][s2])!r}\n")
        for s in sorted(emit):
            for ch in sorted(emit[s]):
                if len(ch) != 1 or ch in "\t\n\r":
                    sys.exit(f"extract_tables: bad emission key {ch!r}")
                f.write(f"emit\t{s}\t{ch}\t{float(emit[s][ch])!r}\n")
    os.replace(os.path.join(args.out, "hmm.tsv.tmp"), os.path.join(args.out, "hmm.tsv"))

    with open(args.stopwords, encoding="utf-8") as f:
        words = json.load(f)["zh"]
    with open(args.punctuation, encoding="utf-8") as f:
        punct = [line.rstrip("\r\n") for line in f if not line.startswith("#")]
    seen, merged = set(), []
    for w in list(words) + punct:
        w = w.strip()
        if w and w not in seen and "\n" not in w:
            seen.add(w)
            merged.append(w)
    with open(os.path.join(args.out, "stopwords.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(w + "\n" for w in merged))

    with open(os.path.join(args.out, "lower.tsv"), "w", encoding="utf-8", newline="\n") as f:
        for cp in range(0x110000):
            if 0xD800 <= cp <= 0xDFFF:
                continue
            lo = chr(cp).lower()
            if cp == 0x130:  # the simple lower case of U+0130 (its full form has two characters)
                lo = "i"
            if len(lo) == 1 and ord(lo) != cp:
                f.write(f"{cp:x}\t{ord(lo):x}\n")


if __name__ == "__main__":
    main()
