/*
 * Turns a refused pack's PackError into one display sentence, choosing the template by kind and
 * filling it only from the fields that belong to that kind.
 */
#include "core/metadata/pack_error.hpp"

#include <fmt/format.h>

namespace dravik::core::metadata {
namespace {

constexpr std::string_view kArchiveText = "Archive resource limit or structure error: {}";
constexpr std::string_view kZipText = "Corrupted or invalid ZIP archive: {}";
constexpr std::string_view kSecurityText = "Security violation in pack entry '{}': {}";
constexpr std::string_view kEmptyText = "Pack archive contains no files";

}  // namespace

std::string PackError::text() const {
  switch (kind) {
    case Kind::Archive:
      return fmt::format(kArchiveText, archive::fmt_archive_error(archive));
    case Kind::Zip:
      return fmt::format(kZipText, zip_error);
    case Kind::SecurityViolation:
      return fmt::format(kSecurityText, entry, reason);
    case Kind::Empty:
      return std::string(kEmptyText);
  }
  // Reached only when kind holds none of the four enumerators; with no default in the switch,
  // compilers can warn about an unhandled new kind.
  return std::string(kEmptyText);
}

}  // namespace dravik::core::metadata
