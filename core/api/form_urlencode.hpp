#pragma once

#include <string>
#include <string_view>

namespace dravik::core::api {

// application/x-www-form-urlencoded bytes as the WHATWG URL Standard writes
// them: A-Z a-z 0-9 * - . _ kept, blank as "+", every other byte as %XX.
std::string form_urlencode(std::string_view value);

}  // namespace dravik::core::api
