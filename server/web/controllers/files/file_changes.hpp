#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/app_state.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/controllers/files/file_requests.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::routing;

// The changing file routes of one instance's server folder. Each confines
// its paths to the folder, keeps the instance's manifest rows in step and
// answers the reply's members in byte order. `user` is named in the audit
// lines. All blocking.

// {"path", "sha1", "size", "success"}: the text written through a ".tmp."
// file renamed over the target.
std::expected<nlohmann::json, ApiError> save_file_content(const AppState& state, std::string_view id,
                                                          const SaveContentRequest& request, std::string_view user);
// {"path", "success"}: a new folder, or a new file with the content.
std::expected<nlohmann::json, ApiError> create_file(const AppState& state, std::string_view id,
                                                    const CreateFileRequest& request, std::string_view user);
// {"success"}: a file, or a folder with everything in it.
std::expected<nlohmann::json, ApiError> delete_path(const AppState& state, std::string_view id,
                                                    const PathRequest& request, std::string_view user);
// {"success"}: a file, or a folder merged into the destination. With
// `replace` false, anything at the destination (a link included) is 409 and
// stays: the file is renamed, the folder made, only where nothing is.
std::expected<nlohmann::json, ApiError> copy_path(const AppState& state, std::string_view id,
                                                  const CopyMoveRequest& request);
// {"success"}: renamed within the server folder; with `replace` false, a
// rename that never replaces (409 when anything is at the destination).
std::expected<nlohmann::json, ApiError> move_path(const AppState& state, std::string_view id,
                                                  const CopyMoveRequest& request);
// {"entry", "synced"}: the file's manifest row added or removed.
std::expected<nlohmann::json, ApiError> toggle_sync(const AppState& state, std::string_view id,
                                                    const PathRequest& request);

}  // namespace dravik::server::web::controllers::files
