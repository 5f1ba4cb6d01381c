#!/usr/bin/env bash
# Backup and restore over HTTP of a generated world-like instance folder
# (SIZE_MIB, default 1 GiB: region files of partly compressible sectors and a
# few thousand smaller files), beside the standard tools on the same folder
# in the same run: `tar -cf - | lz4 -1` for the backup and `lz4 -dc | tar -x`
# for the restore. Each is the best of RUNS runs, panel and tool runs
# interleaved. The instance is stopped, so the backup is the archive alone.
# Prints MiB/s of the folder's bytes, the ratios panel/tool, the panel's
# resident-set growth (its peak during the runs over its size before them)
# and the load average. Goals: backup and restore >= 1.0x the tools, growth
# < 64 MiB. The restored folder must equal the original, and the panel's
# archive must extract with `lz4 -dc | tar -x` to the same files. Every
# timed run starts after a `sync`, so none waits on the last one's writeback.
# Also printed: the archive step of the backup (its summary line) and
# `rm -rf` of the extracted tree, which the panel's restore does before it
# answers (it deletes the pre-restore folder) and the tools' run does not.
#
#   bench/backup_restore.sh [path/to/dravik-server]   (default: release build)
#   RUNS=3 SIZE_MIB=1024 change the set-up; KEEP_WORK=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench_common.sh
install_missing lz4 tar curl python3
exe=$(release_executable "${1:-}")

runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
panel_bench_workspace
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

mkdir -p "$work/data"
write_bench_config "$work/data" "$web_port" "$mc_port" "$public_port"
start_bench_panel "$work" "$exe" info
wait_for_panel "$work/data" "$web_port" || { echo "the panel did not come up"; tail -n 20 "$work/panel.log"; exit 1; }
token=$(admin_token "$work/data" "$web_port")
auth=(-H "Authorization: Bearer $token")
api="http://127.0.0.1:$web_port/api"
id=$(create_bench_instance "$web_port" "$token")
instance_dir="$work/data/instances/$id"

# A world-like server folder: region files of 4 KiB sectors, each a random
# (zlib-like) payload padded with zeros, beside player data, logs, mods and
# configuration text; sizes and contents are fixed by the seed.
PYTHONPATH=bench python3 - "$instance_dir/server" "$size_mib" <<'PY'
import sys
from bench_tree import TreeWriter
tree = TreeWriter(*sys.argv[1:3])
rng = tree.rng
# The smaller files scale with the folder; region files fill up the rest.
for i in range(tree.count(2000)):
    tree.put(f"world/playerdata/{rng.getrandbits(128):032x}.dat", rng.randbytes(rng.randint(1024, 24 << 10)))
for i in range(tree.count(300)):
    tree.put(f"world/data/map_{i}.dat", rng.randbytes(rng.randint(256, 16 << 10)))
for i in range(tree.count(300)):
    tree.put(f"config/mod{i % 60}/settings-{i}.toml", tree.text(rng.randint(512, 32 << 10)))
for i in range(tree.count(400)):
    tree.put(f"world/entities/r.{i % 20 - 10}.{i // 20 - 10}.mca", tree.sectors(rng.randint(8, 256) << 12))
for i in range(tree.count(400)):
    tree.put(f"world/poi/r.{i % 20 - 10}.{i // 20 - 10}.mca", tree.sectors(rng.randint(2, 64) << 12))
for i in range(tree.count(40)):
    tree.put(f"logs/2026-12-{i % 28 + 1:02}-{i}.log.gz", rng.randbytes(rng.randint(16 << 10, 512 << 10)))
tree.put("logs/latest.log", tree.text(max(4096, int((8 << 20) * tree.scale))))
for i in range(tree.count(40)):
    tree.put(f"mods/mod-{i}.jar", rng.randbytes(rng.randint(64 << 10, 4 << 20)))
tree.fill_with_regions()
PY
sync
read -r files bytes < <(find "$instance_dir" -type f -printf '%s\n' | awk '{n++; s+=$1} END {print n, s}')
mib=$(python3 -c "print($bytes / 1048576)")
printf 'instance folder: %d files, %.0f MiB\n' "$files" "$mib"

# Sorted content hashes of a folder's files; instance.json is compared apart
# (the restore saves the record again after repairing its ports).
manifest() { (cd "$1" && find . -type f ! -path ./instance.json -print0 | LC_ALL=C sort -z | xargs -0 sha256sum); }
manifest "$instance_dir" >"$work/original.sha"
cp "$instance_dir/instance.json" "$work/original-instance.json"

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$1" "$(now)"; }
best() { python3 -c "import sys; print(min(map(float, sys.argv[1:])))" "$@"; }
rss_kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$panel_pid/status"; }
# post <url> <reply file>: POSTs as the admin; prints "<status> <seconds>".
post() { curl -sS -X POST "${auth[@]}" -o "$2" -w '%{http_code} %{time_total}\n' "$1"; }

echo 5 >"/proc/$panel_pid/clear_refs"  # the peak counts from here
rss_before=$(rss_kib VmRSS)

