#pragma once

// File names taken from requests for mod jars and packs: one safe component
// that can never leave its folder or name a Windows device.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace dravik::core::export_ {

inline constexpr std::string_view kFilenameRequired = "filename is required";
// Room is left below the file system's 255 bytes for the forms the panel
// derives from a name (a ".disabled" suffix, a temporary file's prefix).
inline constexpr std::size_t kMaxFilenameBytes = 200;
inline constexpr std::string_view kFilenameTooLong = "filename is too long (at most 200 bytes)";

// True for CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 (`stem` already upper-cased).
bool is_reserved_device_name(std::string_view stem);

// Keeps the last path component, maps every character but [A-Za-z0-9._-] to
// `_`, ensures a ".jar" ending and prefixes reserved device names with
// "file_". Error (a bad request): "filename is required" for empty text,
// `kFilenameTooLong` for a safe name past `kMaxFilenameBytes`.
std::expected<std::string, std::string> sanitize_mod_filename(std::string_view name);
// The same for packs, ending in ".zip" (".jar" becomes ".zip").
std::expected<std::string, std::string> sanitize_pack_filename(std::string_view name);

}  // namespace dravik::core::export_
