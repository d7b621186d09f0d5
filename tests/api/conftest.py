"""Fixtures that start the real server binary in a temporary working folder.

The binary comes from $TIDEWELL_BIN (scripts/test.sh sets it); by default build/test/tidewell.
Each server gets its own folder with a config.yaml, a generated embedding model and a free port.

With TIDEWELL_TEST_DATABASE=postgres every server is configured with `database: postgres` and a
fresh database of its own on one throwaway PostgreSQL cluster per test session: the one in
$TIDEWELL_TEST_PG_CLUSTER (scripts/test.sh starts it), else one started here on first use and
stopped at exit (scripts/pg_test_cluster.sh). Tests marked sqlite_file look into tidewell.db
itself and are skipped then.
"""
import atexit
import itertools
import json
import os
import pathlib
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

import pytest
import requests

REPO = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("TIDEWELL_BIN", REPO / "build" / "test" / "tidewell"))
MODEL_ID = "BAAI/bge-small-zh-v1.5"
SIGNING_KEY = "api-test-signing-key-0123456789abcdef"
ADMIN_PASSWORD = "Adm1n-Test-Pass"

BASE_CONFIG = {
    "name": "tidewell-test",
    "mode": "test",
    "start_time": "2025-01-01",
    "machine_id": 7,
    "chunk_size": 200,
    "chunk_overlap": 40,
    "deepseek_timeout": 30,
    "tls": False,
    "log": {"level": "info", "filename": "log/tidewell.log", "max_size": 10,
            "max_age": 0, "max_backups": 0},
    "token_signing_key": SIGNING_KEY,
    "initial_admin_password": ADMIN_PASSWORD,
}

_model_cache = {}

DATABASE = os.environ.get("TIDEWELL_TEST_DATABASE", "sqlite")
PG_SCRIPT = REPO / "scripts" / "pg_test_cluster.sh"
_pg = {}
_pg_names = itertools.count(1)


def pg_cluster():
    """The folder of the session's PostgreSQL cluster, started on first use unless given."""
    if "dir" not in _pg:
        given = os.environ.get("TIDEWELL_TEST_PG_CLUSTER")
        if given:
            _pg["dir"] = given
        else:
            d = tempfile.mkdtemp(prefix="tidewell-pg-")
            subprocess.run([str(PG_SCRIPT), "start", d, str(free_port())], check=True,
                           stdout=subprocess.DEVNULL)
            _pg["dir"] = d
            atexit.register(lambda: subprocess.run([str(PG_SCRIPT), "stop", d], check=False))
    return _pg["dir"]


def pg_new_database():
    """A fresh empty database on the session's cluster; gives its connection URI."""
    name = f"tw_{os.getpid()}_{next(_pg_names)}"
    out = subprocess.run([str(PG_SCRIPT), "createdb", pg_cluster(), name], check=True,
                         capture_output=True, text=True)
    return out.stdout.strip()


def pytest_collection_modifyitems(config, items):
    if DATABASE != "postgres":
        return
    skip = pytest.mark.skip(reason="looks into the SQLite file; the server runs on PostgreSQL")
    for item in items:
        if "sqlite_file" in item.keywords:
            item.add_marker(skip)


def outward_address():
    """One of this machine's own non-loopback IPv4 addresses, or None. Loopback peers are not
    held to the per-address limits (a reverse proxy on the same machine carries every user), so
    those limits are tried from an outward address of the same machine."""
    try:
        out = subprocess.run(["ip", "-o", "-4", "addr", "show", "scope", "global"],
                             capture_output=True, text=True, timeout=5).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    for line in out.splitlines():
        fields = line.split()
        if "inet" in fields:
            return fields[fields.index("inet") + 1].split("/")[0]
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_model(dest: pathlib.Path):
    """Writes a small generated model (real file formats) into dest/models/<id>."""
    gen = REPO / "tests" / "fixtures" / "make_test_model.py"
    target = dest / "models" / MODEL_ID
    if not gen.exists():
        return
    if "dir" not in _model_cache:
        cache = pathlib.Path(os.environ.get("TIDEWELL_TEST_CACHE", "/tmp")) / f"tidewell-api-model-{os.getpid()}"
        if not (cache / "config.json").exists():
            subprocess.run([sys.executable, str(gen), "--out", str(cache), "--layers", "1",
                            "--seed", "7"], check=True, stdout=subprocess.DEVNULL)
        _model_cache["dir"] = cache
    target.mkdir(parents=True, exist_ok=True)
    for f in _model_cache["dir"].iterdir():
        if f.is_file() and not (target / f.name).exists():
            (target / f.name).write_bytes(f.read_bytes())


def _yaml(value, indent=0):
    pad = "  " * indent
    lines = []
    for k, v in value.items():
        if isinstance(v, dict):
            lines.append(f"{pad}{k}:")
            lines.append(_yaml(v, indent + 1))
        else:
            lines.append(f"{pad}{k}: {json.dumps(v, ensure_ascii=False)}")
    return "\n".join(lines)


