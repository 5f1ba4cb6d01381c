// The pack archive check, on an archive held in a memfd, with and without the
// file-type rule. Nothing crashes, and an accepted archive holds no entry name
// that could leave the pack, no file of a refused type (when the types are
// restricted), and no more entries or recorded bytes than the budget allows.

#include <unistd.h>

#include <algorithm>

#include "core/archive/archive_path.hpp"
#include "core/archive/zip_reader.hpp"
#include "fuzz/memfd_input.hpp"
#include "server/services/packs/pack_archive_check.hpp"

namespace archive = dravik::core::archive;
namespace services = dravik::server::services;
using dravik::core::fs::OwnedFd;
using dravik::fuzz::check;

namespace {

// Small limits keep each input cheap.
constexpr std::uint64_t kMaxBytes = 8u << 20;
constexpr std::uint64_t kMaxRatio = 200;
constexpr std::uint64_t kMaxEntries = 4096;

// Walks the accepted archive again, on its own reader, and holds it to the check's promises.
void recheck(const OwnedFd& fd, const services::PackArchiveSummary& summary, bool strict) {
  auto reader = archive::ZipReader::open(OwnedFd(::dup(fd.get())), "accepted");
  check(reader.has_value(), "an accepted archive opens again");
  check(reader->entry_count() <= kMaxEntries, "an accepted archive is within the entry limit");
  std::uint64_t files = 0;
  while (true) {
    auto entry = reader->next_entry();
    check(entry.has_value(), "an accepted archive's directory reads again");
    if (!*entry) break;
    const auto& name = (**entry).name;
    check(archive::is_safe_archive_path(name), "no accepted entry name leaves the pack");
    check(services::is_safe_pack_entry_name(name), "no accepted entry name leaves the pack on any system");
    if (services::is_skipped_pack_entry(name)) continue;
    ++files;
    if (strict) check(services::is_allowed_pack_file(name), "a restricted pack holds only allowed file types");
  }
  check(files == summary.file_count && files > 0, "the summary counts every checked file");
  check(summary.total_uncompressed <= kMaxBytes, "an accepted archive is within the byte limit");
  check(std::ranges::is_sorted(summary.extensions) &&
            std::ranges::adjacent_find(summary.extensions) == summary.extensions.end(),
        "the extensions are sorted, each once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fd = dravik::fuzz::memfd_with(data, size);
  for (bool strict : {true, false}) {
    const archive::ArchiveBudget budget(kMaxBytes, kMaxRatio, kMaxEntries);
    auto checked = services::sanitize_resource_pack_zip(OwnedFd(::dup(fd.get())), "fuzz.zip", budget, strict);
    if (checked) recheck(fd, *checked, strict);
  }
  return 0;
}
