#pragma once

#include <sys/stat.h>

#include <expected>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs/temp_file.hpp"
#include "server/app_state.hpp"
#include "server/process/properties_locks.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/controllers/files/file_jail.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::routing;

inline constexpr std::string_view kPropertiesFile = "server.properties";
inline constexpr std::string_view kConfigFolderPrefix = "config/";
inline constexpr std::string_view kFileNotFound = "File not found: {}";
using core::fs::kTempPrefix;
inline constexpr std::string_view kHiddenName = "Names starting with \".tmp.\" are reserved for the panel's temporary files: {}";
// A change asked not to replace found its target taken.
inline constexpr std::string_view kTargetExists = "{} already exists.";
// Before the process's umask, as the folders and files a user makes anywhere.
inline constexpr mode_t kFolderMode = 0777;
inline constexpr mode_t kFileMode = 0666;

// The instance's server folder (created when missing), then `text` confined
// to it. Blocking.
std::expected<JailedPath, ApiError> jailed(const AppState& state, std::string_view id, std::string_view text);

// The instance's server folder, then the entry `text` names in it, a link
// there kept as the link (resolve_jailed_entry). Blocking.
std::expected<JailedPath, ApiError> jailed_entry(const AppState& state, std::string_view id, std::string_view text);

// The entry's own metadata (a link's, not its target's); none when nothing is there.
std::expected<std::optional<struct stat>, ApiError> lstat_of(const JailedPath& path);

// A change asked not to replace: 409 "{target} already exists." when
// anything is at `target` (a link there included, never followed).
ApiError target_taken(const JailedPath& target);
std::expected<void, ApiError> refuse_taken(const JailedPath& target);

// How a change treats what is at its target: `replace` absent or true
// replaces it, false refuses (the browser asks the user then).
core::fs::WriteDisposition disposition_of(const std::optional<bool>& replace);

// A confined write's failure: with CreateNew, something at the target is 409
// "{target} already exists."; anything else as jail_error.
ApiError write_error(const core::fs::ConfineError& error, core::fs::WriteDisposition disposition,
                     std::string_view target);

// 400 when a name of `text` starts with the temporary prefix: such entries
// are never listed, so the panel does not make them for a user.
std::expected<void, ApiError> refuse_hidden_names(std::string_view text);

// What lies at `path` (links inside followed); none when nothing does.
// A link that leads out is the jail's 400.
std::expected<std::optional<struct stat>, ApiError> stat_of(const JailedPath& path);

// Held while a change touches the instance's server.properties, so a start's
// forced rewrite of that file cannot undo it; empty for other paths.
// 409 when another change keeps it.
std::expected<std::optional<process::PropertiesLock>, ApiError> lock_if_properties(
    const AppState& state, const JailedPath& path, const JailedPath* other = nullptr);

// The manifest forms of a request path: every backslash a "/"; the config
// form also without a leading "config/".
std::string slash_form(std::string_view text);
std::string config_form(std::string_view text);

// Where the launcher fetches each config row's file from, relative to the
// server folder: config/<row> when that file exists, else <row>. Taken
// before a folder is removed or moved, so the rows inside it are known.
std::map<std::string, std::string, std::less<>> config_row_locations(const AppState& state, std::string_view id,
                                                                     const JailedPath& any);

// Everything from the descriptor's position to its end, but never more than
// `limit` + 1 bytes: a longer result means the file is past the limit.
std::expected<std::string, std::error_code> read_capped(int fd, std::uint64_t limit);

// True when `path` ("/"-separated) is `folder` or lies below it.
bool is_within(std::string_view path, std::string_view folder);

}  // namespace dravik::server::web::controllers::files
