#pragma once

#include <array>
#include <boost/url/url_view.hpp>
#include <span>
#include <string_view>

namespace dravik::core::net {

// Hosts an outgoing download may come from; each also admits its subdomains.
inline constexpr std::array<std::string_view, 16> kTrustedDownloadHosts{
    "dravik.invalid",  // the panel's own update and content hosts (placeholder name)
    "cdn.modrinth.com",    "edge.forgecdn.net",        "mediafilez.forgecdn.net",
    "maven.neoforged.net", "maven.minecraftforge.net", "files.minecraftforge.net",
    "meta.fabricmc.net",   "maven.fabricmc.net",       "meta.quiltmc.org",
    "maven.quiltmc.org",   "piston-meta.mojang.com",   "piston-data.mojang.com",
    "launcher.mojang.com", "launchermeta.mojang.com",  "api.adoptium.net",
};

// True when the URL is https, names no port other than 443, and its host is a
// registered name (never an IP address) equal to a trusted host or ending in
// "." followed by one, compared without regard to ASCII case. User name,
// password, path and query are not looked at. Text that does not parse as an
// absolute URL is untrusted.
bool is_trusted_download_url(std::string_view url);

// The same check on a URL already parsed, so a caller can check exactly the
// URL it then fetches.
bool is_trusted_download_url(boost::urls::url_view url);

}  // namespace dravik::core::net
