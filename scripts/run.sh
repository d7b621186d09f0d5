#!/usr/bin/env bash
# Starts a built server in run/ (git-ignored). On the first run it creates run/config.yaml from
# config.example.yaml with a fresh random token_signing_key and initial_admin_password, and
# prints the password once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bin="$PWD/$build/tidewell"
mkdir -p run
model=run/models/BAAI/bge-small-zh-v1.5
if [ "${2:-}" = "--demo" ] && [ ! -f "$model/config.json" ]; then
  echo "run: generating a demo embedding model in $model (random weights)"
  /usr/bin/python3 tests/fixtures/make_test_model.py --out "$model" --layers 2 >/dev/null
fi
if [ ! -f run/config.yaml ]; then
  key=$(openssl rand -base64 48 | tr -d '\n')
  pass=$(openssl rand -base64 18 | tr -d '\n/+=' | cut -c1-16)
  umask 077
  sed -e "s|^token_signing_key: .*|token_signing_key: \"$key\"|" \
      -e "s|^initial_admin_password: .*|initial_admin_password: \"$pass\"|" \
      config.example.yaml > run/config.yaml
  echo "================================================================"
  echo " run/config.yaml created. Administrator login: admin"
  echo " Initial password (shown only this once): $pass"
  echo "================================================================"
fi
if [ "${2:-}" = "--demo" ]; then
  # A stand-in LLM provider for trying questions without an account.
  /usr/bin/python3 tests/fixtures/fake_provider.py --port 9100 >/dev/null 2>&1 &
  fake=$!
  trap 'kill "$fake" 2>/dev/null || true' EXIT
  echo "run: a stand-in LLM provider answers at http://127.0.0.1:9100 (enter it and any API key on the settings page)"
  cd run
  "$bin"
  exit $?
fi
cd run
exec "$bin"
