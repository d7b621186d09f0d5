"""Moving a server's SQLite database into PostgreSQL (`tidewell --migrate-to-postgres`): a database
filled through the API of a server on SQLite answers the same on every route once a server runs on
the copy, and the tool's refusals leave the PostgreSQL database as empty as they found it.
Runs in the PostgreSQL pass (TIDEWELL_TEST_DATABASE=postgres) only."""
import json
import sqlite3
import subprocess
import time

import pytest

from conftest import BIN, DATABASE, pg_new_database
from test_auth import current_hash, login, public_key
from test_chat import ENV, KEY, events, fake, save  # noqa: F401 (fake is a fixture)
from test_knowledge import Api, content
from test_retrieval import wait_recut

pytestmark = pytest.mark.skipif(DATABASE != "postgres", reason="runs in the PostgreSQL pass")

DOCS = {
    "规章": "员工请假需要提前三天提交申请，病假需要医院证明。\n\n年假按照工龄计算，每年最多十五天。",
    "手册": "服务器使用C++编写，支持4G网络与数据库备份。\n\n云栖数智平台上线了，欢迎使用。",
    "旧文": "这份文档会被删除，它的段落不应再被找到。",
}
QUESTIONS = ["病假需要什么证明", "服务器用什么语言编写", "年假最多几天"]
READER_PASSWORD = "Reader-Pass-1"


def migrate(s):
    return subprocess.run([str(BIN), "--migrate-to-postgres"], cwd=s.dir, capture_output=True, text=True,
                          timeout=300, stdin=subprocess.DEVNULL)


def to_postgres(s, dsn):
    """Points the stopped server's config.yaml at `dsn` (everything else kept)."""
    text = (s.dir / "config.yaml").read_text(encoding="utf-8")
    kept = [line for line in text.splitlines() if not line.startswith(("database:", "postgres_dsn:"))]
    kept += ["database: postgres", f"postgres_dsn: {json.dumps(dsn)}"]
    (s.dir / "config.yaml").write_text("\n".join(kept) + "\n", encoding="utf-8")


def tables(dsn):
    import psycopg2
    conn = psycopg2.connect(dsn)
    try:
        with conn, conn.cursor() as cur:
            cur.execute("select table_name from information_schema.tables where table_schema=current_schema()")
            return sorted(r[0] for r in cur.fetchall())
    finally:
        conn.close()


def on_sqlite(make_server, fake, **overrides):
    s = make_server()
    s.start({"database": "sqlite", "deepseek_base_url": fake.url, "chunk_size": 30, "chunk_overlap": 0,
             **overrides}, env=ENV)
    return s


def fill(s):
    """What an installation holds after a while, made through the API (a second account through
    the table, as there is no route that makes one)."""
    api = Api(s)
    assert save(s, api.token, apikey=KEY)["status"] == 0
    ids = {n: api.ok("/kn/add", {"name": n, "description": "说明" + n, "content": content(t)})["id"]
           for n, t in DOCS.items()}
    d = api.ok("/kn/detail", {"id": ids["旧文"]})
    api.ok("/kn/del", {"id": ids["旧文"], "ts": d["ts"]})
    d = api.ok("/kn/detail", {"id": ids["手册"]})
    api.ok("/kn/edit", dict(d, content=content(DOCS["手册"] + "\n\n数据库每天凌晨备份一次。")))
    for w in ("云栖数智", "医院证明", "临时词"):
        api.ok("/udw/add", {"word": w, "freq": 1000, "pos": "nz"})
    temp = [r for r in api.ok("/udw/list") if r["word"] == "临时词"][0]
    api.ok("/udw/del", temp)
    for w in ("需要", "欢迎"):
        api.ok("/udsw/add", {"stopword": w})
    land = s.post("/api/v1/land/get", client=None).json()["data"]
    r = s.post("/api/v1/land/modify", {"sysnamedisp": "溪岚", "introtext": "迁移前写的介绍", "ts": land["ts"]},
               token=api.token).json()
    assert r["status"] == 0, r
    rs = api.ok("/rs/detail")
    api.ok("/rs/modify", dict(rs, mode="hybrid", historyturns=2))
    for q in QUESTIONS:
        assert s.post("/api/v1/chat/qa", {"question": q, "history": []}, client=None).status_code == 200
    s.sql("insert into sysuser(usercode,username,password,email) values(?,?,?,?)",
          "reader", "读者", current_hash(READER_PASSWORD), "reader@example.com")
    s.sql("insert into sysuserrole(user_id, role_id) select id, 10001 from sysuser where usercode='reader'")
    return ids


def answers(s):
    """Every list and detail route's answer, a question's hits and sources, as JSON values."""
    admin = Api(s)
    reader = login(s, "reader", READER_PASSWORD, pem=public_key(s))["data"]
    out = {}

    def take(key, path, body=None, token=admin.token):
        r = s.post("/api/v1" + path, body, token=token)
        assert r.status_code == 200, r.text
        out[key] = r.json()

    take("kn/list", "/kn/list")
    for doc in out["kn/list"]["data"]:
        take(f"kn/detail {doc['id']}", "/kn/detail", {"id": doc["id"]})
    take("udw/list", "/udw/list")
    take("udsw/list", "/udsw/list")
    take("udw/cut", "/udw/cut", {"text": "云栖数智需要医院证明"})
    for who, token in (("admin", admin.token), ("reader", reader)):
        take(f"userInfo {who}", "/user/userInfo", token=token)
        take(f"getmenu {who}", "/user/getmenu", token=token)
    out["land/get"] = s.post("/api/v1/land/get", client=None).json()
    take("ds/detail", "/ds/detail")
    take("rs/detail", "/rs/detail")
    take("da/data", "/da/data")
    for q in QUESTIONS:
        for mode in ("vector", "hybrid", "keyword"):
            take(f"hittest {mode} {q}", "/kn/hittest", {"question": q, "mode": mode, "limit": 10})
    return out


