#!/usr/bin/python3
"""Delay between a change on one server and its effect on another server on the same PostgreSQL
database.

Starts a throwaway PostgreSQL 15 cluster (scripts/pg_test_cluster.sh, through the API tests'
start-up in tests/api/conftest.py; or the one in $TIDEWELL_TEST_PG_CLUSTER) and two servers a and
b on one database, with the API tests' small generated model. For each kind of change it makes the
change on a, and from the moment a has answered, asks b in a tight loop until b shows it:

  word       /udw/add on a; b's /udw/cut of a text holding the word cuts it whole
  setting    /rs/modify on a; b's /rs/detail answers the saved settings
  document   /kn/add (a short text) on a; b's /kn/hittest (vector) finds it
  delete     /kn/del of that document on a; b's /kn/hittest finds nothing

The delay includes one request to b (about a millisecond on loopback). Prints p50, p90 and the
largest delay per kind in milliseconds.

    sync_delay.py --bin BUILD/tidewell [--rounds N]
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "api"))

os.environ["TIDEWELL_TEST_DATABASE"] = "postgres"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--rounds", type=int, default=30)
    args = ap.parse_args()
    os.environ["TIDEWELL_BIN"] = str(pathlib.Path(args.bin).resolve())

    import conftest
    from test_knowledge import Api, content

    conftest.BIN = pathlib.Path(os.environ["TIDEWELL_BIN"])
    dsn = conftest.pg_new_database()
    work = pathlib.Path(tempfile.mkdtemp(prefix="tidewell-sync-"))
    servers = []
    for i, name in enumerate(("a", "b")):
        d = work / name
        d.mkdir()
        s = conftest.Server(d)
        s.pg_dsn = dsn
        s.write_config({"database": "postgres", "postgres_dsn": dsn, "machine_id": i + 1,
                        "chunk_size": 200, "chunk_overlap": 0})
        servers.append(s.start())
    a, b = servers
    api_a, api_b = Api(a), Api(b)

    def until(check):
        t0 = time.perf_counter()
        while not check():
            pass
        return (time.perf_counter() - t0) * 1000

    delays = {"word": [], "setting": [], "document": [], "delete": []}
    try:
        for r in range(args.rounds):
            word = f"同步词{r:03d}号"
            text = f"甲{word}乙"
            api_a.ok("/udw/add", {"id": 0, "word": word, "freq": 100000, "pos": "nz"})
            delays["word"].append(until(lambda: word in api_b.ok("/udw/cut", {"text": text})["words"]))

            rs = api_a.ok("/rs/detail")
            saved = api_a.ok("/rs/modify", dict(rs, noanswer=f"未找到{r}"))
            delays["setting"].append(until(lambda: api_b.ok("/rs/detail") == saved))

            # One document at a time: any vector hit is it.
            def hits():
                return api_b.ok("/kn/hittest", {"question": "正文", "mode": "vector"})["hits"]
            hid = api_a.ok("/kn/add", {"name": f"文档{r}", "content": content(f"第{r}号文档的正文。")})["id"]
            delays["document"].append(until(lambda: [h["hid"] for h in hits()] == [hid]))
            d = api_a.ok("/kn/detail", {"id": hid})
            api_a.ok("/kn/del", {"id": hid, "ts": d["ts"]})
            delays["delete"].append(until(lambda: hits() == []))
    finally:
        for s in servers:
            s.stop()
    print(f"two servers on one PostgreSQL database, {args.rounds} changes of each kind (ms from a's answer)")
    for kind, ms in delays.items():
        ms.sort()
        p90 = ms[min(len(ms) - 1, int(len(ms) * 0.9))]
        print(f"  {kind:9s} p50 {statistics.median(ms):7.1f}   p90 {p90:7.1f}   max {ms[-1]:7.1f}")


if __name__ == "__main__":
    main()
