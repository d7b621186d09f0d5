"""Knowledge documents (/api/v1/kn/...): every endpoint against the real binary with the generated
test model, the section rows they leave in the vector table, all-or-nothing writes, concurrent
writers, and a server killed in the middle of an add.
"""
import sqlite3
import threading
import time

import pytest
import requests

import conftest
from test_dictionary import login

STALE_TS = "2000-01-01 00:00:00"
HAN = "知识库系统文档模型数表格规章制度流程手册"


class Api:
    def __init__(self, server, usercode="admin", password=conftest.ADMIN_PASSWORD):
        self.server = server
        self.token = login(server, usercode, password)

    def __call__(self, path, body=None, timeout=120):
        r = self.server.post("/api/v1" + path, body, token=self.token, timeout=timeout)
        assert r.status_code == 200, r.text
        return r.json()

    def ok(self, path, body=None, status=0):
        env = self(path, body)
        assert env["code"] == 1000 and env["status"] == status, env
        return env["data"]


@pytest.fixture
def api(server):
    return Api(server)


def db(s):
    conn = sqlite3.connect(s.dir / "tidewell.db", timeout=10)
    conn.enable_load_extension(True)
    conn.load_extension(str(conftest.BIN.parent / "vec0"))
    return conn


def query(s, sql, *args):
    if s.pg_dsn is not None:
        return s.sql(sql, *args)
    conn = db(s)
    try:
        return conn.execute(sql, args).fetchall()
    finally:
        conn.close()


def execute(s, sql, *args):
    """One change of the server's database (the vector module loaded on SQLite)."""
    if s.pg_dsn is not None:
        s.sql(sql, *args)
        return
    conn = db(s)
    try:
        with conn:
            conn.execute(sql, args)
    finally:
        conn.close()


def sections(s, hid):
    return query(s, "select serialnumber, sectiontxt, createuserid from knowledge_b where hid=? "
                    "order by serialnumber", hid)


# Twelve Latin words of 50 letters: one piece per letter, over 600 tokens in 611 characters.
TOO_LONG = " ".join(["abcdefghijklmnopqrstuvwxy" * 2] * 12)


def paragraph(n, length):
    return "".join(HAN[(n * 7 + i) % len(HAN)] for i in range(length))


def doc(paragraphs, length=50):
    return "\n\n".join(paragraph(i, length) for i in range(paragraphs))


def errors(s):
    return [e for e in s.log_entries() if e["L"] == "ERROR"]


def content(text, jsonb='{"type":"doc"}', size=None):
    return {"txtcontent": text, "txtjsonb": jsonb, "datasize": len(text) if size is None else size}


def test_documents_add_detail_list_check_edit_delete(server, api):
    assert api.ok("/kn/list") == []

    body = {"name": "员工手册", "description": "制度", "content": content(doc(3))}
    added = api.ok("/kn/add", body)
    hid = added["id"]
    assert hid > 0 and added["createuser"]["id"] == 10000 and added["sections"] is None
    assert added["content"] == body["content"]

    env = api("/kn/add", body)
    assert (env["code"], env["status"], env["statusMsg"]) == (1000, 11300, "知识库名称已经存在")
    assert env["data"]["id"] == 0
    for check, status in [({"name": "员工手册"}, 11300), ({"name": "员工手册", "id": hid}, 0),
                          ({"name": "别的"}, 0)]:
        env = api("/kn/checkname", check)
        assert (env["status"], env["data"]["name"], env["data"]["id"]) == (status, check["name"], check.get("id", 0))

    detail = api.ok("/kn/detail", {"id": hid})
    assert (detail["name"], detail["description"], detail["status"], detail["dr"]) == ("员工手册", "制度", 0, 0)
    assert detail["content"] == body["content"]
    assert detail["createuser"]["id"] == 10000 and detail["createuser"]["code"] == "admin"
    assert detail["modifyuser"]["id"] == 0 and detail["ts"] and detail["createdate"]

    listed = api.ok("/kn/list")
    assert [d["id"] for d in listed] == [hid]
    assert listed[0]["content"] == {"txtcontent": "", "txtjsonb": "", "datasize": body["content"]["datasize"]}
    assert listed[0]["createuser"]["code"] == "admin"

    # Versions: a stale ts changes nothing; the current one edits and gives a new version.
    time.sleep(1.1)
    edit = dict(detail, description="新制度", content=content(doc(2)))
    env = api("/kn/edit", dict(edit, ts=STALE_TS))
    assert (env["status"], env["statusMsg"]) == (10001, "其他用户正在修改数据")
    assert api.ok("/kn/edit", edit)["ts"] == detail["ts"]
    again = api.ok("/kn/detail", {"id": hid})
    assert again["ts"] != detail["ts"] and again["modifyuser"]["id"] == 10000
    assert (again["description"], again["content"]["txtcontent"]) == ("新制度", doc(2))
    assert api("/kn/edit", edit)["status"] == 10001
    assert api("/kn/del", {"id": hid, "ts": detail["ts"]})["status"] == 10001

    env = api("/kn/del", {"id": hid, "ts": again["ts"]})
    assert (env["status"], env["data"]["createuser"]["id"]) == (0, 10000)
    assert query(server, "select dr, modifyuserid from knowledge_h where id=?", hid) == [(1, 10000)]
    assert sections(server, hid) == []
    for env in [api("/kn/detail", {"id": hid}), api("/kn/detail", {"id": 99999})]:
        assert (env["status"], env["statusMsg"]) == (90904, "没有数据")
        assert env["data"]["name"] == "" and env["data"]["id"] in (hid, 99999)
    assert api.ok("/kn/list") == []
    assert api("/kn/del", {"id": hid, "ts": again["ts"]})["status"] == 10001
    assert api("/kn/edit", dict(again, content=content("x")))["status"] == 10001

    # The deleted document's name is free again.
    assert api.ok("/kn/add", body)["id"] > hid
    assert errors(server) == []