def sources(s):
    """The sources event of each question (each adds a chat log row)."""
    out = {}
    for q in QUESTIONS:
        raw = s.post("/api/v1/chat/qa", {"question": q, "history": [], "sources": True}, client=None).content
        out[q] = [e["sources"] for e in events(raw) if "sources" in e]
        assert out[q] and out[q][0], raw
    return out


def statistics(s):
    token = Api(s).token
    return s.post("/api/v1/da/dcd", {"startdate": "20000101", "enddate": "29991231"}, token=token).json()


def wait_chat_rows(s, n, timeout=10):
    deadline = time.time() + timeout
    while s.sql("select count(*) from chatlog")[0][0] < n and time.time() < deadline:
        time.sleep(0.05)
    assert s.sql("select count(*) from chatlog")[0][0] == n


def test_a_copied_database_answers_the_same_on_every_route(make_server, fake):
    s = on_sqlite(make_server, fake)
    ids = fill(s)
    wait_recut(s, Api(s))
    before = answers(s)
    before_sources = sources(s)
    wait_chat_rows(s, 2 * len(QUESTIONS))
    before_statistics = statistics(s)
    assert before_statistics["data"]["records"][0]["totalnumber"] == 2 * len(QUESTIONS)
    sections = s.sql("select count(*) from knowledge_fts")[0][0]
    s.stop()

    dsn = pg_new_database()
    to_postgres(s, dsn)
    run = migrate(s)
    assert run.returncode == 0, run.stdout + run.stderr
    for table, rows in [("sysuser", 2), ("knowledge_h", 3), ("knowledge_fts", sections),
                        ("userdefineword", 3), ("userdefinestopword", 2), ("retrievalparams", 1)]:
        assert any(line.split() == [table, str(rows), str(rows)] for line in run.stdout.splitlines()), run.stdout
    assert "every count matches" in run.stdout

    s.pg_dsn = dsn
    s.start(env=ENV)
    assert statistics(s) == before_statistics
    # Each section keeps its rowid and its 2048-byte vector; the keyword rows stay beside them.
    rows = s.sql("select rowid, length(sectionvec) from knowledge_b order by rowid")
    assert len(rows) == sections and {r[1] for r in rows} == {2048}
    assert [r[0] for r in s.sql("select rowid from knowledge_fts order by rowid")] == [r[0] for r in rows]
    after = answers(s)
    assert after.keys() == before.keys()
    for key in before:
        assert after[key] == before[key], key
    assert sources(s) == before_sources
    # The settings' sealed key still opens, and the question went to the provider with it.
    assert fake.chat_requests()[-1]["headers"]["Authorization"] == "Bearer " + KEY

    # New rows continue after the copied keys.
    api = Api(s)
    hid = api.ok("/kn/add", {"name": "迁移后", "content": content("迁移之后新加的文档。")})["id"]
    assert hid > max(ids.values())
    word = api.ok("/udw/add", {"word": "迁移后词", "freq": 1000, "pos": "nz"})
    assert word["id"] > max(r["id"] for r in before["udw/list"]["data"])
    s.stop()


def test_refusals_leave_postgresql_untouched(make_server, fake):
    s = on_sqlite(make_server, fake)
    Api(s).ok("/kn/add", {"name": "一篇", "content": content("一篇文档的内容。")})
    s.stop()

    def change(sql):
        conn = sqlite3.connect(s.dir / "tidewell.db")
        with conn:
            conn.execute(sql)
        conn.close()

    def bad_duration():
        change("insert into chatlog(question, duration) values('q', 'slow')")

    def foreign_table():
        change("create table notes(id integer primary key, text text)")

    def undo():
        change("delete from chatlog where duration='slow'")
        change("drop table if exists notes")

    cases = [
        # (what is done first, the target database, words of the error)
        ("missing file", lambda: (s.dir / "tidewell.db").rename(s.dir / "moved.db"), None,
         "tidewell.db cannot be read"),
        ("bad dsn", None, "host=127.0.0.1 port=1 dbname=none connect_timeout=2", "connect to postgres_dsn"),
        ("not empty", None, "seeded", "the PostgreSQL database is not empty"),
        ("a value PostgreSQL refuses, after most tables are in", bad_duration, None, "copy chatlog rows 1-1"),
        ("a table the tool cannot place", foreign_table, None, "cannot place: notes"),
    ]
    seeded = pg_new_database()
    ok = make_server("seeded")
    ok.pg_dsn = seeded
    ok.start({"database": "postgres", "postgres_dsn": seeded})
    ok.stop()
    seeded_tables = tables(seeded)
    for name, before, target, words in cases:
        dsn = seeded if target == "seeded" else (target or pg_new_database())
        if before:
            before()
        to_postgres(s, dsn)
        run = migrate(s)
        assert run.returncode != 0, name
        assert words in run.stderr and "nothing was kept in PostgreSQL" in run.stderr, (name, run.stderr)
        if target is None:
            assert tables(dsn) == [], name
        if (s.dir / "moved.db").exists():
            (s.dir / "moved.db").rename(s.dir / "tidewell.db")
        undo()
    assert tables(seeded) == seeded_tables
    # With the fault gone the same copy goes through.
    to_postgres(s, pg_new_database())
    run = migrate(s)
    assert run.returncode == 0, run.stderr
