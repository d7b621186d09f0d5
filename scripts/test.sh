#!/usr/bin/env bash
# Builds and runs every test: a release build with warnings as errors (unit tests in random order,
# then the API tests), an AddressSanitizer + UndefinedBehaviorSanitizer build over the unit tests
# and the API smoke tests, and a ThreadSanitizer build of only the unit tests that run threads.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
py=/usr/bin/python3   # Debian's python sees the python3-* test packages
# Three builds of one tree: a compiler cache makes the second run on a machine take minutes.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD"
fi

# A throwaway PostgreSQL 15 cluster for the tests of the PostgreSQL backend (unit tests through
# TIDEWELL_TEST_PG, API tests through TIDEWELL_TEST_PG_CLUSTER); removed again on exit.
pg_dir=$(mktemp -d)
pg_port=$($py -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
trap 'scripts/pg_test_cluster.sh stop "$pg_dir" || true' EXIT
scripts/pg_test_cluster.sh start "$pg_dir" "$pg_port" >/dev/null
export TIDEWELL_TEST_PG="host=127.0.0.1 port=$pg_port user=tidewell"
export TIDEWELL_TEST_PG_CLUSTER="$pg_dir"

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Release -DTIDEWELL_WERROR=ON -DTIDEWELL_BENCH=OFF "${launcher[@]}"
cmake --build build/test -j "$jobs"
(cd build/test && ctest --output-on-failure -j "$jobs" --timeout 600 --schedule-random)
TIDEWELL_BIN="$PWD/build/test/tidewell" $py -m pytest -q tests/api
# The same routes on PostgreSQL: the files that cover every store (accounts and login, users,
# dictionary words, landing page, documents, retrieval, questions with the chat log and the
# dashboard), each server on a fresh database of the throwaway cluster; tests that look into the
# SQLite file itself are skipped (marker sqlite_file). About three minutes on a quiet machine.
# test_two_servers.py (two servers on one database kept in step) and test_migrate.py (copying a
# server's SQLite file into PostgreSQL) run in this pass only.
TIDEWELL_BIN="$PWD/build/test/tidewell" TIDEWELL_TEST_DATABASE=postgres $py -m pytest -q \
  tests/api/test_auth.py tests/api/test_dictionary.py tests/api/test_landing.py \
  tests/api/test_knowledge.py tests/api/test_retrieval.py tests/api/test_chat.py \
  tests/api/test_two_servers.py tests/api/test_migrate.py

# The front end: type check and unit tests (Vitest), then the browser tests (headless Chromium)
# against the server; their screenshots land in build/test/e2e-screens.
(cd web && node_modules/.bin/tsc --noEmit && node_modules/.bin/vitest run)
TIDEWELL_BIN="$PWD/build/test/tidewell" TIDEWELL_E2E_SHOTS="$PWD/build/test/e2e-screens" node --test tests/e2e/web.test.mjs tests/e2e/retrieval.test.mjs tests/e2e/import.test.mjs

# The sanitizer builds carry line tables only (-g1): their reports name every function, file and
# line, and a cold build takes about a fifth less time than with full debug information.
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTIDEWELL_SANITIZE=ON -DTIDEWELL_WERROR=ON \
      -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DTIDEWELL_BENCH=OFF -DTIDEWELL_FRONTEND_DIR="$PWD/build/test/frontend" "${launcher[@]}"
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 900 -L unit)
TIDEWELL_BIN="$PWD/build/asan/tidewell" $py -m pytest -q -m smoke tests/api

# ThreadSanitizer over the tests that run threads: segmenter cuts during changes, logger re-init
# and the rotating writer, the person cache and its sweeper, the encoder's thread team, the
# identifier generator, the connection pool, stop signals, the HTTP worker pool and the vector
# index's scans during commits, the approximate index's searches during its updates (its other
# cases build graphs that take minutes under the sanitizer; they run in the unit pass), and the
# change listener's thread on the throwaway PostgreSQL cluster.
# Only these targets are built, to keep the pass short.
tsan_tests=(segmenter_test log_test rotating_writer_test cache_test embedder_test snowflake_test
            sqlite_db_test platform_test server_test vector_index_test approx_index_test foreground_test
            change_feed_test)
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWELL_TSAN=ON -DTIDEWELL_WERROR=ON \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
      -DTIDEWELL_BENCH=OFF -DTIDEWELL_FRONTEND_DIR="$PWD/build/test/frontend" "${launcher[@]}"
cmake --build build/tsan -j "$jobs" --target "${tsan_tests[@]}"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Tests of targets not built here are registered as "<target>_NOT_BUILT"; they are left out.
# setarch -R: this compiler's ThreadSanitizer cannot map its shadow under the kernel's full
# address-space randomisation.
(cd build/tsan && setarch "$(uname -m)" -R ctest --output-on-failure -j "$jobs" --timeout 900 -L unit \
   -E '_NOT_BUILT$|^ApproxIndex\.(RecallFloor|DeclinesBelow|AddsDeletes|ChangesCommitted)' --schedule-random)

# The checkpoint reader under libFuzzer (clang, ASan + UBSan) for a bounded time; seeds are a
# generated torch checkpoint and crafted hostile files.
tests/fuzz/run.sh "${TIDEWELL_FUZZ_SECONDS:-90}"
