#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace dravik::server::instance {

// The host's total physical memory in bytes; 0 when it cannot be told.
using HostMemoryProvider = std::function<std::uint64_t()>;

inline constexpr std::string_view kMeminfoPath = "/proc/meminfo";

// The "MemTotal:" line of /proc/meminfo (given in kB) in bytes.
std::optional<std::uint64_t> parse_meminfo_total_bytes(std::string_view meminfo);

// Reads `meminfo` (normally /proc/meminfo); 0 when it is unreadable or has
// no usable total line.
std::uint64_t read_host_total_memory(const std::filesystem::path& meminfo = kMeminfoPath);

// Reads /proc/meminfo at every call.
HostMemoryProvider system_host_memory();

}  // namespace dravik::server::instance
