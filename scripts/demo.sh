#!/usr/bin/env bash
# The whole product offline, in run-demo/ (git-ignored, apart from run/): a generated embedding
# model with random weights, the fake LLM provider of tests/fixtures, the server pointed at it and
# a sample document stored. Retrieval runs in hybrid mode (the keyword leg finds the sections that
# hold the question's words; the random vectors alone would not) and the start page shows each
# answer's sources; answers are canned; every page says so.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bin="$PWD/$build/tidewell"
dir=run-demo
port=${TIDEWELL_DEMO_PORT:-8090}
mkdir -p "$dir"
model=$dir/models/BAAI/bge-small-zh-v1.5
if [ ! -f "$model/config.json" ]; then
  echo "demo: generating a stand-in embedding model in $model (random weights)"
  /usr/bin/python3 tests/fixtures/make_test_model.py --out "$model" --layers 2 >/dev/null
fi
if [ ! -f "$dir/config.yaml" ]; then
  key=$(openssl rand -base64 48 | tr -d '\n')
  pass=$(openssl rand -base64 18 | tr -d '\n/+=' | cut -c1-16)
  umask 077
  sed -e "s|^token_signing_key: .*|token_signing_key: \"$key\"|" \
      -e "s|^initial_admin_password: .*|initial_admin_password: \"$pass\"|" \
      -e "s|^name: .*|name: \"tidewell-demo\"  # the front end shows its demo banner for this name|" \
      -e "s|^port: .*|port: $port|" \
      config.example.yaml > "$dir/config.yaml"
fi
pass=$(sed -n 's/^initial_admin_password: *"\{0,1\}\([^"]*\)"\{0,1\}.*/\1/p' "$dir/config.yaml")

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT INT TERM
answer='{"pieces": ["(演示回答)", "这是模拟的大模型服务给出的固定回答,", "用来展示回答如何逐字出现。", "\n\n正式使用时,", "回答由大模型依据检索到的**知识库内容**生成。"], "delay": 0.15}'
coproc FAKE { exec /usr/bin/python3 tests/fixtures/fake_provider.py --port 0 --behaviour "$answer"; }
pids+=("$FAKE_PID")
read -r provider <&"${FAKE[0]}"
(cd "$dir" && exec "$bin") &
pids+=("$!")
/usr/bin/python3 scripts/demo/setup.py "http://127.0.0.1:$port" "$dir/config.yaml" "$provider" scripts/demo/sample-policy.txt
cat <<MSG
================================================================
 演示模式 / DEMO MODE — http://127.0.0.1:$port/
 检索为混合模式(关键词 + 随机权重的替身向量模型),回答来自模拟的大模型服务 ($provider)。
 Retrieval is hybrid (keywords + a model with random weights); answers come from a stand-in provider.
 登录 / login: admin   初始密码 / initial password: $pass
 Stop with Ctrl+C. For real use: make run
================================================================
MSG
wait "${pids[1]}"
