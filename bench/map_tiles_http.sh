#!/usr/bin/env bash
# The world map as a browser zoomed out loads it, in one run:
#  1. 300 kept tiles (GET /api/instances/:id/world-map/tile, answered from
#     the tile cache) fetched 64 at a time by wrk, every request another
#     tile in turn, beside nginx serving the same 300 PNG files; goal: at
#     least 0.5x nginx's requests per second. The panel's lightest
#     authenticated route (GET /api/auth/me) is measured beside them as the
#     reference of what its HTTP stack serves at all;
#  2. GET /api/auth/me's p99 latency alone, then while 24 forced renders
#     (force=true, each a fresh render of a real region) keep the tile
#     pool busy; goal: p99 under renders <= 2x p99 alone.
#
#   bench/map_tiles_http.sh [path/to/dravik-server]   (default: the release build)
#   WRK_DURATION=10s WRK_THREADS=4 change the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench_common.sh
install_missing wrk nginx curl python3
exe=$(release_executable "${1:-}")
duration=${WRK_DURATION:-10s}
threads=${WRK_THREADS:-4}
tiles=300
side=20  # regions -10..9 by -8..6: 300 tiles
region=tests/fixtures/world/real/1.21.1/r.0.0.mca

nginx_bench_workspace
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
start_signed_in_bench_panel "$exe" warn
id=$(create_bench_instance "$web_port" "$token")
instance="$work/data/instances/$id"
region_dir="$instance/server/world/region"
mkdir -p "$region_dir"
tile_base="http://127.0.0.1:$web_port/api/instances/$id/world-map/tile"

# One real render gives the PNG every kept tile holds; the region files are
# links to one file, the tiles copies newer than it, as the cache keeps them.
cp "$region" "$region_dir/r.0.0.mca"
status=$(curl -sS -o "$work/tile.png" -w '%{http_code}' -H "Authorization: Bearer $token" "$tile_base?rx=0&rz=0")
[[ $status == 200 ]] || { echo "the first tile answered $status" >&2; exit 1; }
start_bench_nginx
coords=()
for ((i = 0; i < tiles; i++)); do
  rx=$((i % side - side / 2)) rz=$((i / side - 8))
  coords+=("$rx $rz")
  [[ -e $region_dir/r.$rx.$rz.mca ]] || ln "$region_dir/r.0.0.mca" "$region_dir/r.$rx.$rz.mca"
  cp "$work/tile.png" "$instance/.cache/world-tiles/r.$rx.$rz.png"
  cp "$work/tile.png" "$work/nginx/html/r.$rx.$rz.png"
