#pragma once

#include <string>

namespace dravik::core::util {

// A random (version 4) UUID in its 36-character lower-case text form,
// e.g. "1b4e28ba-2fa1-4d2b-883f-0016d3cca427".
std::string uuid_v4();

}  // namespace dravik::core::util
