#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/fs/confined_path.hpp"
#include "server/app_state.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::routing;

// Larger files are not opened in the editor.
inline constexpr std::uint64_t kMaxEditableBytes = 10 * 1024 * 1024;

// The listing of one folder of the instance's server folder as JSON text:
// {"currentPath", "files": [...]}, folders first, then by lower-cased name.
// Each entry's path is its own, a link's too. Written straight into the
// reply's string; at most two listings of large folders run at once.
// Blocking.
std::expected<std::string, ApiError> list_files(const AppState& state, std::string_view id, std::string_view path);

// {"path", "content", "size"} of a UTF-8 text file of at most 10 MiB. Blocking.
std::expected<nlohmann::ordered_json, ApiError> read_file_content(const AppState& state, std::string_view id,
                                                                  std::string_view path);

// An opened file to send as a download.
struct Download {
  core::fs::OwnedFd file;
  std::uint64_t length = 0;
  std::string name;  // for Content-Disposition
  std::string content_type;
};

// Opens a regular file for download and writes the audit line naming `user`.
// Blocking.
std::expected<Download, ApiError> open_download(const AppState& state, std::string_view id, std::string_view path,
                                                std::string_view user);

}  // namespace dravik::server::web::controllers::files
