"""A question from end to end: documents stored through the API, the question streamed back from
the fake provider piece by piece, and the provider asked with the sections nearest the question,
each widened by its neighbours in its own document."""
import json
import random
import sys

from conftest import REPO
from test_chat import ENV, KEY, PROMPT, events, fake, save  # noqa: F401  (fake is a fixture)
from test_knowledge import Api, content

sys.path.insert(0, str(REPO / "tests" / "fixtures"))


WORDS = ("员工", "请假", "报销", "安全", "设备", "培训", "考勤", "合同", "财务", "审批", "会议", "档案",
         "消防", "仓库", "采购", "质量", "客户", "服务", "加班", "工资", "保密", "出差", "车辆", "值班")


def paragraph(seed, length=120):
    rng = random.Random(seed)
    text = ""
    while len(text) < length:
        text += rng.choice(WORDS)
    return text[:length]


def test_a_question_is_answered_from_the_nearest_sections(make_server, fake):
    s = make_server().start({"deepseek_base_url": fake.url}, env=ENV)
    api = Api(s)
    assert save(s, api.token, apikey=KEY)["status"] == 0
    # chunk_size 200 in the test configuration: each 120-character paragraph is a section.
    manual = [paragraph(i) for i in range(4)]
    other = [paragraph(i + 40) for i in range(3)]
    for name, paras in (("员工手册", manual), ("安全规程", other)):
        api.ok("/kn/add", {"name": name, "content": content("\n\n".join(paras))})

    fake.set(pieces=["根据", "员工手册", "的规定", "。"], delay=0.05)
    r = s.post("/api/v1/chat/qa", {"question": manual[2], "history": []}, client=None, stream=True)
    assert r.headers["Content-Type"].startswith("text/event-stream")
    chunks = [c for c in r.iter_content(chunk_size=None) if c]
    got = events(b"".join(chunks))
    assert [e["content"] for e in got] == ["根据", "员工手册", "的规定", "。"]
    assert all(e["ok"] for e in got)
    assert len(chunks) >= 2, "the answer arrived in one piece, not as it was produced"

    body = json.loads(fake.chat_requests()[-1]["body"])
    user, system = body["messages"]
    assert user == {"role": "user", "content": manual[2]}
    context = system["content"][len(PROMPT):]
    assert system["content"].startswith(PROMPT)
    # The nearest section is the question itself: its document's sections 1, 2 and 3 come
    # first, in order; the other hits follow, each section once, none crossing documents.
    assert context.startswith(manual[1] + manual[2] + manual[3]), context[:400]
    for p in manual + other:
        assert context.count(p) <= 1
    s.stop()