backup_times=(); tar_times=(); archive_ms=(); backup_id=""
for run in $(seq 1 "$runs"); do
  sync
  read -r status seconds < <(post "$api/instances/$id/backups" "$work/backup.json")
  [[ $status == 201 ]] || { echo "backup answered $status: $(head -c 400 "$work/backup.json")"; exit 1; }
  backup_times+=("$seconds")
  [[ -n $backup_id ]] || backup_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$work/backup.json")
  summary=$(python3 -c 'import json,sys; print([l for l in json.load(open(sys.argv[1]))["logs"] if l.startswith("Archived")][-1])' \
    "$work/backup.json")
  echo "  backup $run: $seconds s over HTTP; $summary"
  archive_ms+=("$(sed -E 's/.* in ([0-9]+) ms.*/\1/' <<<"$summary")")
  rm -f "$work/tools.tar.lz4"
  sync
  start=$(now)
  tar -cf - -C "$instance_dir" . | lz4 -1 -q >"$work/tools.tar.lz4"
  tar_times+=("$(elapsed "$start")")
done
panel_archive="$work/data/backups/$id/$backup_id.tar.lz4"
panel_size=$(stat -c %s "$panel_archive")
tools_size=$(stat -c %s "$work/tools.tar.lz4")

restore_times=(); untar_times=(); rm_times=()
for run in $(seq 1 "$runs"); do
  sync
  read -r status seconds < <(post "$api/instances/$id/backups/$backup_id/restore" "$work/restore.json")
  [[ $status == 200 ]] || { echo "restore answered $status: $(head -c 400 "$work/restore.json")"; exit 1; }
  restore_times+=("$seconds")
  if [[ -d $work/untarred ]]; then
    sync
    start=$(now)
    rm -rf "$work/untarred"
    rm_times+=("$(elapsed "$start")")
  fi
  mkdir "$work/untarred"
  sync
  start=$(now)
  lz4 -dc "$work/tools.tar.lz4" | tar -x -C "$work/untarred"
  untar_times+=("$(elapsed "$start")")
done
rss_peak=$(rss_kib VmHWM)

manifest "$instance_dir" >"$work/restored.sha"
cmp -s "$work/original.sha" "$work/restored.sha" || {
  echo "the restored folder differs from the original:"; diff "$work/original.sha" "$work/restored.sha" | head; exit 1; }
python3 -c 'import json,sys; a, b = (json.load(open(p)) for p in sys.argv[1:]); sys.exit(a != b)' \
  "$work/original-instance.json" "$instance_dir/instance.json" || echo "note: the restored instance.json reads differently"
cmp -s "$work/original-instance.json" "$instance_dir/instance.json" || echo "note: instance.json was saved again by the restore"
manifest "$work/untarred" >"$work/untarred.sha"
cmp -s "$work/original.sha" "$work/untarred.sha" || { echo "the tools' round trip differs from the original"; exit 1; }
rm -rf "$work/untarred" && mkdir "$work/untarred"
lz4 -dc "$panel_archive" | tar -x -C "$work/untarred"
manifest "$work/untarred" >"$work/panel-untarred.sha"
cmp -s "$work/original.sha" "$work/panel-untarred.sha" || { echo "the panel's archive extracts differently with lz4 | tar"; exit 1; }
echo "restored folder equals the original; the panel's archive extracts with lz4 -dc | tar -x to the same files"

python3 - "$mib" "$runs" "$panel_size" "$tools_size" "$bytes" \
  "$(best "${backup_times[@]}")" "$(best "${tar_times[@]}")" \
  "$(best "${restore_times[@]}")" "$(best "${untar_times[@]}")" "$rss_before" "$rss_peak" \
  "$(best "${archive_ms[@]}")" "$(best "${rm_times[@]:-0}")" <<'PY'
import sys
mib, runs = float(sys.argv[1]), sys.argv[2]
panel_size, tools_size, data = map(int, sys.argv[3:6])
backup, tar, restore, untar = map(float, sys.argv[6:10])
before, peak = map(int, sys.argv[10:12])
archive, rm = float(sys.argv[12]) / 1000, float(sys.argv[13])
rows = [("dravik backup (POST .../backups)", backup), ("tar -cf - | lz4 -1", tar),
        ("dravik restore (POST .../restore)", restore), ("lz4 -dc | tar -x", untar)]
print(f"best of {runs}, {mib:.0f} MiB of files:")
for name, seconds in rows:
    print(f"  {name:<36} {seconds:7.2f} s {mib / seconds:8.0f} MiB/s")
removal = f"{rm:.2f} s" if rm > 0 else "not timed (one run)"
print(f"  of which the backup's archive step {archive:.2f} s; rm -rf of the extracted tree {removal}")
print(f"  archive size: dravik {panel_size / 1048576:.0f} MiB (ratio {data / panel_size:.2f}:1), "
      f"lz4 CLI {tools_size / 1048576:.0f} MiB (ratio {data / tools_size:.2f}:1)")
print(f"ratio backup {tar / backup:.2f}x (goal >= 1.0x), restore {untar / restore:.2f}x (goal >= 1.0x)")
print(f"panel resident set {before / 1024:.1f} MiB before, peak {peak / 1024:.1f} MiB: "
      f"growth {(peak - before) / 1024:.1f} MiB (goal < 64)")
PY
grep -E 'Moved pre-restore|Restored backup' "$work/panel.log" | tail -n 2 | sed 's/^/  panel log: /' || true
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
