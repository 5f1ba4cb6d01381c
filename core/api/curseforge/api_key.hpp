#pragma once

#include <string>
#include <string_view>

namespace dravik::core::api::curseforge {

// A key as pasted into settings or a .env file: white space trimmed, then
// every surrounding '"', then every surrounding '\'' removed (white space is
// not trimmed again). Empty means no key.
std::string normalize_api_key(std::string_view key);

}  // namespace dravik::core::api::curseforge
