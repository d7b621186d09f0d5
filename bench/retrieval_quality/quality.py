#!/usr/bin/env python3
"""Retrieval quality and the keyword leg's cost, through the HTTP API of the real server.

    quality.py --bin BUILD/tidewell --corpus MAN.txt [--reference DIR] [--model DIR] [--scale N]

Known-item questions are built from the stored sections themselves and asked through
/api/v1/kn/hittest in the modes keyword, vector and hybrid; a question counts as found at rank r
when the r-th hit is its section or a section that holds the same clause (sections overlap).

- clause questions: a clause of a section (8 or more Han characters), cut by the server, function
  words (one-character words; the stop words are gone already) dropped, the remaining words put in
  a shuffled order and joined again;
- term questions: a compound the built-in dictionary splits into two words, each common in the
  knowledge base, the compound itself rare; asked before and after the compounds are added as
  user words (the keyword rows are re-cut in between), to show what the user dictionary does.

Figures: recall@5 and MRR (over the first 20 hits) per mode, and the same for other fusion rules
computed from the two legs' first 20 hits (to choose the rule). With --scale N the knowledge base
is then grown to N sections (rows written straight into the database, the keyword index built by
the server at start) and the p50/p90 of each mode's hit test is measured.
"""
import argparse
import html.parser
import pathlib
import random
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import numpy

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "api"))
import conftest  # noqa: E402
from test_dictionary import login  # noqa: E402

HAN = re.compile(r"[\u4e00-\u9fff]")
CLAUSE_SPLIT = re.compile(r"[，。；：！？、,.;:!?()（）\[\]「」『』“”\"'\s]+")
DEPTH = 20


class Api:
    def __init__(self, server):
        self.server = server
        self.token = login(server)

    def __call__(self, path, body=None):
        r = self.server.post("/api/v1" + path, body, token=self.token, timeout=3600)
        r.raise_for_status()
        env = r.json()
        if env.get("code") != 1000 or env.get("status") != 0:
            raise RuntimeError(f"{path}: {str(env)[:300]}")
        return env["data"]


class TextOf(html.parser.HTMLParser):
    """The paragraphs of an HTML page: the text of each p, li, dd, td and pre."""
    BLOCKS = {"p", "li", "dd", "td", "pre", "h1", "h2", "h3", "h4", "title"}

    def __init__(self):
        super().__init__()
        self.paragraphs, self.cur, self.skip = [], [], 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self.skip += 1
        if tag in self.BLOCKS:
            self.flush()

    def handle_endtag(self, tag):
        if tag in ("script", "style"):
            self.skip -= 1
        if tag in self.BLOCKS:
            self.flush()

    def handle_data(self, data):
        if not self.skip:
            self.cur.append(data)

    def flush(self):
        text = re.sub(r"\s+", " ", "".join(self.cur)).strip()
        self.cur = []
        if HAN.search(text):
            self.paragraphs.append(text)


def documents(corpus, reference, doc_bytes, total_bytes):
    """(name, text) of the documents: manpages-zh paragraphs grouped, and debian-reference's
    chapters; about total_bytes of each source."""
    docs = []
    paras = [line.strip() for line in corpus.read_text(encoding="utf-8").splitlines() if line.strip()]
    cur, size, used = [], 0, 0
    for p in paras:
        cur.append(p)
        size += len(p.encode())
        if size >= doc_bytes:
            docs.append((f"man-{len(docs):03d}", "\n\n".join(cur)))
            used += size
            cur, size = [], 0
            if used >= total_bytes:
                break
    if reference:
        used = 0
        for page in sorted(reference.glob("*.zh-cn.html")):
            parser = TextOf()
            parser.feed(page.read_text(encoding="utf-8", errors="replace"))
            text = "\n\n".join(parser.paragraphs)
            text = text.encode()[:doc_bytes * 4].decode(errors="ignore")
            if text:
                docs.append((f"ref-{page.name.split('.')[0]}", text))
                used += len(text.encode())
            if used >= total_bytes:
                break
    return docs