def test_sections_follow_the_text_and_the_editor(make_server):
    s = make_server().start({"chunk_size": 60, "chunk_overlap": 0})
    # A second user who edits the first one's document.
    s.stop()
    s.sql("insert into sysuser(usercode, username, password) "
          "select 'editor', 'editor', password from sysuser where usercode='admin'")
    editor_id = s.sql("select id from sysuser where usercode='editor'")[0][0]
    s.start()
    api = Api(s)
    editor = Api(s, "editor")

    hid = api.ok("/kn/add", {"name": "三段", "content": content(doc(3))})["id"]
    rows = sections(s, hid)
    assert [r[0] for r in rows] == [0, 1, 2] and {r[2] for r in rows} == {10000}
    assert "".join(r[1] for r in rows) == doc(3).replace("\n\n", "")
    assert query(s, "select sections from knowledge_bidx where hid=?", hid) == [(3,)]

    detail = api.ok("/kn/detail", {"id": hid})
    editor.ok("/kn/edit", dict(detail, content=content(doc(2))))
    rows = sections(s, hid)
    assert [r[0] for r in rows] == [0, 1] and {r[2] for r in rows} == {editor_id}
    assert [r[1] for r in rows] == [paragraph(0, 50), paragraph(1, 50)]
    assert api.ok("/kn/detail", {"id": hid})["modifyuser"]["code"] == "editor"

    # Text without any section: a head row alone, which still makes the base non-empty.
    for i, text in enumerate(["", " \n\n\t \r\n"]):
        empty = api.ok("/kn/add", {"name": f"空{i}", "content": content(text)})["id"]
        assert sections(s, empty) == []
    s.stop()


def test_names_and_texts_are_stored_as_sent(server, api):
    names = ["x'); drop table knowledge_h; --", "<script>alert(1)</script>", "𝄞😀 四字节", "a\"b\\c"]
    for name in names:
        text = name + "\n\n" + doc(1)
        hid = api.ok("/kn/add", {"name": name, "description": name, "content": content(text, jsonb=name)})["id"]
        d = api.ok("/kn/detail", {"id": hid})
        assert (d["name"], d["description"], d["content"]["txtjsonb"], d["content"]["txtcontent"]) == \
            (name, name, name, text)
        assert api("/kn/checkname", {"name": name})["status"] == 11300
    r = server.post("/api/v1/kn/list", token=api.token)
    assert "<script>" not in r.text and "\\u003cscript\\u003e" in r.text
    assert sorted(d["name"] for d in api.ok("/kn/list")) == sorted(names)


@pytest.mark.parametrize("path,body,log", [
    ("/kn/detail", "{not json", "GetKnowledgeDetailHandler invalid param"),
    ("/kn/detail", {"id": "seven"}, "GetKnowledgeDetailHandler invalid param"),
    ("/kn/checkname", {"name": 5}, "CheckNameExistHandler invalid param"),
    ("/kn/add", "[", "AddKNHandler invalid param"),
    ("/kn/add", {"name": "n", "content": "text"}, "AddKNHandler invalid param"),
    ("/kn/add", {"name": "n", "content": {"datasize": 1.5}}, "AddKNHandler invalid param"),
    ("/kn/del", [1], "DelKNHandler invalid param"),
    ("/kn/del", {"id": 1, "ts": 3}, "DelKNHandler invalid param"),
    ("/kn/edit", "7", "EditKNHandler invalid param"),
    ("/kn/edit", {"id": 2 ** 40}, "EditKNHandler invalid param"),
    ("/kn/edit", {"sections": {"a": 1}}, "EditKNHandler invalid param"),
])
def test_bodies_that_do_not_bind(server, api, path, body, log):
    env = api(path, body)
    assert (env["code"], env["status"], env["msg"], env["data"]) == (1001, 90901, "请求参数错误", None)
    server.wait_log(lambda e: e["L"] == "ERROR" and e["M"] == log)
    assert api.ok("/kn/list") == []


