# Shared by the benchmark scripts: free loopback ports and a panel
# configuration on them. Source it; it defines functions only.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# write_bench_config <data dir> <web port> <mc port> <public port>
write_bench_config() {
  mkdir -p "$1"
  cat >"$1/config.json" <<JSON
{"webPort": $2, "mcPort": $3, "publicPort": $4,
 "serverTitle": "bench", "minecraftVersion": "1.20.1", "modLoader": {"type": "vanilla", "version": ""},
 "javaArgs": "-Xmx1G", "autoStartServer": false, "curseforgeApiKey": ""}
JSON
}

# release_executable [path]: that executable, or the release build (built
# first when missing); prints its real path.
release_executable() {
  local exe=${1:-build/release/dravik-server}
  if [[ ! -x $exe ]]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVIK_SANITIZE=OFF \
      -DDRAVIK_BUILD_TESTS=OFF -DDRAVIK_BUILD_BENCH=OFF >&2
    cmake --build build/release -j3 --target dravik-server >&2
  fi
  realpath "$exe"
}
