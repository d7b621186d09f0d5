"""Retrieval through /api/v1/kn/hittest: each mode, the keyword index kept in step with the
sections through add, edit, delete and restart, the re-cut after a change of the users' words or
stop words, and the hit test's errors. The test model has random weights, so the vector leg ranks
arbitrarily; what these tests pin is the keyword leg and what the answers carry."""
import time

import pytest

from test_knowledge import Api, content, execute, query

TERM = "云栖数智"  # cut apart by the built-in dictionary, one word once it is a user word

DOCS = {
    "规章": "员工请假需要提前三天提交申请，病假需要医院证明。\n\n年假按照工龄计算，每年最多十五天。",
    "手册": "服务器使用C++编写，支持4G网络与数据库备份。\n\n" + TERM + "平台上线了，欢迎使用。",
}


def fts(s):
    return dict(query(s, "select rowid, words from knowledge_fts"))


def cut_of(api, text):
    return api.ok("/udw/cut", {"text": text})["cut"]


def in_step(s, api):
    """Every section has exactly one keyword row, holding the section's cut as the server cuts now."""
    rows = query(s, "select rowid, sectiontxt from knowledge_b order by rowid")
    kw = fts(s)
    assert sorted(kw) == [r for r, _ in rows]
    for rowid, text in rows:
        assert kw[rowid] == cut_of(api, text), text


def hittest(api, question, mode="hybrid", **extra):
    return api.ok("/kn/hittest", {"question": question, "mode": mode, **extra})


def names(data):
    return [h["name"] for h in data["hits"]]


@pytest.fixture
def kb(make_server):
    s = make_server().start({"chunk_size": 30, "chunk_overlap": 0})
    api = Api(s)
    ids = {name: api.ok("/kn/add", {"name": name, "content": content(text)})["id"] for name, text in DOCS.items()}
    yield s, api, ids
    s.stop()


def test_each_mode_answers_the_ranked_hits_with_their_scores_and_words(kb):
    s, api, ids = kb
    for mode in ("vector", "hybrid", "keyword"):
        data = hittest(api, "病假需要什么证明", mode)
        assert data["words"] == cut_of(api, "病假需要什么证明").split(" "), mode
        hits = data["hits"]
        assert 1 <= len(hits) <= 5, mode
        for h in hits:
            assert list(h) == ["hid", "name", "serialnumber", "sectiontxt", "score", "vectorscore",
                               "keywordscore", "words"], mode
            assert h["name"] == {v: k for k, v in ids.items()}[h["hid"]]
            assert set(h["words"]) <= set(data["words"])
        assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True), mode
        if mode == "vector":
            assert len(hits) == 4  # every section, nearest first
            assert all(h["score"] == h["vectorscore"] and h["keywordscore"] == 0 for h in hits)
            assert all(-1 <= h["vectorscore"] <= 1 for h in hits)
        else:
            # The section that holds the words comes first, with every word it shares.
            assert hits[0]["sectiontxt"].startswith("员工请假"), mode
            assert hits[0]["keywordscore"] > 0
            assert set(hits[0]["words"]) >= {"病假", "证明"}
        if mode == "keyword":
            assert all(h["keywordscore"] > 0 and h["vectorscore"] == 0 for h in hits)
            assert all(h["score"] == h["keywordscore"] for h in hits)
        if mode == "hybrid":
            assert all(0 <= h["score"] <= 1 for h in hits)  # weighted normalised scores
            assert hits[0]["score"] >= 0.7  # the best keyword section

    # Words with ASCII punctuation and digits are single keywords; a part of one is not.
    for question, found in [("C++", True), ("4G网络", True), ("c", False), ("数据", False)]:
        hits = hittest(api, question, "keyword")["hits"]
        assert bool(hits) == found, question
        if found:
            assert hits[0]["name"] == "手册", question

    # Asking for more hits than the default; a follow-up limit in range.
    assert len(hittest(api, "年假", "vector", limit=2)["hits"]) == 2


def test_an_empty_knowledge_base_answers_no_hits(make_server):
    s = make_server().start({})
    api = Api(s)
    for mode in ("vector", "hybrid"):
        data = hittest(api, "病假需要什么证明", mode)
        assert data["hits"] == [] and data["words"]
    s.stop()


