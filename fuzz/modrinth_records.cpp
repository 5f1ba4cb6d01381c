// Modrinth answers, read strictly: a value or a Decode message, never a
// crash; an accepted answer read back from nothing but white space more is
// still accepted.

#include <string>

#include "core/api/modrinth/records.hpp"
#include "fuzz/fuzz_check.hpp"

namespace modrinth = dravik::core::api::modrinth;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = dravik::fuzz::as_text(data, size);
  const std::string padded = std::string(body) + " \n\t";
  if (modrinth::read_search_answer(body)) check(modrinth::read_search_answer(padded).has_value(), "search");
  if (modrinth::read_project_answer(body)) check(modrinth::read_project_answer(padded).has_value(), "project");
  if (auto versions = modrinth::read_versions_answer(body)) {
    check(modrinth::read_versions_answer(padded).has_value(), "versions");
    for (const auto& version : *versions) {
      for (const auto& file : version.files) {
        const auto sha1 = modrinth::find_sha1_hash(file);
        check(sha1.has_value() == file.hashes.contains("sha1"), "the SHA-1 is the exact key");
      }
    }
  }
  if (modrinth::read_version_files_answer(body)) check(modrinth::read_version_files_answer(padded).has_value(), "map");
  return 0;
}
