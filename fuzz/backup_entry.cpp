// A backup's metadata file: read without crashing; what is accepted names
// only its own archive, and its written form reads back the same.

#include "fuzz/fuzz_check.hpp"
#include "server/services/backups/backup_entry.hpp"

namespace services = dravik::server::services;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entry = services::parse_backup_entry(dravik::fuzz::as_text(data, size));
  if (!entry) return 0;
  check(services::is_backup_id(entry->id) && entry->filename == services::backup_archive_name(entry->id),
        "an accepted record names its own archive");
  const std::string text = services::serialize_backup_entry(*entry);
  auto again = services::parse_backup_entry(text);
  check(again.has_value() && services::serialize_backup_entry(*again) == text,
        "a backup record reads back its own text");
  return 0;
}
