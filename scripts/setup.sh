#!/usr/bin/env bash
# Installs everything the server, its tests and its benchmarks need on Debian 12. Idempotent:
# packages already present are skipped, so a second run takes seconds.
#   scripts/setup.sh            build and test dependencies
#   scripts/setup.sh --bench    also the peers the benchmarks compare against
set -euo pipefail
cd "$(dirname "$0")/.."

want_bench=0
[ "${1:-}" = "--bench" ] && want_bench=1

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

lists=(scripts/deps/apt-*.txt)
[ $want_bench -eq 1 ] && [ -d scripts/deps/bench ] && lists+=(scripts/deps/bench/apt-*.txt)
mapfile -t pkgs < <(grep -hvE '^\s*(#|$)' "${lists[@]}" | awk '{print $1}' | sort -u)

# Node.js and npm: keep an installed Node.js (it may come from elsewhere); else take Debian's.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A package whose version the code depends on names it after the package ("pkg 0.11.4").
while read -r pkg want; do
  have=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null || true)
  case "$have" in
    "$want" | "$want"[+~-]*) ;;
    *) echo "setup: $pkg $want is needed, found ${have:-none}" >&2; exit 1 ;;
  esac
done < <(grep -hvE '^\s*(#|$)' "${lists[@]}" | awk 'NF > 1 {print $1, $2}' | sort -u)

# npm packages the build needs (the vector extension, stop-word data); the lock file pins them.
npm_install() {  # folder
  local dir=$1
  [ -f "$dir/package.json" ] || return 0
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package.json" -nt "$dir/node_modules/.stamp" ] \
      || { [ -f "$dir/package-lock.json" ] && [ "$dir/package-lock.json" -nt "$dir/node_modules/.stamp" ]; }; then
    echo "setup: npm install in $dir"
    (cd "$dir" && npm_config_yes=true npm_config_nodedir="$(dirname "$(dirname "$(readlink -f "$(command -v node)")")")" \
       npm install --no-audit --no-fund --loglevel=error)
    touch "$dir/node_modules/.stamp"
  fi
}
npm_install third_party
[ -d web ] && npm_install web
[ $want_bench -eq 1 ] && npm_install bench
echo "setup: done"
