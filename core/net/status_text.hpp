#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::core::net {

// The canonical reason phrase of an HTTP status code ("Not Found" for 404),
// or nothing for a code without one.
std::optional<std::string_view> canonical_reason(int status);

// The code and its reason, e.g. "404 Not Found"; a code without a canonical
// reason reads "599 <unknown status code>".
std::string status_text(int status);

}  // namespace dravik::core::net
