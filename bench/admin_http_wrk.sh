#!/usr/bin/env bash
# Load on the admin listener: GET /api/auth/me (guard, token check, JSON
# reply) driven by wrk over loopback (4 threads, 64 connections, 10 s) while
# 8 clients keep signing in (bcrypt on the credential pool, a session record
# written per login), beside nginx (one worker per core) serving a small
# static file on the same machine in the same run, under the same sign-in
# load. Prints requests per second and the 99th percentile latency of each,
# and the ratio of the two rates. The goal: at least 0.5x nginx, p99 <= 5 ms.
# Then the browser client's largest file, GET /js/render.js, from the panel's
# embedded assets beside nginx serving the same bytes from disk, under the
# same load; goal: at least 0.5x nginx.
# Then a warm GET /api/versions/minecraft (the cached Mojang manifest from the
# fake upstream, 800 entries filtered per request) in the same set-up; the
# goal: at least 0.5x GET /api/auth/me.
# Then the launcher's GET /<id>/bom for an instance of 300 mods (no sign-in,
# the signed manifest) beside nginx serving the same bytes as a static file;
# goal: at least 0.5x nginx.
#
#   bench/admin_http_wrk.sh [path/to/dravik-server] [path/to/fake-upstream]
#   (defaults: release build; the test build's fake upstream, built when missing)
#   WRK_DURATION=10s WRK_THREADS=4 WRK_CONNECTIONS=64 LOGIN_CLIENTS=8 change the set-up;
#   PERF_DATA=file records the panel with `perf record` (PERF_ARGS, default -g)
#   during its run.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for tool in wrk nginx curl python3; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

source bench/bench_common.sh
exe=$(release_executable "${1:-}")
upstream_exe=${2:-build/test/tests/fixtures/fake_upstream_exe/fake-upstream}
if [[ ! -x $upstream_exe ]]; then
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug
  cmake --build build/test -j3 --target fake-upstream
fi
upstream_exe=$(realpath "$upstream_exe")

work=$(mktemp -d)
# nginx's workers run as another user: they must be able to read the files.
chmod 755 "$work"
duration=${WRK_DURATION:-10s}
threads=${WRK_THREADS:-4}
connections=${WRK_CONNECTIONS:-64}
login_clients=${LOGIN_CLIENTS:-8}

