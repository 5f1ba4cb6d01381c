#!/usr/bin/env bash
# The installer's download of a 256 MiB jar beside curl fetching the same
# file, both from the fake upstream over its loopback CONNECT proxy and TLS,
# 5 runs each, in one run of this script. Prints each mean and the ratio of
# their rates. The goal: the installer at least 0.8x curl.
#
#   bench/installer_download.sh [build dir]   (default build/bench: Release, no sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in curl python3; do command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }; done
build=${1:-build/bench}
source bench/bench_common.sh
release_bench_build "$build" installer_download_bench fake-upstream
bench_exe=$(realpath "$build/bench/installer_download_bench")
upstream_exe=$(realpath "$build/tests/fixtures/fake_upstream_exe/fake-upstream")

make_bench_work

mkdir -p "$work/canned/piston-data.mojang.com/v1/objects/big" "$work/out"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/canned/piston-data.mojang.com/v1/objects/big/server.jar"
start_fake_upstream "$upstream_exe" "$work"
url="https://piston-data.mojang.com/v1/objects/big/server.jar"

runs=5
curl_seconds=$(python3 - "$proxy" "$work/ca.pem" "$url" "$work/out/curl.jar" "$runs" <<'PY'
import subprocess, sys, time
proxy, ca, url, out, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
total = 0.0
for _ in range(runs):
    start = time.monotonic()
    subprocess.run(["curl", "-sSf", "--proxy", proxy, "--cacert", ca, "-o", out, url], check=True)
    total += time.monotonic() - start
print(total / runs)
PY
)
installer_ms=$(DRAVIK_BENCH_URL=$url DRAVIK_BENCH_DIR=$work/out DRAVIK_BENCH_PROXY=$proxy DRAVIK_BENCH_CA=$work/ca.pem \
  "$bench_exe" --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; r=json.load(sys.stdin)["benchmarks"][0]; print(r.get("error_message") or r["real_time"])')
python3 - "$curl_seconds" "$installer_ms" <<'PY'
import sys
curl_s, installer_ms = float(sys.argv[1]), float(sys.argv[2])
mib = 256
print(f"curl      {curl_s * 1000:8.0f} ms per 256 MiB ({mib / curl_s:7.0f} MiB/s)")
print(f"installer {installer_ms:8.0f} ms per 256 MiB ({mib / (installer_ms / 1000):7.0f} MiB/s)")
print(f"ratio installer/curl: {curl_s * 1000 / installer_ms:.2f}x")
PY
