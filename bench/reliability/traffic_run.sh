# Sourced by soak.sh and load.sh: run_traffic <mode> <dravik-server or ""> <driver options>...
# runs bench/reliability/traffic.py on the release build, with the fake game
# server of a release test build (so it is never what is slow) and as many
# descriptors as the machine allows.
run_traffic() {
  local mode=$1 exe
  source bench/bench_common.sh
  exe=$(release_executable "$2")
  shift 2
  release_bench_build build/bench fake-java
  ulimit -n "$(ulimit -Hn)"
  exec python3 bench/reliability/traffic.py "$mode" --exe "$exe" \
    --java-home build/bench/tests/fixtures/fake-java-home ${KEEP_WORK:+--keep} "$@"
}