def db(work):
    conn = sqlite3.connect(work / "tidewell.db", timeout=60)
    conn.enable_load_extension(True)
    conn.load_extension(str(conftest.BIN.parent / "vec0"))
    return conn


def sections(work):
    conn = db(work)
    try:
        rows = conn.execute("select b.rowid, b.hid, b.serialnumber, b.sectiontxt, f.words from knowledge_b b "
                            "join knowledge_fts f on f.rowid=b.rowid").fetchall()
    finally:
        conn.close()
    return [{"rowid": r[0], "hid": r[1], "serial": r[2], "text": r[3], "words": r[4].split()} for r in rows]


def join_words(words):
    out = ""
    for w in words:
        if out and out[-1].isascii() and out[-1].isalnum() and w[0].isascii() and w[0].isalnum():
            out += " "
        out += w
    return out


def clause_questions(api, secs, n, rng):
    out = []
    for s in rng.sample(secs, len(secs)):
        clauses = [c for c in CLAUSE_SPLIT.split(s["text"]) if len(HAN.findall(c)) >= 8]
        if not clauses:
            continue
        clause = rng.choice(clauses)
        words = [w for w in api("/udw/cut", {"text": clause})["cut"].split(" ") if len(w) >= 2]
        if len(words) < 3:
            continue
        shuffled = words[:]
        for _ in range(5):
            rng.shuffle(shuffled)
            if shuffled != words:
                break
        out.append({"question": join_words(shuffled), "clause": clause, "target": (s["hid"], s["serial"])})
        if len(out) == n:
            break
    return out


def term_questions(secs, n, rng):
    """Compounds of two adjacent cut words (two or more Han characters each) found in at most
    three sections, whose parts are each in at least 2% of the sections."""
    df = {}
    for s in secs:
        for w in set(s["words"]):
            df[w] = df.get(w, 0) + 1
    common = max(5, len(secs) // 50)
    seen = {}
    for s in secs:
        ws = s["words"]
        for a, b in zip(ws, ws[1:]):
            if (len(a) >= 2 and len(b) >= 2 and HAN.fullmatch(a[0]) and HAN.fullmatch(b[-1])
                    and all(HAN.match(ch) for ch in a + b) and df.get(a, 0) >= common and df.get(b, 0) >= common):
                seen.setdefault(a + b, (a, b))
    picked = []
    for term in sorted(seen):
        holders = [s for s in secs if term in s["text"]]
        if 1 <= len(holders) <= 3:
            picked.append((term, holders))
    rng.shuffle(picked)
    out = []
    for term, holders in picked[:n]:
        out.append({"question": term, "clause": term, "target": (holders[0]["hid"], holders[0]["serial"]), "term": term})
    return out


def ranked(api, question, mode):
    return api("/kn/hittest", {"question": question, "mode": mode, "limit": DEPTH})["hits"]


def rank_of(hits, q, texts):
    for i, h in enumerate(hits):
        if (h["hid"], h["serialnumber"]) == q["target"] or q["clause"] in texts[(h["hid"], h["serialnumber"])]:
            return i + 1
    return 0


def fuse(vec, kw, rule):
    """The fused order of two ranked lists by a rule: ("rrf", k) or ("weighted", w)."""
    score = {}
    key = lambda h: (h["hid"], h["serialnumber"])  # noqa: E731
    if rule[0] == "rrf":
        for lst in (vec, kw):
            for i, h in enumerate(lst):
                score[key(h)] = score.get(key(h), 0) + 1 / (rule[1] + i + 1)
    else:
        w = rule[1]
        vs = [h["vectorscore"] for h in vec]
        lo, hi = (min(vs), max(vs)) if vs else (0, 1)
        for h in vec:
            score[key(h)] = score.get(key(h), 0) + w * ((h["vectorscore"] - lo) / (hi - lo) if hi > lo else 1)
        best = max([h["keywordscore"] for h in kw] or [1])
        for h in kw:
            score[key(h)] = score.get(key(h), 0) + (1 - w) * h["keywordscore"] / best
    byk = {key(h): h for h in vec + kw}
    return [byk[k] for k, _ in sorted(score.items(), key=lambda kv: -kv[1])]


RULES = [("rrf", 60), ("rrf", 10), ("weighted", 0.5), ("weighted", 0.4), ("weighted", 0.3), ("weighted", 0.2)]


def evaluate(api, questions, texts):
    """{mode or rule: (recall@5, MRR)} over the questions."""
    ranks = {m: [] for m in ["keyword", "vector", "hybrid"] + [f"{r[0]}({r[1]})" for r in RULES]}
    for q in questions:
        lists = {m: ranked(api, q["question"], m) for m in ("keyword", "vector", "hybrid")}
        for m, hits in lists.items():
            ranks[m].append(rank_of(hits, q, texts))
        for r in RULES:
            ranks[f"{r[0]}({r[1]})"].append(rank_of(fuse(lists["vector"], lists["keyword"], r), q, texts))
    return {m: (sum(1 for r in rs if 0 < r <= 5) / len(rs), sum(1 / r for r in rs if r) / len(rs))
            for m, rs in ranks.items() if rs}


def report(title, figures, n):
    print(f"\n{title} ({n} questions)")
    print(f"  {'mode / fusion rule':<22} recall@5    MRR")
    for m, (rec, mrr) in figures.items():
        print(f"  {m:<22} {rec:8.3f} {mrr:8.3f}")


def wait_recut(api, work, terms, timeout=600):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if not any(j["op"] == "recut" for j in api("/kn/progress")):
            conn = db(work)
            try:
                n = conn.execute("select recut from knowledge_ftsstate").fetchone()[0]
            finally:
                conn.close()
            if n == 0:
                return
        time.sleep(0.2)
    raise RuntimeError("the re-cut did not finish")


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]


