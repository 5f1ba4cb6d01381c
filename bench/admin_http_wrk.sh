#!/usr/bin/env bash
# Load on the admin listener: GET /api/auth/me (guard, token check, JSON
# reply) driven by wrk over loopback, beside nginx serving a small static
# file on the same machine in the same run. Prints requests per second and
# the 99th percentile latency of each.
#
#   bench/admin_http_wrk.sh [path/to/dravik-server]   (default: release build)
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for tool in wrk nginx curl python3; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

exe=${1:-build/release/dravik-server}
if [[ ! -x $exe ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_BUILD_TESTS=OFF -DDRAVIK_BUILD_BENCH=OFF
  cmake --build build/release --target dravik-server
fi
exe=$(realpath "$exe")

work=$(mktemp -d)
panel_pid=""; nginx_started=""
cleanup() {
  [[ -n $panel_pid ]] && kill -TERM "$panel_pid" 2>/dev/null && wait "$panel_pid" 2>/dev/null || true
  [[ -n $nginx_started ]] && nginx -p "$work/nginx" -c nginx.conf -s stop 2>/dev/null || true
  [[ -n ${KEEP_WORK:-} ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
web_port=$(free_port); public_port=$(free_port); mc_port=$(free_port); nginx_port=$(free_port)

mkdir -p "$work/data"
cat >"$work/data/config.json" <<JSON
{"webPort": $web_port, "mcPort": $mc_port, "publicPort": $public_port,
 "serverTitle": "bench", "minecraftVersion": "1.20.1", "modLoader": {"type": "vanilla", "version": ""},
 "javaArgs": "-Xmx1G", "autoStartServer": false, "curseforgeApiKey": ""}
JSON
(cd "$work" && TOVRIN_DATA_DIR="$work/data" NO_COLOR=1 DRAVIK_LOG=warn "$exe" >"$work/panel.log" 2>&1) &
panel_pid=$!
for _ in $(seq 1 300); do
  [[ -f $work/data/initial-admin-password ]] && curl -s -o /dev/null "http://127.0.0.1:$web_port/api/auth/me" && break
  sleep 0.1
done
password=$(head -n1 "$work/data/initial-admin-password")
token=$(curl -s -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" \
  "http://127.0.0.1:$web_port/api/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

mkdir -p "$work/nginx/logs" "$work/nginx/html"
printf '{"username":"admin"}' >"$work/nginx/html/me.json"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:$nginx_port; root $work/nginx/html; }
}
CONF
nginx -p "$work/nginx" -c nginx.conf
nginx_started=1

run() {
  local name=$1; shift
  local out
  out=$(wrk -t2 -c32 -d10s --latency "$@")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-34s %12s req/s   p99 %s\n' "$name" "$rps" "$p99"
}
run "dravik GET /api/auth/me" -H "Authorization: Bearer $token" "http://127.0.0.1:$web_port/api/auth/me"
run "nginx GET /me.json (static)" "http://127.0.0.1:$nginx_port/me.json"
