#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace dravik::core::backup {

// The most files and bytes (a sparse file at its full size) a restore takes
// from one archive.
struct ArchiveCeilings {
  std::uint64_t max_files = 0;
  std::uint64_t max_bytes = 0;

  // As the restore reads them now (ZIP_MAX_FILE_ENTRIES, ZIP_MAX_UNCOMPRESSED_BYTES).
  static ArchiveCeilings of_restore();
};

// The files and bytes of a folder walked against ArchiveCeilings: what
// would be written is first checked (`admits`), then counted. Once a file
// would pass a ceiling the walk goes on counting only, so the sentence can
// give the folder's totals.
struct CeilingTally {
  ArchiveCeilings ceilings;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool passed = false;  // a file was refused: nothing more is written

  // One more file of `size` bytes stays within both ceilings.
  bool admits(std::uint64_t size) const;
  void count(std::uint64_t size);

  // The totals past the ceilings and the ceilings passed, put into `form`
  // (two placeholders): with "the instance holds {}; a restore accepts {}",
  // "the instance holds 50,003 files; a restore accepts 50,000" or "... holds
  // 3 files and 12 bytes; a restore accepts 2 files and 10 bytes".
  std::string past_sentence(std::string_view form) const;
};

// The code of a refusal for passing the ceilings. It compares equal to
// errc::file_too_large, yet a caller can tell it from a write the file
// system refused as too large: only this refusal is the request's fault.
std::error_code past_ceilings_code();

}  // namespace dravik::core::backup
