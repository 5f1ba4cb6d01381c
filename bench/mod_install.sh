#!/usr/bin/env bash
# A Modrinth install of a 256 MiB jar by address (download, SHA-512 check,
# hashing, manifest row, rename into mods/) beside its peers: curl fetching
# the same file, then sha1sum and sha256sum of it. Both from the fake upstream
# over its loopback CONNECT proxy and TLS, 5 runs each, in one run of this
# script. Prints each mean, the ratio and the install's peak memory growth.
# The goal: the install at most 1.2x the peers' summed time, memory growth
# under 16 MiB.
#
#   bench/mod_install.sh [build dir]   (default build/bench: Release, no sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in curl python3 sha1sum sha256sum sha512sum; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
build=${1:-build/bench}
source bench/bench_common.sh
release_bench_build "$build" mod_install_bench fake-upstream
bench_exe=$(realpath "$build/bench/mod_install_bench")
upstream_exe=$(realpath "$build/tests/fixtures/fake_upstream_exe/fake-upstream")

make_bench_work

jar_dir="$work/canned/cdn.modrinth.com/data/AANobbMI/versions/bench"
# The API host is served too, so the install's Modrinth look-up is answered (404) rather than refused.
mkdir -p "$jar_dir" "$work/canned/api.modrinth.com/v2" "$work/out"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$jar_dir/big.jar"
sha512=$(sha512sum "$jar_dir/big.jar" | cut -d' ' -f1)
start_fake_upstream "$upstream_exe" "$work"
url="https://cdn.modrinth.com/data/AANobbMI/versions/bench/big.jar"

runs=5
peer_seconds=$(python3 - "$proxy" "$work/ca.pem" "$url" "$work/out/curl.jar" "$runs" <<'PY'
import subprocess, sys, time
proxy, ca, url, out, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
total = 0.0
for _ in range(runs):
    start = time.monotonic()
    subprocess.run(["curl", "-sSf", "--proxy", proxy, "--cacert", ca, "-o", out, url], check=True)
    subprocess.run(["sha1sum", out], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["sha256sum", out], check=True, stdout=subprocess.DEVNULL)
    total += time.monotonic() - start
print(total / runs)
PY
)
result=$(DRAVIK_BENCH_URL=$url DRAVIK_BENCH_DIR=$work/out DRAVIK_BENCH_PROXY=$proxy DRAVIK_BENCH_CA=$work/ca.pem \
  DRAVIK_BENCH_SHA512=$sha512 "$bench_exe" --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; r=json.load(sys.stdin)["benchmarks"][0]; print(r.get("error_message") or "%s %s" % (r["real_time"], r["rss_growth_mib"]))')
python3 - "$peer_seconds" "$result" <<'PY'
import sys
peer_s = float(sys.argv[1])
try:
    install_ms, rss_mib = (float(x) for x in sys.argv[2].split())
except ValueError:
    sys.exit(f"install failed: {sys.argv[2]}")
print(f"curl + sha1sum + sha256sum {peer_s * 1000:8.0f} ms per 256 MiB")
print(f"mod install                {install_ms:8.0f} ms per 256 MiB")
print(f"ratio install/peers: {install_ms / (peer_s * 1000):.2f}x (goal at most 1.20x)")
print(f"peak memory growth of the installs: {rss_mib:.1f} MiB (goal under 16 MiB)")
PY
