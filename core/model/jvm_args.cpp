#include "core/model/jvm_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/model/instance_config.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::model {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kKiB = std::uint64_t{1} << 10;
constexpr std::uint64_t kAssumedHeapBytes = 4 * kGiB;
constexpr std::uint64_t kMaxHostReserveBytes = 3 * kGiB / 2;
constexpr std::string_view kMaxHeapPrefix = "-xmx";
constexpr std::string_view kInitialHeapPrefix = "-xms";
constexpr std::string_view kAllowedPunctuation = " +-._:=,";
constexpr std::string_view kArgumentFilePrefix = "@";
constexpr std::string_view kHeapUnitLetters = "gkm";

// Flags that would load code or options from elsewhere, open a debugger, or
// open JMX/RMI management to the network (its listener binds every interface).
constexpr std::array<std::string_view, 13> kForbiddenFlags = {
    "-javaagent",        "-agentlib",          "-agentpath",  "-xbootclasspath",
    "-xdebug",           "-xrunjdwp",          "-djava.security.manager",
    "-xx:vmoptionsfile", "-xx:flags",          "-xx:onerror", "-xx:onoutofmemoryerror",
    "-dcom.sun.management.", "-djava.rmi.",
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

bool is_kept_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kAllowedPunctuation.find(c) != std::string_view::npos;
}

// Digits with an optional single leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::uint64_t saturating_multiply(std::uint64_t value, std::uint64_t factor) {
  return value > std::numeric_limits<std::uint64_t>::max() / factor ? std::numeric_limits<std::uint64_t>::max()
                                                                     : value * factor;
}

// The bytes a heap token of the given prefix names as Java reads it: digits
// (an optional leading "+") with a unit k, m or g, or none for bytes. Other
// forms (fractions, exponents) are refused by Java itself and count for none.
std::optional<std::uint64_t> heap_bytes_of_token(std::string_view lower, std::string_view prefix) {
  if (!lower.starts_with(prefix) || lower.size() <= prefix.size()) return std::nullopt;
  std::string_view size = lower.substr(prefix.size());
  std::uint64_t factor = 1;
  switch (size.back()) {
    case 'g': factor = kGiB; break;
    case 'm': factor = kMiB; break;
    case 'k': factor = kKiB; break;
    default: break;
  }
  if (factor != 1) size.remove_suffix(1);
  auto amount = parse_unsigned(size);
  if (!amount) return std::nullopt;
  return saturating_multiply(*amount, factor);
}

// A floating-point number as the usual decimal forms write it, with an
// optional sign, exponent, "inf" or "nan".
std::optional<double> parse_float(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_positive_heap_size(std::string_view lower_token) {
  std::string_view size = lower_token.substr(kMaxHeapPrefix.size());
  while (!size.empty() && kHeapUnitLetters.find(size.back()) != std::string_view::npos) size.remove_suffix(1);
  const auto value = parse_float(size);
  return value && *value > 0;
}

bool has_forbidden_flag(std::string_view lower_args) {
  const bool forbidden_flag = std::ranges::any_of(
      kForbiddenFlags, [&](std::string_view flag) { return lower_args.find(flag) != std::string_view::npos; });
  const bool argument_file = std::ranges::any_of(
      split_tokens(lower_args), [](std::string_view token) { return token.starts_with(kArgumentFilePrefix); });
  return forbidden_flag || argument_file;
}

bool has_invalid_heap_size(std::string_view lower_args) {
  return std::ranges::any_of(split_tokens(lower_args), [](std::string_view token) {
    const bool heap_token = token.starts_with(kMaxHeapPrefix) || token.starts_with(kInitialHeapPrefix);
    return heap_token && !is_positive_heap_size(token);
  });
}

}  // namespace

std::uint64_t requested_heap_bytes(std::string_view java_args) {
  // Java takes the last of repeated flags, so a small first -Xmx hides nothing.
  std::optional<std::uint64_t> max_heap;
  std::optional<std::uint64_t> initial_heap;
  for (std::string_view token : split_tokens(java_args)) {
    const std::string lower = text::ascii_lower(token);
    if (auto bytes = heap_bytes_of_token(lower, kMaxHeapPrefix)) max_heap = bytes;
    if (auto bytes = heap_bytes_of_token(lower, kInitialHeapPrefix)) initial_heap = bytes;
  }
  // An initial heap above the maximum raises it (or stops the JVM): it counts too.
  return std::max(max_heap.value_or(kAssumedHeapBytes), initial_heap.value_or(0));
}

std::expected<void, InstanceError> check_heap_request(std::string_view java_args, std::uint64_t host_total_bytes) {
  if (host_total_bytes == 0) return {};
  const std::uint64_t reserve = std::min(host_total_bytes / 4, kMaxHostReserveBytes);
  const std::uint64_t safe_limit = host_total_bytes - reserve;
  const std::uint64_t requested = requested_heap_bytes(java_args);
  if (requested <= safe_limit) return {};
  return std::unexpected(InstanceError::invalid(
      fmt::format("Requested heap ({:.1f} GB) exceeds host safe limit ({:.1f} GB)",
                  static_cast<double>(requested) / static_cast<double>(kGiB),
                  static_cast<double>(safe_limit) / static_cast<double>(kGiB))));
}

std::expected<std::string, InstanceError> sanitize_java_args(std::string_view requested,
                                                             std::uint64_t host_total_bytes) {
  std::string args;
  if (text::trim(requested).empty()) {
    args = std::string(kDefaultInstanceJavaArgs);
  } else {
    std::string kept;
    std::ranges::copy_if(requested, std::back_inserter(kept), is_kept_char);
    args = text::trim(kept);
  }
  // Searched before the filter too: it drops "@", and an argument file must
  // be refused rather than turned into a plain word.
  const std::string lower = text::ascii_lower(args);
  const bool forbidden = has_forbidden_flag(text::ascii_lower(requested)) || has_forbidden_flag(lower);
  if (forbidden || has_invalid_heap_size(lower)) {
    return std::unexpected(InstanceError::invalid(std::string(kInvalidJavaArgsMessage)));
  }
  if (auto heap = check_heap_request(args, host_total_bytes); !heap) return std::unexpected(heap.error());
  return args;
}

}  // namespace dravik::core::model
