#!/usr/bin/env python3
"""Writes the Chinese man pages as knowledge documents for chunk_tokens, one file per page, in
two forms:

    man_docs.py OUT [--man-dir DIR ...]

  OUT/text/<section>/<page>.txt    the page's prose: troff markup stripped (the recipe of
                                   bench/segmenter/make_corpus.py), one paragraph a line,
                                   paragraphs separated by a blank line, Latin-only ones kept
  OUT/source/<section>/<page>.txt  the page's troff source as it is, decompressed

The default folders are Debian's manpages-zh (zh_CN and zh_TW). Pages that are not UTF-8 are
skipped. Files are written in sorted order, so one package version always gives the same set.
"""
import argparse
import gzip
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "segmenter"))
from make_corpus import paragraphs  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--man-dir", action="append", default=None,
                    help="folder of gzipped man pages (repeatable)")
    args = ap.parse_args()
    dirs = args.man_dir or ["/usr/share/man/zh_CN", "/usr/share/man/zh_TW"]
    pages = 0
    for man_dir in dirs:
        lang = os.path.basename(os.path.normpath(man_dir))
        files = []
        for root, _, names in os.walk(man_dir):
            files += [os.path.join(root, n) for n in names if n.endswith(".gz")]
        for path in sorted(files):
            try:
                with gzip.open(path, "rt", encoding="utf-8") as f:
                    source = f.read()
            except (OSError, UnicodeDecodeError):
                continue
            rel = os.path.join(lang, os.path.relpath(path, man_dir)[:-3] + ".txt")
            for form, text in (("source", source), ("text", "\n\n".join(paragraphs(source)) + "\n")):
                dest = os.path.join(args.out, form, rel)
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                with open(dest, "w", encoding="utf-8", newline="\n") as out:
                    out.write(text)
            pages += 1
    if pages == 0:
        sys.exit(f"man_docs: no readable man pages under {', '.join(dirs)} (install manpages-zh)")
    print(f"man_docs: {pages} pages written to {args.out}")


if __name__ == "__main__":
    main()
