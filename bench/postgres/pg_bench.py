#!/usr/bin/python3
"""The same server on PostgreSQL next to SQLite, in one run on one machine.

Starts a throwaway PostgreSQL 15 cluster (scripts/pg_test_cluster.sh) with durability turned back
on (fsync, synchronous_commit and full_page_writes on, as an installation runs it; SQLite runs as
the server always runs it), the fake provider on loopback, and two servers of the built tidewell
with the same generated model: one on SQLite, one on PostgreSQL. Then, in interleaved rounds:

  ingestion   the same document of --doc-bytes bytes (paragraphs of --corpus) posted to
              /api/v1/kn/add, timed from the request's start to the end of its answer;
  retrieval   /api/v1/kn/hittest (vector mode, no provider call) of --questions questions;
  questions   /api/v1/chat/qa of --questions questions on one kept-alive connection each, to the
              first answer event and to the end of the answer (the fake answers at once);
  throughput  --clients clients asking questions for --seconds seconds, in --rounds interleaved
              rounds: at one server on SQLite, at one server on PostgreSQL, and split between
              two servers on the same PostgreSQL database (a second server started on it with
              another machine_id, no proxy between); then the last two again with each server
              pinned to a core of its own (taskset), so that a second server brings CPU of its
              own as on a second machine. The clients' own CPU is printed beside each;
  migration   tidewell --migrate-to-postgres of the SQLite server's file into a new database.

    pg_bench.py --bin BUILD/tidewell --corpus FILE [--doc-bytes N] [--rounds N] [--questions N]
                [--clients N] [--seconds S] [--layers N] [--threads N]

Both servers share the machine's cores: the figures are ratios within a round, not capacities.
bench/postgres/run.sh makes the corpus and calls this.
"""
import argparse
import json
import os
import pathlib
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "api"))
sys.path.insert(0, str(REPO / "tests" / "fixtures"))
sys.path.insert(0, str(REPO / "bench" / "knowledge"))
sys.path.insert(0, str(REPO / "bench" / "chat"))

import conftest  # noqa: E402
from api_ingest import document  # noqa: E402
from fake_provider import FakeProvider  # noqa: E402
from first_event import Asker as StreamAsker, percentile  # noqa: E402
from test_chat import ENV, KEY, save  # noqa: E402
from test_dictionary import login  # noqa: E402

PG_SCRIPT = REPO / "scripts" / "pg_test_cluster.sh"


def fail(msg):
    sys.exit(f"postgres bench: {msg}")


class Asker(StreamAsker):
    """Questions on one kept-alive connection, each answer read to its end; gives the first event's
    and the whole answer's milliseconds."""

    def ask(self, question):
        try:
            t0, first = super().ask(question)
        except (RuntimeError, OSError):
            # A kept-alive connection the server closed while it sat idle (a slow round on the
            # other server): once more on a new one.
            self.close()
            self.conn = socket.create_connection(("127.0.0.1", self.port), timeout=120)
            self.asked = 0
            t0, first = super().ask(question)
        return (first - t0) * 1000, (time.perf_counter() - t0) * 1000


def start_cluster(work):
    d = work / "pg"
    port = conftest.free_port()
    subprocess.run([str(PG_SCRIPT), "start", str(d), str(port)], check=True, stdout=subprocess.DEVNULL)
    import psycopg2
    conn = psycopg2.connect(f"host=127.0.0.1 port={port} user=tidewell dbname=postgres")
    conn.autocommit = True
    with conn.cursor() as cur:
        for setting in ("fsync", "synchronous_commit", "full_page_writes"):
            cur.execute(f"alter system set {setting} = on")
        cur.execute("select pg_reload_conf()")
        time.sleep(0.5)
        cur.execute("select current_setting('fsync'), current_setting('synchronous_commit'), "
                    "current_setting('full_page_writes')")
        got = cur.fetchone()
    conn.close()
    if got != ("on", "on", "on"):
        fail(f"durability settings did not take: {got}")
    return d


