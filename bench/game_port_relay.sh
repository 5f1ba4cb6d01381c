#!/usr/bin/env bash
# The game-port relay against a direct connection and against socat, on
# loopback, with an echo server as the game backend (the panel's mcPort, so
# a status handshake on the public port opens a relay to it). A bare splice
# relay (relay_endpoints floor) runs beside them as a reference for what
# relaying alone costs on the machine:
#   - throughput: a status handshake, then bulk bytes both ways (the echo
#     sends everything back) on one connection, median of three rounds in
#     which the paths take turns;
#   - connect latency: connect, handshake, first echoed byte, median of many;
#   - memory: the panel's RSS growth with 1000 relays held open, from 40
#     loopback source addresses (25 each, the per-address cap).
# Goals: relay >= 0.9x direct and >= 2x socat; median latency added over
# direct <= 0.2 ms; 1000 held relays add <= 40 MiB.
#
#   bench/game_port_relay.sh [path/to/dravik-server]   (default: release build)
#   RELAY_MIB=1024 RELAY_RUNS=3 LATENCY_CONNECTS=2000 change the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for tool in socat curl python3; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if ((${#missing[@]})); then scripts/setup-deps; fi

source bench/bench_common.sh
exe=$(release_executable "${1:-}")

work=$(mktemp -d)
panel_pid=""; echo_pid=""; socat_pid=""; floor_pid=""
cleanup() {
  for pid in $floor_pid $socat_pid $panel_pid $echo_pid; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  [[ -n ${KEEP_WORK:-} ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

web_port=$(free_port); public_port=$(free_port); mc_port=$(free_port); socat_port=$(free_port); floor_port=$(free_port)

# The game backend and the throughput client are C++ (bench/relay_endpoints.cpp),
# so neither end is what limits the figures.
endpoints=${RELAY_ENDPOINTS:-$(dirname "$exe")/bench/relay_endpoints}
if [[ ! -x $endpoints ]]; then
  endpoints=$work/relay_endpoints
  c++ -std=c++2b -O2 -pthread bench/relay_endpoints.cpp -o "$endpoints"
fi
"$endpoints" echo "$mc_port" &
echo_pid=$!
"$endpoints" floor "$floor_port" "$mc_port" &
floor_pid=$!

mkdir -p "$work/data"
write_bench_config "$work/data" "$web_port" "$mc_port" "$public_port"
start_bench_panel "$work" "$exe" warn
socat TCP-LISTEN:"$socat_port",bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:"$mc_port" &
socat_pid=$!
for _ in $(seq 1 300); do
  curl -s -o /dev/null "http://127.0.0.1:$web_port/api/auth/me" && break
  sleep 0.1
done
sleep 0.5

python3 - "$endpoints" "$panel_pid" "$mc_port" "$public_port" "$socat_port" "$floor_port" "${RELAY_MIB:-1024}" "${RELAY_RUNS:-3}" \
  "${LATENCY_CONNECTS:-2000}" <<'PY'
import resource, socket, statistics, subprocess, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
endpoints = sys.argv[1]
panel_pid, direct, relay, socat_port, floor_port, mib, runs, connects = (int(a) for a in sys.argv[2:])

def varint(v):
    out = b""
    while True:
        if v < 0x80:
            return out + bytes([v])
        out += bytes([(v & 0x7F) | 0x80])
        v >>= 7

def frame(body):
    return varint(len(body)) + body

address = b"127.0.0.1"
HANDSHAKE = frame(b"\x00" + varint(767) + varint(len(address)) + address + b"\x63\xdd" + varint(1)) + frame(b"\x00")

def opened(port, source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(HANDSHAKE)
    got = b""
    while len(got) < len(HANDSHAKE):
        part = s.recv(len(HANDSHAKE) - len(got))
        if not part:
            raise RuntimeError(f"port {port} closed the connection")
        got += part
    return s

def throughput(port):
    out = subprocess.run([endpoints, "throughput", str(port), str(mib)], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"throughput on port {port} failed: {out.stderr.strip()}")
    return float(out.stdout)  # both ways, MiB/s

def connect_ms(port):
    start = time.perf_counter()
    s = opened(port)
    elapsed = time.perf_counter() - start
    s.close()
    return elapsed * 1000

def latencies(ports):
    # Alternating, like the throughput rounds.
    times = [[] for _ in ports]
    for _ in range(connects):
        for i, port in enumerate(ports):
            times[i].append(connect_ms(port))
    return [statistics.median(t) for t in times]

def rss_kib():
    with open(f"/proc/{panel_pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

# The paths take turns, so a change in the machine's load falls on all alike.
paths = (("direct", direct), ("relay", relay), ("socat", socat_port), ("floor", floor_port))
samples = {name: [] for name, _ in paths}
for _ in range(runs):
    for name, port in paths:
        samples[name].append(throughput(port))
rates = {name: statistics.median(values) for name, values in samples.items()}
for name, _ in paths:
    print(f"throughput {name:7s} {rates[name]:9.0f} MiB/s (both ways, {mib} MiB each way, median of {runs})")
print(f"relay/direct {rates['relay'] / rates['direct']:.2f}x (goal >= 0.9), "
      f"relay/socat {rates['relay'] / rates['socat']:.2f}x (goal >= 2); "
      f"for reference, a bare splice relay (floor) {rates['floor'] / rates['direct']:.2f}x direct")

direct_ms, relay_ms, floor_ms = latencies((direct, relay, floor_port))
print(f"connect+handshake+echo median: direct {direct_ms:.3f} ms, relay {relay_ms:.3f} ms, "
      f"added {relay_ms - direct_ms:.3f} ms (goal <= 0.2); "
      f"a bare relay (floor) adds {floor_ms - direct_ms:.3f} ms")

time.sleep(0.5)
before = rss_kib()
held = [opened(relay, f"127.0.0.{1 + i // 25}") for i in range(1000)]
time.sleep(0.5)
after = rss_kib()
print(f"1000 held relays: RSS {before / 1024:.1f} -> {after / 1024:.1f} MiB, "
      f"added {(after - before) / 1024:.1f} MiB (goal <= 40)")
for s in held:
    s.close()
PY