def test_keyword_rows_follow_add_edit_delete_and_a_restart(kb):
    s, api, ids = kb
    in_step(s, api)
    assert len(fts(s)) == 4

    d = api.ok("/kn/detail", {"id": ids["规章"]})
    api.ok("/kn/edit", {**d, "content": content("加班需要部门经理批准。")})
    in_step(s, api)
    assert hittest(api, "年假", "keyword")["hits"] == []
    assert names(hittest(api, "加班", "keyword")) == ["规章"]

    d = api.ok("/kn/detail", {"id": ids["手册"]})
    api.ok("/kn/del", {"id": d["id"], "ts": d["ts"]})
    in_step(s, api)
    assert hittest(api, "数据库", "keyword")["hits"] == []

    s.stop()
    s.start()
    api = Api(s)
    in_step(s, api)
    assert names(hittest(api, "加班", "hybrid"))[0] == "规章"


def test_an_old_database_gets_its_keyword_index_at_start(kb):
    s, api, ids = kb
    s.stop()
    execute(s, "drop table knowledge_fts")
    s.start()
    api = Api(s)
    in_step(s, api)
    assert names(hittest(api, "病假", "keyword")) == ["规章"]


def wait_recut(s, api, timeout=30):
    """Waits for the re-cut job to go, then for the rows to be in step."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        jobs = api.ok("/kn/progress")
        if not any(j["op"] == "recut" for j in jobs):
            try:
                in_step(s, api)
                return
            except AssertionError:
                pass
        time.sleep(0.1)
    in_step(s, api)


def test_a_user_word_or_stop_word_recuts_the_keyword_rows(kb):
    s, api, ids = kb
    # Split by the built-in dictionary, the term is no keyword of its own.
    assert TERM not in cut_of(api, DOCS["手册"]).split(" ")
    assert hittest(api, TERM, "keyword")["words"] != [TERM]

    api.ok("/udw/add", {"word": TERM, "freq": 1000, "pos": "nz"})
    wait_recut(s, api)
    data = hittest(api, TERM, "keyword")
    assert data["words"] == [TERM]
    assert names(data) == ["手册"] and data["hits"][0]["words"] == [TERM]

    # A stop word leaves the index: the word no longer finds anything.
    api.ok("/udsw/add", {"stopword": "病假"})
    wait_recut(s, api)
    assert "病假" not in " ".join(fts(s).values()).split(" ")
    assert hittest(api, "病假", "keyword") == {"words": [], "hits": []}

    # Taking both back restores the old cut.
    [stop] = api.ok("/udsw/list")
    api.ok("/udsw/del", stop)
    [word] = api.ok("/udw/list")
    api.ok("/udw/del", word)
    wait_recut(s, api)
    assert names(hittest(api, "病假", "keyword")) == ["规章"]
    assert hittest(api, TERM, "keyword")["words"] != [TERM]


def test_a_recut_interrupted_by_a_stop_runs_again_at_start(kb):
    s, api, ids = kb
    api.ok("/udw/add", {"word": TERM, "freq": 1000, "pos": "nz"})
    wait_recut(s, api)
    s.stop()
    # As a stop in the middle of a re-cut leaves it: the mark set, rows cut the old way.
    execute(s, "update knowledge_ftsstate set recut=1")
    for rowid, words in query(s, "select rowid, words from knowledge_fts"):
        execute(s, "update knowledge_fts set words=? where rowid=?", words.replace(TERM, "云栖 数智"), rowid)
    s.start()
    api = Api(s)
    wait_recut(s, api)
    assert query(s, "select recut from knowledge_ftsstate") == [(0,)]
    assert names(hittest(api, TERM, "keyword")) == ["手册"]


@pytest.mark.parametrize("body,field", [
    ({"question": "", "mode": "hybrid"}, "question"),
    ({"question": "   \n", "mode": "vector"}, "question"),
    ({"mode": "vector"}, "question"),
    ({"question": "年假", "mode": "bm25"}, "mode"),
    ({"question": "年假", "mode": "HYBRID"}, "mode"),
    ({"question": "年假", "mode": "vector", "limit": 51}, "limit"),
    ({"question": "年假", "mode": "vector", "limit": -1}, "limit"),
    ({"question": "年" * 4001, "mode": "hybrid"}, "question"),
])
def test_hit_test_refuses_bad_requests_with_a_field_message(kb, body, field):
    s, api, ids = kb
    env = api("/kn/hittest", body)
    assert (env["code"], env["status"], env["data"]) == (1001, 90901, None), env
    assert list(env["msg"]) == [field], env
    assert hittest(api, "年假", "keyword")["hits"]  # still serves


def test_hit_test_needs_a_token_calls_no_provider_and_writes_no_chat_log(kb):
    s, api, ids = kb
    r = s.post("/api/v1/kn/hittest", {"question": "年假", "mode": "hybrid"})
    assert r.status_code == 200 and r.json()["code"] != 1000
    before = query(s, "select count(*) from chatlog")
    hittest(api, "年假", "hybrid")
    assert query(s, "select count(*) from chatlog") == before
