"""The approximate vector index (approx_index_min_sections): a server that uses it answers
questions, built at start from the stored sections and kept in step after writes; its hits equal
the exact index's on a small base (same sections, distances and order), and a deleted document's
sections are never among them."""
from test_chat import KEY, ask, events, fake, save, start  # noqa: F401 (fake: a fixture)
from test_knowledge import Api, content, query
from test_landing import admin_token

DOCS = {
    "规章": "员工请假需要提前三天提交申请，病假需要医院证明。\n\n年假按照工龄计算，每年最多十五天。\n\n"
            "加班需要部门经理批准，调休在一个月内用完。",
    "手册": "服务器使用C++编写，支持4G网络与数据库备份。\n\n备份每天凌晨执行，保留三十天。",
    "通知": "下周一全员会议，地点在三楼会议室。\n\n会议需要提前十分钟签到。",
}
QUESTIONS = ["病假需要什么证明", "数据库备份保留多久", "会议在哪里", "年假有几天", "加班"]


def hits(api):
    return {q: api.ok("/kn/hittest", {"question": q, "mode": "vector", "limit": 5})["hits"] for q in QUESTIONS}


def built(s, sections):
    e = s.wait_log(lambda e: e.get("M") == "approx index built" and e.get("sections") == sections, timeout=30)
    assert e["L"] == "INFO"


def test_the_approximate_index_answers_as_the_exact_one_through_writes_and_a_restart(make_server, fake):
    cfg = {"approx_index_min_sections": 1, "chunk_size": 30, "chunk_overlap": 0}
    s = start(make_server, fake, **cfg)
    built(s, 0)
    assert save(s, admin_token(s), apikey=KEY)["status"] == 0
    api = Api(s)
    ids = {name: api.ok("/kn/add", {"name": name, "content": content(text)})["id"] for name, text in DOCS.items()}
    d = api.ok("/kn/detail", {"id": ids["手册"]})
    api.ok("/kn/del", {"id": d["id"], "ts": d["ts"]})
    d = api.ok("/kn/detail", {"id": ids["通知"]})
    api.ok("/kn/edit", {**d, "content": content("下周二部门会议，地点在五楼。")})

    with_approx = hits(api)
    for q, found in with_approx.items():
        assert found, q
        assert all(h["name"] != "手册" for h in found), q
    r = ask(s, "病假需要什么证明")
    assert r.status_code == 200
    assert events(r.content)
    assert "医院证明" in fake.chat_requests()[-1]["body"]

    # Built again at start from the stored sections; the same answers with the index off.
    stored = query(s, "select count(*) from knowledge_b")[0][0]
    s.stop()
    s.start({"deepseek_base_url": fake.url, **cfg})
    built(s, stored)
    api = Api(s)
    assert hits(api) == with_approx
    s.stop()
    s.start({"deepseek_base_url": fake.url, "chunk_size": 30, "chunk_overlap": 0})
    api = Api(s)
    assert hits(api) == with_approx
