#!/usr/bin/env bash
# The crash analysis, in one run:
#  1. recall over the hand-written logs of tests/fixtures/crash_logs: each log
#     redacted and diagnosed as the analysis does; goal: at least 0.9 of the
#     crash logs get the expected category (and the dependency id, config
#     path or Java release they name), and no healthy log is reported as a
#     crash; every miss is printed with the line that decided it;
#  2. redaction and matching of a 4 MiB crash report beside `perl -pe` with
#     the same five substitutions on the same file (whose output must be the
#     same bytes); goal: at least perl's throughput.
#
#   bench/crash_analysis.sh [path/to/crash_analysis_bench]
#   (default: the release build, built when missing)
#   ROUNDS=7 changes the number of timed rounds (the median counts).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench_common.sh
install_missing perl python3
bench=${1:-}
if [[ -z $bench ]]; then
  release_bench_build build/release-bench crash_analysis_bench
  bench=$(find build/release-bench -name crash_analysis_bench -type f -perm -u+x | head -n1)
fi
bench=$(realpath "$bench")
rounds=${ROUNDS:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== recall over tests/fixtures/crash_logs"
recall_out=$("$bench" recall tests/fixtures/crash_logs)
echo "$recall_out"
recall=$(awk '/^recall:/ {print $2}' <<<"$recall_out")
false_alarms=$(awk '/^false alarms:/ {print $3}' <<<"$recall_out")
[[ -n $recall && -n $false_alarms ]] || { echo "the bench printed no recall" >&2; exit 1; }

echo "== redaction and matching of a 4 MiB crash report, beside perl -pe (median of $rounds)"
report=$work/crash-report.txt
"$bench" write-report "$report"
ours_out=$("$bench" throughput "$report" "$rounds" "$work/ours.txt")
echo "$ours_out"
ours=$(awk '/^throughput MiB\/s:/ {print $3}' <<<"$ours_out")

# The five substitutions, in order; perl's \d, \s and \b are ASCII on bytes,
# which is the same on this ASCII report.
perl_program='s/[a-z]:\\users\\[^\s\\\/]+/C:\\Users\\<user>/gi;
s/\/(?:home|Users)\/[a-zA-Z0-9_\-]+/\/home\/<user>/g;
s/\b(?:\d{1,3}\.){3}\d{1,3}\b/($& eq "127.0.0.1" || $& eq "0.0.0.0") ? $& : "<ip-redacted>"/ge;
s/(rcon\.password|password|secret)=([^\s\r\n]+)/$1=<redacted>/gi;
s/(Bearer|AUTH)\s+[a-zA-Z0-9_\-\.]{15,}/$1 <token-redacted>/gi;'
perl_times=()
for ((round = 0; round < rounds; round++)); do
  start=$(date +%s%N)
  perl -pe "$perl_program" "$report" >"$work/perl.txt"
  perl_times+=($(($(date +%s%N) - start)))
done
perl_ns=$(printf '%s\n' "${perl_times[@]}" | sort -n | sed -n "$((rounds / 2 + 1))p")
size=$(stat -c %s "$report")
perl_mibs=$(python3 -c "print(f'{$size / 1048576 / ($perl_ns / 1e9):.1f}')")
echo "perl -pe median: $((perl_ns / 1000000)) ms"
echo "perl throughput MiB/s: $perl_mibs"
if cmp -s "$work/ours.txt" "$work/perl.txt"; then
  echo "redacted text: same bytes as perl's"
else
  echo "redacted text: DIFFERS from perl's" >&2
  diff <(head -c 200000 "$work/ours.txt") <(head -c 200000 "$work/perl.txt") | head -n 10 >&2 || true
fi

python3 - "$recall" "$false_alarms" "$ours" "$perl_mibs" <<'PY'
import sys
recall, alarms, ours, perl = float(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
print(f"recall: {recall:.3f} (goal >= 0.9) {'met' if recall >= 0.9 else 'MISSED'}")
print(f"healthy logs reported as crashes: {alarms} (goal 0) {'met' if alarms == 0 else 'MISSED'}")
ratio = ours / perl
print(f"redact+match / perl throughput: {ratio:.2f}x (goal >= 1.0x) {'met' if ratio >= 1.0 else 'MISSED'}")
PY
