#!/usr/bin/env bash
# Console lines of a server in a Docker container reaching the panel's
# console (the Docker driver's log stream through the process layer),
# against `docker logs -f` of the same container in the same run: the fake
# game server floods FLOOD_LINES lines after "Done" (flood mode), and each
# reader's rate runs from its first flood line to its last. The goal: the
# console at >= 0.8x `docker logs -f`. The same flood from a native child
# process is printed for reference only (the container's terminal and the
# engine's log stream bound both container readers far below a pipe).
# The daemon is the tests' own (tests/fixtures/docker/docker_env.sh).
#
#   bench/container_console.sh [build dir]   (default build/bench: Release, no sanitizers)
#   FLOOD_LINES=200000 RUNS=3 change the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
flood=${FLOOD_LINES:-200000}
runs=${RUNS:-3}
source bench/bench_common.sh
release_bench_build "$build" container_console_probe fake-java fake-java-static
probe=$(realpath "$build/bench/container_console_probe")
fake_java=$(realpath "$build/tests/fixtures/fake-java-home/bin/java")
fake_static=$(realpath "$build/tests/fixtures/fake_server/fake-java-static")

work=$(mktemp -d)
docker_state=$work/docker-env
cleanup() {
  bash tests/fixtures/docker/docker_env.sh stop "$docker_state" >/dev/null 2>&1 || true
  [[ -n ${KEEP_WORK:-} ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

bash tests/fixtures/docker/docker_env.sh start "$docker_state" "$fake_static" >/dev/null
if [[ $(sed -n 's/^status=//p' "$docker_state/state") != ready ]]; then
  echo "no Docker daemon: $(sed -n 's/^reason=//p' "$docker_state/state")" >&2
  exit 1
fi
docker_host=unix://$(sed -n 's/^socket=//p' "$docker_state/state")

# prepare_server <folder>: the fake's files; it never opens the game port,
# so native runs need no free port.
prepare_server() {
  mkdir -p "$1"
  : >"$1/server.jar"
  echo "eula=true" >"$1/eula.txt"
  printf 'server-port=25565\nmotd=bench\n' >"$1/server.properties"
  printf '{"flood_lines": %d, "slow_start_ms": 1500, "no_listen": true}\n' "$flood" >"$1/fake-server-control.json"
}

results=$work/results
: >"$results"
for run in $(seq 1 "$runs"); do
  prepare_server "$work/docker-$run/server"
  "$probe" docker "$work/docker-$run/server" "$docker_host" "$flood" "bench$run-$$" | sed "s/^/docker /" >>"$results"
  prepare_server "$work/native-$run/server"
  "$probe" native "$work/native-$run/server" "$fake_java" "$flood" | sed "s/^/native /" >>"$results"
done

python3 - "$results" "$flood" "$runs" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
flood, runs = int(sys.argv[2]), int(sys.argv[3])
def rates(mode, reader):
    return [float(r[2]) for r in rows if r[0] == mode and r[1] == reader]
panel, logs, native = rates("docker", "console"), rates("docker", "docker_logs"), rates("native", "console")
for name, values in (("container -> console", panel), ("docker logs -f", logs), ("native -> console", native)):
    print(f"{name:22s} {statistics.median(values):11.0f} lines/s (median of {len(values)}: "
          + " ".join(f"{v:.0f}" for v in values) + ")")
ratios = [p / l for p, l in zip(panel, logs) if l > 0]
print(f"console/docker logs -f {statistics.median(ratios):.2f}x per run median (goal >= 0.8); "
      f"for reference, container console/native console {statistics.median(panel) / statistics.median(native):.3f}x; "
      f"{flood} flood lines, {runs} runs")
PY
