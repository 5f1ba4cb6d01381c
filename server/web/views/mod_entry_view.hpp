#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "core/export/bill_of_materials.hpp"

namespace dravik::server::web::views {

// Where a Modrinth project page lives; "/mod/<slug or id>" is appended.
inline constexpr std::string_view kModrinthSite = "https://modrinth.com";

// The mod entry object of a client sync manifest: empty texts for a missing
// author, description, icon and warning; the file name for a missing title;
// null for the other absent members. `sha256` is never shown. `projectUrl`
// is the entry's own (even empty), else a Modrinth page built from the slug
// (even empty) or id when the origin is exactly "modrinth", else null.
nlohmann::json render_mod_entry(const core::export_::ModEntry& entry);

}  // namespace dravik::server::web::views
