"""The PostgreSQL backend seen from outside: servers started together on one empty database seed
it once, what the tables hold (text timestamps, vectors, keyword tokens), and the configuration
errors. Runs in every pass, on the session's throwaway cluster (conftest.pg_cluster)."""
import re
import threading

import pytest

from conftest import make_model, pg_new_database
from test_auth import MENU_IDS, SEED_COUNTS, admin_token
from test_knowledge import Api, content

STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")


def on_postgres(make_server, dsn, name="srv", **overrides):
    s = make_server(name)
    s.pg_dsn = dsn
    s.write_config({"database": "postgres", "postgres_dsn": dsn, **overrides})
    return s


def test_servers_starting_together_on_an_empty_database_seed_it_once(make_server):
    dsn = pg_new_database()
    servers = [on_postgres(make_server, dsn, f"srv{i}", machine_id=i + 1) for i in range(3)]
    for s in servers:
        make_model(s.dir)  # before the threads: the first call makes the shared model
    starts = [threading.Thread(target=s.start) for s in servers]
    for t in starts:
        t.start()
    for t in starts:
        t.join()
    for s in servers:
        assert s.proc.poll() is None, s.log_text()
    a = servers[0]
    counts = {t: a.sql(f"select count(*) from {t}")[0][0] for t in SEED_COUNTS}
    assert counts == SEED_COUNTS
    assert [r[0] for r in a.sql("select id from sysmenu order by autoid")] == MENU_IDS
    # One key pair: a token made on one server is taken by the others.
    token = admin_token(servers[1])
    for s in servers:
        r = s.post("/api/v1/user/userInfo", token=token).json()
        assert (r["code"], r["data"]["code"]) == (1000, "admin"), r
    for s in servers:
        s.stop()
    # A later start finds the database complete and adds nothing.
    a.start()
    assert {t: a.sql(f"select count(*) from {t}")[0][0] for t in SEED_COUNTS} == SEED_COUNTS
    a.stop()


def test_tables_hold_sqlite_forms(make_server):
    s = on_postgres(make_server, pg_new_database(), chunk_size=30, chunk_overlap=0).start()
    api = Api(s)
    (created, ts), = s.sql("select create_time, ts from sysuser where id=10000")
    assert STAMP.fullmatch(created) and STAMP.fullmatch(ts), (created, ts)
    # Keys continue after the seeded ones, as SQLite's AUTOINCREMENT does.
    s.sql("insert into sysrole(rolename) values('extra')")
    assert s.sql("select max(id) from sysrole") == [(10002,)]

    text = "服务器使用C++编写，支持4G网络。\n\n年假按照工龄计算，每年最多十五天。"
    hid = api.ok("/kn/add", {"name": "手册", "content": content(text)})["id"]
    rows = s.sql("select rowid, serialnumber, sectiontxt, length(sectionvec) from knowledge_b "
                 "where hid=? order by serialnumber", hid)
    assert [r[1] for r in rows] == list(range(len(rows))) and len(rows) >= 2
    assert all(r[3] == 2048 for r in rows)
    assert "".join(r[2] for r in rows).replace("\n", "") == text.replace("\n", "")
    words = dict(s.sql("select rowid, words from knowledge_fts"))
    assert sorted(words) == [r[0] for r in rows]
    assert "c++" in words[rows[0][0]].split(" ")
    # The keyword leg finds whole cut words, whatever they hold.
    hits = api.ok("/kn/hittest", {"question": "C++", "mode": "keyword"})["hits"]
    assert [h["name"] for h in hits] == ["手册"]
    assert api.ok("/kn/hittest", {"question": "C", "mode": "keyword"})["hits"] == []

    d = api.ok("/kn/detail", {"id": hid})
    api.ok("/kn/del", {"id": hid, "ts": d["ts"]})
    assert s.sql("select count(*) from knowledge_b") == [(0,)]
    assert s.sql("select count(*) from knowledge_fts") == [(0,)]
    s.stop()


@pytest.mark.parametrize("overrides,stdout_text,log_text", [
    ({"database": "mysql"}, 'database is "mysql"; use sqlite or postgres', None),
    ({"database": "postgres"}, "database is postgres but postgres_dsn is empty", None),
    ({"database": "postgres", "postgres_dsn": "host=127.0.0.1 port=1 dbname=none connect_timeout=2"},
     None, "postgresql connect"),
])
def test_database_settings_that_cannot_work_stop_start_up(make_server, overrides, stdout_text, log_text):
    s = make_server()
    s.start(overrides, wait=False)
    assert s.wait_exit(30) != 0
    if stdout_text:
        assert stdout_text in s.stdout()
    if log_text:
        assert log_text in s.log_text()


def test_a_machine_id_another_live_server_holds_is_refused(make_server):
    dsn = pg_new_database()
    first = on_postgres(make_server, dsn, "first", machine_id=5).start()
    second = on_postgres(make_server, dsn, "second", machine_id=5)
    second.start(wait=False, write_config=False)
    assert second.wait_exit(30) != 0
    assert "machine_id 5 is held by another running server" in second.log_text()
    # Once the holder is gone (killed, not stopped), the number is free again.
    first.proc.kill()
    first.proc.wait()
    second.start(write_config=False)
    assert second.post("/ping").json()["code"] == 1000
    second.stop()
