// mods.toml and neoforge.mods.toml (the first byte chooses): parsed or
// refused as Invalid, never a crash or a stack overflow, whatever the nesting.

#include "core/metadata/mods_toml.hpp"
#include "core/text/whitespace.hpp"
#include "fuzz/fuzz_check.hpp"

namespace metadata = dravik::core::metadata;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool neoforge = (data[0] & 1) != 0;
  const auto text = dravik::fuzz::as_text(data + 1, size - 1);
  auto parsed = metadata::parse_mods_toml(text, neoforge);
  if (!parsed) {
    check(parsed.error().kind == metadata::ModMetadataError::Kind::Invalid, "refusals are Invalid");
    return 0;
  }
  check(!parsed->id.empty() && parsed->id == dravik::core::text::trim(parsed->id), "the id is trimmed and not blank");
  check(parsed->loader == (neoforge ? metadata::ModJarLoader::NeoForge : metadata::ModJarLoader::Forge),
        "the loader follows the file");
  const auto icons = metadata::mods_toml_icon_candidates(text, parsed->id);
  check(icons.size() >= 2 && icons.back() == "icon.png", "the root icon is the last candidate");
  return 0;
}
