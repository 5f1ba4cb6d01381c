#!/usr/bin/env bash
# Start-up time: from exec of the panel to its ready line ("Server manager
# ready"), with 20 instances registered in the data directory. Runs the
# executable RUNS times (default 15) after one warm-up start (which creates
# the first administrator) and prints every run and the median in ms.
# Builds nothing: pass the executable, or build the release tree first.
#
#   bench/ready_time.sh [path/to/dravik-server]   (default: build/release/dravik-server)
#   RUNS=30 bench/ready_time.sh
set -euo pipefail
cd "$(dirname "$0")/.."

exe=${1:-build/release/dravik-server}
if [[ ! -x $exe ]]; then
  echo "no executable at $exe: build the release tree first" >&2
  exit 1
fi
exe=$(realpath "$exe")
runs=${RUNS:-15}
instances=20

work=$(mktemp -d)
trap '[[ -n ${KEEP_WORK:-} ]] && echo "kept $work" || rm -rf "$work"' EXIT

source bench/bench_common.sh
web_port=$(free_port); public_port=$(free_port); mc_port=$(free_port)

mkdir -p "$work/data/instances"
write_bench_config "$work/data" "$web_port" "$mc_port" "$public_port"
# Registered instances as the panel writes them: a folder per id holding instance.json.
for i in $(seq 1 "$instances"); do
  id=$(printf 'bench%03d' "$i")
  mkdir -p "$work/data/instances/$id"
  cat >"$work/data/instances/$id/instance.json" <<JSON
{
  "id": "$id",
  "name": "Bench server $i",
  "minecraftVersion": "1.20.1",
  "internalMcPort": $((30000 + i)),
  "externalMcPort": $((31000 + i)),
  "javaArgs": "-Xms1G -Xmx2G",
  "autoStart": false,
  "lastShutdownReason": null
}
JSON
done

WORK=$work EXE=$exe RUNS=$runs INSTANCES=$instances python3 - <<'PY'
import os, signal, statistics, subprocess, sys, time

work, exe, runs = os.environ["WORK"], os.environ["EXE"], int(os.environ["RUNS"])
env = dict(os.environ, TOVRIN_DATA_DIR=os.path.join(work, "data"), NO_COLOR="1")
READY = b"Server manager ready"
DEADLINE = 30.0

def one_start():
    started = time.perf_counter()
    panel = subprocess.Popen([exe], cwd=work, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        seen = b""
        while True:
            line = panel.stdout.readline()
            if not line:
                sys.exit(f"the panel exited before its ready line:\n{seen.decode(errors='replace')}")
            if READY in line:
                return (time.perf_counter() - started) * 1000
            seen += line
            if time.perf_counter() - started > DEADLINE:
                sys.exit("no ready line within 30 s")
    finally:
        panel.send_signal(signal.SIGTERM)
        try:
            panel.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            panel.kill()
            panel.communicate()

one_start()  # creates the first administrator and warms the page cache
times = [one_start() for _ in range(runs)]
print("runs (ms):", " ".join(f"{t:.1f}" for t in times))
print(f"ready line after exec, {os.environ['INSTANCES']} instances: median {statistics.median(times):.1f} ms "
      f"(min {min(times):.1f}, max {max(times):.1f}, {runs} runs)")
PY
