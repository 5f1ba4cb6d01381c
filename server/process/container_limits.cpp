/*
 * Sizes a container from a server's Java arguments. The argument string is split into tokens, the
 * heap is taken from those that parse as a maximum heap, and memory and processors are both
 * derived from that one figure in MiB. Malformed or overflowing sizes are passed over rather than
 * reported, so the caller gets usable limits for any text that can be split.
 */
#include "server/process/container_limits.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "server/process/launch_command.hpp"

namespace dravik::server::process {
namespace {

constexpr std::uint64_t kDefaultHeapMb = 4096;
constexpr std::uint64_t kMinOverheadMb = 1200;
constexpr std::uint64_t kOverheadDivisor = 5;
constexpr std::uint64_t kPidsLimit = 512;
constexpr std::uint64_t kLargeHeapMb = 8192;
constexpr float kLargeHeapCpus = 4.0F;
constexpr float kDefaultCpus = 2.5F;
constexpr std::uint64_t kMbPerGb = 1024;
constexpr std::string_view kMaxHeapFlag = "-Xmx";

// An unsigned decimal with an optional leading "+"; none on anything else or overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // Only one "+" is removed; from_chars takes no sign for an unsigned value, so "++5" and "-5"
  // both give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The heap in MiB one token asks for; none when it names no heap in M or G.
std::optional<std::uint64_t> heap_of_token(std::string_view token) {
  // A bare "-Xmx" is turned away here, so the size below has at least one character and back() is
  // valid.
  if (token.size() <= kMaxHeapFlag.size() || !token.starts_with(kMaxHeapFlag)) return std::nullopt;
  const std::string_view size = token.substr(kMaxHeapFlag.size());
  const char unit = size.back();  // either case
  const bool mebi = unit == 'M' || unit == 'm';
  if (!mebi && unit != 'G' && unit != 'g') return std::nullopt;
  const auto number = parse_unsigned(size.substr(0, size.size() - 1));
  if (!number) return std::nullopt;
  if (mebi) return number;
  // Tested before multiplying, because the product would otherwise wrap round to a small heap.
  if (*number > std::numeric_limits<std::uint64_t>::max() / kMbPerGb) return std::nullopt;
  return *number * kMbPerGb;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

ContainerLimits container_limits_from_java_args(std::string_view java_args) {
  std::uint64_t heap = kDefaultHeapMb;
  for (const auto& token : split_java_args(java_args)) {
    // A token that gives none leaves the earlier value standing: "-Xmx2G -Xmx6G -Xmx1T" ends at
    // 6144.
    if (auto asked = heap_of_token(token)) heap = *asked;
  }
  ContainerLimits limits;
  // For 4096 a fifth is 819, so the minimum applies and the total is 5296; for 8192 the fifth is
  // 1638 and the total 9830. The fifth takes over above 6000.
  limits.memory_mb = saturating_add(heap, std::max(heap / kOverheadDivisor, kMinOverheadMb));
  limits.pids_limit = kPidsLimit;
  limits.cpus = heap >= kLargeHeapMb ? kLargeHeapCpus : kDefaultCpus;
  return limits;
}

}  // namespace dravik::server::process
