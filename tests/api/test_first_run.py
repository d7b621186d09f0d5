"""The first run as a new user meets it: the server starts without the embedding model's files.

A fake model hub on the loopback (`model_hub` in config.yaml) serves a generated model, answers
404, or breaks a transfer off. The console (standard output) must tell, in Chinese and English,
where the files go, which files, and what to do; downloads show one progress line per file, in
place on a terminal (a pty here) and as plain lines into a file.
"""
import os
import pty
import re
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import BIN, MODEL_ID, REPO, make_model

FILES = ["config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json"]


class FakeHub:
    """Serves files under /<model id>/resolve/main/<file>, like the real hub."""

    def __init__(self, files):
        self.files = files          # name -> bytes
        self.refused = set()        # answered 404
        self.broken = set()         # transfer breaks off half-way
        self.slow = set()           # sent in 40 slices with a pause between
        self.requests = []
        hub = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                prefix = f"/{MODEL_ID}/resolve/main/"
                name = self.path[len(prefix):] if self.path.startswith(prefix) else ""
                hub.requests.append(name)
                if name not in hub.files or name in hub.refused:
                    self.send_response(404)
                    self.send_header("Content-Length", "15")
                    self.end_headers()
                    self.wfile.write(b"Entry not found")
                    return
                body = hub.files[name]
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if name in hub.broken:
                    self.wfile.write(body[:len(body) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                step = max(1, len(body) // 40) if name in hub.slow else len(body)
                for off in range(0, len(body), step):
                    self.wfile.write(body[off:off + step])
                    self.wfile.flush()
                    if name in hub.slow:
                        time.sleep(0.03)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def source_model(tmp_path_factory):
    """The generated test model's files, by name."""
    d = tmp_path_factory.mktemp("source")
    make_model(d)
    return {f: (d / "models" / MODEL_ID / f).read_bytes() for f in FILES}


@pytest.fixture
def hub(source_model):
    h = FakeHub(dict(source_model))
    yield h
    h.close()


def model_dir(s):
    return s.dir / "models" / MODEL_ID


def launch(s, hub_url, tty=False):
    """Starts the binary in s.dir without putting a model there; returns a function giving the
    console text so far (read from a pty when tty is true)."""
    s.write_config({"model_hub": hub_url})
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    if not tty:
        s.proc = subprocess.Popen([str(BIN)], cwd=s.dir, stdin=subprocess.DEVNULL,
                                  stdout=open(s.stdout_path, "ab"), stderr=open(s.stderr_path, "ab"), env=env)
        return s.stdout
    master, slave = pty.openpty()
    s.proc = subprocess.Popen([str(BIN)], cwd=s.dir, stdin=subprocess.DEVNULL, stdout=slave,
                              stderr=open(s.stderr_path, "ab"), env=env)
    os.close(slave)
    chunks = []

    def pump():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: the last writer closed the terminal
                break
            if not data:
                break
            chunks.append(data)
        os.close(master)

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    return lambda: b"".join(chunks).decode("utf-8", errors="replace")


def expect_failed_start(s, console):
    assert s.wait_exit(60) != 0
    time.sleep(0.2)  # the pty reader drains what is left
    text = console()
    msgs = [(e["L"], e["M"]) for e in s.log_entries()]
    # The log keeps its lines and order: the engine's failure, then the start-up step's.
    assert msgs.index(("ERROR", "new embedder failed:")) < msgs.index(("ERROR", "init embedder failed:"))
    assert not [p for p in model_dir(s).glob("*.part")]
    return text


def test_unreachable_model_tells_folder_files_and_what_to_do(make_server, hub):
    hub.refused = set(FILES)
    s = make_server()
    out = expect_failed_start(s, launch(s, hub.url))
    folder = str(model_dir(s).resolve())
    lines = out.splitlines()
    # The folder stands on its own line, absolute, ready to paste.
    assert f"  模型文件夹 / model folder: {folder}" in lines
    assert "  需要的四个文件 / the four files: " + ", ".join(FILES) in lines
    assert "  缺少 / missing: " + ", ".join(FILES) in lines
    assert f"The embedding model {MODEL_ID} could not be had (fetching from {hub.url} failed)." in lines
    assert f"无法获得嵌入模型 {MODEL_ID} 的文件(从 {hub.url} 下载失败)。" in lines
    assert 'model_hub: "https://hf-mirror.com"' in out and "Set model_hub in config.yaml to a mirror" in out
    assert "copy the files by hand into the folder above from any machine that has them" in out
    assert "手工复制" in out
    assert "`make demo`" in out and "stand-in model" in out
    assert "404" in out  # the fetch's own error stays on the console
    assert model_dir(s).is_dir()  # made for the user to fill
    assert hub.requests == ["config.json"]


def test_broken_transfer_names_the_missing_file(make_server, hub):
    hub.broken = {"pytorch_model.bin"}
    s = make_server()
    out = expect_failed_start(s, launch(s, hub.url))
    assert "  缺少 / missing: pytorch_model.bin" in out.splitlines()
    assert not (model_dir(s) / "pytorch_model.bin").exists()
    for f in ("config.json", "vocab.txt", "tokenizer_config.json"):
        assert (model_dir(s) / f).exists()

    # With the files copied in by hand, the next start needs no hub.
    hub.close()
    (model_dir(s) / "pytorch_model.bin").write_bytes(hub.files["pytorch_model.bin"])
    s.stdout_path.write_text("")
    launch(s, "http://127.0.0.1:9")
    s.wait_ready()
    assert s.stop() == 0
    assert "fetching" not in s.stdout()


PROGRESS = re.compile(r"fetching pytorch_model\.bin: [\d.]+ [kMG]?B / [\d.]+ [kMG]?B (\d+)%, [\d.]+ [kMG]?B/s")


def test_progress_lines_into_a_file(make_server, hub):
    hub.slow = {"pytorch_model.bin"}
    s = make_server()
    console = launch(s, hub.url)
    s.wait_ready()
    assert s.stop() == 0
    out = console()
    assert "\r" not in out
    assert f"  into {model_dir(s).resolve()}" in out.splitlines()
    lines = [l for l in out.splitlines() if l.startswith("fetching pytorch_model.bin")]
    pcts = [int(PROGRESS.fullmatch(l).group(1)) for l in lines]
    # At most one line per tenth, rising.
    assert 2 <= len(pcts) <= 10, lines
    assert pcts == sorted(pcts) and len({p // 10 for p in pcts}) == len(pcts)
    size = len(hub.files["pytorch_model.bin"])
    assert re.search(rf"^fetched pytorch_model\.bin: [\d.]+ MB \({size} bytes\) in [\d.]+ s, [\d.]+ [kMG]?B/s$",
                     out, re.M)
    for f in FILES:
        assert f"fetched {f}: " in out


def test_progress_line_in_place_on_a_terminal(make_server, hub):
    hub.slow = {"pytorch_model.bin"}
    s = make_server()
    console = launch(s, hub.url, tty=True)
    s.wait_ready()
    assert s.stop() == 0
    time.sleep(0.2)
    out = console().replace("\r\n", "\n")
    # One line for the file: its updates rewrite it in place, and the last one ends it.
    lines = [l for l in out.split("\n") if "pytorch_model.bin" in l]
    assert len(lines) == 1, lines
    updates = lines[0].split("\r")
    shown = [u.removesuffix("\x1b[K") for u in updates if u.startswith("fetching")]
    assert len(shown) >= 2, updates
    assert all(PROGRESS.fullmatch(u) for u in shown), shown
    assert updates[-1].startswith("fetched pytorch_model.bin: ")


def _retype(cfg):
    return cfg.replace(b'"model_type": "bert"', b'"model_type": "xlm-roberta"')


@pytest.fixture(scope="module")
def other_model(tmp_path_factory):
    """A model of hidden size 384, like the English bge-small."""
    d = tmp_path_factory.mktemp("other")
    subprocess.run(["/usr/bin/python3", str(REPO / "tests" / "fixtures" / "make_test_model.py"), "--out", str(d),
                    "--hidden", "384", "--heads", "6", "--intermediate", "96", "--layers", "1"],
                   check=True, stdout=subprocess.DEVNULL)
    return {f: (d / f).read_bytes() for f in FILES}


WRONG = [
    # (case, file, how it is spoiled, English problem text, Chinese problem text)
    ("hidden size 384", "config.json", "other", "hidden size is 384, this server needs 512: another model's files.",
     "隐藏层大小是 384,本系统需要 512"),
    ("config cut short", "config.json", lambda b: b[:len(b) // 2], "not a complete JSON file: cut short", "被截断"),
    ("not a BERT model", "config.json", _retype, "model type \"xlm-roberta\" is not bert", "不是 bert"),
    ("tokenizer config cut short", "tokenizer_config.json", lambda b: b[:10], "not a complete JSON file",
     "不是完整的 JSON"),
    ("vocab cut short", "vocab.txt", lambda b: b[:len(b) // 3], "tokens, config.json says", "个词"),
    ("checkpoint cut short", "pytorch_model.bin", lambda b: b[:len(b) - 100], "cut short or damaged.", "无法读取"),
    ("another model's weights", "pytorch_model.bin", "other", "the weights do not match config.json",
     "权重与 config.json 不符"),
]


@pytest.mark.parametrize("case,file,spoil,en,zh", WRONG, ids=[w[0] for w in WRONG])
def test_wrong_model_folder_names_file_and_problem(make_server, hub, source_model, other_model,
                                                   case, file, spoil, en, zh):
    s = make_server()
    model_dir(s).mkdir(parents=True)
    for f in FILES:
        data = source_model[f]
        if f == file:
            data = other_model[f] if spoil == "other" else spoil(data)
        (model_dir(s) / f).write_bytes(data)
    out = expect_failed_start(s, launch(s, hub.url))
    lines = out.splitlines()
    i = lines.index(f"嵌入模型 {MODEL_ID} 的文件有误 / A file of the embedding model {MODEL_ID} is wrong:")
    assert lines[i + 1] == f"  {model_dir(s).resolve() / file}"
    assert zh in lines[i + 2] and en in lines[i + 3], lines[i:i + 4]
    assert f"  模型文件夹 / model folder: {model_dir(s).resolve()}" in lines
    assert "model_hub" in out and "https://hf-mirror.com" in out and "`make demo`" in out
    assert hub.requests == []
    # Nothing is converted from a folder that failed its checks.
    assert not (model_dir(s) / "model_f32.safetensors").exists()
