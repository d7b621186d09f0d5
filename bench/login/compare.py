"""Login and landing-page figures of a real server, next to their peers, in interleaved rounds.

  * login round trips per second at 1 and 2 concurrent clients, next to a bare OpenSSL PBKDF2 loop
    (600000 iterations) at 1 and 2 threads: PBKDF2 dominates a login, the ratio shows what the
    server adds around it;
  * p50/p99 latency of POST /api/v1/land/get under wrk with 32 connections, next to POST /ping
    (the frame alone: router, middleware, envelope, request log).

Starts the server in a temporary folder with a generated test model and a fresh database.
    compare.py --bin build/release/tidewell --pbkdf2 build/release/bench/login/pbkdf2_bench
"""
import argparse
import json
import os
import pathlib
import re
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import requests

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
MODEL_ID = "BAAI/bge-small-zh-v1.5"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(binary, workdir, password):
    subprocess.run([sys.executable, str(REPO / "tests" / "fixtures" / "make_test_model.py"), "--out",
                    str(workdir / "models" / MODEL_ID), "--layers", "1", "--seed", "7"],
                   check=True, stdout=subprocess.DEVNULL)
    port = free_port()
    (workdir / "config.yaml").write_text(
        f'name: "tidewell-bench"\nmode: "test"\nport: {port}\nstart_time: "2025-01-01"\nmachine_id: 1\n'
        f'chunk_size: 500\nchunk_overlap: 100\ndeepseek_timeout: 30\ntls: false\n'
        f'log:\n  level: "info"\n  filename: "log/tidewell.log"\n  max_size: 100\n'
        f'token_signing_key: "{secrets.token_hex(32)}"\ninitial_admin_password: "{password}"\n')
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    proc = subprocess.Popen([str(binary)], cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    url = f"http://127.0.0.1:{port}"
    for _ in range(600):
        if proc.poll() is not None:
            raise SystemExit(f"server exited with {proc.returncode}")
        try:
            if requests.post(url + "/ping", timeout=2).status_code == 200:
                return proc, url
        except requests.RequestException:
            pass
        time.sleep(0.1)
    proc.kill()
    raise SystemExit("server did not start")


def run_json(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def to_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(url, path, seconds, connections):
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{max(1, round(seconds))}s", "--latency", "-s",
                          str(HERE / "post.lua"), url + path], check=True, capture_output=True, text=True).stdout
    pct = dict(re.findall(r"^\s+(50|99)(?:\.0+)?%\s+(\S+)$", out, re.M))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    return {"p50_ms": to_ms(pct["50"]), "p99_ms": to_ms(pct["99"]), "rps": rps,
            "non2xx": int(non2xx.group(1)) if non2xx else 0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--pbkdf2", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--connections", type=int, default=32)
    a = ap.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="tidewell-login-bench-"))
    password = "Bench-" + secrets.token_hex(8)
    proc, url = start_server(pathlib.Path(a.bin).resolve(), work, password)
    login_rows, wrk_rows = [], []
    try:
        for r in range(a.rounds):
            for n in (1, 2):
                peer = run_json([a.pbkdf2, str(n), str(a.seconds)])
                ours = run_json([sys.executable, str(HERE / "login_client.py"), "--url", url, "--password",
                                 password, "--clients", str(n), "--seconds", str(a.seconds)])
                assert ours["failures"] == 0, ours
                login_rows.append((r, n, ours, peer))
                print(f"round {r + 1} n={n}: login {ours['per_second']:.2f}/s "
                      f"(p50 {ours['p50_ms']} ms), PBKDF2 {peer['per_second']:.2f}/s", flush=True)
            for path in ("/ping", "/api/v1/land/get"):
                w = wrk(url, path, a.seconds, a.connections)
                assert w["non2xx"] == 0, w
                wrk_rows.append((r, path, w))
                print(f"round {r + 1} {path}: p50 {w['p50_ms']:.3f} ms p99 {w['p99_ms']:.3f} ms "
                      f"{w['rps']:.0f} req/s", flush=True)
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(work, ignore_errors=True)

    med = statistics.median
    print("\n== login round trips per second (median of rounds; ratio taken within each round)")
    print("clients  login/s  PBKDF2/s (same threads)  login/PBKDF2")
    for n in (1, 2):
        rows = [(o, p) for _, k, o, p in login_rows if k == n]
        print(f"{n:>7}  {med(o['per_second'] for o, _ in rows):7.2f}  {med(p['per_second'] for _, p in rows):23.2f}"
              f"  {med(o['per_second'] / p['per_second'] for o, p in rows):12.3f}")
    print(f"\n== latency under wrk, {a.connections} connections (median of rounds)")
    print("path               p50 ms   p99 ms   req/s")
    for path in ("/ping", "/api/v1/land/get"):
        rows = [w for _, p, w in wrk_rows if p == path]
        print(f"{path:<17} {med(w['p50_ms'] for w in rows):7.3f}  {med(w['p99_ms'] for w in rows):7.3f}"
              f"  {med(w['rps'] for w in rows):6.0f}")
    pairs = [(a_["p50_ms"], b_["p50_ms"]) for (ra, pa, a_), (rb, pb, b_) in zip(wrk_rows[::2], wrk_rows[1::2])]
    print(f"land/get p50 / ping p50 (median of per-round ratios): {med(b / a for a, b in pairs):.2f}")


if __name__ == "__main__":
    main()
