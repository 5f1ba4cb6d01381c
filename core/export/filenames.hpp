#pragma once

// File names taken from requests for mod jars and packs: one safe component
// that can never leave its folder or name a Windows device.

#include <expected>
#include <string>
#include <string_view>

namespace dravik::core::export_ {

inline constexpr std::string_view kFilenameRequired = "filename is required";

// True for CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 (`stem` already upper-cased).
bool is_reserved_device_name(std::string_view stem);

// Keeps the last path component, maps every character but [A-Za-z0-9._-] to
// `_`, ensures a ".jar" ending and prefixes reserved device names with
// "file_". Error (a bad request): "filename is required" for empty text.
std::expected<std::string, std::string> sanitize_mod_filename(std::string_view name);
// The same for packs, ending in ".zip" (".jar" becomes ".zip").
std::expected<std::string, std::string> sanitize_pack_filename(std::string_view name);

}  // namespace dravik::core::export_
