#!/usr/bin/env bash
# Server import over HTTP of a generated server folder (SIZE_MIB, default
# 1 GiB: region files of random sectors padded with zeros, 50 mod jars,
# player data and configuration text) zipped with deflate, beside the
# standard extractors on the same archive in the same run: `unzip -q` and
# `bsdtar -xf`. The panel's figure is the whole POST
# /api/instances/import/analyze (upload, extraction and analysis); each
# import is discarded (DELETE, not timed) before the next run. Each figure is
# the best of RUNS runs, panel and tool runs interleaved, every one after a
# `sync`. Prints the times, MiB/s of the archive and of the unpacked bytes,
# the ratio panel/unzip, the panel's resident-set growth (its peak during the
# runs over its size before them) and the load average. Goals: the panel's
# time at most 1.0x unzip's, growth < 64 MiB. The panel's unpacked folder of
# the last run must equal the original folder.
#
#   bench/server_import.sh [path/to/dravik-server]   (default: release build)
#   RUNS=3 SIZE_MIB=1024 change the set-up; KEEP_WORK=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench_common.sh
install_missing zip unzip curl python3
command -v bsdtar >/dev/null || install_missing libarchive-tools
exe=$(release_executable "${1:-}")

runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
panel_bench_workspace
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# A Fabric server folder: region files (an empty chunk table, then 4 KiB
# sectors of random bytes padded with zeros), a level.dat, 50 mod jars
# (real ZIPs with fabric.mod.json), player data, configs and a log; sizes and
# contents are fixed by the seed.
PYTHONPATH=bench python3 - "$work/server" "$size_mib" <<'PY'
import gzip, io, json, struct, sys, zipfile
from bench_tree import TreeWriter
tree = TreeWriter(*sys.argv[1:3])
rng = tree.rng

def nbt_name(tag, name):
    raw = name.encode()
    return struct.pack(">bH", tag, len(raw)) + raw

def nbt_string(name, value):
    raw = value.encode()
    return nbt_name(8, name) + struct.pack(">H", len(raw)) + raw

def level_dat():
    version = nbt_name(10, "Version") + nbt_string("Name", "1.20.1") + nbt_name(3, "Id") + struct.pack(">i", 3465) + b"\0"
    data = (nbt_name(10, "Data") + nbt_string("LevelName", "world") + nbt_name(3, "DataVersion")
            + struct.pack(">i", 3465) + nbt_name(4, "RandomSeed") + struct.pack(">q", 424242) + version + b"\0")
    return gzip.compress(nbt_name(10, "") + data + b"\0")

def jar(i, size):
    meta = {"schemaVersion": 1, "id": f"benchmod{i}", "version": f"1.{i}.0", "name": f"Bench Mod {i}"}
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("fabric.mod.json", json.dumps(meta))
        z.writestr(f"bench/mod{i}/Main.class", rng.randbytes(size), compress_type=zipfile.ZIP_STORED)
    return out.getvalue()

tree.put("server.properties", b"level-name=world\nserver-port=25565\nmotd=Bench server\nmax-players=20\n")
tree.put("eula.txt", b"eula=true\n")
tree.put("world/level.dat", level_dat())
for i in range(50):
    tree.put(f"mods/bench-mod-{i}.jar", jar(i, rng.randint(64 << 10, 2 << 20)))
for i in range(tree.count(1000)):
    tree.put(f"world/playerdata/{rng.getrandbits(128):032x}.dat", rng.randbytes(rng.randint(1024, 24 << 10)))
for i in range(tree.count(300)):
    tree.put(f"config/mod{i % 50}/settings-{i}.toml", tree.text(rng.randint(512, 32 << 10)))
tree.put("logs/latest.log", tree.text(max(4096, int((8 << 20) * tree.scale))))
# An empty chunk table first: readers skip the region files quickly.
tree.fill_with_regions(header=8192, smallest=8192)
PY
read -r files bytes < <(find "$work/server" -type f -printf '%s\n' | awk '{n++; s+=$1} END {print n, s}')
(cd "$work/server" && zip -q -r "$work/server.zip" .)
archive_bytes=$(stat -c %s "$work/server.zip")
printf 'server folder: %d files, %.0f MiB; archive %.0f MiB (zip -r, deflate)\n' \
  "$files" "$(python3 -c "print($bytes / 1048576)")" "$(python3 -c "print($archive_bytes / 1048576)")"

