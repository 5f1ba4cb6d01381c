/*
 * Extracts memory sizes, host processor times and one process's processor time from the text of
 * /proc files. The three parsers take text already read and do no input of their own; they share
 * the field splitter and a strict number parser. A figure that is missing or malformed makes the
 * parser concerned return nullopt, so callers do not mistake it for a real zero. Sums saturate
 * instead of wrapping.
 */
#include "server/stats/proc_files.hpp"

#include <charconv>
#include <limits>
#include <vector>

namespace dravik::server::stats {
namespace {

constexpr std::uint64_t kBytesPerKib = 1024;
// user nice system idle iowait irq softirq steal; guest and guest_nice follow
// but are already part of user and nice.
constexpr std::size_t kCountedCpuFields = 8;
// Indexes count from 0 at the first number after the "cpu" label. Idle and iowait together make up
// the idle time.
constexpr std::size_t kIdleField = 3;
constexpr std::size_t kIowaitField = 4;
// Fields 14 and 15 of the stat line; after the ")" that ends field 2 the
// state (field 3) comes first.
constexpr std::size_t kUtimeAfterName = 11;
// Field 3 has index 0 after the name, so field 15 has index 15 - 3 = 12.
constexpr std::size_t kStimeAfterName = 12;

// A run of blanks counts as one separator, so the two spaces after "cpu" produce no empty field.
// The fields are views into the text behind `line`.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = line.find_first_of(" \t", start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? line.size() : end;
  }
  return fields;
}

// The whole text must be a decimal number that fits: an empty field, "12kB", "-1" and an
// overflowing value all give nullopt.
std::optional<std::uint64_t> to_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A final line without a line feed is visited too, while a line feed at the very end adds no empty
// line.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The key carries its colon, so a longer name that begins the same way does not match. "MemTotal:
// 16 kB" gives 16 * 1024 = 16384; the unit itself is not checked.
std::optional<std::uint64_t> kib_field(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  const auto fields = split_fields(line.substr(key.size()));
  if (fields.empty()) return std::nullopt;
  const auto kib = to_number(fields.front());
  // Checked before multiplying, so a value too large in bytes is dropped instead of wrapping.
  if (!kib || *kib > std::numeric_limits<std::uint64_t>::max() / kBytesPerKib) return std::nullopt;
  return *kib * kBytesPerKib;
}

}  // namespace

std::optional<MemoryFigures> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  for_each_line(text, [&](std::string_view line) {
    if (auto value = kib_field(line, "MemTotal:")) total = value;
    if (auto value = kib_field(line, "MemAvailable:")) available = value;
  });
  if (!total || !available) return std::nullopt;
  return MemoryFigures{*total, *available};
}

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  std::optional<CpuTimes> times;
  std::uint32_t processors = 0;
  for_each_line(text, [&](std::string_view line) {
    const auto fields = split_fields(line);
    if (fields.empty() || !fields.front().starts_with("cpu")) return;
    // "cpu" alone is the sum over all processors; "cpu0", "cpu1" and so on are one line per
    // processor and serve just to count them.
    if (fields.front() != "cpu") {
      ++processors;
      return;
    }
    if (fields.size() < 1 + kCountedCpuFields) return;
    CpuTimes parsed;
    for (std::size_t i = 0; i < kCountedCpuFields; ++i) {
      const auto value = to_number(fields[1 + i]);
      // Leaves the lambda, so one bad number discards this line and not the rest of the text.
      if (!value) return;
      // For "cpu 100 0 50 800 40 0 10 0" the total is 1000 and the idle part 800 + 40 = 840.
      parsed.total = saturating_add(parsed.total, *value);
      if (i == kIdleField || i == kIowaitField) parsed.idle = saturating_add(parsed.idle, *value);
    }
    times = parsed;
  });
  if (!times) return std::nullopt;
  // Set after the walk because the per-processor lines follow the summary line, when `times` has
  // already been filled.
  times->processors = processors;
  return times;
}

std::optional<std::uint64_t> parse_process_ticks(std::string_view text) {
  // The process name may itself contain spaces and parentheses, as in "7 (a) b) S 1", so the last
  // ")" is the one that ends it.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  const auto fields = split_fields(text.substr(name_end + 1));
  // At least 13 fields are needed, which makes both indexes below valid.
  if (fields.size() <= kStimeAfterName) return std::nullopt;
  const auto utime = to_number(fields[kUtimeAfterName]);
  const auto stime = to_number(fields[kStimeAfterName]);
  if (!utime || !stime) return std::nullopt;
  return saturating_add(*utime, *stime);
}

}  // namespace dravik::server::stats
