#!/usr/bin/env bash
# Ten minutes of honest and hostile traffic at once against the release
# build on loopback (bench/reliability/traffic.py soak):
#   - failed sign-ins under random names, 50 a second, from one address at a
#     time (moving on every 10 s): 2 checks at once per address, the rest 429;
#   - 300 connections held on the game port from 127.2/16 (20 per address):
#     status and ping through the relay, the sleeping status, ticketed 1 MiB
#     relays each way checked byte for byte, junk, silent ones;
#   - 50 API clients reusing tokens (instances, who am I, a file listing),
#     each also holding a console WebSocket;
#   - the administrator signing in every 10 s;
# RSS and open descriptors of the panel sampled every 10 s from /proc.
# Goals: RSS grows <= 16 MiB from minute 1 to the end; descriptors stay under
# start + held connections (game and API) + 64 and return to start +- 5;
# 0 transport errors, 0 5xx; every admin sign-in <= 1 s; the panel exits 0.
#
#   bench/reliability/soak.sh [path/to/dravik-server]   (default: release build)
#   SOAK_SECONDS=600 SOAK_CONNECTIONS=300 change the set-up; KEEP_WORK=1 keeps the folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/reliability/traffic_run.sh
run_traffic soak "${1:-}" --seconds "${SOAK_SECONDS:-600}" --connections "${SOAK_CONNECTIONS:-300}"
