#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace dravik::core::json {

// JSON text written byte for byte as serde_json writes it: strings escape
// only `"`, `\`, \b \t \n \f \r and \u00xx for other control characters,
// everything else stays raw UTF-8 (invalid UTF-8 becomes U+FFFD); floats use
// serde's shortest form ("20.0", "1e16"; NaN and infinities become null);
// no trailing newline.

// serde_json::to_string_pretty: two-space indent, "key": value.
std::string to_pretty(const nlohmann::ordered_json& value);
std::string to_pretty(const nlohmann::json& value);
// serde_json::to_string.
std::string to_compact(const nlohmann::ordered_json& value);
std::string to_compact(const nlohmann::json& value);
// Compact with object members sorted by key bytes at every depth (arrays keep
// their order), as serde_json writes its Value: a stable form for digests.
std::string to_sorted_compact(const nlohmann::ordered_json& value);
std::string to_sorted_compact(const nlohmann::json& value);

// Appends `text` as a JSON string in the form above, for replies written
// piece by piece (a listing of hundreds of thousands of rows) without a
// value tree per row.
void append_quoted(std::string& out, std::string_view text);

}  // namespace dravik::core::json
