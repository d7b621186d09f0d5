#!/usr/bin/env python3
"""Builds a Chinese prose corpus from Debian's manpages-zh: troff markup stripped, one paragraph
a line, only paragraphs that contain Han characters.

    make_corpus.py OUT [--man-dir /usr/share/man/zh_CN] [--max-bytes N]

Files are read in sorted order, so the same package version always gives the same corpus.
Recipe: for each page (gzip), drop comments and requests (lines starting with "." or "'"),
keeping the words of font macros (.B .I .BR ...); a paragraph ends at a blank line or at a
paragraph, heading, list or break request; escapes (\\fB, \\(em, \\*(xx, \\-, \\e, ...) become
their text or nothing; the lines of a paragraph are joined with a space, except between two
CJK characters where they are joined directly.
"""
import argparse
import gzip
import os
import re
import sys

BREAKS = {"PP", "P", "LP", "SH", "SS", "TP", "IP", "HP", "br", "sp", "nf", "fi", "RS", "RE",
          "TH", "TS", "TE", "in", "ti", "bp", "ne", "SM", "EX", "EE", "Sh", "Pp", "Bl", "El", "It"}
FONT_MACROS = {"B", "I", "BR", "RB", "BI", "IB", "IR", "RI", "SB", "SM", "Nm", "Ar", "Fl"}
SPECIAL = {"em": "—", "en": "–", "bu": "•", "co": "©", "rg": "®", "lq": "“", "rq": "”", "oq": "‘",
           "cq": "’", "aq": "'", "dq": '"', "hy": "-", "mi": "-", "pl": "+", "mu": "×", "di": "÷",
           "<=": "≤", ">=": "≥", "->": "→", "<-": "←", "tm": "™", "de": "°", "ti": "~", "ha": "^",
           "rs": "\\", "sl": "/", "ba": "|", "lh": "", "rh": "", "sq": "□"}
ESCAPE = re.compile(r"""\\(?:
      f(?:\[[^\]]*\]|\(..|.)        # font
    | s[+-]?(?:\(..|\d+)            # size
    | \((..)                        # special character, two letters
    | \[([^\]]*)\]                  # special character, long name
    | \*(?:\(..|\[[^\]]*\]|.)       # string
    | [nw](?:\(..|\[[^\]]*\]|'[^']*'|.)  # number register, width
    | [hvlLDoxXbHSkNyzZ]'[^']*'     # motions and drawing
    | (.)                           # any other escaped character
)""", re.VERBOSE)
CJK = re.compile(r"[\u2e80-\u9fff\uf900-\ufaff\uff00-\uffef]")
HAN = re.compile(r"[\u4e00-\u9fff]")


def unescape(text):
    def repl(m):
        if m.group(1) is not None:
            return SPECIAL.get(m.group(1), "")
        if m.group(2) is not None:
            return SPECIAL.get(m.group(2), "")
        other = m.group(3)
        if other is None:
            return ""
        return {"-": "-", "e": "\\", "\\": "\\", " ": " ", "~": " ", "0": " ", "&": "", "|": "",
                "^": "", "c": "", "%": "", "/": "", ",": "", ":": "", "'": "'", "`": "`",
                '"': "", ".": "."}.get(other, "")
    text = re.sub(r'\\".*$', "", text)  # comment
    return ESCAPE.sub(repl, text)


def join(lines):
    out = ""
    for line in lines:
        line = line.strip()
        if not line:
            continue
        if out and not (CJK.match(out[-1]) and CJK.match(line[0])):
            out += " "
        out += line
    return re.sub(r"\s+", " ", out).strip()


def paragraphs(source):
    para = []
    for raw in source.splitlines():
        if raw.startswith((".", "'")):
            parts = raw[1:].strip().split(None, 1)
            name = parts[0] if parts else ""
            if name in FONT_MACROS and len(parts) > 1:
                args = re.findall(r'"[^"]*"|\S+', parts[1])
                para.append(" ".join(a.strip('"') for a in args))
                continue
            if name in BREAKS or not name:
                if para:
                    yield join(para)
                para = []
            continue
        if not raw.strip():
            if para:
                yield join(para)
            para = []
            continue
        para.append(unescape(raw))
    if para:
        yield join(para)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--man-dir", default="/usr/share/man/zh_CN")
    ap.add_argument("--max-bytes", type=int, default=0, help="stop after this many bytes (0: all)")
    args = ap.parse_args()
    files = []
    for root, _, names in os.walk(args.man_dir):
        files += [os.path.join(root, n) for n in names if n.endswith(".gz")]
    if not files:
        sys.exit(f"make_corpus: no man pages under {args.man_dir} (install manpages-zh)")
    size = 0
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as out:
        for path in sorted(files):
            try:
                with gzip.open(path, "rt", encoding="utf-8") as f:
                    source = f.read()
            except (OSError, UnicodeDecodeError):
                continue
            for p in paragraphs(source):
                if HAN.search(p):
                    line = p + "\n"
                    out.write(line)
                    size += len(line.encode("utf-8"))
                    if args.max_bytes and size >= args.max_bytes:
                        break
            if args.max_bytes and size >= args.max_bytes:
                break
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
