#include "core/metadata/jar_manifest.hpp"

#include "core/text/whitespace.hpp"

namespace dravik::core::metadata {

bool manifest_declares_mod_type(std::string_view manifest) {
  while (!manifest.empty()) {
    const auto end = manifest.find('\n');
    std::string_view line = manifest.substr(0, end);
    manifest = end == std::string_view::npos ? std::string_view{} : manifest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string trimmed = text::trim(line);
    if (trimmed.starts_with("FMLModType:") || trimmed.starts_with("ModType:")) return true;
  }
  return false;
}

}  // namespace dravik::core::metadata
