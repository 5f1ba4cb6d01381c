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
inline constexpr std::string_view kNotTar = "The backup archive does not hold a readable tar archive: {}";

// Unpacks a backup archive (one LZ4 frame holding a tar stream) into
// `destination`, created when missing. Blocking. Links are refused, every
// path is confined beneath the destination by the kernel, and the entry and
// byte ceilings of ArchiveBudget::for_backup_restore apply. Every entry that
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