def scale_up(server, work, target, rng):
    """Grows the knowledge base to `target` sections: copies of the stored sections' texts (each
    with a marker so none is identical) and random unit vectors, written straight into the tables;
    the keyword index is dropped and built by the server at its next start."""
    server.stop()
    conn = db(work)
    try:
        base = [r[0] for r in conn.execute("select sectiontxt from knowledge_b")]
        have = len(base)
        per_doc = 100
        gen = numpy.random.default_rng(rng.randrange(1 << 30))
        hid = conn.execute("select coalesce(max(id),0) from knowledge_h").fetchone()[0]
        with conn:
            i = 0
            while have < target:
                hid += 1
                conn.execute("insert into knowledge_h(id, name, txtcontent) values(?,?,'')", (hid, f"scale-{hid}"))
                for serial in range(min(per_doc, target - have)):
                    vec = gen.standard_normal(512).astype(numpy.float32)
                    blob = (vec / numpy.linalg.norm(vec)).astype(numpy.float32).tobytes()
                    text = f"{base[i % len(base)]} 〔{i}〕"
                    conn.execute("insert into knowledge_b(hid, serialnumber, sectiontxt, sectionvec, createuserid) "
                                 "values(?,?,?,?,1)", (hid, serial, text, blob))
                    i += 1
                    have += 1
            conn.execute("drop table knowledge_fts")
            conn.execute("drop table knowledge_bidx")
    finally:
        conn.close()
    t0 = time.perf_counter()
    server.start()
    return have, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--corpus", required=True, type=pathlib.Path)
    ap.add_argument("--reference", type=pathlib.Path, help="debian-reference's HTML folder")
    ap.add_argument("--model", type=pathlib.Path, help="a real model folder (else the stand-in)")
    ap.add_argument("--doc-bytes", type=int, default=16384)
    ap.add_argument("--source-bytes", type=int, default=400000, help="text taken from each source")
    ap.add_argument("--questions", type=int, default=200)
    ap.add_argument("--terms", type=int, default=60)
    ap.add_argument("--scale", type=int, default=100000)
    ap.add_argument("--timed", type=int, default=200, help="questions timed at scale")
    ap.add_argument("--seed", type=int, default=5)
    args = ap.parse_args()
    rng = random.Random(args.seed)

    conftest.BIN = pathlib.Path(args.bin).resolve()
    work = pathlib.Path(tempfile.mkdtemp(prefix="tidewell-retrieval-quality-"))
    server = None
    try:
        target = work / "models" / conftest.MODEL_ID
        if args.model:
            shutil.copytree(args.model, target)
            model = f"{args.model} (real)"
        else:
            subprocess.run([sys.executable, str(REPO / "tests" / "fixtures" / "make_test_model.py"),
                            "--out", str(target), "--seed", "11", "--hidden", "512", "--layers", "1",
                            "--heads", "8", "--intermediate", "2048", "--max-pos", "512",
                            "--vocab", str(REPO / "tests" / "fixtures" / "vocab-zh-21128.txt")],
                           check=True, stdout=subprocess.DEVNULL)
            model = "stand-in (bge-small-zh shape, random weights, 1 layer)"
        conftest.make_model = lambda dest: None
        server = conftest.Server(work)
        server.start({"chunk_size": 500, "chunk_overlap": 100, "model_hub": "http://127.0.0.1:9"}, wait=False)
        server.wait_ready(timeout=300)
        api = Api(server)

        docs = documents(args.corpus, args.reference, args.doc_bytes, args.source_bytes)
        t0 = time.perf_counter()
        for name, text in docs:
            api("/kn/add", {"name": name, "content": {"txtcontent": text, "txtjsonb": "{}", "datasize": len(text)}})
        secs = sections(work)
        texts = {(s["hid"], s["serial"]): s["text"] for s in secs}
        print(f"model: {model}")
        print(f"knowledge base: {len(docs)} documents ({sum(1 for d in docs if d[0].startswith('ref'))} from "
              f"debian-reference), {len(secs)} sections of 500 characters (overlap 100), "
              f"added in {time.perf_counter() - t0:.0f} s")

        clauses = clause_questions(api, secs, args.questions, rng)
        report("clause questions (function words dropped, words reordered)", evaluate(api, clauses, texts), len(clauses))
        for q in clauses[:3]:
            print(f"    e.g. {q['question']!r}  from  {q['clause']!r}")

        terms = term_questions(secs, args.terms, rng)
        if terms:
            report("term questions, built-in dictionary only", evaluate(api, terms, texts), len(terms))
            t0 = time.perf_counter()
            for q in terms:
                api("/udw/add", {"word": q["term"], "freq": 1000, "pos": "nz"})
            wait_recut(api, work, [q["term"] for q in terms])
            secs_after = sections(work)
            print(f"  ({len(terms)} user words added; re-cut of {len(secs_after)} sections done "
                  f"{time.perf_counter() - t0:.1f} s after the first)")
            report("term questions, the compounds as user words", evaluate(api, terms, texts), len(terms))
            for q in terms[:3]:
                print(f"    e.g. {q['term']!r}")

        if args.scale > len(secs):
            total, start = scale_up(server, work, args.scale, rng)
            api = Api(server)
            print(f"\nat {total} sections (keyword index built at start; start took {start:.1f} s)")
            timed = clauses[:args.timed]
            for mode in ("vector", "hybrid", "keyword"):
                ranked(api, timed[0]["question"], mode)  # warm
            times = {m: [] for m in ("vector", "hybrid", "keyword")}
            for q in timed:
                for mode in times:
                    t = time.perf_counter()
                    api("/kn/hittest", {"question": q["question"], "mode": mode})
                    times[mode].append((time.perf_counter() - t) * 1000)
            for m, ts in times.items():
                print(f"  {m:<8} hit test p50 {percentile(ts, 0.5):7.2f} ms  p90 {percentile(ts, 0.9):7.2f} ms")
            added = [h - v for h, v in zip(times["hybrid"], times["vector"])]
            print(f"  keyword leg added to a question (hybrid - vector, paired): p50 {percentile(added, 0.5):.2f} ms"
                  f"  p90 {percentile(added, 0.9):.2f} ms")
    finally:
        if server and server.proc and server.proc.poll() is None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