def test_the_reported_body_limit_is_the_one_the_document_routes_keep(server, api):
    limit = api.ok("/kn/limits")["maxbody"]
    assert limit == 48 * 1024 * 1024
    # A body of exactly the limit is read and answered (here: an id that does not bind); one byte
    # more is refused before it is read.
    tail = b'{"id":"x"}'
    fits = b" " * (limit - len(tail)) + tail
    r = server.post("/api/v1/kn/add", fits, token=api.token, timeout=120)
    assert (r.status_code, r.json()["code"]) == (200, 1001)
    try:
        r = server.post("/api/v1/kn/add", fits + b" ", token=api.token, timeout=120)
        assert r.status_code == 413
    except requests.exceptions.ConnectionError:
        pass  # the server may close while the rest of the body is still being sent
    assert api.ok("/kn/list") == []


def test_every_route_needs_a_token(server):
    for path in ["list", "detail", "checkname", "add", "del", "edit", "progress", "limits"]:
        assert server.post("/api/v1/kn/" + path, {}).json()["code"] == 1101, path
    api = Api(server)
    assert server.post("/api/v1/kn/list", {}, token=api.token, client="lumamob").json()["code"] == 1102


def test_a_nul_character_is_kept_on_sqlite_and_refused_whole_on_postgres(server, api):
    text = doc(2) + "\u0000尾"
    hid = api.ok("/kn/add", {"name": "好", "content": content(doc(2, 300))})["id"]
    detail = api.ok("/kn/detail", {"id": hid})
    before = sections(server, hid)
    added = api("/kn/add", {"name": "零\u0000", "content": content(text)})
    edited = api("/kn/edit", dict(detail, content=content(text)))
    if server.pg_dsn is None:
        assert (added["status"], edited["status"]) == (0, 0), (added, edited)
        got = api.ok("/kn/detail", {"id": added["data"]["id"]})
        assert (got["name"], got["content"]["txtcontent"]) == ("零\u0000", text)
        return
    # PostgreSQL's text holds no NUL: both writes fail whole, nothing half-stored, no vector kept.
    assert (added["status"], added["data"]["id"], edited["status"]) == (90902, 0, 90902), (added, edited)
    assert [d["id"] for d in api.ok("/kn/list")] == [hid]
    assert query(server, "select count(*) from knowledge_b")[0][0] == len(before)
    assert sections(server, hid) == before
    assert api.ok("/kn/detail", {"id": hid})["ts"] == detail["ts"]
    hits = api.ok("/kn/hittest", {"question": paragraph(0, 20), "mode": "vector"})["hits"]
    assert hits and {h["name"] for h in hits} == {"好"}, hits


def test_a_section_too_long_for_the_model_stores_nothing(make_server):
    # Two ordinary sections and a third of more tokens than the model's 512 positions.
    s = make_server().start({"chunk_size": 700, "chunk_overlap": 0})
    api = Api(s)
    bad = "\n\n".join([paragraph(0, 400), paragraph(1, 400), TOO_LONG])
    env = api("/kn/add", {"name": "太长", "content": content(bad)})
    assert (env["code"], env["status"], env["data"]["id"]) == (1000, 90902, 0)
    line = s.wait_log(lambda e: e["M"] == "Knowledge.Add embedder.TextEmbedding failed:")
    assert line["L"] == "ERROR" and line["section"] == 2 and line["chars"] == len(TOO_LONG)
    assert "too long" in line["error"] and "512" in line["error"]
    assert query(s, "select count(*) from knowledge_h")[0][0] == 0
    assert query(s, "select count(*) from knowledge_b")[0][0] == 0

    hid = api.ok("/kn/add", {"name": "好", "content": content(doc(2, 300))})["id"]
    before = sections(s, hid)
    detail = api.ok("/kn/detail", {"id": hid})
    env = api("/kn/edit", dict(detail, name="改名", content=content(bad)))
    assert env["status"] == 90902
    s.wait_log(lambda e: e["M"] == "Knowledge.edit embedder.TextEmbedding failed:")
    assert sections(s, hid) == before
    after = api.ok("/kn/detail", {"id": hid})
    assert (after["name"], after["ts"], after["content"]["txtcontent"]) == ("好", detail["ts"], doc(2, 300))
    s.stop()


