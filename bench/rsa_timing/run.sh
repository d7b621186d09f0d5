#!/bin/sh
# Runs the padding-timing benchmark against this tree's decryption and, for comparison, against
# the decryption of an older commit (default: the parent of the commit that made it constant
# time), both built here with the same compiler flags. Prints one JSON line per build and round.
#
#   bench/rsa_timing/run.sh [build-dir=build/release] [old-commit] [blocks=4] [rounds=400]
# The build folder must be configured with -DTIDEWELL_BENCH=ON.
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build/release}
old=${2:-$(git log --format=%H -n 1 --grep='implicit rejection' -- src/auth/rsa_key.cpp)^}
blocks=${3:-4}
rounds=${4:-400}
cmake --build "$build" -j2 --target rsa_timing_bench tw_auth >/dev/null

# The old decryption: its rsa_key.h and rsa_key.cpp, compiled with the bench source and linked in
# front of this tree's libraries, so that the old definitions of Rsa win.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/include/auth"
git show "$old:src/auth/rsa_key.h" > "$tmp/include/auth/rsa_key.h"
git show "$old:src/auth/rsa_key.cpp" > "$tmp/rsa_key_old.cpp"
json=$(find /usr/include -maxdepth 1 -name nlohmann -printf '%h\n' | head -n 1)
c++ -std=c++20 -O2 -DNDEBUG -I"$tmp/include" -Isrc -I"${json:-/usr/include}" -Ithird_party \
  bench/rsa_timing/rsa_timing_bench.cpp "$tmp/rsa_key_old.cpp" \
  "$build/src/auth/libtw_auth.a" "$build/src/core/libtw_core.a" -lcrypto -lpthread -o "$tmp/before"

for round in 1 2 3; do
  printf 'before %s ' "$round"; "$tmp/before" "$blocks" "$rounds"
  printf 'after  %s ' "$round"; "$build/bench/rsa_timing/rsa_timing_bench" "$blocks" "$rounds"
done
