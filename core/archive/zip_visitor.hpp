#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/archive/archive_error.hpp"
#include "core/archive/zip_reader.hpp"

namespace dravik::core::archive {

enum class VisitNext { Continue, Stop };

// Called once per entry in central directory order; the reader is handed over
// so the visitor can open the entry it is interested in.
using EntryVisitor = std::function<std::expected<VisitNext, ArchiveError>(const ZipEntry&, ZipReader&)>;

// Walks every entry from the first (or until the visitor says Stop), without extracting anything.
std::expected<void, ArchiveError> for_each_entry(ZipReader& reader, const EntryVisitor& visit);
std::expected<void, ArchiveError> for_each_entry(const std::filesystem::path& archive, const EntryVisitor& visit);

// Reads one entry whole into memory, for small metadata files. An entry that
// declares or turns out to hold more than `max_bytes` fails with
// PayloadCeiling (max_bytes, its size so far) before more is read.
std::expected<std::string, ArchiveError> read_entry_capped(ZipReader& reader, const ZipEntry& entry,
                                                           std::uint64_t max_bytes);

}  // namespace dravik::core::archive
