/*
 * Works out which Java major a game version needs and reads version numbers out of JVM folder
 * names. Game versions are cut at their dots and judged by the numeric prefix of each part, while
 * folder names go through digit_runs, which ignores whatever separates the digits. Nothing is kept
 * between calls.
 */
#include "server/installer/java_version.hpp"

#include <charconv>
#include <optional>

#include "core/log/logging.hpp"
#include "server/installer/log_target.hpp"

namespace dravik::server::installer {
namespace {

constexpr std::uint8_t kJava8 = 8;
constexpr std::uint8_t kJava17 = 17;
constexpr std::uint8_t kJava21 = 21;
constexpr std::uint32_t kLastJava8Minor = 16;
constexpr std::uint32_t kLastJava17Minor = 19;
constexpr std::uint32_t kSplitMinor = 20;  // 1.20.5 moved to Java 21
constexpr std::uint32_t kFirstJava21Patch = 5;

// The number a version part starts with: "20" -> 20, "5-pre1" -> 5, "+7" -> 7;
// nothing when it starts with no digit or the number overflows.
std::optional<std::uint32_t> leading_number(std::string_view part) {
  // from_chars takes no plus sign, so one is removed first; a minus still gives nothing, as the
  // target is unsigned.
  if (part.starts_with('+')) part.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end == part.data()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1..4" gives "1", "" and "4", and the result holds at least one part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::uint8_t newest_with_warning(std::string_view minecraft_version) {
  core::log::logger(kLogTarget)
      ->warn("Cannot tell which Java Minecraft {} needs; using Java {}", minecraft_version, kJava21);
  return kJava21;
}

}  // namespace

std::uint8_t required_java_major(std::string_view minecraft_version) {
  const auto parts = split_dots(minecraft_version);
  if (parts.size() < 2) return kJava21;  // weekly snapshots such as 24w14a
  const auto major = leading_number(parts[0]);
  const auto minor = leading_number(parts[1]);
  if (!major || *major != 1 || !minor) return newest_with_warning(minecraft_version);
  if (*minor <= kLastJava8Minor) return kJava8;
  if (*minor <= kLastJava17Minor) return kJava17;
  if (*minor == kSplitMinor) {
    // Without a readable third number the patch counts as below 5: 1.20 and 1.20.4 give 17, 1.20.5
    // gives 21.
    const auto patch = parts.size() > 2 ? leading_number(parts[2]) : std::nullopt;
    return patch && *patch >= kFirstJava21Patch ? kJava21 : kJava17;
  }
  return kJava21;
}

std::vector<std::int64_t> digit_runs(std::string_view text) {
  std::vector<std::int64_t> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    std::int64_t value = 0;
    // The range holds at least one digit and nothing else, so the only possible error is overflow.
    const auto [end, error] = std::from_chars(text.data() + start, text.data() + i, value);
    if (error == std::errc()) runs.push_back(value);
  }
  return runs;
}

JvmVersionKey jvm_version_key(std::string_view name) {
  auto runs = digit_runs(name);
  // "jdk1.8.0_392" gives 1, 8, 0, 392 and is read from the 8; a lone 1 stays the major, and a name
  // without digits keeps (0, 0), which sorts lowest.
  std::size_t first = runs.size() > 1 && runs[0] == 1 ? 1 : 0;
  JvmVersionKey key;
  if (runs.size() > first) key.major = runs[first];
  if (runs.size() > first + 1) key.second = runs[first + 1];
  return key;
}

}  // namespace dravik::server::installer
