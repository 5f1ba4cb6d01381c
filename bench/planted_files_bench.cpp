// Memory of reading files a game server can plant in its folder, as the
// panel's routes read them:
//  - a 4 MiB server.properties of "a=" lines: scanned for max-players by 16
//    anonymous GET /status at once (the file just written, so nothing is
//    remembered yet; then again once it is), and read whole once as
//    GET /api/instances/:id/server-properties does;
//  - the same file asked for by 400 GET /status in turn, once settled,
//    once dated ten years ahead by its owner, and once while its owner
//    changes its mode every 0.2 s: the value is remembered alike, so the
//    dated and the touched file each cost at most 3x the CPU time of the
//    settled one;
//  - a 16 MiB player list, "[[],[],...]" and "[{},{},...]", read for display
//    (GET /api/instances/:id/players/whitelist) by 4 requests at once;
//  - a 16 MiB banned-players.json of 49,990 entries (just under the list
//    limits), padded by their reasons or by lists of zeros, rewritten by
//    one offline pardon, and by 4 offline bans at once,
//    which take turns as the instance's guard makes them (each ban must be in
//    the final file);
//  - 44 keys set at once (POST /api/instances/:id/server-properties) in a
//    4 MiB server.properties of "#" lines (comments): its time is the figure.
// Each case runs in a child process of its own and reports its peak resident
// growth (VmHWM after resetting it, less VmRSS before), its wall time and its
// CPU time. Goals: 16 status scans within +128 MiB in all, the whole read
// within +64 MiB, 4 list reads within +160 MiB in all, the dated and the
// touched file's 400 requests within 3x the settled file's CPU time, the pardon and the 4 bans
// within +160 MiB each, the 44 keys within +64 MiB; the exit status is 1
// when one is missed. The status cases wait a few seconds for the file to settle.
//
//   planted_files_bench [work folder]   (default: a folder under /tmp)

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/model/server_properties.hpp"
#include "server/players/player_files.hpp"
#include "server/process/properties_locks.hpp"
#include "server/web/controllers/instances/instance_server_files.hpp"
#include "server/web/controllers/launcher/max_players.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPropertiesBytes = 4 * 1024 * 1024 - 1024;
constexpr std::size_t kListBytes = 16 * 1024 * 1024 - 1024;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kStatusRequests = 400;
constexpr double kDatedCpuGoal = 3.0;
// How often a running game touches its server.properties in the touched case.
constexpr std::chrono::milliseconds kTouchEvery{200};
// Longer than the status cache waits after a change of the file.
constexpr std::chrono::milliseconds kSettle{3500};
constexpr std::size_t kBanEntries = 49'990;
// Keys of a game's server.properties, as the settings screen saves them all.
constexpr std::string_view kPropertyKeys[] = {
    "allow-flight", "allow-nether", "broadcast-console-to-ops", "broadcast-rcon-to-ops", "difficulty",
    "enable-command-block", "enable-jmx-monitoring", "enable-query", "enable-rcon", "enable-status",
    "enforce-secure-profile", "enforce-whitelist", "entity-broadcast-range-percentage", "force-gamemode",
    "function-permission-level", "gamemode", "generate-structures", "generator-settings", "hardcore",
    "hide-online-players", "initial-disabled-packs", "initial-enabled-packs", "level-name", "level-seed",
    "level-type", "log-ips", "max-chained-neighbor-updates", "max-players", "max-tick-time", "max-world-size",
    "motd", "network-compression-threshold", "online-mode", "op-permission-level", "player-idle-timeout",
    "prevent-proxy-connections", "pvp", "rate-limit", "require-resource-pack", "resource-pack",
    "simulation-distance", "spawn-protection", "sync-chunk-writes", "view-distance"};
static_assert(std::size(kPropertyKeys) == 44);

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

long cpu_micros_so_far() {
  rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& time) { return time.tv_sec * 1'000'000L + time.tv_usec; };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

struct Measured {
  bool met = false;
  long cpu_micros = 0;
};

