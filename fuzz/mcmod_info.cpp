// mcmod.info: parsed or refused as Invalid; an accepted file has a trimmed,
// non-blank id and the legacy loader.

#include "core/metadata/mcmod_info.hpp"
#include "core/text/whitespace.hpp"
#include "fuzz/fuzz_check.hpp"

namespace metadata = dravik::core::metadata;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = metadata::parse_mcmod_info(dravik::fuzz::as_text(data, size));
  if (!parsed) {
    check(parsed.error().kind == metadata::ModMetadataError::Kind::Invalid, "refusals are Invalid");
    return 0;
  }
  check(!parsed->id.empty() && parsed->id == dravik::core::text::trim(parsed->id), "the id is trimmed and not blank");
  check(parsed->loader == metadata::ModJarLoader::Forge && !parsed->icon, "legacy mods are Forge without icon");
  return 0;
}
