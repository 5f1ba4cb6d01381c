#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_client.hpp"
#include "server/updater/update_manifest.hpp"

namespace dravik::server::updater {

// This program's own version.
inline constexpr std::string_view kCurrentVersion = "0.4.21";
// The maker's update host, a subdomain of a trusted download host. It is a
// reserved placeholder name until a release host exists: while the base URL
// names it, no request is made and there is no update.
inline constexpr std::string_view kPlaceholderUpdateHost = "updates.dravik.invalid";
inline constexpr std::string_view kUpdateBaseUrl = "https://updates.dravik.invalid";
inline constexpr std::string_view kManifestPath = "/updates/server/latest.json";
// A manifest is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// One exchange, from the request to the end of the body.
inline constexpr std::chrono::seconds kUpdateRequestTimeout{30};

inline constexpr std::string_view kManifestHostRefused = "Update manifest host is not on the CDN allowlist";

// True when the URL's host is the placeholder update host (any letter case,
// a trailing dot ignored); text that does not parse is not.
bool names_placeholder_update_host(std::string_view url);

// The client settings every check and apply starts from: a 30 s limit on the
// whole exchange and no headers of its own.
core::net::HttpClientOptions update_client_options(core::net::HttpClientOptions base = {});

// No update (none) or the manifest of a strictly newer release. Errors:
// kManifestHostRefused; "Failed to check update: {}" when no answer came;
// "Invalid update manifest: {}" for an oversized or invalid body; the
// version parser's message for a version that does not parse. A status
// outside 2xx is no update. Every redirect must stay on trusted hosts.
std::expected<std::optional<ServerUpdateManifest>, std::string> fetch_update_manifest(
    const core::net::HttpClient& client, std::string_view manifest_url);

}  // namespace dravik::server::updater
