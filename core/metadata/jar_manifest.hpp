#pragma once

#include <string_view>

namespace dravik::core::metadata {

// True when a line of a jar manifest declares a mod type ("FMLModType:" or
// "ModType:"), which marks a library the loader must still load.
bool manifest_declares_mod_type(std::string_view manifest);

}  // namespace dravik::core::metadata
