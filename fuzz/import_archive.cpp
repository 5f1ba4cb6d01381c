// An uploaded server archive through extraction, flattening and analysis in
// a scratch staging root. Each input is taken twice: as the ZIP bytes
// themselves, and as lines of entry names and contents packed into a stored
// ZIP, so names and server files reach the analysis without first having to
// form a valid archive. A success leaves exactly its import folder (holding
// only `unpacked`, with no links in it) and an analysis whose JSON parses; a
// failure leaves nothing at all.

#include <fts.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/confined_path.hpp"
#include "core/json/parser.hpp"
#include "fuzz/memfd_input.hpp"
#include "fuzz/scratch_folder.hpp"
#include "server/services/import/import_analysis_json.hpp"
#include "server/services/import/import_extraction.hpp"
#include "server/services/import/import_staging.hpp"

namespace services = dravik::server::services;
namespace stdfs = std::filesystem;
using dravik::fuzz::check;

namespace {

constexpr std::size_t kWorkers = 2;
constexpr std::size_t kMaxEntries = 512;

const stdfs::path& scratch_root() {
  static const dravik::fuzz::ScratchFolder root("dravik-fuzz-import-");
  return root.path();
}

stdfs::path staging_root() { return scratch_root() / "data" / ".staging"; }

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (stdfs::directory_iterator it(folder, error); !error && it != stdfs::directory_iterator(); it.increment(error)) {
    names.push_back(it->path().filename());
  }
  return names;
}

// fts walks by changing into each folder, so it reads trees whose paths run
// past PATH_MAX, as an archive's may; a walk by whole paths stops there and
// looks like a failure of the import.
bool holds_only_files_and_folders(const stdfs::path& folder) {
  std::string root = folder.string();
  char* roots[] = {root.data(), nullptr};
  FTS* walk = ::fts_open(roots, FTS_PHYSICAL, nullptr);
  if (walk == nullptr) return false;
  bool only = true;
  errno = 0;
  for (FTSENT* entry = ::fts_read(walk); only && entry != nullptr; entry = ::fts_read(walk)) {
    only = entry->fts_info == FTS_F || entry->fts_info == FTS_D || entry->fts_info == FTS_DP;
  }
  only = only && errno == 0;
  return ::fts_close(walk) == 0 && only;
}

void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// Lines taken in pairs, entry name then content, as one stored ZIP (a lone
// last name is an empty entry). Names ending in "/" are folders.
std::string stored_zip_of(std::string_view text) {
  std::string body;
  std::string directory;
  std::size_t count = 0;
  while (!text.empty() && count < kMaxEntries) {
    const auto name = dravik::fuzz::take_line(text);
    const auto content = dravik::fuzz::take_line(text);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    const auto offset = static_cast<std::uint32_t>(body.size());
    const auto size = static_cast<std::uint32_t>(content.size());
    put32(body, 0x04034B50);
    for (const std::uint32_t v : {20U, 0U, 0U, 0U, 0x21U}) put16(body, v);
    for (const std::uint32_t v : {crc, size, size}) put32(body, v);
    put16(body, static_cast<std::uint32_t>(name.size()));
    put16(body, 0);
    body.append(name).append(content);
    put32(directory, 0x02014B50);
    for (const std::uint32_t v : {(3U << 8) | 20U, 20U, 0U, 0U, 0U, 0x21U}) put16(directory, v);
    for (const std::uint32_t v : {crc, size, size}) put32(directory, v);
    for (const std::uint32_t v : {static_cast<std::uint32_t>(name.size()), 0U, 0U, 0U, 0U}) put16(directory, v);
    put32(directory, 0100644U << 16);
    put32(directory, offset);
    directory.append(name);
    ++count;
  }
  std::string end;
  put32(end, 0x06054B50);
  for (const std::uint32_t v : {0U, 0U, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(count)}) {
    put16(end, v);
  }
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(body.size()));
  put16(end, 0);
  return body + directory + end;
}

void import_once(const std::uint8_t* data, std::size_t size) {
  const auto upload = dravik::fuzz::memfd_with(data, size);
  const auto upload_path = "/proc/self/fd/" + std::to_string(upload.get());
  const auto analysis = services::analyze_import_archive(staging_root(), upload_path, kWorkers);

  struct stat after {};
  check(::fstat(upload.get(), &after) == 0 && static_cast<std::size_t>(after.st_size) == size,
        "the upload is left as it was");
  check(names_in(scratch_root()) == std::vector<std::string>{"data"}, "nothing is written beside the data folder");
  check(names_in(scratch_root() / "data") == std::vector<std::string>{".staging"},
        "nothing is written beside the staging root");
  if (!analysis) {
    const auto& message = analysis.error().message;
    check(message.starts_with("Archive error: ") || message.starts_with("I/O error: "), "a failure says its kind");
    check(names_in(staging_root()).empty(), "a failure leaves no import folder");
    return;
  }
  check(services::is_import_id(analysis->import_id), "the import id is a UUID");
  check(names_in(staging_root()) == std::vector<std::string>{analysis->import_id}, "one import folder, named by its id");
  const auto folder = staging_root() / analysis->import_id;
  check(names_in(folder) == std::vector<std::string>{std::string(services::kUnpackedFolderName)},
        "the import folder holds only the unpacked server");
  check(holds_only_files_and_folders(folder), "links are written as plain files");
  check(dravik::core::json::parse(services::import_analysis_json(*analysis)).has_value(), "the analysis is JSON");
  check(dravik::core::fs::remove_beneath(staging_root(), analysis->import_id).has_value(),
        "a finished import can be removed whole");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Small limits keep each input cheap on disk; the ratio stays at its default.
  ::setenv("ZIP_MAX_SERVER_UNCOMPRESSED_BYTES", "16777216", 1);
  ::setenv("ZIP_MAX_SERVER_FILE_ENTRIES", "1024", 1);
  stdfs::create_directories(staging_root());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  import_once(data, size);
  const auto packed = stored_zip_of(dravik::fuzz::as_text(data, size));
  import_once(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size());
  return 0;
}
