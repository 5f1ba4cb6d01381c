#pragma once

// The jar names every mod operation uses: a caller's text becomes one safe
// component of the mods folder before anything touches the disk.

#include <expected>
#include <string>
#include <string_view>

#include "server/services/mods/mod_service_error.hpp"

namespace dravik::server::services {

// core::export_::sanitize_mod_filename with its refusal ("filename is
// required", for empty text) as a bad request.
std::expected<std::string, ModServiceError> sanitize_mod_filename(std::string_view name);

// True when `filename` is already its own safe form. Only such names may be
// used to touch a file: a manifest row from an import or a snapshot may name
// anything.
bool is_sanitised_mod_filename(std::string_view filename);

// True for CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 (`upper_stem` already upper-cased).
bool is_reserved_device_name(std::string_view upper_stem);

}  // namespace dravik::server::services
