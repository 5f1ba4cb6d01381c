// The ZIP reader and extraction, on an archive held in a memfd. Every entry
// is walked and read; then the archive is extracted into a fresh folder
// beneath a scratch root, once on the calling thread and once from an open
// reader on two workers; the root must hold nothing else afterwards (no write
// escapes the target), and the folder is removed.

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/archive/zip_extractor.hpp"
#include "core/archive/zip_reader.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/scratch_folder.hpp"

namespace archive = dravik::core::archive;
namespace stdfs = std::filesystem;
using dravik::fuzz::check;

namespace {

// Small limits keep each input cheap; bombs are refused by the budget.
constexpr std::uint64_t kMaxBytes = 8u << 20;
constexpr std::uint64_t kMaxRatio = 200;
constexpr std::uint64_t kMaxEntries = 256;
constexpr std::size_t kReadChunk = 16 * 1024;

const stdfs::path& scratch_root() {
  static const dravik::fuzz::ScratchFolder root("dravik-fuzz-zip-");
  return root.path();
}

void walk(const stdfs::path& archive_path) {
  auto reader = archive::ZipReader::open(archive_path);
  if (!reader) return;
  std::uint64_t total = 0;
  for (std::uint64_t count = 0; count < kMaxEntries; ++count) {
    auto entry = reader->next_entry();
    if (!entry || !*entry) return;
    auto stream = reader->open_entry(**entry);
    if (!stream) continue;
    std::array<std::uint8_t, kReadChunk> buffer;
    while (total < kMaxBytes) {
      auto got = (*stream)->read(buffer);
      if (!got || *got == 0) break;
      check(*got <= buffer.size(), "a read fits its buffer");
      total += *got;
    }
  }
}

void extract(const stdfs::path& archive_path, bool links_as_files, bool on_workers) {
  const stdfs::path target = scratch_root() / "target";
  archive::ArchiveBudget budget(kMaxBytes, kMaxRatio, kMaxEntries);
  archive::LinkPolicy links;
  links.action = links_as_files ? archive::LinkPolicy::Action::WriteAsPlainFile : archive::LinkPolicy::Action::Refuse;
  if (on_workers) {
    auto reader = archive::ZipReader::open(archive_path);
    if (reader) (void)archive::extract_zip(*reader, target, budget, links, archive::ExtractOptions{2});
  } else {
    (void)archive::extract_zip(archive_path, target, budget, links);
  }
  for (const auto& item : stdfs::directory_iterator(scratch_root())) {
    check(item.path() == target, "extraction writes nothing beside its target");
  }
  std::error_code error;
  stdfs::remove_all(target, error);
  check(!error, "the target can be removed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("fuzz.zip", MFD_CLOEXEC);
  check(fd >= 0, "a memfd can be made");
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = write(fd, data + written, size - written);
    check(n > 0, "the memfd takes the input");
    written += static_cast<std::size_t>(n);
  }
  const stdfs::path archive_path = "/proc/self/fd/" + std::to_string(fd);
  walk(archive_path);
  extract(archive_path, size % 2 == 1, false);
  extract(archive_path, size % 2 == 0, true);
  close(fd);
  return 0;
}
