/*
 * Turns the text of a few /proc files and a disk probe into one HostReading per refresh. The
 * processor counters are parsed once and handed to both share calculations, which subtract the
 * counters kept from an earlier refresh and then store the new ones. The disk figures come from
 * choosing a mount for the data folder and probing its mount point. A source that cannot be read
 * leaves zeros in its part of the reading, and the other parts are still filled.
 */
#include "server/stats/host_reader.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "server/stats/mount_table.hpp"

namespace dravik::server::stats {
namespace {

constexpr double kPercent = 100.0;

// Reads to the end of the stream instead of asking for a size first, since files under /proc
// report a size of 0.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Dividing the maximum by `a` detects an overflow before it happens; the test for 0 keeps that
// division defined.
std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Counters only grow; one that went back (a restarted reader's input) counts
// as no time passed.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

double share(std::uint64_t part, std::uint64_t whole) {
  return static_cast<double>(part) / static_cast<double>(whole);  // 0/0 gives NaN on purpose
}

}  // namespace

std::optional<DiskSpace> statvfs_disk_space(const std::filesystem::path& mount_point) {
  struct statvfs figures {};
  int status = 0;
  do {
    status = ::statvfs(mount_point.c_str(), &figures);
  } while (status != 0 && errno == EINTR);
  if (status != 0) return std::nullopt;
  // The block counts are in units of f_frsize. f_bavail leaves out the blocks reserved for
  // privileged users, which f_bfree would include.
  return DiskSpace{saturating_multiply(figures.f_frsize, figures.f_blocks),
                   saturating_multiply(figures.f_frsize, figures.f_bavail)};
}

HostReader::HostReader(HostReaderOptions options) : options_(std::move(options)) {
  // The process id is settled once here, so later refreshes keep reading the same process.
  if (options_.pid == 0) options_.pid = ::getpid();
}

HostReading HostReader::refresh(const std::filesystem::path& data_dir) {
  HostReading reading;
  if (auto text = read_text(options_.proc_root / "meminfo")) {
    reading.memory = parse_meminfo(*text).value_or(MemoryFigures{});
  }
  std::optional<CpuTimes> times;
  if (auto text = read_text(options_.proc_root / "stat")) times = parse_proc_stat(*text);
  // The process share is measured against the same host counters, so it is
  // read before the host baseline moves.
  reading.process_cpu_percent = refresh_process_cpu(times);
  reading.system_cpu_percent = refresh_system_cpu(times);
  reading.disk = read_disk(data_dir);
  return reading;
}

// Busy time is what is left of the total after idle time. If the total grows from 1000 to 1200 and
// idle from 700 to 850, the result is (200 - 150) / 200, or 25 percent.
double HostReader::refresh_system_cpu(const std::optional<CpuTimes>& times) {
  if (!times) return 0.0;
  const std::uint64_t total = elapsed(times->total, previous_host_.total);
  const std::uint64_t idle = elapsed(times->idle, previous_host_.idle);
  previous_host_ = *times;
  // Idle can exceed the total when a counter went back and elapsed gave 0; the check keeps the
  // unsigned subtraction from wrapping.
  return share(total >= idle ? total - idle : 0, total) * kPercent;
}

double HostReader::refresh_process_cpu(const std::optional<CpuTimes>& times) {
  const auto text = read_text(options_.proc_root / std::to_string(options_.pid) / "stat");
  const auto ticks = text ? parse_process_ticks(*text) : std::nullopt;
  // Both baselines stay put when either figure is missing, so the next good reading covers the
  // whole longer interval. This is why the process share keeps a host total apart from
  // previous_host_, which may have moved meanwhile.
  if (!times || !ticks) return 0.0;
  const std::uint64_t process = elapsed(*ticks, previous_process_ticks_);
  const std::uint64_t host = elapsed(times->total, previous_host_total_for_process_);
  previous_process_ticks_ = *ticks;
  previous_host_total_for_process_ = times->total;
  // The host counts ticks of every processor; one processor's time is that
  // divided by their number.
  const std::uint64_t processors = times->processors == 0 ? 1 : times->processors;
  // With 4 processors, 50 process ticks during 400 host ticks give 50 * 4 / 400, or 50 percent of
  // one processor.
  return share(process * processors, host) * kPercent;
}

DiskSpace HostReader::read_disk(const std::filesystem::path& data_dir) const {
  const auto text = read_text(options_.proc_root / "mounts");
  if (!text) return {};
  const auto mounts = parse_mounts(*text);
  const auto chosen = choose_data_disk(mounts, data_dir);
  // Calling an empty std::function would throw, so a reader without a probe reports zeros instead.
  if (!chosen || !options_.disk_space) return {};
  return options_.disk_space(mounts[*chosen].mount_point).value_or(DiskSpace{});
}

}  // namespace dravik::server::stats
