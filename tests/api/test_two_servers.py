"""Two servers on one PostgreSQL database: what one changes reaches the other's in-memory copies
(vector index, users' words and stop words, settings, person summaries), a server killed in the
middle of an add leaves nothing half-stored and the other keeps answering, and the login back-off
is counted across both. PostgreSQL only (TIDEWELL_TEST_DATABASE=postgres); skipped on SQLite."""
import time

import pytest

import conftest
from conftest import ADMIN_PASSWORD, make_model, pg_new_database
from test_chat import detail as ds_detail, save as ds_save
from test_dictionary import TERM, TERM_TEXT
from test_hostile_auth import FIRST_DELAY, FREE_FAILURES, enc, timed_login
from test_knowledge import Api, consistent, content, doc, kill_in_the_middle_of_an_add

pytestmark = pytest.mark.skipif(conftest.DATABASE != "postgres",
                                reason="several servers share a PostgreSQL database")

# Longest wait for a change to reach the other server (it takes milliseconds; see the README).
REACH = 10


def eventually(check, timeout=REACH):
    """Polls check() until it gives a true value; returns that value."""
    deadline = time.time() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.time() > deadline:
            raise AssertionError("the change did not reach the other server in time")
        time.sleep(0.02)


@pytest.fixture
def pair(make_server):
    """Servers a and b (machine_id 1 and 2) on one fresh database, with an Api each."""
    dsn = pg_new_database()
    servers = []
    for i, name in enumerate(("a", "b")):
        s = make_server(name)
        s.pg_dsn = dsn
        s.write_config({"database": "postgres", "postgres_dsn": dsn, "machine_id": i + 1,
                        "chunk_size": 30, "chunk_overlap": 0})
        make_model(s.dir)
        servers.append(s.start())
    a, b = servers
    yield a, b, Api(a), Api(b)
    for s in servers:
        s.stop()


def vector_hits(api, question="年假按照工龄计算"):
    return api.ok("/kn/hittest", {"question": question, "mode": "vector"})["hits"]


def test_documents_added_edited_and_deleted_on_one_are_searched_on_the_other(pair):
    a, b, api_a, api_b = pair
    assert vector_hits(api_b) == []
    hid = api_a.ok("/kn/add", {"name": "手册", "content": content("年假按照工龄计算，每年最多十五天。")})["id"]
    hits = eventually(lambda: vector_hits(api_b))
    assert [(h["hid"], h["name"]) for h in hits] == [(hid, "手册")]
    # The other server's hits are the ones the writer gives itself.
    assert [(h["sectiontxt"], h["score"]) for h in hits] == \
        [(h["sectiontxt"], h["score"]) for h in vector_hits(api_a)]

    d = api_a.ok("/kn/detail", {"id": hid})
    edited = "病假需要医院证明。" * 6
    api_a.ok("/kn/edit", dict(d, content=content(edited)))
    texts = sorted(h["sectiontxt"] for h in vector_hits(api_a, "病假"))
    assert texts and all(t in edited for t in texts)
    eventually(lambda: sorted(h["sectiontxt"] for h in vector_hits(api_b, "病假")) == texts)

    d = api_a.ok("/kn/detail", {"id": hid})
    api_a.ok("/kn/del", {"id": hid, "ts": d["ts"]})
    eventually(lambda: vector_hits(api_b) == [])
    # Written on b, found on a: both directions.
    other = api_b.ok("/kn/add", {"name": "规章", "content": content(doc(2))})["id"]
    assert [h["hid"] for h in eventually(lambda: vector_hits(api_a))] == [other] * len(vector_hits(api_a))


