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
