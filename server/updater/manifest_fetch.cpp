/*
 * Asks the update host for its manifest and decides whether it offers a newer release.
 * fetch_update_manifest goes from address check to request, status, parsing and version
 * comparison, and the first step that fails or finds nothing new ends it. The other two functions
 * prepare the call: one recognises the placeholder host, the other sets the time limit.
 */
#include "server/updater/manifest_fetch.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/net/trusted_hosts.hpp"
#include "core/text/case.hpp"
#include "core/util/semver.hpp"

namespace dravik::server::updater {

bool names_placeholder_update_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string host = core::text::ascii_lower(parsed->encoded_host());
  // Only one dot is dropped, so "updates.dravik.invalid." matches and the same name with two dots
  // does not.
  if (host.ends_with('.')) host.pop_back();
  return host == kPlaceholderUpdateHost;
}

core::net::HttpClientOptions update_client_options(core::net::HttpClientOptions base) {
  auto options = std::move(base);
  // A total timeout already set in `base` is overwritten; its other settings are kept.
  options.total_timeout = kUpdateRequestTimeout;
  return options;
}

std::expected<std::optional<ServerUpdateManifest>, std::string> fetch_update_manifest(
    const core::net::HttpClient& client, std::string_view manifest_url) {
  if (!core::net::is_trusted_download_url(manifest_url)) return std::unexpected(std::string(kManifestHostRefused));
  core::net::HttpRequest request;
  request.url = manifest_url;
  request.trust = core::net::TrustPolicy::TrustedHostsOnly;
  auto response = client.request(request, kMaxManifestBytes);
  if (!response) {
    const auto& error = response.error();
    // Here a server did answer, so the fault is reported as the manifest's and not as a failed
    // check.
    if (error.kind == core::net::HttpErrorKind::BodyTooLarge) {
      return std::unexpected(fmt::format("Invalid update manifest: {}", error.message));
    }
    return std::unexpected(fmt::format("Failed to check update: {}", error.message));
  }
  if (response->status < 200 || response->status > 299) return std::nullopt;

  auto manifest = read_update_manifest(response->body);
  if (!manifest) return std::unexpected(fmt::format("Invalid update manifest: {}", manifest.error().message));
  auto current = core::util::parse_semver(kCurrentVersion);
  if (!current) return std::unexpected(current.error());
  auto offered = core::util::parse_semver(manifest->version);
  if (!offered) return std::unexpected(offered.error());
  // Equal and older versions both count as no update: against 0.4.21, an offered 0.4.21 or 0.4.20
  // gives none and 0.4.22 gives the manifest.
  if (core::util::compare_semver(*offered, *current) <= 0) return std::nullopt;
  return std::move(*manifest);
}

}  // namespace dravik::server::updater
