#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/archive_budget.hpp"
#include "core/fs/confined_path.hpp"
#include "core/metadata/pack_error.hpp"

namespace dravik::server::services {

// What an accepted pack archive holds.
struct PackArchiveSummary {
  std::vector<std::string> extensions;  // of the checked files, lower-case, sorted, each once
  std::uint64_t file_count = 0;
  std::uint64_t total_uncompressed = 0;  // as the archive records it
};

inline constexpr std::string_view kUnsafeEntryReason = "Path traversal or dangerous component detected";
inline constexpr std::string_view kExtensionReason = "Extension '.{}' is not in the allowed resource pack whitelist";
inline constexpr std::string_view kBareNameReason = "Files without a whitelisted extension are forbidden";

// True when the entry name stays inside the pack wherever the pack is opened:
// no absolute or ".." component (a backslash counting as a separator too, as
// it does on players' machines), no drive letter and no NUL.
bool is_safe_pack_entry_name(std::string_view name);

// True for entries the check neither counts nor judges: folders and the
// litter of archivers and version control.
bool is_skipped_pack_entry(std::string_view name);

// True when a file of that name may sit in a pack whose file types are
// restricted (an extension or a bare name on the allowed lists).
bool is_allowed_pack_file(std::string_view name);

// Checks a resource or shader pack archive without extracting it: reads the
// central directory and each entry's local header, and refuses unsafe entry
// names, archives past the budget's entry, byte and ratio limits, archives
// with no file, and (when `strict`) files of other types than the allowed
// ones. `name` stands for the archive in the reader's messages. Blocking.
std::expected<PackArchiveSummary, core::metadata::PackError> sanitize_resource_pack_zip(
    core::fs::OwnedFd pack, std::string_view name, const core::archive::ArchiveBudget& budget, bool strict);

}  // namespace dravik::server::services
