#pragma once

#include <expected>
#include <filesystem>

#include "core/archive/archive_error.hpp"

namespace dravik::core::backup {

using archive::IoError;

inline constexpr std::string_view kEntryCeiling = "TAR-LZ4 archive entry count exceeded ceiling ({})";
inline constexpr std::string_view kPayloadCeiling = "TAR-LZ4 payload exceeded byte ceiling: {}";
inline constexpr std::string_view kExtractedCeiling = "TAR-LZ4 extracted size exceeded limit: {}";
inline constexpr std::string_view kLinkRefused = "Refusing to extract symlink/hardlink entry: {}";
inline constexpr std::string_view kThroughLinkRefused = "Refusing to extract {}: it would pass through the link {}";
inline constexpr std::string_view kNotTar = "The backup archive does not hold a readable tar archive: {}";

// Unpacks a backup archive (one LZ4 frame holding a tar stream) into
// `destination`, created when missing. Blocking. Every path is resolved
// below the destination one folder at a time, never through a link: an
// entry whose path passes through a link (one the archive made earlier, or
// one already there) is refused, so nothing is written where a link leads.
// A symbolic link entry is made as the link it was, its text as archived;
// hard links are refused. The entry and byte ceilings of
// ArchiveBudget::for_backup_restore apply. Every entry that
// is neither a folder nor a link is written as a regular file with the
// entry's permission bits (never set-user-ID, set-group-ID or sticky; the
// umask plays no part); folders are made 0777 before the umask, and owners
// and times in the archive are ignored. On failure the
// files written so far stay: the caller removes the destination.
std::expected<void, IoError> extract_backup_archive(const std::filesystem::path& archive_path,
                                                    const std::filesystem::path& destination);
// The same from an archive the caller opened (and checked) itself, read from
// the descriptor's position; the descriptor stays the caller's.
std::expected<void, IoError> extract_backup_archive(int archive_fd, const std::filesystem::path& destination);

}  // namespace dravik::core::backup