mkdir -p "$work/data"
write_bench_config "$work/data" "$web_port" "$mc_port" "$public_port"
start_bench_panel "$work" "$exe" warn
wait_for_panel "$work/data" "$web_port" || { echo "the panel did not come up"; tail -n 20 "$work/panel.log"; exit 1; }
token=$(admin_token "$work/data" "$web_port")
auth=(-H "Authorization: Bearer $token")
api="http://127.0.0.1:$web_port/api"

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$1" "$(now)"; }
best() { python3 -c "import sys; print(min(map(float, sys.argv[1:])))" "$@"; }
rss_kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$panel_pid/status"; }
# Sorted content hashes of a folder's files.
manifest() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum); }

echo 5 >"/proc/$panel_pid/clear_refs"  # the peak counts from here
rss_before=$(rss_kib VmRSS)

panel_times=(); unzip_times=(); bsdtar_times=(); import_id=""
for run in $(seq 1 "$runs"); do
  if [[ -n $import_id ]]; then
    status=$(curl -sS -X DELETE "${auth[@]}" -o /dev/null -w '%{http_code}' "$api/instances/import/$import_id")
    [[ $status == 204 ]] || { echo "discard answered $status"; exit 1; }
  fi
  sync
  read -r status seconds < <(curl -sS "${auth[@]}" -F "file=@$work/server.zip;type=application/zip" \
    -o "$work/analysis.json" -w '%{http_code} %{time_total}\n' "$api/instances/import/analyze")
  [[ $status == 200 ]] || { echo "analyse answered $status: $(head -c 400 "$work/analysis.json")"; exit 1; }
  import_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["importId"])' "$work/analysis.json")
  panel_times+=("$seconds")
  echo "  import $run: $seconds s over HTTP (import $import_id)"

  rm -rf "$work/unzipped" && mkdir "$work/unzipped"
  sync
  start=$(now)
  unzip -q "$work/server.zip" -d "$work/unzipped"
  unzip_times+=("$(elapsed "$start")")

  rm -rf "$work/bsdtarred" && mkdir "$work/bsdtarred"
  sync
  start=$(now)
  bsdtar -xf "$work/server.zip" -C "$work/bsdtarred"
  bsdtar_times+=("$(elapsed "$start")")
done
rss_peak=$(rss_kib VmHWM)

manifest "$work/server" >"$work/original.sha"
manifest "$work/data/.staging/$import_id/unpacked" >"$work/unpacked.sha"
cmp -s "$work/original.sha" "$work/unpacked.sha" || {
  echo "the panel's unpacked folder differs from the original:"; diff "$work/original.sha" "$work/unpacked.sha" | head; exit 1; }
manifest "$work/unzipped" >"$work/unzipped.sha"
cmp -s "$work/original.sha" "$work/unzipped.sha" || { echo "unzip's folder differs from the original"; exit 1; }
echo "the panel's unpacked folder equals the original (and unzip's)"
python3 -c '
import json, sys
a = json.load(open(sys.argv[1]))
world = a.get("world") or {}
print("  analysis:", {k: a.get(k) for k in ("minecraftVersion", "detectedLoader")}, "layout:", world.get("detectedLayout"),
      "mods:", len(a.get("mods") or []), "world chunks:", world.get("totalChunks"),
      "warnings:", len(a.get("warnings") or []))' "$work/analysis.json" || true

python3 - "$runs" "$archive_bytes" "$bytes" "$(best "${panel_times[@]}")" "$(best "${unzip_times[@]}")" \
  "$(best "${bsdtar_times[@]}")" "$rss_before" "$rss_peak" <<'PY'
import sys
runs = sys.argv[1]
archive, data = int(sys.argv[2]) / 1048576, int(sys.argv[3]) / 1048576
panel, unzip, bsdtar = map(float, sys.argv[4:7])
before, peak = map(int, sys.argv[7:9])
print(f"best of {runs}, archive {archive:.0f} MiB, {data:.0f} MiB unpacked:")
for name, seconds in [("dravik upload + analyse (POST .../analyze)", panel), ("unzip -q", unzip), ("bsdtar -xf", bsdtar)]:
    print(f"  {name:<44} {seconds:7.2f} s {archive / seconds:7.0f} MiB/s archive {data / seconds:7.0f} MiB/s unpacked")
print(f"ratio panel/unzip {panel / unzip:.2f}x (goal <= 1.0x), panel/bsdtar {panel / bsdtar:.2f}x")
print(f"panel resident set {before / 1024:.1f} MiB before, peak {peak / 1024:.1f} MiB: "
      f"growth {(peak - before) / 1024:.1f} MiB (goal < 64)")
PY
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