panel_pid=""; nginx_started=""; logins_pid=""; upstream_pid=""
stop_logins() {
  [[ -n $logins_pid ]] && kill -TERM "$logins_pid" 2>/dev/null && wait "$logins_pid" 2>/dev/null || true
  logins_pid=""
}
cleanup() {
  stop_logins
  [[ -n $panel_pid ]] && kill -TERM "$panel_pid" 2>/dev/null && wait "$panel_pid" 2>/dev/null || true
  [[ -n $upstream_pid ]] && kill -TERM "$upstream_pid" 2>/dev/null && wait "$upstream_pid" 2>/dev/null || true
  [[ -n $nginx_started ]] && nginx -p "$work/nginx" -c nginx.conf -s stop 2>/dev/null || true
  [[ -n ${KEEP_WORK:-} ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

web_port=$(free_port); public_port=$(free_port); mc_port=$(free_port); nginx_port=$(free_port)

# The Mojang manifest the catalogue serves, behind the fake upstream's proxy.
mkdir -p "$work/canned/piston-meta.mojang.com/mc/game"
python3 - "$work/canned/piston-meta.mojang.com/mc/game/version_manifest_v2.json" <<'PY'
import json, sys
versions = [{"id": f"1.{minor}.{patch}", "type": "release" if patch % 4 else "snapshot",
             "url": f"https://piston-meta.mojang.com/v1/packages/{minor}/{patch}.json",
             "time": "2024-01-01T00:00:00+00:00", "releaseTime": "2024-01-01T00:00:00+00:00",
             "sha1": "0" * 40, "complianceLevel": 1}
            for minor in range(21, 1, -1) for patch in range(40)]
json.dump({"latest": {"release": "1.21.0", "snapshot": "1.21.0"}, "versions": versions}, open(sys.argv[1], "w"))
PY
"$upstream_exe" --root "$work/canned" --ca-out "$work/upstream-ca.pem" --port-file "$work/upstream.port" \
  >"$work/upstream.log" 2>&1 &
upstream_pid=$!
for _ in $(seq 1 300); do [[ -f $work/upstream.port ]] && break; sleep 0.1; done
upstream_proxy="http://127.0.0.1:$(cat "$work/upstream.port")"

mkdir -p "$work/data"
write_bench_config "$work/data" "$web_port" "$mc_port" "$public_port"
start_bench_panel "$work" "$exe" warn HTTPS_PROXY="$upstream_proxy" CURL_CA_BUNDLE="$work/upstream-ca.pem"
wait_for_panel "$work/data" "$web_port" || true
token=$(admin_token "$work/data" "$web_port")
# The sign-in clients below log in with it too.
password=$(head -n1 "$work/data/initial-admin-password")

mkdir -p "$work/nginx/logs" "$work/nginx/html/js"
printf '{"username":"admin"}' >"$work/nginx/html/me.json"
# nginx serves exactly the bytes the panel embeds.
curl -sf -o "$work/nginx/html/js/render.js" "http://127.0.0.1:$web_port/js/render.js"
start_bench_nginx ''

# Signs in over and over from `login_clients` threads (keep-alive
# connections), until stopped; prints how many sign-ins succeeded. A refused
# one (busy pool, per-address budget) waits a moment, so refusals do not turn
# into a tight loop of their own.
start_logins() {
  python3 - "$web_port" "$password" "$login_clients" <<'PY' &
import http.client, json, signal, sys, threading, time
port, password, clients = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
body = json.dumps({"username": "admin", "password": password})
stop = threading.Event()
done = [0] * clients
refused = [0] * clients
def sign_in(slot):
    conn = None
    while not stop.is_set():
        try:
            conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("POST", "/api/auth/login", body, {"Content-Type": "application/json"})
            reply = conn.getresponse()
            reply.read()
            if reply.status == 200:
                done[slot] += 1
            else:
                refused[slot] += 1
                time.sleep(0.05)
        except Exception:
            conn = None
            time.sleep(0.05)
workers = [threading.Thread(target=sign_in, args=(i,), daemon=True) for i in range(clients)]
for w in workers:
    w.start()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
while not stop.wait(0.2):
    pass
print(f"  ({sum(done)} sign-ins, {sum(refused)} refused during the run)", flush=True)
PY
  logins_pid=$!
  sleep 1  # the sign-ins are under way before the measurement starts
}

# The panel's user and system CPU time so far, in clock ticks.
panel_ticks() { awk '{print $14 + $15}' "/proc/$panel_pid/stat"; }

rps_of() { awk '/Requests\/sec/ {print $2}' <<<"$1"; }
p99_of() { awk '$1 == "99%" {print $2}' <<<"$1"; }

run() {
  local name=$1; shift
  start_logins
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@")
  stop_logins
  # A rate of refusals measures nothing.
  if grep -q "Non-2xx or 3xx responses" <<<"$out"; then
    echo "$name: some answers were not 2xx:" >&2
    echo "$out" >&2
    exit 1
  fi
  last_rps=$(rps_of "$out")
  printf '%-34s %12s req/s   p99 %s\n' "$name" "$last_rps" "$(p99_of "$out")"
}

echo "wrk -t$threads -c$connections -d$duration, $login_clients clients signing in meanwhile"
perf_pid=""
if [[ -n ${PERF_DATA:-} ]]; then
  perf record ${PERF_ARGS:--g} -o "$PERF_DATA" -p "$panel_pid" 2>/dev/null &
  perf_pid=$!
fi
ticks_before=$(panel_ticks)
run "dravik GET /api/auth/me" -H "Authorization: Bearer $token" "http://127.0.0.1:$web_port/api/auth/me"
ticks_after=$(panel_ticks)
if [[ -n $perf_pid ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
dravik_rps=$last_rps
# On a shared machine the rates move with the neighbours' load; the panel's
# CPU time per request (sign-ins included) moves much less.
python3 -c "import sys, os; t = (int(sys.argv[2]) - int(sys.argv[1])) / os.sysconf('SC_CLK_TCK'); \
print(f'  panel CPU {t:.1f} s, {t * 1e6 / (float(sys.argv[3]) * float(sys.argv[4])):.1f} us per request')" \
  "$ticks_before" "$ticks_after" "$dravik_rps" "${duration%s}"
run "nginx GET /me.json (static)" "http://127.0.0.1:$nginx_port/me.json"
nginx_rps=$last_rps
python3 -c "import sys; print(f'ratio dravik/nginx: {float(sys.argv[1]) / float(sys.argv[2]):.2f}x')" \
  "$dravik_rps" "$nginx_rps"

run "dravik GET /js/render.js" "http://127.0.0.1:$web_port/js/render.js"
dravik_asset_rps=$last_rps
run "nginx GET /js/render.js (static)" "http://127.0.0.1:$nginx_port/js/render.js"
python3 -c "import sys; print(f'ratio dravik/nginx for /js/render.js ({sys.argv[3]} bytes): {float(sys.argv[1]) / float(sys.argv[2]):.2f}x')" \
  "$dravik_asset_rps" "$last_rps" "$(stat -c %s "$work/nginx/html/js/render.js")"

# Warm: the first request fills the catalogue's cache.
curl -sf -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$web_port/api/versions/minecraft"
run "dravik GET /api/versions/minecraft" -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$web_port/api/versions/minecraft"
python3 -c "import sys; print(f'ratio versions/auth-me: {float(sys.argv[1]) / float(sys.argv[2]):.2f}x')" \
  "$last_rps" "$dravik_rps"
# The launcher's manifest: an instance of BOM_MODS mods, its served bytes
# copied to nginx as a static file.
mods=${BOM_MODS:-300}
instance=$(create_bench_instance "$web_port" "$token" \
  '{"name":"Bench","mcVersion":"1.20.1","loaderType":"fabric","loaderVersion":"0.15.0"}')
python3 - "$work/data/instances/$instance/bom.json" "$mods" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
sides = ["both", "client", "server"]
mods = [{"id": f"p{i:05d}", "slug": f"mod-{i:03d}", "filename": f"mod-{i:03d}.jar", "sha1": f"{i:040x}",
         "sha256": f"{i:064x}", "murmur3": i * 7919, "fileSize": 100000 + i, "side": sides[i % 3],
         "downloadUrl": f"https://cdn.modrinth.com/data/m{i:03d}/mod-{i:03d}.jar", "title": f"Mod {i}",
         "description": "A mod used to measure the served manifest.", "author": "bench", "version": "1.0.0"}
        for i in range(count)]
json.dump({"schemaVersion": 1, "minecraftVersion": "1.20.1", "mods": mods}, open(path, "w"), indent=2)
PY
curl -s -o "$work/nginx/html/bom.json" "http://127.0.0.1:$web_port/$instance/bom"
echo "GET /$instance/bom: $(stat -c %s "$work/nginx/html/bom.json") bytes, $mods mods in the file"
run "dravik GET /:port/bom ($mods mods)" "http://127.0.0.1:$web_port/$instance/bom"
dravik_bom_rps=$last_rps
run "nginx GET /bom.json (static)" "http://127.0.0.1:$nginx_port/bom.json"
python3 -c "import sys; print(f'ratio dravik/nginx for the manifest: {float(sys.argv[1]) / float(sys.argv[2]):.2f}x')" \
  "$dravik_bom_rps" "$last_rps"
