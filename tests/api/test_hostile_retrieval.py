"""Crafted questions against the retrieval test: FTS5 query syntax in the question, quotes,
control characters, a huge question, odd types. Each case checks the answer and that the server
goes on serving (a keyword question still finds its section)."""
import pytest

from conftest import Server
from test_knowledge import Api, content

BAD_PARAM = (1001, 90901)
TEXT = "员工请假需要提前三天提交申请，病假需要医院证明。\n\n服务器使用C++编写，AND 与 OR 都是关键字。"


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("hostile_retrieval"))
    s.start({"chunk_size": 30, "chunk_overlap": 0})
    api = Api(s)
    api.ok("/kn/add", {"name": "规章", "content": content(TEXT)})
    yield s, api
    if s.proc and s.proc.poll() is None:
        s.stop()


def still_serves(s, api):
    assert s.proc.poll() is None, f"server exited with {s.proc.returncode}"
    hits = api.ok("/kn/hittest", {"question": "病假", "mode": "hybrid"})["hits"]
    assert hits and "病假" in hits[0]["words"]


# Questions that would be FTS5 syntax if they reached the query unquoted: each is answered with
# hits (status 0), never an error.
@pytest.mark.parametrize("question", [
    '"',
    '""病假"',
    "病假*",
    "*",
    "NEAR(病假 证明)",
    "NEAR(",
    "病假 AND 证明",
    "AND",
    "OR OR NOT",
    "病假 NOT 证明",
    "^病假",
    "words:病假",
    "{words}: 病假",
    "病假 + 证明 - ( )",
    "'; drop table knowledge_fts; --",
    "\x00病假",
    "病假\u202e\ufeff",
])
@pytest.mark.parametrize("mode", ["hybrid", "keyword"])
def test_fts_syntax_in_the_question_is_searched_as_words(srv, question, mode):
    s, api = srv
    env = api("/kn/hittest", {"question": question, "mode": mode})
    assert (env["code"], env["status"]) == (1000, 0), env
    assert isinstance(env["data"]["hits"], list)
    for h in env["data"]["hits"]:
        assert set(h["words"]) <= set(env["data"]["words"])
    still_serves(s, api)


@pytest.mark.parametrize("body,want", [
    ({"question": "病" * 4001, "mode": "hybrid"}, BAD_PARAM),            # over the question limit
    ({"question": "病假 " * 60000, "mode": "hybrid"}, None),              # over the body limit
    ({"question": ["病假"], "mode": "hybrid"}, BAD_PARAM),
    ({"question": "病假", "mode": 1}, BAD_PARAM),
    ({"question": "病假", "mode": "hybrid", "limit": 10**12}, BAD_PARAM),
    ({"question": "病假", "mode": "hybrid", "limit": "5"}, BAD_PARAM),
])
def test_huge_and_mistyped_questions_are_refused(srv, body, want):
    s, api = srv
    r = s.post("/api/v1/kn/hittest", body, token=api.token)
    if want is None:
        assert r.status_code == 413 or r.json()["code"] != 1000, r.text[:200]
    else:
        env = r.json()
        assert (env["code"], env["status"]) == want, env
    still_serves(s, api)


def test_a_long_question_of_many_words_is_answered(srv):
    """The longest question taken, every character a word of its own."""
    s, api = srv
    question = "".join(chr(0x4E00 + i * 7) for i in range(4000))
    env = api("/kn/hittest", {"question": question, "mode": "keyword"})
    assert (env["code"], env["status"]) == (1000, 0), env
    still_serves(s, api)
