# Shared by the benchmark scripts: free loopback ports and a panel
# configuration on them. Source it; it defines functions only.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# write_bench_config <data dir> <web port> <mc port> <public port>
write_bench_config() {
  mkdir -p "$1"
  cat >"$1/config.json" <<JSON
{"webPort": $2, "mcPort": $3, "publicPort": $4,
 "serverTitle": "bench", "minecraftVersion": "1.20.1", "modLoader": {"type": "vanilla", "version": ""},
 "javaArgs": "-Xmx1G", "autoStartServer": false, "curseforgeApiKey": ""}
JSON
}

# install_missing <command>...: installs the Debian packages of the same
# names for the commands that are not on the PATH.
install_missing() {
  local missing=() tool sudo=""
  for tool in "$@"; do command -v "$tool" >/dev/null || missing+=("$tool"); done
  ((${#missing[@]})) || return 0
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# release_executable [path]: that executable, or the release build (built
# first when missing); prints its real path.
release_executable() {
  local exe=${1:-build/release/dravik-server}
  if [[ ! -x $exe ]]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_SANITIZE=OFF \
      -DDRAVIK_BUILD_TESTS=OFF -DDRAVIK_BUILD_BENCH=OFF >&2
    cmake --build build/release -j2 --target dravik-server >&2
  fi
  realpath "$exe"
}

# wait_for_panel <data dir> <web port>: until the first admin's password file
# exists and the admin listener answers (30 s at most).
wait_for_panel() {
  for _ in $(seq 1 300); do
    [[ -f $1/initial-admin-password ]] && curl -s -o /dev/null "http://127.0.0.1:$2/api/auth/me" && return 0
    sleep 0.1
  done
  return 1
}

# start_bench_panel <work> <exe> <log level> [VAR=value]...: starts the panel
# in the background on <work>/data, its output in <work>/panel.log, with the
# extra environment given; sets panel_pid.
start_bench_panel() {
  local work=$1 exe=$2 level=$3
  shift 3
  (cd "$work" && exec env TOVRIN_DATA_DIR="$work/data" NO_COLOR=1 DRAVIK_LOG="$level" "$@" "$exe" >"$work/panel.log" 2>&1) &
  panel_pid=$!
}

# start_signed_in_bench_panel <exe> <log level> [VAR=value]...: the bench
# config on $work/data and the panel started on it (as start_bench_panel);
# waits for it (the script exits when it does not come up) and signs the
# first admin in; sets panel_pid and token.
start_signed_in_bench_panel() {
  local exe=$1 level=$2
  shift 2
  mkdir -p "$work/data"
  write_bench_config "$work/data" "$web_port" "$mc_port" "$public_port"
  start_bench_panel "$work" "$exe" "$level" "$@"
  wait_for_panel "$work/data" "$web_port" || { echo "the panel did not start" >&2; exit 1; }
  token=$(admin_token "$work/data" "$web_port")
}

# create_bench_instance <web port> <token> [request body]: creates an instance
# (vanilla 1.20.1 named "Bench" unless a body is given) and prints its id.
create_bench_instance() {
  local body=${3:-}
  [[ -n $body ]] || body='{"name":"Bench","mcVersion":"1.20.1","loaderType":"vanilla"}'
  curl -sS -H "Authorization: Bearer $2" -H 'Content-Type: application/json' -d "$body" \
    "http://127.0.0.1:$1/api/instances" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'
}

# admin_token <data dir> <web port>: signs the first admin in and prints the token.
admin_token() {
  local password
  password=$(head -n1 "$1/initial-admin-password")
  curl -s -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$password\"}" \
    "http://127.0.0.1:$2/api/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}

# release_bench_build <build dir> <target>...: configures a Release build
# without sanitizers there and builds the targets when any is missing.
release_bench_build() {
  local build=$1 target missing=""
  shift
  for target in "$@"; do [[ -n $(find "$build" -name "$target" -type f -perm -u+x 2>/dev/null | head -n1) ]] || missing=1; done
  [[ -z $missing ]] && return 0
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_SANITIZE=OFF -DDRAVIK_BUILD_TESTS=ON \
    -DDRAVIK_BUILD_BENCH=ON >&2
  cmake --build "$build" -j2 --target "$@" >&2
}

# start_fake_upstream <fake-upstream exe> <work dir>: serves <work>/canned
# (laid out by host and path) behind the loopback CONNECT proxy, its
# authority in <work>/ca.pem; sets upstream_pid and proxy. The caller stops
# it (kill -TERM "$upstream_pid").
start_fake_upstream() {
  "$1" --root "$2/canned" --ca-out "$2/ca.pem" --port-file "$2/port" >"$2/upstream.log" 2>&1 &
  upstream_pid=$!
  for _ in $(seq 1 300); do [[ -f $2/port ]] && break; sleep 0.1; done
  proxy="http://127.0.0.1:$(cat "$2/port")"
}

# make_bench_work: a fresh folder in $work, removed on exit with the fake
# upstream stopped when one was started.
make_bench_work() {
  work=$(mktemp -d)
  upstream_pid=""
  trap stop_bench_work EXIT
}
stop_bench_work() {
  [[ -n $upstream_pid ]] && kill -TERM "$upstream_pid" 2>/dev/null && wait "$upstream_pid" 2>/dev/null || true
  rm -rf "$work"
}

# A scratch folder ($work) and three free ports (web_port, public_port,
# mc_port) for one panel; on exit the panel whose pid the script puts in
# panel_pid is stopped and the folder removed (KEEP_WORK=1 keeps it).
panel_bench_workspace() {
  work=$(mktemp -d)
  panel_pid=""
  trap panel_bench_cleanup EXIT
  web_port=$(free_port); public_port=$(free_port); mc_port=$(free_port)
}
panel_bench_cleanup() {
  [[ -n $panel_pid ]] && kill -TERM "$panel_pid" 2>/dev/null && wait "$panel_pid" 2>/dev/null || true
  [[ -n ${nginx_started:-} ]] && nginx -p "$work/nginx" -c nginx.conf -s stop 2>/dev/null || true
  [[ -n ${KEEP_WORK:-} ]] && echo "kept $work" || rm -rf "$work"
}

# The same with nginx beside the panel: $work readable by nginx's workers
# (they run as another user), a fourth free port (nginx_port), and nginx
# (prefix $work/nginx) stopped on exit once the script sets nginx_started.
nginx_bench_workspace() {
  panel_bench_workspace
  chmod 755 "$work"
  nginx_started=""
  nginx_port=$(free_port)
}

# start_bench_nginx [http directives] [server directives]: nginx on
# 127.0.0.1:$nginx_port serving the files of $work/nginx/html, with no access
# log and a worker per core; the http block's directives default to
# "sendfile on;".
start_bench_nginx() {
  local http_directives=${1-sendfile on;} server_directives=${2-}
  mkdir -p "$work/nginx/logs" "$work/nginx/html"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  $http_directives
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
    $server_directives
  }
}
CONF
  nginx -p "$work/nginx" -c nginx.conf
  nginx_started=1
}
