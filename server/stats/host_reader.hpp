#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "server/stats/proc_files.hpp"

namespace dravik::server::stats {

// Size and space available to unprivileged users of one file system, in bytes.
struct DiskSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

using DiskSpaceProbe = std::function<std::optional<DiskSpace>(const std::filesystem::path& mount_point)>;

// statvfs (retried when interrupted); block size times block counts, each
// product saturating. None when the call fails.
std::optional<DiskSpace> statvfs_disk_space(const std::filesystem::path& mount_point);

struct HostReaderOptions {
  std::filesystem::path proc_root = "/proc";
  pid_t pid = 0;  // 0: this process
  DiskSpaceProbe disk_space = statvfs_disk_space;
};

// One reading of the host. Processor figures are percentages over the time
// since the previous refresh (since boot for the first): the host's share of
// all processors (0-100) and the process's share of one processor (up to
// 100 times the processor count). NaN when no time has passed.
struct HostReading {
  double system_cpu_percent = 0.0;
  double process_cpu_percent = 0.0;
  MemoryFigures memory;
  DiskSpace disk;
};

// Reads /proc afresh on every refresh and keeps the previous processor
// counters. Not thread-safe: its owner serialises refreshes.
class HostReader {
 public:
  explicit HostReader(HostReaderOptions options = {});

  // Anything unreadable counts as 0 (the disk: see choose_data_disk; a disk
  // whose statistics cannot be read gives 0 and 0).
  HostReading refresh(const std::filesystem::path& data_dir);

 private:
  double refresh_system_cpu(const std::optional<CpuTimes>& times);
  double refresh_process_cpu(const std::optional<CpuTimes>& times);
  DiskSpace read_disk(const std::filesystem::path& data_dir) const;

  HostReaderOptions options_;
  CpuTimes previous_host_;
  std::uint64_t previous_process_ticks_ = 0;
  std::uint64_t previous_host_total_for_process_ = 0;
};

}  // namespace dravik::server::stats
