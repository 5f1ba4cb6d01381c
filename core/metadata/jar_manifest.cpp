/*
 * Scans a manifest line by line for a mod type key; the match is case-sensitive and ignores the
 * value, so an empty one counts too.
 */
#include "core/metadata/jar_manifest.hpp"

#include "core/text/lines.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::metadata {

bool manifest_declares_mod_type(std::string_view manifest) {
  for (const std::string_view line : text::split_lines(manifest)) {
    const std::string trimmed = text::trim(line);
    if (trimmed.starts_with("FMLModType:") || trimmed.starts_with("ModType:")) return true;
  }
  return false;
}

}  // namespace dravik::core::metadata
