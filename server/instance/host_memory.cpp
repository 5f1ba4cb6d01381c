/*
 * Finds the host's total memory by reading the start of a meminfo file and scanning it for the
 * total line. The parser reports failure as an empty optional, which the reader turns into 0, so
 * callers of the provider see a plain number.
 */
#include "server/instance/host_memory.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <string>

namespace dravik::server::instance {
namespace {

constexpr std::string_view kTotalLabel = "MemTotal:";
constexpr std::uint64_t kBytesPerKb = 1024;
// /proc/meminfo is a few kilobytes; anything far larger is not it.
constexpr std::streamsize kMaxMeminfoBytes = 64 * 1024;

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

}  // namespace

// The first line with the label decides, even if its number is unusable. "MemTotal:  16384 kB"
// gives 16384 * 1024 = 16777216; the unit after the digits is not looked at.
std::optional<std::uint64_t> parse_meminfo_total_bytes(std::string_view meminfo) {
  while (!meminfo.empty()) {
    const std::size_t end = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, end);
    meminfo.remove_prefix(end == std::string_view::npos ? meminfo.size() : end + 1);
    if (!line.starts_with(kTotalLabel)) continue;
    line = skip_blanks(line.substr(kTotalLabel.size()));
    std::uint64_t kilobytes = 0;
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kilobytes);
    if (ec != std::errc{} || rest == line.data()) return std::nullopt;
    // Checked before multiplying, because an unsigned overflow would wrap to a small, believable
    // total.
    if (kilobytes > std::numeric_limits<std::uint64_t>::max() / kBytesPerKb) return std::nullopt;
    return kilobytes * kBytesPerKb;
  }
  return std::nullopt;
}

std::uint64_t read_host_total_memory(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo, std::ios::binary);
  if (!in) return 0;
  std::string text(static_cast<std::size_t>(kMaxMeminfoBytes), '\0');
  in.read(text.data(), kMaxMeminfoBytes);
  // A file shorter than the buffer sets the stream's fail bit, yet gcount still holds the bytes
  // that arrived. The resize drops the unused zero bytes.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_meminfo_total_bytes(text).value_or(0);
}

HostMemoryProvider system_host_memory() {
  return [] { return read_host_total_memory(); };
}

}  // namespace dravik::server::instance