def make_server(work, name, model_dir, cfg, env):
    d = work / name
    d.mkdir()
    shutil.copytree(model_dir, d / "models" / conftest.MODEL_ID)
    s = conftest.Server(d)
    s.start(dict({"mode": "test", "chunk_size": 500, "chunk_overlap": 100, "model_hub": "http://127.0.0.1:9"},
                 **cfg), env=env, wait=False)
    s.wait_ready(timeout=300)
    return s


def pin(s, cores):
    """Runs every thread of server s on `cores` (a taskset list such as "0" or "0-1")."""
    subprocess.run(["taskset", "-a", "-p", "-c", cores, str(s.proc.pid)], check=True, stdout=subprocess.DEVNULL)


def cpu_seconds(pids=None, comm=None):
    """CPU seconds (user + system, every thread) of the processes `pids`, or of every process
    whose name is `comm`."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in (pids if pids is not None else [p for p in os.listdir("/proc") if p.isdigit()]):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:  # gone meanwhile
            continue
        name, fields = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if comm is None or name == comm:
            total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / tick


def ingest(s, token, text, name):
    body = {"name": name, "description": "postgres bench",
            "content": {"txtcontent": text, "txtjsonb": '{"type":"doc"}', "datasize": len(text)}}
    t0 = time.perf_counter()
    r = s.post("/api/v1/kn/add", body, token=token, timeout=3600)
    secs = time.perf_counter() - t0
    env = r.json()
    if env.get("status") != 0:
        fail(f"/kn/add answered {str(env)[:300]}")
    return secs


def hittest_ms(s, token, question):
    t0 = time.perf_counter()
    env = s.post("/api/v1/kn/hittest", {"question": question, "mode": "vector"}, token=token).json()
    ms = (time.perf_counter() - t0) * 1000
    if env.get("status") != 0 or not env["data"]["hits"]:
        fail(f"/kn/hittest answered {str(env)[:300]}")
    return ms


def throughput(ports, clients, seconds):
    """Questions answered per second by `clients` threads, split evenly between the ports."""
    done = [0] * clients
    errors = []
    stop_at = time.perf_counter() + seconds

    def run(i):
        a = Asker(ports[i % len(ports)])
        try:
            n = 0
            while time.perf_counter() < stop_at:
                a.ask(f"第{i}位读者的第{n}个问题:请假制度是什么")
                n += 1
                done[i] = n
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(repr(e))
        finally:
            a.close()

    t0 = time.perf_counter()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        fail(f"throughput clients failed: {errors[:3]}")
    return sum(done) / (time.perf_counter() - t0)


def row(name, xs):
    return f"| {name} | {len(xs)} | {statistics.median(xs):.1f} | {percentile(xs, 99):.1f} |"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--vocab", default=str(REPO / "tests" / "fixtures" / "vocab-zh-21128.txt"))
    ap.add_argument("--doc-bytes", type=int, default=1048576)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--questions", type=int, default=200)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--layers", type=int, default=4)
    args = ap.parse_args()

    binary = pathlib.Path(args.bin).resolve()
    if not os.access(binary, os.X_OK):
        fail(f"{binary} is not an executable")
    text = document(pathlib.Path(args.corpus), args.doc_bytes)
    size = len(text.encode("utf-8"))
    env = dict(ENV, OMP_NUM_THREADS=str(args.threads), OPENBLAS_NUM_THREADS=str(args.threads),
               OMP_WAIT_POLICY="PASSIVE",
               GLIBC_TUNABLES="glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=1073741824:"
                              "glibc.malloc.trim_threshold=4294967295")
    conftest.BIN = binary
    conftest.make_model = lambda dest: None  # each server gets the model made below
    fake = FakeProvider().start()
    fake.set(pieces=["一", "二"])
    work = pathlib.Path(tempfile.mkdtemp(prefix="tidewell-pg-bench-"))
    os.chmod(work, 0o755)  # the cluster's owner must reach its folder
    servers, cluster = [], None
    try:
        model = work / "model"
        subprocess.run([sys.executable, str(REPO / "tests" / "fixtures" / "make_test_model.py"),
                        "--out", str(model), "--seed", "11", "--hidden", "512", "--layers", str(args.layers),
                        "--heads", "8", "--intermediate", "2048", "--max-pos", "512",
                        "--vocab", args.vocab], check=True, stdout=subprocess.DEVNULL)
        cluster = start_cluster(work)
        conftest._pg["dir"] = str(cluster)
        dsn = conftest.pg_new_database()
        base = {"deepseek_base_url": fake.url, "qa_rate_per_minute": 0, "qa_max_in_flight": 0}
        lite = make_server(work, "sqlite", model, dict(base, database="sqlite", machine_id=1), env)
        pg = make_server(work, "postgres", model, dict(base, database="postgres", postgres_dsn=dsn,
                                                       machine_id=2), env)
        pg.pg_dsn = dsn
        servers += [lite, pg]
        side = {"sqlite": lite, "postgres": pg}
        tokens = {}
        for name, s in side.items():
            tokens[name] = login(s)
            if save(s, tokens[name], apikey=KEY)["status"] != 0:
                fail(f"{name}: the provider settings were not saved")
        print(f"server: {binary}; model layers {args.layers}, {args.threads} embedder threads; "
              f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f} at start")
        print(f"document: {size:,} bytes, {len(text):,} characters; chunk 500 / overlap 100")

        order = list(side)
        adds = {n: [] for n in side}
        for r in range(args.rounds):
            for name in (order if r % 2 == 0 else order[::-1]):
                secs = ingest(side[name], tokens[name], text, f"doc-{r}")
                adds[name].append(secs)
                print(f"round {r + 1}: {name} add {secs:.2f} s", flush=True)

        hits = {n: [] for n in side}
        first = {n: [] for n in side}
        whole = {n: [] for n in side}
        askers = {n: Asker(s.port) for n, s in side.items()}
        for i in range(args.questions):
            for name in (order if i % 2 == 0 else order[::-1]):
                hits[name].append(hittest_ms(side[name], tokens[name], f"第{i}个问题:请假制度是什么"))
                f, w = askers[name].ask(f"第{i}个问题:年假有几天")
                first[name].append(f)
                whole[name].append(w)
        for a in askers.values():
            a.close()

        second = make_server(work, "postgres2", model, dict(base, database="postgres", postgres_dsn=dsn,
                                                            machine_id=3), env)
        servers.append(second)
        # Servers, PostgreSQL and the clients share this machine's cores, so the unpinned rows show
        # what one machine does; the pinned rows give each server a core of its own (PostgreSQL
        # and the clients still run anywhere) to show what a second server adds when it brings
        # its own CPU, as it does on a machine of its own.
        every = f"0-{os.cpu_count() - 1}"
        setups = {"sqlite, one server": ([lite], []), "postgres, one server": ([pg], []),
                  "postgres, two servers": ([pg, second], [])}
        if os.cpu_count() >= 2:
            setups["postgres, one server pinned to one core"] = ([pg], ["0"])
            setups["postgres, two servers pinned to a core each"] = ([pg, second], ["0", "1"])
        rate = {k: [] for k in setups}
        client_cpu = {k: [] for k in setups}
        per_question = {k: [] for k in setups}  # CPU ms per question: the servers', PostgreSQL's
        for r in range(args.rounds):
            for k in (list(setups) if r % 2 == 0 else list(setups)[::-1]):
                chosen, cores = setups[k]
                for s in (pg, second, lite):
                    pin(s, cores[chosen.index(s)] if s in chosen and cores else every)
                before = resource.getrusage(resource.RUSAGE_SELF)
                pids = [s.proc.pid for s in chosen]
                spent = (cpu_seconds(pids), cpu_seconds(comm="postgres"))
                t0 = time.perf_counter()
                rate[k].append(throughput([s.port for s in chosen], args.clients, args.seconds))
                answered = rate[k][-1] * (time.perf_counter() - t0)
                after = resource.getrusage(resource.RUSAGE_SELF)
                per_question[k].append(((cpu_seconds(pids) - spent[0]) * 1000 / answered,
                                        (cpu_seconds(comm="postgres") - spent[1]) * 1000 / answered))
                client_cpu[k].append((after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
                                     / args.seconds)
                print(f"round {r + 1}: {k} {rate[k][-1]:.1f} questions/s (clients used "
                      f"{client_cpu[k][-1]:.2f} cores)", flush=True)
        for s in (pg, second, lite):
            pin(s, every)

        # The migration tool on what the SQLite server now holds.
        lite.stop()
        target = conftest.pg_new_database()
        (lite.dir / "config.yaml").write_text((lite.dir / "config.yaml").read_text(encoding="utf-8")
                                              + f"postgres_dsn: {json.dumps(target)}\n", encoding="utf-8")
        t0 = time.perf_counter()
        run = subprocess.run([str(binary), "--migrate-to-postgres"], cwd=lite.dir, capture_output=True, text=True)
        migrate_secs = time.perf_counter() - t0
        if run.returncode != 0:
            fail(f"--migrate-to-postgres failed: {run.stderr}")
        counts = {f[0]: int(f[2]) for f in (line.split() for line in run.stdout.splitlines())
                  if len(f) == 3 and f[1].isdigit() and f[2].isdigit()}  # table, sqlite, postgresql
        copied, sections = sum(counts.values()), counts["knowledge_b"]
        db_bytes = (lite.dir / "tidewell.db").stat().st_size

        mb = size / 1e6
        print()
        print(f"migration: {db_bytes / 1e6:.1f} MB SQLite file, {copied} rows ({sections} sections) copied and "
              f"counted in {migrate_secs:.2f} s ({sections / migrate_secs:.0f} sections/s)")
        print()
        print("| ingestion of the document | " + " | ".join(f"round {r + 1} s" for r in range(args.rounds))
              + " | median s | MB/s |")
        print("|---|" + "---|" * (args.rounds + 2))
        for n in side:
            med = statistics.median(adds[n])
            print(f"| {n} | " + " | ".join(f"{x:.2f}" for x in adds[n]) + f" | {med:.2f} | {mb / med:.3f} |")
        ratios = [p / q for p, q in zip(adds["postgres"], adds["sqlite"])]
        print("| PostgreSQL / SQLite | " + " | ".join(f"{x:.2f}" for x in ratios)
              + f" | {statistics.median(ratios):.2f} | |")
        print()
        print("| latency, ms | count | p50 | p99 |")
        print("|---|---|---|---|")
        for n in side:
            print(row(f"{n}: hittest (retrieval alone)", hits[n]))
        for n in side:
            print(row(f"{n}: question, first event", first[n]))
        for n in side:
            print(row(f"{n}: question, whole answer", whole[n]))
        print()
        print(f"| questions/s, {args.clients} clients for {args.seconds:g} s | "
              + " | ".join(f"round {r + 1}" for r in range(args.rounds)) + " | median | / one server on SQLite |")
        print("|---|" + "---|" * (args.rounds + 2))
        for k, v in rate.items():
            ratio = statistics.median(a / b for a, b in zip(v, rate["sqlite, one server"]))
            print(f"| {k} | " + " | ".join(f"{x:.1f}" for x in v) + f" | {statistics.median(v):.1f} | {ratio:.2f} |")
        if "postgres, two servers pinned to a core each" in rate:
            two = rate["postgres, two servers pinned to a core each"]
            one = rate["postgres, one server pinned to one core"]
            print(f"\ntwo servers on a core each / one server on one core: "
                  f"{statistics.median(a / b for a, b in zip(two, one)):.2f}×")
        print("clients' own CPU, cores: " + ", ".join(f"{k} {statistics.median(v):.2f}"
                                                      for k, v in client_cpu.items()))
        print("CPU per question, ms, servers / PostgreSQL: " + ", ".join(
            f"{k} {statistics.median(a for a, _ in v):.2f} / {statistics.median(b for _, b in v):.2f}"
            for k, v in per_question.items()))
        print(f"\nsections: {pg.sql('select count(*) from knowledge_b')[0][0]} on PostgreSQL; "
              f"load average {os.getloadavg()[0]:.2f} at the end")
    finally:
        for s in servers:
            try:
                s.stop()
            except AssertionError as e:
                print(f"postgres bench: {e}", file=sys.stderr)
        fake.stop()
        if cluster is not None:
            subprocess.run([str(PG_SCRIPT), "stop", str(cluster)], check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
