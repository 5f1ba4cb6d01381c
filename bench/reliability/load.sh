#!/usr/bin/env bash
# One minute of load against the release build on loopback
# (bench/reliability/traffic.py load): 200 API clients throughout; the first
# quarter without game traffic as their reference, then two rounds, each
# holding 900 game connections (880 ticketed relays from 127.8/16 and 127.9/16,
# 20 per address, plus a burst of 20 logins waking a sleeping instance, each
# relay checked byte for byte when opened and again while all are held), with
# status pings throughout.
# Goals: 0 transport errors, 0 5xx; exactly one start of the sleeper per
# burst; every byte intact; descriptors back after each round (the woken
# instances' own excepted); RSS + <= 40 MiB with 900 held and <= 2 MiB more
# in the second round than the first; API p99 under game load <= 2x without.
#
#   bench/reliability/load.sh [path/to/dravik-server]   (default: release build)
#   LOAD_SECONDS=60 LOAD_HELD=880 change the set-up; KEEP_WORK=1 keeps the folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/reliability/traffic_run.sh
run_traffic load "${1:-}" --seconds "${LOAD_SECONDS:-60}" --connections "${LOAD_HELD:-880}"
