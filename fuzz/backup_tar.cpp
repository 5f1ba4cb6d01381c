// Backup restore on hostile tar streams: the input is framed by the backup
// writer and extracted beneath a scratch root, which must hold nothing but
// the target afterwards (no write escapes it); the target is then removed.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/backup/backup_extractor.hpp"
#include "core/backup/lz4_frame_writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/scratch_folder.hpp"
#include "core/fs/confined_path.hpp"

namespace backup = dravik::core::backup;
namespace stdfs = std::filesystem;
using dravik::fuzz::check;

namespace {

const stdfs::path& scratch_root() {
  static const dravik::fuzz::ScratchFolder root("dravik-fuzz-backup-");
  return root.path();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Small ceilings keep each input cheap; bombs meet them.
  ::setenv("ZIP_MAX_UNCOMPRESSED_BYTES", "8388608", 1);
  ::setenv("ZIP_MAX_FILE_ENTRIES", "256", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dravik::core::fs::OwnedFd framed(memfd_create("fuzz-backup", MFD_CLOEXEC));
  check(framed.valid(), "a memfd can be made");
  {
    auto writer = backup::Lz4FrameWriter::start(framed.get(), "fuzz");
    check(writer.has_value(), "the writer starts");
    check((*writer)->write(std::span(data, size)).has_value(), "the writer takes the input");
    check((*writer)->finish().has_value(), "the frame ends");
  }
  const stdfs::path target = scratch_root() / "target";
  auto done = backup::extract_backup_archive("/proc/self/fd/" + std::to_string(framed.get()), target);
  if (!done) check(!done.error().message.empty(), "a refusal has a sentence");
  for (const auto& item : stdfs::directory_iterator(scratch_root()))
    check(item.path() == target, "extraction writes nothing beside its target");
  std::error_code error;
  stdfs::remove_all(target, error);
  check(!error, "the target can be removed");
  return 0;
}