// kBanEntries bans as the game writes them, each padded to just under
// 16 MiB in all: by its reason, or by a list of zeros, the most values its
// bytes can hold.
std::string planted_ban_list(bool zeros) {
  const std::size_t entry_bytes = kListBytes / kBanEntries - 1;
  std::string text = "[";
  for (std::size_t i = 0; i < kBanEntries; ++i) {
    std::string entry = "{\"uuid\":\"" + dravik::server::players::offline_player_uuid("p" + std::to_string(i)) +
                        "\",\"name\":\"p" + std::to_string(i) +
                        "\",\"created\":\"2024-05-01 13:45:00 +02:00\",\"source\":\"Server\",\"expires\":\"forever\",";
    if (zeros) {
      entry += "\"reason\":\"r\",\"pad\":[0";
      while (entry.size() + 4 <= entry_bytes) entry += ",0";
      entry += "]}";
    } else {
      entry += "\"reason\":\"";
      entry.append(entry_bytes - entry.size() - 2, 'r');
      entry += "\"}";
    }
    text += (i == 0 ? "" : ",") + entry;
  }
  return text + "]";
}

// Runs `work` `parallel` times at once in a child process; prints the
// child's peak growth, wall and CPU time, and whether the goal holds.
Measured measure(const std::string& name, int parallel, double goal_mib, const std::function<void()>& work) {
  std::fflush(stdout);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const long before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    const long cpu_before = cpu_micros_so_far();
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
    const long cpu = cpu_micros_so_far() - cpu_before;
    const double growth = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
    const std::string report = std::to_string(growth) + " " + std::to_string(millis) + " " + std::to_string(cpu);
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
    return {};
  }
  double growth = 0;
  long millis = 0;
  long cpu = 0;
  std::sscanf(report.c_str(), "%lf %ld %ld", &growth, &millis, &cpu);
  const bool met = growth <= goal_mib;
  std::printf("%-58s +%7.1f MiB  %6ld ms  %8.1f ms CPU  (goal <= +%.0f MiB: %s)\n", name.c_str(), growth, millis,
              static_cast<double>(cpu) / 1000.0, goal_mib, met ? "met" : "MISSED");
  return {met, cpu};
}

// Whether `measured` took at most kDatedCpuGoal times the settled file's
// CPU time; prints the ratio.
bool within_cpu_goal(std::string_view name, const Measured& settled, const Measured& measured) {
  const double ratio = static_cast<double>(measured.cpu_micros) / static_cast<double>(std::max(settled.cpu_micros, 1L));
  const bool met = settled.met && measured.met && ratio <= kDatedCpuGoal;
  std::printf("%-58.*s %.1fx the settled file's CPU time  (goal <= %.0fx: %s)\n", static_cast<int>(name.size()),
              name.data(), ratio, kDatedCpuGoal, met ? "met" : "MISSED");
  return met;
}