class Server:
    def __init__(self, workdir: pathlib.Path):
        self.dir = workdir
        self.proc = None
        self.port = None
        self.scheme = "http"
        self.stdout_path = workdir / "stdout.txt"
        self.stderr_path = workdir / "stderr.txt"
        # PostgreSQL runs: this server's own database, made with its first configuration.
        self.pg_dsn = None

    # --- set-up -------------------------------------------------------------------------
    def write_config(self, overrides=None, raw=None):
        if raw is not None:
            (self.dir / "config.yaml").write_text(raw, encoding="utf-8")
            return
        cfg = json.loads(json.dumps(BASE_CONFIG))
        for k, v in (overrides or {}).items():
            if isinstance(v, dict) and isinstance(cfg.get(k), dict):
                cfg[k].update(v)
            elif v is None:
                cfg.pop(k, None)
            else:
                cfg[k] = v
        if DATABASE == "postgres" and "database" not in (overrides or {}):
            if self.pg_dsn is None:
                self.pg_dsn = pg_new_database()
            cfg["database"] = "postgres"
            cfg["postgres_dsn"] = self.pg_dsn
        if "port" not in cfg:
            cfg["port"] = free_port()
        self.port = cfg["port"]
        self.scheme = "https" if cfg.get("tls") else "http"
        (self.dir / "config.yaml").write_text(_yaml(cfg) + "\n", encoding="utf-8")

    def start(self, overrides=None, raw=None, wait=True, env=None, write_config=True):
        if write_config and (raw is not None or overrides is not None
                             or not (self.dir / "config.yaml").exists()):
            self.write_config(overrides, raw)
        make_model(self.dir)
        e = dict(os.environ)
        e.pop("DISPLAY", None)
        e.pop("WAYLAND_DISPLAY", None)
        e.update(env or {})
        self.proc = subprocess.Popen([str(BIN)], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=open(self.stdout_path, "ab"),
                                     stderr=open(self.stderr_path, "ab"), env=e)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode}:\n{self.stdout()}\n"
                                     f"{self.stderr()}\n{self.log_text()}")
            try:
                r = requests.post(self.url("/ping"), timeout=2, verify=False)
                if r.status_code == 200:
                    return
            except requests.RequestException:
                pass
            time.sleep(0.05)
        raise AssertionError("server did not answer /ping in time")

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=signal.SIGINT, timeout=30):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("server did not stop in time")
        return self.proc.returncode if self.proc else None

    # --- talking to it ------------------------------------------------------------------
    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def post(self, path, body=None, token=None, client="lumaweb", **kw):
        headers = kw.pop("headers", {})
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        if client is not None:
            headers.setdefault("XClientType", client)
        if body is not None and not isinstance(body, (bytes, str)):
            kw["json"] = body
        elif body is not None:
            kw["data"] = body
        return requests.post(self.url(path), headers=headers, timeout=kw.pop("timeout", 30),
                             verify=False, **kw)

    def get(self, path, **kw):
        return requests.get(self.url(path), timeout=kw.pop("timeout", 30), verify=False, **kw)

    # --- its database -------------------------------------------------------------------
    def sql(self, query, *args):
        """Runs one statement with `?` parameters on this server's database (its PostgreSQL
        database, else tidewell.db) and gives the rows, as tuples."""
        if self.pg_dsn is not None:
            import psycopg2  # only PostgreSQL runs need it
            conn = psycopg2.connect(self.pg_dsn)
            try:
                with conn, conn.cursor() as cur:
                    cur.execute(query.replace("%", "%%").replace("?", "%s"), args)
                    rows = cur.fetchall() if cur.description else []
                    return [tuple(bytes(v) if isinstance(v, memoryview) else v for v in r) for r in rows]
            finally:
                conn.close()
        conn = sqlite3.connect(self.dir / "tidewell.db", timeout=10)
        try:
            with conn:
                return conn.execute(query, args).fetchall()
        finally:
            conn.close()

    # --- what it wrote ------------------------------------------------------------------
    def stdout(self):
        return self.stdout_path.read_text(encoding="utf-8", errors="replace") if self.stdout_path.exists() else ""

    def stderr(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace") if self.stderr_path.exists() else ""

    def log_text(self):
        p = self.dir / "log" / "tidewell.log"
        return p.read_text(encoding="utf-8", errors="replace") if p.exists() else ""

    def log_entries(self):
        return [json.loads(line) for line in self.log_text().splitlines() if line.strip()]

    def wait_log(self, predicate, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for e in self.log_entries():
                if predicate(e):
                    return e
            time.sleep(0.05)
        raise AssertionError("expected log entry did not appear:\n" + self.log_text())


@pytest.fixture
def make_server(tmp_path):
    """Factory: make_server() gives a Server in a fresh folder (not started)."""
    servers = []

    def factory(name="srv"):
        d = tmp_path / name
        d.mkdir()
        s = Server(d)
        servers.append(s)
        return s

    yield factory
    for s in servers:
        if s.proc and s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()


@pytest.fixture
def server(make_server):
    """A running server with the default test configuration."""
    s = make_server()
    s.start({})
    yield s
    s.stop()
