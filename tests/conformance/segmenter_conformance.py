#!/usr/bin/env python3
"""Conformance of our segmenter with Debian's python3-jieba over Chinese prose.

    segmenter_conformance.py --cutter BUILD/segmenter_cut --corpus-script bench/segmenter/make_corpus.py
                             --work DIR [--max-bytes N] [--report FILE]

The whole corpus (about 3.5 MB) takes about half a minute; TW_CONFORMANCE_BYTES=N cuts it short.

Both sides get the same dictionary: ours as loaded (dumped by `segmenter_cut dict`) is handed to
jieba with set_dictionary, and both use the same HMM tables.

1. Han runs (the strict check): every run of Han characters of the corpus is cut by both, with
   jieba's route search changed in its one differing rule (`calc`: a lone character that is only
   the beginning of longer words scores ln 0, not ln 1). The cuts must be identical.
2. Whole lines (the report): every line is cut by ours and by plain jieba.lcut(line, HMM=True).
   Each differing line is listed with the rule of ours that explains it; the rules are tried one
   after another, each removing the differences it accounts for:
     lone-prefix    the lone-character score above
     lower-case     we lower-case the text before the dictionary lookup and the HMM
     whole-text     our route search runs over the whole text, jieba's over each block of its
                    character classes; with the lone-prefix rule, one such character (an ASCII
                    letter that begins dictionary words but is not one, say) makes every route
                    before it score minus infinity, and then the later end wins each tie
     ascii-runs     in a run the dictionary does not cover we take digits "." digits, or a run
                    of ASCII letters and digits; jieba also joins "." digits to letters ("posix.2")
     grouping       we keep a run of white space and punctuation together as one word, where
                    jieba cuts it into single characters; and our Han class is the Unicode Han
                    script, jieba's is U+4E00..U+9FD5
   A line whose difference no rule explains fails the test.
"""
import argparse
import math
import os
import re
import subprocess
import sys
import time

import jieba

JIEBA_HAN = re.compile("[\u4E00-\u9FD5]+")
SEP = "\x1f"
ASCII_RUN = re.compile(r"[a-z0-9.%]")


class OurRoute(jieba.Tokenizer):
    """jieba with our lone-character rule: ln 0 for a prefix-only character, ln 1 if unknown."""

    def calc(self, sentence, DAG, route):
        n = len(sentence)
        route[n] = (0, 0)
        logtotal = math.log(self.total)
        freq = self.FREQ
        for idx in range(n - 1, -1, -1):
            best = None
            for x in DAG[idx]:
                f = freq.get(sentence[idx:x + 1])
                lf = math.log(f) if f else (0.0 if f is None else -math.inf)
                cand = (lf - logtotal + route[x + 1][0], x)
                if best is None or cand > best:
                    best = cand
            route[idx] = best


def whole_text(tk, s):
    """jieba's cut with its block splitting switched off: one route over the whole text."""
    saved = jieba.re_han_default
    jieba.re_han_default = re.compile(r"([\s\S]+)")
    try:
        return tk.lcut(s, HMM=True)
    finally:
        jieba.re_han_default = saved


def make_tokenizer(cls, dict_path, work):
    tk = cls()
    tk.tmp_dir = work
    tk.set_dictionary(dict_path)
    tk.initialize()
    return tk


def run_cutter(cutter, lines):
    """Our cut of each line, as lists of words."""
    data = "".join(line + "\n" for line in lines).encode("utf-8")
    out = subprocess.run([cutter, "cut"], input=data, stdout=subprocess.PIPE, check=True).stdout
    rows = out.decode("utf-8").split("\n")
    if rows and rows[-1] == "":
        rows.pop()
    if len(rows) != len(lines):
        sys.exit(f"cutter returned {len(rows)} lines for {len(lines)}")
    return [r.split(SEP) if r else [] for r in rows]


def boundaries(words):
    out, pos = set(), 0
    for w in words:
        pos += len(w)
        out.add(pos)
    return out


def our_han(c):
    o = ord(c)
    return (0x4E00 <= o <= 0x9FFF or 0x3400 <= o <= 0x4DBF or 0x2E80 <= o <= 0x2FD5 or o in (0x3005, 0x3007)
            or 0x3021 <= o <= 0x3029 or 0x3038 <= o <= 0x303B or 0xF900 <= o <= 0xFAD9 or o >= 0x20000)


def other_class(c):
    """Neither Han (ours or jieba's) nor an ASCII letter or digit: what our HMM step groups."""
    return not (our_han(c) or JIEBA_HAN.match(c) or (c.isascii() and c.isalnum()))


