#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "core/api/curseforge/records.hpp"
#include "core/api/modrinth/records.hpp"

namespace dravik::server::web::views {

// Where CurseForge project pages live when a mod names no website of its own.
inline constexpr std::string_view kCurseForgeSite = "https://www.curseforge.com";

// The browser's views of platform records: camelCase members in byte order,
// never left out. None of them fails.

// One Modrinth search hit. `projectUrl` is the Modrinth page of the slug when
// it is not blank (inserted untrimmed), else of the project id.
nlohmann::json render_modrinth_hit(const core::api::modrinth::SearchHit& hit);

// One Modrinth version with the file a download takes: the first primary
// file, else the first; null when the version lists none. `sha1` is null when
// the platform lists none.
nlohmann::json render_modrinth_version(const core::api::modrinth::Version& version);

// One CurseForge search hit. `author` joins the non-blank author names with
// ", "; `gameVersions` concatenates those of the latest files (repeats kept);
// `iconUrl` is the logo's thumbnail, else its full image, else null;
// `websiteUrl` and `projectUrl` are the mod's own website, else the CurseForge
// page of the slug, else of the id.
nlohmann::json render_curseforge_mod(const core::api::curseforge::Mod& mod);

// One file of a CurseForge mod: its display name also as `name` and
// `versionNumber`, its id as a number (`fileId`) and as text (`id`).
nlohmann::json render_curseforge_file(const core::api::curseforge::File& file);

}  // namespace dravik::server::web::views
