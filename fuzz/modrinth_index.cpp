// The modpack index reader, on the input as a .mrpack archive (through a
// memfd) and as the index text itself: nothing crashes, only files listed
// under mods/ come out, and listed digests are lower-cased.

#include <algorithm>
#include <string>

#include "core/metadata/modrinth_index.hpp"
#include "fuzz/memfd_input.hpp"

namespace metadata = dravik::core::metadata;
using dravik::fuzz::check;

namespace {

bool has_upper(const std::optional<std::string>& digest) {
  return digest && std::any_of(digest->begin(), digest->end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

void check_index(const std::expected<metadata::ModrinthIndex, std::string>& index, std::string_view text) {
  if (!index) {
    check(!index.error().empty(), "a refusal says why");
    return;
  }
  for (const metadata::ModpackMod& mod : index->mods) {
    check(!has_upper(mod.sha1) && !has_upper(mod.sha512), "digests are lower-cased");
    // Every name came from a "mods/..." path of the text (escapes aside, it is in there).
    if (mod.name.find('\\') == std::string::npos && text.find('\\') == std::string_view::npos) {
      check(text.find(std::string(metadata::kModpackModsPrefix) + mod.name) != std::string_view::npos,
            "a mod's name follows mods/ in the index");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  if (size <= metadata::kModrinthIndexCap) check_index(metadata::parse_modrinth_index(text), text);
  auto archive = metadata::read_modrinth_index(dravik::fuzz::memfd_with(data, size), "fuzz.mrpack");
  if (!archive) check(!archive.error().empty(), "a refusal says why");
  return 0;
}
