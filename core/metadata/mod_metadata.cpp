/*
 * Maps each loader to its lower-case name; the final return covers a value outside the
 * enumerators.
 */
#include "core/metadata/mod_metadata.hpp"

namespace dravik::core::metadata {

std::string_view loader_name(ModJarLoader loader) {
  switch (loader) {
    case ModJarLoader::Forge:
      return "forge";
    case ModJarLoader::NeoForge:
      return "neoforge";
    case ModJarLoader::Fabric:
      return "fabric";
  }
  return "forge";
}

}  // namespace dravik::core::metadata
