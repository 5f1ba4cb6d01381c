#pragma once

// The names and paths a fix request carries are checked before anything is
// touched: a fix may only reach a jar of the instance's mods folder or a
// file of its server's config folder.

#include <expected>
#include <string>
#include <string_view>

namespace dravik::server::services::crash_analyzer {

inline constexpr std::string_view kConfigFolderPrefix = "config/";

// `name` when it is one plain jar name, already in its sanitised form;
// otherwise the sentence refusing it.
std::expected<std::string, std::string> confined_jar_name(std::string_view name);

// `path` when it is a configuration file beneath the server's config folder
// that may be synchronised (an allowed extension) and written in its clean
// form; otherwise the sentence refusing it.
std::expected<std::string, std::string> confined_config_path(std::string_view path);

// `path` when it is a clean relative path beneath the config folder (any
// name, so a ".bak" copy qualifies); otherwise the refusal.
std::expected<std::string, std::string> confined_backup_path(std::string_view path);

}  // namespace dravik::server::services::crash_analyzer
