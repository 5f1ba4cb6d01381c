#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::server::process {

// What a container start needs; filled by the process manager at launch.
struct ContainerSpec {
  std::string instance_id;
  std::filesystem::path server_dir;  // the instance's server folder
  std::string java_args;             // the instance's javaArgs as stored
  std::uint64_t memory_mb = 0;
  std::uint64_t pids_limit = 0;
  float cpus = 0.0F;
  std::uint16_t port = 0;  // the internal game port
  std::uint8_t java_major = 0;
};

// What the engine reports of an existing container: its state and the
// configuration it was created with, so a start can tell whether a stopped
// container still matches the instance's settings.
struct ContainerInspection {
  bool running = false;
  int exit_code = -1;           // State.ExitCode; meaningful once the run ended
  std::string started_at;       // State.StartedAt, RFC 3339 as the engine wrote it
  std::string finished_at;      // State.FinishedAt; "0001-01-01T00:00:00Z" before any exit
  std::string image;            // Config.Image
  std::vector<std::string> env; // Config.Env
  std::int64_t memory_bytes = 0;       // HostConfig.Memory
  std::int64_t memory_swap_bytes = 0;  // HostConfig.MemorySwap
  std::int64_t nano_cpus = 0;          // HostConfig.NanoCpus
  std::int64_t pids_limit = 0;         // HostConfig.PidsLimit
  std::vector<std::string> binds;      // HostConfig.Binds
  std::string host_port;               // HostConfig.PortBindings["25565/tcp"][0].HostPort
};

// Receives one container log line; answers false once the receiving side
// has gone, which ends the reader. The reader drops the sink when the log
// stream ends, which tells the receiver that no more lines come.
using ContainerLogSink = std::function<bool(std::string line)>;

// Runs instance servers in containers ("dravik-inst-<id>"). Shared by the
// registry and every process manager it builds, so implementations are
// thread-safe. Every call blocks until the engine answered or the
// implementation's own deadline passed; callers run them on the worker pool.
// Errors are English sentences.
class ExecutionDriver {
 public:
  virtual ~ExecutionDriver() = default;

  // Starts the instance's container, creating it when needed.
  virtual std::expected<void, std::string> start(const ContainerSpec& spec) = 0;
  // Asks the engine to stop the container, killing it after `grace_seconds`.
  virtual std::expected<void, std::string> stop(const std::string& instance_id, std::uint32_t grace_seconds) = 0;
  // Sends SIGKILL to the container.
  virtual std::expected<void, std::string> kill(const std::string& instance_id) = 0;
  // False for a container that does not exist.
  virtual std::expected<bool, std::string> is_running(const std::string& instance_id) = 0;
  // Writes one console command and "\n" to the container's standard input.
  virtual std::expected<void, std::string> attach(const std::string& instance_id, std::string_view command) = 0;
  // Starts a background reader that follows the container's output of the
  // current run only (from just after the previous run's end, at most the
  // last 1000 lines) and hands every line to `sink`.
  virtual std::expected<void, std::string> logs(const std::string& instance_id, ContainerLogSink sink) = 0;
  // The container's state and created configuration; nullopt when no
  // container of that name exists.
  virtual std::expected<std::optional<ContainerInspection>, std::string> inspect(const std::string& instance_id) = 0;
};

}  // namespace dravik::server::process
