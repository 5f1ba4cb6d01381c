#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace dravik::core::archive {

// An I/O failure met while preparing or writing an archive's target.
struct IoError {
  std::string message;  // a sentence for the user
  std::error_code code;
};

// The error of every budget check and of the archive readers.
struct ArchiveError {
  enum class Kind { PayloadCeiling, RatioExceeded, EntryTally, ZipSlip, DangerousLink, Io, Malformed };

  Kind kind = Kind::Malformed;
  std::uint64_t limit = 0;         // PayloadCeiling, RatioExceeded, EntryTally
  std::uint64_t total = 0;         // PayloadCeiling
  std::uint64_t ratio = 0;         // RatioExceeded
  std::uint64_t uncompressed = 0;  // RatioExceeded
  std::uint64_t compressed = 0;    // RatioExceeded
  std::uint64_t count = 0;         // EntryTally
  std::string text;                // ZipSlip/DangerousLink: the entry name; Io: the I/O message; Malformed: what is wrong
  // Malformed only: the file holds no ZIP end record at all, so it is some
  // other kind of file rather than a damaged archive.
  bool not_zip = false;

  static ArchiveError payload_ceiling(std::uint64_t limit, std::uint64_t total);
  static ArchiveError ratio_exceeded(std::uint64_t ratio, std::uint64_t limit, std::uint64_t uncompressed,
                                     std::uint64_t compressed);
  static ArchiveError entry_tally(std::uint64_t limit, std::uint64_t count);
  static ArchiveError zip_slip(std::string entry_name);
  static ArchiveError dangerous_link(std::string entry_name);
  static ArchiveError io(std::string message);
  static ArchiveError io(const IoError& error);
  static ArchiveError malformed(std::string what);
  static ArchiveError not_zip_archive(std::string what);
};

// The error's display form; callers that wrap it add their own prefix.
std::string fmt_archive_error(const ArchiveError& error);

}  // namespace dravik::core::archive
