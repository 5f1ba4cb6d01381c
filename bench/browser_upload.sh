#!/usr/bin/env bash
# A 1 GiB upload through the file manager screen in Chromium beside curl -F
# to the same endpoint, in one run: each the best of RUNS runs. Prints MiB/s,
# the ratio and the panel's resident-set growth during each kind of upload
# (its peak over its size before). Goals: the page >= 0.8x curl, growth <= 16 MiB
# (the page hands the file to the browser's network stack, never reads it).
# The reference, in the same runs: the same file posted by Chromium from a
# bare page to a plain loopback sink that writes the body to disk
# (bench/upload_sink.py), and curl -F to that sink; the first is the
# browser's own ceiling on this machine, the second shows the sink is not.
#
#   bench/browser_upload.sh [path/to/dravik-server]   (default: release build)
#   RUNS=3 SIZE_MIB=1024 change the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench_common.sh
install_missing curl python3 chromium
[[ -d web-client/node_modules/playwright-core ]] || (cd web-client && npm install --no-audit --no-fund)
exe=$(release_executable "${1:-}")

runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
panel_bench_workspace
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
write_bench_config "$work/data" "$web_port" "$mc_port" "$public_port"
start_bench_panel "$work" "$exe" warn
wait_for_panel "$work/data" "$web_port" || { echo "the panel did not start"; cat "$work/panel.log"; exit 1; }
token=$(admin_token "$work/data" "$web_port")
auth=(-H "Authorization: Bearer $token")
id=$(create_bench_instance "$web_port" "$token")
files="http://127.0.0.1:$web_port/api/instances/$id/files"
server_dir="$work/data/instances/$id/server"
mkdir -p "$server_dir/by-curl" "$server_dir/by-page"
dd if=/dev/urandom of="$work/big.bin" bs=1M count="$size_mib" status=none
password=$(head -n1 "$work/data/initial-admin-password")
python3 bench/upload_sink.py "$work/sink.port" "$work/sink.bin" &
sink_pid=$!
trap 'kill "$sink_pid" 2>/dev/null; panel_bench_cleanup' EXIT
for _ in $(seq 1 100); do [[ -f $work/sink.port ]] && break; sleep 0.1; done
sink="http://127.0.0.1:$(cat "$work/sink.port")"

rss_kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$panel_pid/status"; }
max() { python3 -c "print(max($1, $2))"; }
# The panel's peak growth over its size before, per kind of upload, in KiB.
curl_growth=0; page_growth=0
phase_start() { echo 5 >"/proc/$panel_pid/clear_refs"; rss_before=$(rss_kib VmRSS); }
phase_growth() { echo $(($(rss_kib VmHWM) - rss_before)); }

# curl's rate in MiB/s; curl's own arguments follow.
curl_rate() { curl -sS -o /dev/null -w '%{speed_upload}' "$@" | awk '{print $1 / 1048576}'; }
# The page's rate in MiB/s; the driver's arguments follow.
page_rate() { python3 -c "import sys; print($size_mib / float(sys.argv[1]))" "$(node bench/browser_upload.js "$@")"; }

curl_best=0; page_best=0; sink_curl_best=0; sink_page_best=0
for _ in $(seq 1 "$runs"); do
  rm -f "$server_dir/by-curl/big.bin" "$server_dir/by-page/big.bin"
  phase_start
  rate=$(curl_rate "${auth[@]}" -F "file=@$work/big.bin" "$files/upload?path=by-curl")
  curl_best=$(max "$curl_best" "$rate"); curl_growth=$(max "$curl_growth" "$(phase_growth)")
  phase_start
  rate=$(page_rate "http://127.0.0.1:$web_port" "$password" "$work/big.bin" by-page)
  page_best=$(max "$page_best" "$rate"); page_growth=$(max "$page_growth" "$(phase_growth)")
  rm -f "$work/sink.bin"
  sink_curl_best=$(max "$sink_curl_best" "$(curl_rate -F "file=@$work/big.bin" "$sink/upload")")
  rm -f "$work/sink.bin"
  sink_page_best=$(max "$sink_page_best" "$(page_rate sink "$sink" "$work/big.bin")")
done
cmp -s "$work/big.bin" "$server_dir/by-curl/big.bin" || { echo "curl's upload differs"; exit 1; }
cmp -s "$work/big.bin" "$server_dir/by-page/big.bin" || { echo "the page's upload differs"; exit 1; }
# The sink keeps the whole body: the file's bytes sit between the form's lines.
[[ $(stat -c %s "$work/sink.bin") -gt $((size_mib << 20)) ]] || { echo "the sink's last body is short"; exit 1; }

printf '%-44s %10.0f MiB/s\n' "curl -F upload ${size_mib} MiB" "$curl_best" "file manager page upload ${size_mib} MiB" "$page_best" \
  "reference: curl -F to the bare sink" "$sink_curl_best" "reference: Chromium page to the bare sink" "$sink_page_best"
python3 -c "import sys; p, c, s = map(float, sys.argv[1:]); print(f'ratio page {p / c:.2f}x curl (goal 0.8x); '
  f'Chromium to the bare sink {s / c:.2f}x curl; page {p / s:.2f}x Chromium to the bare sink')" \
  "$page_best" "$curl_best" "$sink_page_best"
python3 -c "import sys; c, p = map(int, sys.argv[1:]); print(f'panel resident-set growth: curl {c / 1024:.1f} MiB, page {p / 1024:.1f} MiB (goal <= 16)')" \
  "$curl_growth" "$page_growth"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
