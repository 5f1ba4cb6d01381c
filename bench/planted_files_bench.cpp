// Memory of reading files a game server can plant in its folder, as the
// panel's routes read them:
//  - a 4 MiB server.properties of "a=" lines: scanned for max-players by 16
//    anonymous GET /status at once (the file just written, so nothing is
//    remembered yet; then again once it is), and read whole once as
//    GET /api/instances/:id/server-properties does;
//  - a 16 MiB player list, "[[],[],...]" and "[{},{},...]", read for display
//    (GET /api/instances/:id/players/whitelist) by 4 requests at once.
// Each case runs in a child process of its own and reports its peak resident
// growth (VmHWM after resetting it, less VmRSS before) and its wall time.
// Goals: 16 status scans within +128 MiB in all, the whole read within
// +64 MiB, 4 list reads within +160 MiB in all; the exit status is 1 when one
// is missed.
//
//   planted_files_bench [work folder]   (default: a folder under /tmp)

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/model/server_properties.hpp"
#include "server/players/player_files.hpp"
#include "server/web/controllers/launcher/max_players.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPropertiesBytes = 4 * 1024 * 1024 - 1024;
constexpr std::size_t kListBytes = 16 * 1024 * 1024 - 1024;
constexpr double kMiB = 1024.0 * 1024.0;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = field;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string repeated_until(std::string head, std::string_view unit, std::string_view tail, std::size_t bytes) {
  while (head.size() + unit.size() + tail.size() <= bytes) head += unit;
  return head + std::string(tail);
}

// Runs `work` `parallel` times at once in a child process; prints the
// child's peak growth and time, and whether the goal holds.
bool measure(const std::string& name, int parallel, double goal_mib, const std::function<void()>& work) {
  std::fflush(stdout);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const long before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto start = std::chrono::steady_clock::now();
    std::latch ready(parallel);
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i) {
      threads.emplace_back([&] {
        ready.arrive_and_wait();
        work();
      });
    }
    for (auto& thread : threads) thread.join();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const double growth = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
    const std::string report = std::to_string(growth) + " " + std::to_string(millis);
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report(64, '\0');
  const ssize_t got = ::read(pipe_fds[0], report.data(), report.size());
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got <= 0) {
    std::printf("%-58s failed\n", name.c_str());
    return false;
  }
  double growth = 0;
  long millis = 0;
  std::sscanf(report.c_str(), "%lf %ld", &growth, &millis);
  const bool met = growth <= goal_mib;
  std::printf("%-58s +%7.1f MiB  %6ld ms  (goal <= +%.0f MiB: %s)\n", name.c_str(), growth, millis, goal_mib,
              met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("planted-files-" + std::to_string(::getpid()));
  fs::create_directories(work / "server");
  const fs::path properties = work / "server" / "server.properties";
  write_file(properties, repeated_until("max-players=20\n", "a=\n", "", kPropertiesBytes));
  std::printf("server.properties: %.1f MiB of \"a=\" lines\n", static_cast<double>(fs::file_size(properties)) / kMiB);

  bool met = true;
  const auto scan = [&properties] {
    if (dravik::server::web::controllers::launcher::max_players_from_properties(properties) != 20) std::abort();
  };
  met &= measure("16 parallel /status scans, file just changed", 16, 128, scan);
  // A settled file: one read remembers its value, then 16 more at once.
  fs::last_write_time(properties, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto first = std::make_shared<std::once_flag>();
  met &= measure("16 parallel /status scans, file settled (after one read)", 16, 128, [&scan, first] {
    std::call_once(*first, scan);
    scan();
  });
  met &= measure("1 whole read (admin server-properties)", 1, 64, [&properties] {
    const auto read = dravik::core::model::read_server_properties(properties);
    if (!read || read->value("max-players") != "20") std::abort();
  });

  const struct {
    std::string_view name;
    std::string_view element;
  } lists[] = {{"[[],[],...]", "[]"}, {"[{},{},...]", "{}"}};
  for (const auto& list : lists) {
    write_file(work / "server" / "whitelist.json",
               repeated_until("[" + std::string(list.element), "," + std::string(list.element), "]", kListBytes));
    met &= measure("4 parallel list reads of 16 MiB " + std::string(list.name), 4, 160, [&work] {
      const auto entries = dravik::server::players::read_player_list(work / "server", "whitelist.json");
      (void)entries.dump();  // the reply's body
    });
  }
  if (argc <= 1) fs::remove_all(work);
  return met ? 0 : 1;
}
