#!/usr/bin/env bash
# File manager transfers over loopback against nginx on the same machine in
# the same run: a 1 GiB download (nginx serving the same file as static
# content), the same file as a mod jar a launcher downloads (GET
# /files/mods/<jar>, listed in the instance's manifest) and a 1 GiB upload
# (the panel's multipart upload against nginx's WebDAV PUT), each the best of
# RUNS runs with curl. Then a 2 GiB upload and download through the panel,
# the download followed by a second request on the same connection. Prints
# MiB/s, the ratios and the panel's resident-set growth (its peak during the
# transfers over its size before them). Goals: both downloads >= 0.8x nginx,
# upload >= 0.5x nginx, growth <= 16 MiB.
#
#   bench/file_transfer.sh [path/to/dravik-server]   (default: release build)
#   RUNS=3 SIZE_MIB=1024 LARGE_MIB=2048 change the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for tool in nginx curl python3; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

exe=${1:-build/release/dravik-server}
if [[ ! -x $exe ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_SANITIZE=OFF \
    -DDRAVIK_BUILD_TESTS=OFF -DDRAVIK_BUILD_BENCH=OFF
  cmake --build build/release -j2 --target dravik-server
fi
exe=$(realpath "$exe")

runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
large_mib=${LARGE_MIB:-2048}

source bench/bench_common.sh
nginx_bench_workspace

mkdir -p "$work/data"
write_bench_config "$work/data" "$web_port" "$mc_port" "$public_port"
start_bench_panel "$work" "$exe" warn
wait_for_panel "$work/data" "$web_port" || true
token=$(admin_token "$work/data" "$web_port")
auth=(-H "Authorization: Bearer $token")
id=$(create_bench_instance "$web_port" "$token")
files="http://127.0.0.1:$web_port/api/instances/$id/files"
server_dir="$work/data/instances/$id/server"

mkdir -p "$work/nginx/logs" "$work/nginx/html/up" "$work/nginx/body"
dd if=/dev/urandom of="$work/big.bin" bs=1M count="$size_mib" status=none
cp "$work/big.bin" "$server_dir/big.bin"
# The same bytes as a jar the instance's manifest offers its players.
mkdir -p "$work/data/instances/$id/mods"
ln "$work/big.bin" "$work/data/instances/$id/mods/big.jar"
cat >"$work/data/instances/$id/bom.json" <<BOM
{"schemaVersion": 1, "minecraftVersion": "1.20.1", "mods": [{"filename": "big.jar", "side": "both"}]}
BOM
jar_url="http://127.0.0.1:$web_port/files/mods/big.jar"
ln "$work/big.bin" "$work/nginx/html/big.bin"
start_bench_nginx "sendfile on; client_max_body_size 0; client_body_temp_path $work/nginx/body;" \
  "location /up/ { dav_methods PUT; create_full_put_path on; }"

# The best rate of `runs` curl runs, in MiB/s; curl's own arguments follow.
best_rate() {
  local best=0 rate
  for _ in $(seq 1 "$runs"); do
    rate=$(curl -sS -o /dev/null -w '%{speed_download} %{speed_upload}' "$@" | awk '{print ($1 > $2 ? $1 : $2) / 1048576}')
    best=$(python3 -c "print(max($best, $rate))")
  done
  echo "$best"
}
rss_kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$panel_pid/status"; }

echo 5 >"/proc/$panel_pid/clear_refs"  # the peak counts from here
rss_before=$(rss_kib VmRSS)

panel_down=$(best_rate "${auth[@]}" "$files/download?path=big.bin")
nginx_down=$(best_rate "http://127.0.0.1:$nginx_port/big.bin")
curl -sS "$jar_url" | cmp -s - "$work/big.bin" || { echo "the launcher's jar differs"; exit 1; }
jar_down=$(best_rate "$jar_url")
panel_up=$(best_rate "${auth[@]}" -F "file=@$work/big.bin" "$files/upload?path=up")
nginx_up=$(best_rate -T "$work/big.bin" "http://127.0.0.1:$nginx_port/up/big.bin")
cmp -s "$work/big.bin" "$server_dir/up/big.bin" || { echo "uploaded file differs"; exit 1; }

printf '%-40s %10.0f MiB/s\n' "dravik download ${size_mib} MiB" "$panel_down" "nginx download ${size_mib} MiB" "$nginx_down" \
  "dravik launcher jar ${size_mib} MiB" "$jar_down" \
  "dravik upload ${size_mib} MiB (multipart)" "$panel_up" "nginx upload ${size_mib} MiB (WebDAV PUT)" "$nginx_up"
python3 -c "import sys; d, n, u, m, j = map(float, sys.argv[1:]); print(f'ratio download {d / n:.2f}x (goal 0.8x), launcher jar {j / n:.2f}x (goal 0.8x), upload {u / m:.2f}x (goal 0.5x)')" \
  "$panel_down" "$nginx_down" "$panel_up" "$nginx_up" "$jar_down"

# 2 GiB through the panel; the download then a second request on the same connection.
rm -f "$server_dir/up/big.bin" "$work/nginx/html/up/big.bin" "$server_dir/big.bin"
dd if=/dev/urandom of="$work/large.bin" bs=1M count="$large_mib" status=none
curl -sS -o /dev/null "${auth[@]}" -F "file=@$work/large.bin" "$files/upload?path=large"
cmp -s "$work/large.bin" "$server_dir/large/large.bin" || { echo "large upload differs"; exit 1; }
trace=$(curl -sS -v "${auth[@]}" -o "$work/large.back" "$files/download?path=large/large.bin" \
  -o /dev/null "$files?path=large" 2>&1)
cmp -s "$work/large.bin" "$work/large.back" || {
  echo "large download differs: $(stat -c %s "$work/large.back") of $(stat -c %s "$work/large.bin") bytes"; exit 1; }
grep -q "Re-using existing connection" <<<"$trace" && echo "${large_mib} MiB up and down; the next request reused the connection" \
  || { echo "the connection was not reused after the download"; exit 1; }

rss_peak=$(rss_kib VmHWM)
python3 -c "import sys; b, p = map(int, sys.argv[1:]); print(f'panel resident set {b / 1024:.1f} MiB before, peak {p / 1024:.1f} MiB: growth {(p - b) / 1024:.1f} MiB (goal <= 16)')" \
  "$rss_before" "$rss_peak"