def test_writers_keep_succeeding_while_a_large_document_goes_in(make_server):
    s = make_server().start({})
    api = Api(s)
    big_text = doc(6000, 60)  # ~1 MB of dense text, thousands of sections
    result = {}

    def add_big():
        result["env"] = api("/kn/add", {"name": "大文档", "content": content(big_text)}, timeout=600)

    t = threading.Thread(target=add_big)
    t.start()
    # Wait until it is embedding, then keep the other writers and readers busy meanwhile.
    deadline = time.time() + 60
    job = None
    while time.time() < deadline and job is None:
        jobs = api.ok("/kn/progress")
        job = next((j for j in jobs if j["name"] == "大文档"), None)
        time.sleep(0.05)
    assert job is not None and job["op"] == "add" and job["total"] > 1000
    assert set(job) == {"op", "id", "name", "embedded", "total", "startedat"}

    small = []
    rounds = 0
    while t.is_alive() or rounds < 3:
        Api(s)  # a login writes its token row
        api.ok("/udw/add", {"word": f"雪松{rounds}号", "freq": 100, "pos": "nz"})
        api.ok("/udw/del", next(w for w in api.ok("/udw/list") if w["word"] == f"雪松{rounds}号"))
        hid = api.ok("/kn/add", {"name": f"小{rounds}", "content": content(doc(2))})["id"]
        small.append(hid)
        d = api.ok("/kn/detail", {"id": hid})
        api.ok("/kn/edit", dict(d, content=content(doc(3))))
        api.ok("/kn/list")
        rounds += 1
    t.join()
    assert result["env"]["status"] == 0, result["env"]
    # The words changed while the large document was cut, so its commit asks for a re-cut, which
    # may still be running now; it ends on its own, and no add or edit is left behind.
    deadline = time.time() + 60
    while (jobs := api.ok("/kn/progress")) and time.time() < deadline:
        assert all(j["op"] == "recut" for j in jobs), jobs
        time.sleep(0.05)
    assert jobs == []
    assert not [e for e in s.log_entries() if "locked" in str(e)]
    big_rows = query(s, "select count(*), min(serialnumber), max(serialnumber) from knowledge_b where hid=?",
                     result["env"]["data"]["id"])[0]
    assert big_rows == (job["total"], 0, job["total"] - 1)
    s.stop()


def consistent(s):
    """Every live document with text has serial numbers 0..n-1; no section lacks a live head."""
    heads = dict(query(s, "select id, length(trim(txtcontent)) from knowledge_h where dr=0"))
    per_doc = query(s, "select hid, count(*), min(serialnumber), max(serialnumber) from knowledge_b group by hid")
    for hid, n, lo, hi in per_doc:
        assert hid in heads, f"sections of a document without a live head row: {hid}"
        assert (lo, hi) == (0, n - 1)
    with_rows = {r[0] for r in per_doc}
    for hid, length in heads.items():
        assert length == 0 or hid in with_rows, f"head row without its sections: {hid}"
    index = dict((h, n) for h, n in query(s, "select hid, sections from knowledge_bidx"))
    for hid, n, _, _ in per_doc:
        assert index.get(hid, n) == n


def kill_in_the_middle_of_an_add(s, api):
    """Starts adding a large document "大" on s and kills s once its first sections are embedded."""
    def add_big():
        try:
            api("/kn/add", {"name": "大", "content": content(doc(3000, 60))}, timeout=600)
        except Exception:  # the server dies under it
            pass

    t = threading.Thread(target=add_big)
    t.start()
    deadline = time.time() + 60
    while time.time() < deadline:
        if any(j["embedded"] > 0 for j in api.ok("/kn/progress")):
            break
        time.sleep(0.02)
    s.proc.kill()
    s.proc.wait()
    t.join()


def test_killed_in_the_middle_of_an_add_then_restarted(make_server):
    s = make_server().start({})
    api = Api(s)
    api.ok("/kn/add", {"name": "先", "content": content(doc(5))})
    kill_in_the_middle_of_an_add(s, api)

    s.start()
    consistent(s)
    api = Api(s)
    assert [d["name"] for d in api.ok("/kn/list")] == ["先"]
    assert api.ok("/kn/add", {"name": "大", "content": content(doc(3))})["id"] > 0
    consistent(s)
    s.stop()


def test_an_old_database_gets_its_section_index_at_start(make_server):
    s = make_server().start({"chunk_size": 60, "chunk_overlap": 0})
    api = Api(s)
    a = api.ok("/kn/add", {"name": "a", "content": content(doc(3))})["id"]
    b = api.ok("/kn/add", {"name": "b", "content": content(doc(2))})["id"]
    s.stop()
    s.sql("drop table knowledge_bidx")

    s.start()
    assert dict(query(s, "select hid, sections from knowledge_bidx")) == {a: 3, b: 2}
    api = Api(s)
    d = api.ok("/kn/detail", {"id": a})
    api.ok("/kn/del", {"id": a, "ts": d["ts"]})
    assert sections(s, a) == [] and len(sections(s, b)) == 2
    consistent(s)
    s.stop()
