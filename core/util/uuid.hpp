#pragma once

#include <string>
#include <string_view>

namespace dravik::core::util {

// A random (version 4) UUID in its 36-character lower-case text form,
// e.g. "1b4e28ba-2fa1-4d2b-883f-0016d3cca427".
std::string uuid_v4();

// Whether `text` is exactly such a text: what uuid_v4 gives, and nothing else.
bool is_uuid_v4(std::string_view text);

}  // namespace dravik::core::util
