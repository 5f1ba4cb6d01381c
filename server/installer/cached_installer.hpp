#pragma once

#include <filesystem>
#include <string_view>

#include "server/installer/install_context.hpp"

namespace dravik::server::installer {

// Puts the installer jar at `url` into `jar` in the installer cache, unless
// the copy there still matches the digest kept beside it ("<jar>.sha1").
// A fresh download is checked against the published ".sha1" when there is
// one; its digest is then kept beside it, so a damaged copy is fetched again.
InstallResult fetch_cached_installer(const InstallContext& context, std::string_view name, std::string_view url,
                                     const std::filesystem::path& jar);

}  // namespace dravik::server::installer