done
touch "$instance/.cache/world-tiles"/*.png
for probe in "${coords[0]}" "${coords[tiles - 1]}"; do
  read -r rx rz <<<"$probe"
  curl -sS -o "$work/probe.png" -H "Authorization: Bearer $token" "$tile_base?rx=$rx&rz=$rz"
  cmp -s "$work/probe.png" "$work/tile.png" || { echo "tile $rx,$rz is not the kept one" >&2; exit 1; }
done

# wrk walks the tiles in turn, each connection from its own place.
printf '%s\n' "${coords[@]}" >"$work/coords.txt"
cat >"$work/tiles.lua" <<LUA
local coords = {}
for line in io.lines("$work/coords.txt") do
  local rx, rz = line:match("(%S+) (%S+)")
  coords[#coords + 1] = {rx, rz}
end
local next_tile = 0
local form = os.getenv("TILE_FORM")
function setup(thread) thread:set("next_tile", math.random(#coords)) end
function request()
  next_tile = next_tile % #coords + 1
  local c = coords[next_tile]
  return wrk.format("GET", string.format(form, c[1], c[2]))
end
LUA

rps_of() { awk '/Requests\/sec/ {print $2}' <<<"$1"; }
p99_of() { awk '$1 == "99%" {print $2}' <<<"$1"; }
# Latencies as wrk prints them (us, ms, s) in milliseconds.
to_ms() { python3 -c 'import re,sys; v,u=re.match(r"([\d.]+)(\w+)",sys.argv[1]).groups(); print(float(v)*{"us":0.001,"ms":1,"s":1000}[u])' "$1"; }
run() {
  local name=$1 out
  shift
  out=$(wrk --latency "$@")
  if grep -q "Non-2xx or 3xx responses" <<<"$out"; then
    echo "$name: some answers were not 2xx:" >&2
    echo "$out" >&2
    exit 1
  fi
  last_rps=$(rps_of "$out")
  last_p99=$(p99_of "$out")
  printf '%-44s %12s req/s   p99 %s\n' "$name" "$last_rps" "$last_p99"
}

echo "== $tiles kept tiles ($(stat -c %s "$work/tile.png") bytes each), wrk -t$threads -c64 -d$duration"
TILE_FORM="/api/instances/$id/world-map/tile?rx=%s&rz=%s" run "dravik GET world-map/tile (kept)" \
  -t"$threads" -c64 -d"$duration" -s "$work/tiles.lua" -H "Authorization: Bearer $token" "http://127.0.0.1:$web_port"
panel_rps=$last_rps
TILE_FORM="/r.%s.%s.png" run "nginx GET r.X.Z.png (static)" \
  -t"$threads" -c64 -d"$duration" -s "$work/tiles.lua" "http://127.0.0.1:$nginx_port"
nginx_rps=$last_rps
me="http://127.0.0.1:$web_port/api/auth/me"
run "dravik GET /api/auth/me (reference)" -t"$threads" -c64 -d"$duration" -H "Authorization: Bearer $token" "$me"
me_rps=$last_rps

# A light steady load keeps the latency about the route, not the queue.
echo "== GET /api/auth/me, wrk -t2 -c8 -d$duration, alone and during 24 forced renders"
run "auth/me alone" -t2 -c8 -d"$duration" -H "Authorization: Bearer $token" "$me"
alone_p99=$last_p99
# (the heaviest fixture region; its place's tile is one of the kept ones,
# whose region file is replaced, not written through its links)
rm -f "$region_dir/r.0.-1.mca"
cp tests/fixtures/world/real/1.16/r.0.-1.mca "$region_dir/r.0.-1.mca"
# One wrk keeps the 24 renders in flight: each connection asks again as
# soon as its render is answered.
renders_for=$(( ${duration%s} + 4 ))
wrk -t1 -c24 -d"${renders_for}s" -H "Authorization: Bearer $token" "$tile_base?rx=0&rz=-1&force=true" \
  >"$work/renders.txt" 2>&1 &
renders_pid=$!
sleep 2
run "auth/me during 24 forced renders" -t2 -c8 -d"$duration" -H "Authorization: Bearer $token" "$me"
loaded_p99=$last_p99
wait "$renders_pid"
echo "forced renders meanwhile: $(awk '/requests in/ {print $1}' "$work/renders.txt") answered, \
$(grep -c 'Non-2xx' "$work/renders.txt" || true) runs with refusals"

python3 - "$panel_rps" "$nginx_rps" "$me_rps" "$(to_ms "$alone_p99")" "$(to_ms "$loaded_p99")" <<'PY'
import sys
panel, nginx, me, alone, loaded = (float(a) for a in sys.argv[1:6])
served = panel / nginx
print(f"kept tiles dravik/nginx: {served:.2f}x (goal >= 0.5x) {'met' if served >= 0.5 else 'MISSED'}")
print(f"reference /api/auth/me dravik/nginx: {me / nginx:.2f}x; kept tiles / auth/me: {panel / me:.2f}x")
ratio = loaded / alone if alone > 0 else float("inf")
print(f"auth/me p99 during renders / alone: {loaded:.2f} ms / {alone:.2f} ms = {ratio:.2f}x (goal <= 2x) "
      f"{'met' if ratio <= 2 else 'MISSED'}")
PY
