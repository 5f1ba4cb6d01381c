// One flood of console lines through the panel's process layer, for
// bench/container_console.sh: starts the fake game server (prepared by the
// script in <server dir>) natively or in a container of the given Docker
// daemon, and times the flood's lines reaching the server console. In a
// container, `docker logs -f` of the same container is timed in the same run.
//
//   container_console_probe native <server dir> <fake java> <lines>
//   container_console_probe docker <server dir> <docker host> <lines> <instance id>
//
// Prints "console <lines/s>" and, for a container, "docker_logs <lines/s>".
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "server/process/docker_driver/docker_driver.hpp"
#include "server/process/process_manager.hpp"
#include "server/process/process_start.hpp"
#include "server/process/process_stop.hpp"
#include "server/process/server_console.hpp"
#include "server/process/server_installer.hpp"

namespace {

using namespace dravik::server::process;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFloodMark = "Flood line ";
constexpr auto kFloodDeadline = std::chrono::seconds(300);

// The server folder is ready as the script left it: nothing to install.
class PreparedServer : public ServerInstaller {
 public:
  explicit PreparedServer(std::filesystem::path java) : java_(std::move(java)) {}
  std::expected<void, std::string> install_server(const std::filesystem::path&, const std::filesystem::path&,
                                                  const std::filesystem::path&, std::string_view,
                                                  const dravik::core::model::ModLoaderInfo&, const CancelCheck&,
                                                  const InstallProgress&) override {
    return {};
  }
  std::uint8_t required_java_major(std::string_view) const override { return 21; }
  std::filesystem::path find_java_executable(std::uint8_t) const override { return java_; }

 private:
  std::filesystem::path java_;
};

// First and last flood line seen by one reader.
struct FloodTimes {
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> last;
  std::uint64_t lines = 0;

  // True once the flood's last line ("Flood line N of N") was seen.
  bool see(std::string_view line, const std::string& last_mark) {
    if (line.find(kFloodMark) == std::string_view::npos) return false;
    const auto now = Clock::now();
    if (!first) first = now;
    ++lines;
    if (line.find(last_mark) == std::string_view::npos) return false;
    last = now;
    return true;
  }
  double rate(std::uint64_t flood) const {
    if (!first || !last || *last <= *first) return 0.0;
    return static_cast<double>(flood - 1) / std::chrono::duration<double>(*last - *first).count();
  }
};

FloodTimes watch_console(LineSubscriber& subscriber, std::uint64_t flood) {
  const std::string last_mark = std::string(kFloodMark) + std::to_string(flood) + " of " + std::to_string(flood);
  FloodTimes times;
  const auto deadline = Clock::now() + kFloodDeadline;
  while (Clock::now() < deadline) {
    auto received = subscriber.receive_until(deadline);
    if (auto* line = std::get_if<std::string>(&received)) {
      if (times.see(*line, last_mark)) break;
    } else if (auto* lagged = std::get_if<Lagged>(&received)) {
      times.lines += lagged->missed;  // pushed into the console; only this reader fell behind
    } else if (std::holds_alternative<ChannelClosed>(received)) {
      break;
    }
  }
  return times;
}

// `docker logs -f` of the container, read line by line like any consumer.
FloodTimes watch_docker_logs(const std::string& host, const std::string& container, std::uint64_t flood,
                             std::atomic<bool>& done_flag) {
  const std::string last_mark = std::string(kFloodMark) + std::to_string(flood) + " of " + std::to_string(flood);
  FloodTimes times;
  const std::string command = "/usr/bin/docker -H '" + host + "' logs -f " + container + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return times;
  std::string line;
  char chunk[65536];
  bool done = false;
  while (!done && std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
    line += chunk;
    if (line.back() != '\n') continue;
    done = times.see(line, last_mark);
    line.clear();
  }
  done_flag = true;
  // Drains the rest until the container stops and the client exits.
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
  }
  ::pclose(pipe);
  return times;
}

int run(int argc, char** argv) {
  const std::string mode = argv[1];
  const std::filesystem::path server_dir = argv[2];
  const std::uint64_t flood = std::stoull(argv[4]);
  std::shared_ptr<ExecutionDriver> driver;
  std::filesystem::path java = "java";
  std::string instance_id = "bench";
  if (mode == "docker") {
    auto connected = docker::connect_docker_driver(std::string_view(argv[3]));
    if (!connected) {
      std::cerr << connected.error() << "\n";
      return 1;
    }
    driver = *connected;
    instance_id = argv[5];
  } else {
    java = argv[3];
  }
  (void)argc;

  LaunchSettings launch;
  launch.instance_id = instance_id;
  launch.server_dir = server_dir;
  launch.server_jar = server_dir / "server.jar";
  launch.mods_dir = server_dir.parent_path() / "mods";
  launch.installers_cache_dir = server_dir.parent_path() / "cache";
  launch.minecraft_version = "1.20.4";
  launch.loader = {"vanilla", "", std::nullopt};
  launch.java_args = "-Xmx1G";
  launch.internal_port = 25565;
  launch.external_port = 25565;
  auto console = new_server_console(std::nullopt);
  auto subscriber = console->subscribe();
  auto manager = new_process_manager(launch, console, driver);
  ProcessServices services;
  services.installer = std::make_shared<PreparedServer>(java);

  auto started = start_process(*manager, services);
  if (!started) {
    std::cerr << process_error_message(started.error()) << "\n";
    return 1;
  }
  FloodTimes docker_logs;
  std::atomic<bool> logs_done{false};
  std::thread logs_reader;
  if (driver) {
    logs_reader = std::thread([&] {
      docker_logs = watch_docker_logs(argv[3], "dravik-inst-" + instance_id, flood, logs_done);
    });
  }
  const auto panel = watch_console(*subscriber, flood);
  // `docker logs -f` ends only with the container: stop it once both saw the flood.
  const auto deadline = Clock::now() + kFloodDeadline;
  while (driver && !logs_done && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (void)stop_process(*manager, services.timings);
  if (logs_reader.joinable()) logs_reader.join();

  std::cout << "console " << panel.rate(flood) << " " << panel.lines << "\n";
  if (driver) std::cout << "docker_logs " << docker_logs.rate(flood) << " " << docker_logs.lines << "\n";
  return panel.last ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (std::string_view(argv[1]) == "docker" && argc < 6)) {
    std::cerr << "usage: container_console_probe native <server dir> <fake java> <lines>\n"
                 "       container_console_probe docker <server dir> <docker host> <lines> <instance id>\n";
    return 2;
  }
  return run(argc, argv);
}
