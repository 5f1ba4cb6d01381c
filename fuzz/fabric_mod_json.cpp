// fabric.mod.json: parsed or refused as Invalid, never a crash; an accepted
// file has a non-blank id, and its icon candidates always end with the two
// usual places.

#include "core/metadata/fabric_mod_json.hpp"
#include "core/text/whitespace.hpp"
#include "fuzz/fuzz_check.hpp"

namespace metadata = dravik::core::metadata;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  auto parsed = metadata::parse_fabric_mod_json(text);
  if (!parsed) {
    check(parsed.error().kind == metadata::ModMetadataError::Kind::Invalid, "refusals are Invalid");
    return 0;
  }
  check(!dravik::core::text::trim(parsed->id).empty(), "the id is not blank");
  const auto icons = metadata::fabric_icon_candidates(text, parsed->id);
  check(icons.size() >= 2 && icons.back() == "icon.png", "the root icon is the last candidate");
  return 0;
}