def test_users_words_and_stop_words_changed_on_one_change_the_others_cut(pair):
    a, b, api_a, api_b = pair
    before = api_b.ok("/udw/cut", {"text": TERM_TEXT})
    assert TERM not in before["words"]
    word = api_a.ok("/udw/add", {"id": 0, "word": TERM, "freq": 1000, "pos": "nz"})
    eventually(lambda: TERM in api_b.ok("/udw/cut", {"text": TERM_TEXT})["words"])
    assert api_b.ok("/udw/cut", {"text": TERM_TEXT}) == api_a.ok("/udw/cut", {"text": TERM_TEXT})

    stop = api_a.ok("/udsw/add", {"id": 0, "stopword": "平台"})
    eventually(lambda: "平台" not in api_b.ok("/udw/cut", {"text": TERM_TEXT})["cut"].split(" "))
    assert api_b.ok("/udw/cut", {"text": TERM_TEXT}) == api_a.ok("/udw/cut", {"text": TERM_TEXT})

    # An edit replaces the word; deletes take word and stop word out again.
    row = api_a.ok("/udw/list")[0]
    api_a.ok("/udw/edit", dict(row, word="栖数"))
    eventually(lambda: TERM not in api_b.ok("/udw/cut", {"text": TERM_TEXT})["words"])
    assert api_b.ok("/udw/cut", {"text": TERM_TEXT}) == api_a.ok("/udw/cut", {"text": TERM_TEXT})
    row = api_a.ok("/udw/list")[0]
    api_a.ok("/udw/del", {"id": row["id"], "ts": row["ts"]})
    stop = api_a.ok("/udsw/list")[0]
    api_a.ok("/udsw/del", {"id": stop["id"], "ts": stop["ts"]})
    eventually(lambda: api_b.ok("/udw/cut", {"text": TERM_TEXT}) == before)
    assert word["id"] > 0


def test_settings_and_profiles_saved_on_one_apply_on_the_other(pair):
    a, b, api_a, api_b = pair
    rs = api_a.ok("/rs/detail")
    saved = api_a.ok("/rs/modify", dict(rs, mode="hybrid", minrelevance=0.25, noanswer="查无此事", historyturns=3))
    assert eventually(lambda: api_b.ok("/rs/detail") == saved)

    r = ds_save(a, api_a.token, prompt="只用中文回答。", temperature=0.3)
    assert (r["code"], r["status"]) == (1000, 0), r
    want = ds_detail(a, api_a.token)
    assert want["prompt"] == "只用中文回答。"
    eventually(lambda: ds_detail(b, api_b.token) == want)

    # b caches the admin's summary in its listings; a profile saved on a replaces it there.
    api_b.ok("/udw/add", {"id": 0, "word": TERM, "freq": 10, "pos": "nz"})
    assert api_b.ok("/udw/list")[0]["createuser"]["email"] == ""
    info = a.post("/api/v1/user/userInfo", token=api_a.token).json()["data"]
    r = a.post("/api/v1/user/modifyprofile", dict(info, email="admin@example.com"), token=api_a.token).json()
    assert (r["code"], r["status"]) == (1000, 0), r
    eventually(lambda: api_b.ok("/udw/list")[0]["createuser"]["email"] == "admin@example.com")


def test_a_server_killed_in_the_middle_of_an_add_leaves_nothing_and_the_other_answers(pair):
    a, b, api_a, api_b = pair
    api_a.ok("/kn/add", {"name": "先", "content": content(doc(5))})
    eventually(lambda: vector_hits(api_b))

    kill_in_the_middle_of_an_add(a, api_a)

    consistent(b)
    assert [d["name"] for d in api_b.ok("/kn/list")] == ["先"]
    assert {h["name"] for h in vector_hits(api_b)} == {"先"}
    assert api_b.ok("/kn/add", {"name": "大", "content": content(doc(3))})["id"] > 0
    consistent(b)
    # The killed server comes back with every change the other made meanwhile.
    a.start()
    assert sorted(d["name"] for d in Api(a).ok("/kn/list")) == ["先", "大"]
    assert {h["name"] for h in vector_hits(Api(a), "第")} == {h["name"] for h in vector_hits(api_b, "第")}



def test_the_login_back_off_is_counted_across_servers(pair):
    a, b, _, _ = pair
    wrong = enc(a, "guess")
    good = enc(a, ADMIN_PASSWORD)
    # Failures spread over both servers count together.
    for i in range(FREE_FAILURES):
        assert timed_login((a, b)[i % 2], "admin", wrong)[0] == 10101
    # Inside the window (a quarter second) the other server refuses the account, the right
    # password too.
    assert timed_login(b, "admin", good)[0] == 10101
    time.sleep(FIRST_DELAY * 2 + 0.05)
    assert timed_login(b, "admin", good)[0] == 0
    # A success on one clears the account on both.
    assert timed_login(a, "admin", good)[0] == 0
