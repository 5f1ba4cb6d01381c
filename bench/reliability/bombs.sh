#!/usr/bin/env bash
# Hostile archives against every reader of the release build, over HTTP:
# the server import, resource packs, mod jars (with nested jars), Modrinth
# modpacks from the fake upstream, backup restores, the branding icon and
# region files behind the map tiles; slips, link entries, nested and ratio
# bombs, ZIP64 and size lies, truncation (the table: bomb_cases.py).
# Goals per case: the status and sentence of the table, within 10 s, the
# panel's peak resident set (VmHWM, reset before each case) at most 128 MiB
# over its size before the case, a sentinel tree beside the data folder and
# the instance folder unchanged by a refusal, no planted name outside
# staging, no link written. Prints one row per case; exits 1 on a miss.
#
#   bench/reliability/bombs.sh [path/to/dravik-server] [path/to/fake-upstream]
#   RSS_GOAL_MIB=128 SECONDS_GOAL=10 ONLY=<regex> TABLE=<tsv file> KEEP_WORK=1
set -euo pipefail
cd "$(dirname "$0")/../.."

source bench/bench_common.sh
install_missing python3 lz4
exe=$(release_executable "${1:-}")
upstream_exe=${2:-build/test/tests/fixtures/fake_upstream_exe/fake-upstream}
if [[ ! -x $upstream_exe ]]; then
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug >&2
  cmake --build build/test -j3 --target fake-upstream >&2
fi
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

args=(--exe "$exe" --fake-upstream "$(realpath "$upstream_exe")"
      --rss-goal-mib "${RSS_GOAL_MIB:-128}" --seconds-goal "${SECONDS_GOAL:-10}")
[[ -n ${ONLY:-} ]] && args+=(--only "$ONLY")
[[ -n ${TABLE:-} ]] && args+=(--table "$TABLE")
[[ -n ${KEEP_WORK:-} ]] && args+=(--keep)
exec python3 bench/reliability/bomb_runner.py "${args[@]}"
