/*
 * Builds ArchiveError values and turns them into display text. Each factory fills just the fields
 * its kind uses and leaves the rest at their defaults, so a reader has to look at the kind before
 * trusting a number or the text. fmt_archive_error makes that choice with a switch over the kind,
 * pairing it with one of the message templates below.
 */
#include "core/archive/archive_error.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace dravik::core::archive {

namespace {
// Placeholders are positional: the measured value comes first and the ceiling second, the reverse
// of the (limit, total) order that payload_ceiling takes. A total of 150 against a limit of 100
// reads "Archive payload (150 bytes) breaches uncompressed ceiling of 100 bytes".
constexpr std::string_view kPayloadCeiling = "Archive payload ({} bytes) breaches uncompressed ceiling of {} bytes";
constexpr std::string_view kRatioExceeded =
    "Decompression ratio {}:1 exceeds ceiling {}:1 ({} decompressed from {} bytes; potential zip bomb)";
constexpr std::string_view kEntryTally = "Archive file tally ({}) exceeds maximum allowance of {} entries";
constexpr std::string_view kZipSlip = "Zip slip directory traversal blocked: {}";
constexpr std::string_view kDangerousLink = "Dangerous symlink or hardlink entry rejected: {}";
constexpr std::string_view kIo = "Archive I/O fault: {}";
constexpr std::string_view kMalformed = "Corrupt or malformed archive format: {}";

// Shared by the kinds whose only detail is a string; the numeric fields stay 0 and not_zip stays
// false.
ArchiveError with_text(ArchiveError::Kind kind, std::string text) {
  ArchiveError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
}  // namespace

ArchiveError ArchiveError::payload_ceiling(std::uint64_t limit, std::uint64_t total) {
  ArchiveError e;
  e.kind = Kind::PayloadCeiling;
  e.limit = limit;
  e.total = total;
  return e;
}

ArchiveError ArchiveError::ratio_exceeded(std::uint64_t ratio, std::uint64_t limit, std::uint64_t uncompressed,
                                          std::uint64_t compressed) {
  ArchiveError e;
  e.kind = Kind::RatioExceeded;
  e.ratio = ratio;
  e.limit = limit;
  e.uncompressed = uncompressed;
  e.compressed = compressed;
  return e;
}

ArchiveError ArchiveError::entry_tally(std::uint64_t limit, std::uint64_t count) {
  ArchiveError e;
  e.kind = Kind::EntryTally;
  e.limit = limit;
  e.count = count;
  return e;
}

ArchiveError ArchiveError::zip_slip(std::string entry_name) { return with_text(Kind::ZipSlip, std::move(entry_name)); }
ArchiveError ArchiveError::dangerous_link(std::string entry_name) {
  return with_text(Kind::DangerousLink, std::move(entry_name));
}
ArchiveError ArchiveError::io(std::string message) { return with_text(Kind::Io, std::move(message)); }
// Keeps the sentence and drops the std::error_code, so a caller that needs the code must read it
// from the IoError before converting.
ArchiveError ArchiveError::io(const IoError& error) { return with_text(Kind::Io, error.message); }
ArchiveError ArchiveError::malformed(std::string what) { return with_text(Kind::Malformed, std::move(what)); }
// Still of kind Malformed, so its display text is the same as for a damaged archive; just the
// not_zip flag lets callers tell the two apart.
ArchiveError ArchiveError::not_zip_archive(std::string what) {
  ArchiveError e = malformed(std::move(what));
  e.not_zip = true;
  return e;
}

std::string fmt_archive_error(const ArchiveError& e) {
  using Kind = ArchiveError::Kind;
  // A new kind needs a case here as well as a factory. Names and messages go in as arguments, not
  // as part of the template, so braces inside an entry name are printed as they are.
  switch (e.kind) {
    case Kind::PayloadCeiling: return fmt::format(kPayloadCeiling, e.total, e.limit);
    case Kind::RatioExceeded:
      return fmt::format(kRatioExceeded, e.ratio, e.limit, e.uncompressed, e.compressed);
    case Kind::EntryTally: return fmt::format(kEntryTally, e.count, e.limit);
    case Kind::ZipSlip: return fmt::format(kZipSlip, e.text);
    case Kind::DangerousLink: return fmt::format(kDangerousLink, e.text);
    case Kind::Io: return fmt::format(kIo, e.text);
    case Kind::Malformed: return fmt::format(kMalformed, e.text);
  }
  // Reached just when kind holds a value outside the enumerators; it then reads as a malformed
  // archive.
  return fmt::format(kMalformed, e.text);
}

}  // namespace dravik::core::archive
