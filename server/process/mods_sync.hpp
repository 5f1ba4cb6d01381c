#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace dravik::server::process {

using ClientOnlyMods = std::set<std::string, std::less<>>;

// The file names that bom.json marks as client-only. A missing, unreadable
// or unparsable manifest, or a link at its name, gives none; nothing is
// logged.
ClientOnlyMods read_client_only_mods(const std::filesystem::path& bom_path);

// Makes `target` mirror the regular files at the top of `source`, leaving
// out client-only names, and deletes every other regular file in `target`
// (and every link there, the link itself). `target` (the server's "mods")
// is opened without following a link, and every copy, rename and removal is
// made relative to that open folder: a link in its place is removed and a
// real folder made instead; another kind of entry fails with
// errc::not_a_directory. Its parent (the server folder) is created when
// missing.
// A file counts as current when size and modification time both match;
// otherwise it is copied through a temporary file renamed over the
// destination (a link planted there is replaced, never followed), with the
// source's read, write and execute bits (never set-user-ID, set-group-ID or
// sticky) and modification time. Returns the number of mirrored names, or
// the first error.
std::expected<std::size_t, std::error_code> sync_server_mods(const std::filesystem::path& source,
                                                              const std::filesystem::path& target,
                                                              const ClientOnlyMods& client_only);

}  // namespace dravik::server::process
