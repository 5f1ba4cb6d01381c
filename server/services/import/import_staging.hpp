#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dravik::server::services {

inline constexpr std::string_view kStagingFolderName = ".staging";
inline constexpr std::string_view kUnpackedFolderName = "unpacked";
inline constexpr std::string_view kFlattenFolderName = "temp_flatten";
// Uploads wait in the staging root under this prefix until analysed.
inline constexpr std::string_view kUploadFilePrefix = "dravik_import_";

// A fresh random (version 4) UUID, hyphenated, lower-case.
std::string draw_import_id();
// A hyphenated lower-case UUID: the only names an import folder can have.
bool is_import_id(std::string_view text);

}  // namespace dravik::server::services
