#!/usr/bin/env bash
# The world map's tiles, in one run:
#  1. the render of each real fixture region's tile beside only reading and
#     inflating its chunks (bench/map_tile_render_bench); goal: total render
#     <= 1.5x total inflate;
#  2. one cached tile served by the panel (GET /api/instances/:id/world-map/tile,
#     answered from the tile cache on disk) driven by wrk over loopback,
#     beside nginx serving the same PNG file on the same machine in the same
#     run; goal: at least 0.5x nginx's requests per second.
#
#   bench/map_tile.sh [path/to/dravik-server] [path/to/map_tile_render_bench]
#   (defaults: the release builds, built when missing)
#   WRK_DURATION=10s WRK_THREADS=4 WRK_CONNECTIONS=64 RENDER_ROUNDS=5 change the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench_common.sh
install_missing wrk nginx curl python3
exe=$(release_executable "${1:-}")
render_bench=${2:-}
if [[ -z $render_bench ]]; then
  release_bench_build build/release-bench map_tile_render_bench
  render_bench=$(find build/release-bench -name map_tile_render_bench -type f -perm -u+x | head -n1)
fi
render_bench=$(realpath "$render_bench")

duration=${WRK_DURATION:-10s}
threads=${WRK_THREADS:-4}
connections=${WRK_CONNECTIONS:-64}
region=tests/fixtures/world/real/1.21.1/r.0.0.mca

echo "== render beside inflate (each real fixture region)"
render_out=$("$render_bench" tests/fixtures/world/real "${RENDER_ROUNDS:-5}")
echo "$render_out"
render_ratio=$(awk '/^render\/inflate ratio:/ {print $3}' <<<"$render_out")
[[ -n $render_ratio ]] || { echo "the render bench printed no ratio" >&2; exit 1; }

nginx_bench_workspace
start_signed_in_bench_panel "$exe" warn
id=$(create_bench_instance "$web_port" "$token")
mkdir -p "$work/data/instances/$id/server/world/region"
cp "$region" "$work/data/instances/$id/server/world/region/r.0.0.mca"
tile_url="http://127.0.0.1:$web_port/api/instances/$id/world-map/tile?rx=0&rz=0"

# The first request renders and caches the tile; every later one is served
# from the cache, whose file nginx serves too.
mkdir -p "$work/nginx/logs" "$work/nginx/html"
status=$(curl -sS -o "$work/first.png" -w '%{http_code}' -H "Authorization: Bearer $token" "$tile_url")
[[ $status == 200 ]] || { echo "the tile request answered $status" >&2; exit 1; }
cached="$work/data/instances/$id/.cache/world-tiles/r.0.0.png"
cmp -s "$work/first.png" "$cached" || { echo "the cached tile differs from the one served" >&2; exit 1; }
cp "$cached" "$work/nginx/html/tile.png"
start_bench_nginx

rps_of() { awk '/Requests\/sec/ {print $2}' <<<"$1"; }
p99_of() { awk '$1 == "99%" {print $2}' <<<"$1"; }
run() {
  local name=$1 out
  shift
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@")
  if grep -q "Non-2xx or 3xx responses" <<<"$out"; then
    echo "$name: some answers were not 2xx:" >&2
    echo "$out" >&2
    exit 1
  fi
  last_rps=$(rps_of "$out")
  printf '%-40s %12s req/s   p99 %s\n' "$name" "$last_rps" "$(p99_of "$out")"
}

echo "== cached tile ($(stat -c %s "$cached") bytes), wrk -t$threads -c$connections -d$duration"
run "dravik GET world-map/tile (cached)" -H "Authorization: Bearer $token" "$tile_url"
panel_rps=$last_rps
run "nginx GET /tile.png (static)" "http://127.0.0.1:$nginx_port/tile.png"
nginx_rps=$last_rps
# The reference: the panel's lightest authenticated route, the same stack
# (connection, router, token check) without any file.
run "dravik GET /api/auth/me (reference)" -H "Authorization: Bearer $token" "http://127.0.0.1:$web_port/api/auth/me"
me_rps=$last_rps

python3 - "$render_ratio" "$panel_rps" "$nginx_rps" "$me_rps" <<'PY'
import sys
ratio, panel, nginx, me = (float(a) for a in sys.argv[1:5])
print(f"render/inflate: {ratio:.2f}x (goal <= 1.5x) {'met' if ratio <= 1.5 else 'MISSED'}")
served = panel / nginx
print(f"cached tile dravik/nginx: {served:.2f}x (goal >= 0.5x) {'met' if served >= 0.5 else 'MISSED'}")
print(f"reference /api/auth/me dravik/nginx: {me / nginx:.2f}x; cached tile / auth/me: {panel / me:.2f}x")
PY
