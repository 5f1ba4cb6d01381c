#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dravik::server::stats {

// Total and available physical memory, in bytes.
struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// Processor time of the whole host since boot, in clock ticks.
struct CpuTimes {
  std::uint64_t total = 0;  // every state except the guest ones, which `user` already counts
  std::uint64_t idle = 0;   // idle and waiting for I/O
  std::uint32_t processors = 0;  // the "cpuN" lines
};

// MemTotal and MemAvailable of /proc/meminfo (given in KiB); none when
// either is missing or unreadable.
std::optional<MemoryFigures> parse_meminfo(std::string_view text);

// The aggregate "cpu" line of /proc/stat; none when it is missing or short.
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

// utime + stime of /proc/<pid>/stat, in clock ticks. The fields are counted
// after the last ")" because the command name may hold spaces and brackets.
std::optional<std::uint64_t> parse_process_ticks(std::string_view text);

}  // namespace dravik::server::stats