def explain(line, ours, plain, variants):
    """Returns (rules, leftover boundary positions) for one differing line."""
    text = "".join(ours)
    b_ours = boundaries(ours)
    diff = b_ours ^ boundaries(plain)
    if not diff:
        return ["lower-case"], set()  # same cut, only the letters' case differs
    rules = ["lower-case"] if any(c.isupper() for c in line) else []
    # Grouping: boundaries between two characters that our HMM step keeps together.
    grouped = {p for p in diff if 0 < p < len(text) and other_class(text[p - 1]) and other_class(text[p])}
    if grouped:
        rules.append("grouping")
        diff -= grouped
    # ASCII runs: we take digits "." digits, or a run of letters and digits; jieba also takes
    # letters and digits followed by "." digits ("posix.2", "v0.9").
    ascii_runs = {p for p in diff if 0 < p < len(text) and ASCII_RUN.match(text[p - 1]) and ASCII_RUN.match(text[p])}
    if ascii_runs:
        rules.append("ascii-runs")
        diff -= ascii_runs
    if not diff:
        return rules, diff
    # A boundary is explained by the first variant of jieba that agrees with us there.
    for name, cut in variants:
        new = cut(line)
        if new is None:
            continue
        fixed = diff - (b_ours ^ boundaries(new))
        if fixed:
            if name not in rules:
                rules.append(name)
            diff -= fixed
        if not diff:
            return rules, diff
    return rules, diff


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cutter", required=True)
    ap.add_argument("--corpus-script", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--max-bytes", type=int, default=int(os.environ.get("TW_CONFORMANCE_BYTES", "0")))
    ap.add_argument("--report", default=None, help="file for the list of differing lines")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    t0 = time.time()

    corpus = os.path.join(args.work, "corpus.txt")
    subprocess.run([sys.executable, args.corpus_script, corpus, "--max-bytes", str(args.max_bytes)], check=True)
    with open(corpus, encoding="utf-8") as f:
        lines = [l.rstrip("\n") for l in f]
    dict_path = os.path.join(args.work, "dict.txt")
    with open(dict_path, "wb") as f:
        subprocess.run([args.cutter, "dict"], stdout=f, check=True)

    import logging
    jieba.setLogLevel(logging.WARNING)
    plain = make_tokenizer(jieba.Tokenizer, dict_path, args.work)
    ours_route = make_tokenizer(OurRoute, dict_path, args.work)

    # 1. Han runs, each distinct run once.
    runs = sorted({r for line in lines for r in JIEBA_HAN.findall(line)})
    ours_runs = run_cutter(args.cutter, runs)
    han_fail = []
    for run, ours in zip(runs, ours_runs):
        theirs = ours_route.lcut(run, HMM=True)
        if ours != theirs:
            han_fail.append((run, ours, theirs))
    print(f"Han runs: {len(runs)} distinct, {len(han_fail)} differ")
    for run, ours, theirs in han_fail[:50]:
        print(f"  HAN DIFF {run}\n    ours:  {' / '.join(ours)}\n    jieba: {' / '.join(theirs)}")

    # 2. Whole lines.
    ours_lines = run_cutter(args.cutter, lines)
    variants = [
        ("lone-prefix", lambda s: ours_route.lcut(s, HMM=True)),
        ("lower-case", lambda s: ours_route.lcut(s.lower(), HMM=True) if len(s.lower()) == len(s) else None),
        ("whole-text", lambda s: whole_text(ours_route, s.lower()) if len(s.lower()) == len(s) else None),
    ]
    counts, unexplained, listing = {}, [], []
    same = 0
    for line, ours in zip(lines, ours_lines):
        theirs = plain.lcut(line, HMM=True)
        if ours == theirs:
            same += 1
            continue
        rules, left = explain(line, ours, theirs, variants)
        key = "+".join(rules) if rules else "none"
        if left:
            unexplained.append((line, ours, theirs, sorted(left)))
            key += " UNEXPLAINED"
        counts[key] = counts.get(key, 0) + 1
        listing.append(f"[{key}] {line}\n  ours:  {' / '.join(ours)}\n  jieba: {' / '.join(theirs)}\n")
    report = args.report or os.path.join(args.work, "differences.txt")
    with open(report, "w", encoding="utf-8") as f:
        f.writelines(listing)
    print(f"Lines: {len(lines)} ({sum(len(l.encode()) for l in lines)} bytes), {same} identical, "
          f"{len(listing)} differ; every differing line with its rules: {report}")
    for key in sorted(counts, key=lambda k: -counts[k]):
        print(f"  {counts[key]:6d}  {key}")
    for line, ours, theirs, left in unexplained[:30]:
        print(f"  UNEXPLAINED at {left}: {line}\n    ours:  {' / '.join(ours)}\n    jieba: {' / '.join(theirs)}")
    print(f"took {time.time() - t0:.1f} s")
    if han_fail or unexplained:
        print("FAIL: cuts differ where no rule of ours explains it")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
