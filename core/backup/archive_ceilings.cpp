/*
 * Counts files and bytes against the limits a restore accepts and words the refusal. `admits` only
 * asks and `count` only adds; neither sets `passed`, which is left to the caller. past_sentence
 * works from the final totals, so counting has to go on after a refusal.
 */
#include "core/backup/archive_ceilings.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/archive/archive_budget.hpp"

namespace dravik::core::backup {
namespace {

constexpr std::string_view kFileCount = "{} files";
constexpr std::string_view kByteCount = "{} bytes";

// Stays at the maximum instead of wrapping, so a huge size cannot bring a total back under its
// ceiling.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// 50003 as "50,003".
std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right, so an inserted comma does not shift the places still to come: 1234567
  // gets one at 4, then at 1.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

class PastCeilingsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "archive ceilings"; }
  std::string message(int) const override { return "more than a restore accepts"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::file_too_large);
  }
};

}  // namespace

std::error_code past_ceilings_code() {
  // Error categories compare by address, so every code must refer to this one object.
  static const PastCeilingsCategory category;
  // The value must not be 0, which would test as no error.
  return {1, category};
}

ArchiveCeilings ArchiveCeilings::of_restore() {
  const auto budget = archive::ArchiveBudget::for_backup_restore();
  return ArchiveCeilings{.max_files = budget.max_file_entries, .max_bytes = budget.max_uncompressed_bytes};
}

bool CeilingTally::admits(std::uint64_t size) const {
  // Reaching a ceiling exactly is allowed: at 49,999 of 50,000 files one more is admitted, then
  // none.
  return saturating_add(files, 1) <= ceilings.max_files && saturating_add(bytes, size) <= ceilings.max_bytes;
}

void CeilingTally::count(std::uint64_t size) {
  files = saturating_add(files, 1);
  bytes = saturating_add(bytes, size);
}

std::string CeilingTally::past_sentence(std::string_view form) const {
  std::vector<std::string> held;
  std::vector<std::string> accepted;
  if (files > ceilings.max_files) {
    held.push_back(fmt::format(kFileCount, grouped(files)));
    accepted.push_back(fmt::format(kFileCount, grouped(ceilings.max_files)));
  }
  if (bytes > ceilings.max_bytes) {
    held.push_back(fmt::format(kByteCount, grouped(bytes)));
    accepted.push_back(fmt::format(kByteCount, grouped(ceilings.max_bytes)));
  }
  // One limit passed names its unit once: "50,003 files; a restore accepts 50,000".
  if (held.size() == 1) accepted[0] = grouped(files > ceilings.max_files ? ceilings.max_files : ceilings.max_bytes);
  // At least one total must be past its ceiling, or both placeholders come out empty.
  return fmt::format(fmt::runtime(form), fmt::join(held, " and "), fmt::join(accepted, " and "));
}

}  // namespace dravik::core::backup