// Dates the file `age` from now (negative: in the past), then waits until
// that change has settled, as a file left alone by its owner.
void date_and_settle(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() + age);
  std::this_thread::sleep_for(kSettle);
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
  met &= measure("16 parallel /status scans, file just changed", 16, 128, scan).met;
  // A settled file: one read remembers its value, then 16 more at once.
  date_and_settle(properties, -std::chrono::hours(1));
  const auto first = std::make_shared<std::once_flag>();
  met &= measure("16 parallel /status scans, file settled (after one read)", 16, 128, [&scan, first] {
    std::call_once(*first, scan);
    scan();
  }).met;
  // Each child starts with nothing remembered: one read, then the value
  // remembered for the rest.
  const auto requests = [&scan] {
    for (int request = 0; request < kStatusRequests; ++request) scan();
  };
  const Measured settled = measure("400 /status in turn, file settled", 1, 128, requests);
  date_and_settle(properties, std::chrono::hours(24 * 3653));
  const Measured dated = measure("400 /status in turn, file dated ten years ahead", 1, 128, requests);
  met &= within_cpu_goal("dated ten years ahead", settled, dated);
  // A running game that changes the file's mode again and again: its change
  // time never settles. The toucher runs beside the requests in the child.
  const Measured touched = measure("400 /status in turn, mode changed every 0.2 s", 1, 128, [&properties, &requests] {
    std::atomic<bool> done = false;
    std::thread toucher([&properties, &done] {
      for (bool writable = false; !done; writable = !writable) {
        fs::permissions(properties, fs::perms::owner_write,
                        writable ? fs::perm_options::add : fs::perm_options::remove);
        std::this_thread::sleep_for(kTouchEvery);
      }
    });
    requests();
    done = true;
    toucher.join();
    fs::permissions(properties, fs::perms::owner_write, fs::perm_options::add);
  });
  met &= within_cpu_goal("mode changed every 0.2 s", settled, touched);
  met &= measure("1 whole read (admin server-properties)", 1, 64, [&properties] {
    const auto read = dravik::core::model::read_server_properties(properties);
    if (!read || read->value("max-players") != "20") std::abort();
  }).met;

  const struct {
    std::string_view name;
    std::string_view element;
  } lists[] = {{"[[],[],...]", "[]"}, {"[{},{},...]", "{}"}};
  for (const auto& list : lists) {
    write_file(work / "server" / "whitelist.json",
               repeated_until("[" + std::string(list.element), "," + std::string(list.element), "]", kListBytes));
    met &= measure("4 parallel list reads of 16 MiB " + std::string(list.name), 4, 160, [&work] {
      const auto entries = dravik::server::players::read_player_list(work / "server", "whitelist.json").entries;
      (void)entries.dump();  // the reply's body
    }).met;
  }

  namespace players = dravik::server::players;
  const fs::path bans = work / "server" / players::kBannedPlayersFile;
  for (const bool zeros : {false, true}) {
    const std::string ban_list = planted_ban_list(zeros);
    const std::string padding = zeros ? "zeros" : "reasons";
    write_file(bans, ban_list);
    std::printf("banned-players.json: %.1f MiB, %zu entries padded with %s\n",
                static_cast<double>(fs::file_size(bans)) / kMiB, kBanEntries, padding.c_str());
    met &= measure("1 offline pardon, entries padded with " + padding, 1, 160, [&work] {
      if (players::unban_player_offline(work / "server", "P25000") != true) std::abort();
    }).met;
    write_file(bans, ban_list);
    const auto turns = std::make_shared<std::mutex>();
    const auto next = std::make_shared<std::atomic<int>>(0);
    met &= measure("4 parallel offline bans, entries padded with " + padding, 4, 160, [&work, turns, next] {
      const std::string name = "Banned" + std::to_string((*next)++);
      const std::lock_guard turn(*turns);  // the instance's guard
      const players::OfflineBan ban{name, "bench", players::ban_timestamp(std::chrono::system_clock::now()), false};
      if (!players::ban_player_offline(work / "server", ban)) std::abort();
    }).met;
    const auto banned = players::read_player_list(work / "server", players::kBannedPlayersFile).entries;
    for (int i = 0; i < 4; ++i) {
      const std::string name = "Banned" + std::to_string(i);
      const bool listed = std::ranges::any_of(banned, [&name](const auto& entry) { return entry["name"] == name; });
      if (!listed) std::printf("%s is missing from the ban list\n", name.c_str());
      met &= listed;
    }
  }

  write_file(properties, repeated_until("", "#\n", "", kPropertiesBytes));
  std::map<std::string, std::string> changes;
  for (const std::string_view key : kPropertyKeys) changes.emplace(key, "1");
  met &= measure("44 keys set in 4 MiB of \"#\" lines", 1, 64, [&work, &changes] {
    dravik::server::process::PropertiesLocks locks;
    if (!dravik::server::web::controllers::instances::apply_property_entries(locks, work / "server", changes)) {
      std::abort();
    }
  }).met;
  if (argc <= 1) fs::remove_all(work);
  return met ? 0 : 1;
}
