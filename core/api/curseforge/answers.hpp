#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/api/curseforge/records.hpp"
#include "core/api/platform_error.hpp"

namespace dravik::core::api::curseforge {

// List answers, {"data":[...]} or {"data":{"data":[...]}}: anything else, or a
// list with one record that does not decode, gives an empty list (logged when
// the answer was not JSON or its list did not decode).
std::vector<Mod> read_mod_list(std::string_view body);
std::vector<File> read_file_list(std::string_view body);

// Single-record answers {"data": record}: Decode when the body or the record
// cannot be read, Status 404 with `not_found` when there is no "data".
PlatformResult<Mod> read_mod_answer(std::string_view body, std::string not_found);
PlatformResult<File> read_file_answer(std::string_view body, std::string not_found);

// The decodable files of {"data":{"exactMatches":[{"file":...}]}}; Decode
// only when the body is not JSON.
PlatformResult<std::vector<File>> read_fingerprint_matches(std::string_view body);

}  // namespace dravik::core::api::curseforge
