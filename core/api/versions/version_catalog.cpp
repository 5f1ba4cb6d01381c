/*
 * Answers which game and loader versions exist by downloading public metadata and handing it to
 * the list readers. A request for a cached document first tries a fresh copy under that cache's
 * lock, then fetches without the lock, parses, and stores the result only on success. Failures
 * travel up as ready-made sentences, chosen by the Messages set of the document concerned. Loader
 * requests branch on the normalised loader name.
 */
#include "core/api/versions/version_catalog.hpp"

#include <fmt/format.h>

#include "core/api/versions/upstream_urls.hpp"
#include "core/model/version_text.hpp"
#include "core/net/http_client.hpp"
#include "core/net/status_text.hpp"
#include "core/net/trusted_hosts.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::api::versions {
namespace {

// Passed to the client with each request as the limit on the response body.
constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;

// The sentences of one outside document's failures.
struct Messages {
  // Used as it stands, without a placeholder, both for the check before the request and for the
  // client's own refusal.
  std::string_view refused;
  std::string_view failed;  // "{}": the client's description
  std::string_view status;  // "{}": "404 Not Found"
  std::string_view unreadable;  // "{}": the reader's description
};

// These patterns are formatted through fmt::runtime, so the compiler does not check them: a
// placeholder without a matching argument would throw at run time.
constexpr Messages kMojang{"Mojang manifest URL failed SSRF check", "Failed to fetch Mojang manifest: {}",
                           "Mojang manifest returned HTTP {}", "Failed to parse Mojang manifest: {}"};
constexpr Messages kFabric{"Fabric meta URL failed SSRF check", "Failed to fetch Fabric loader versions: {}",
                           "Fabric meta returned HTTP {}", "Invalid Fabric JSON: {}"};
constexpr Messages kQuilt{"Quilt meta URL failed SSRF check", "Failed to fetch Quilt loader versions: {}",
                          "Quilt meta returned HTTP {}", "Invalid Quilt JSON: {}"};
constexpr Messages kForge{"Forge promotions URL failed SSRF check", "Failed to fetch Forge promotions: {}",
                          "Forge promotions returned HTTP {}", "Failed to parse Forge promotions JSON: {}"};
constexpr Messages kNeoForge{"NeoForge Maven metadata URL failed SSRF check",
                             "Failed to fetch NeoForge Maven metadata: {}", "NeoForge Maven metadata returned HTTP {}",
                             "Failed to read NeoForge Maven XML: {}"};

// Checks the address, sends one request and returns the body only for a status in 200..299; every
// other outcome becomes a sentence from messages.
std::expected<std::string, std::string> fetch_text(const core::net::HttpClientOptions& options, std::string_view url,
                                                   const Messages& messages) {
  if (!core::net::is_trusted_download_url(url)) return std::unexpected(std::string(messages.refused));
  const core::net::HttpClient client(options);
  auto response = client.request(
      {.url = std::string(url), .trust = core::net::TrustPolicy::TrustedHostsOnly}, kMaxDocumentBytes);
  if (!response) {
    // The client applies the trusted-hosts rule itself as well, and its refusal reads the same as
    // the one above.
    if (response.error().kind == core::net::HttpErrorKind::UntrustedUrl) {
      return std::unexpected(std::string(messages.refused));
    }
    return std::unexpected(fmt::format(fmt::runtime(messages.failed), response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(fmt::format(fmt::runtime(messages.status), core::net::status_text(response->status)));
  }
  return std::move(response->body);
}

std::expected<nlohmann::json, std::string> fetch_json(const core::net::HttpClientOptions& options,
                                                      std::string_view url, const Messages& messages) {
  auto text = fetch_text(options, url, messages);
  if (!text) return std::unexpected(std::move(text.error()));
  // The parser reports malformed text by throwing; catching it here keeps callers on the expected
  // path.
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(fmt::format(fmt::runtime(messages.unreadable), error.what()));
  }
}

// Starts a list with no versions and nothing preselected, echoing the names it was asked for.
LoaderVersionList list_for(std::string_view loader, std::string_view mc_version) {
  return LoaderVersionList{std::string(loader), std::string(mc_version), {}, std::nullopt};
}

}  // namespace

// Called with the cache's lock held.
template <class T>
bool VersionCatalog::is_fresh(const Cached<T>& cache) const {
  if (!cache.value || !cache.fetched_at) return false;
  const auto elapsed = options_.now() - *cache.fetched_at;
  // Whole seconds; an instant in the future counts as age 0.
  const auto age = elapsed.count() < 0 ? std::chrono::seconds(0)
                                       : std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Fractions are cut off before the comparison: 599.9 seconds counts as 599 and is still fresh,
  // while 600 is not.
  return age < kCatalogFreshFor;
}

// The value is copied while the lock is held, so the caller can use or move it freely afterwards.
// The generation is read under the same lock and therefore belongs to that copy.
template <class T>
std::optional<T> VersionCatalog::fresh_copy(Cached<T>& cache, std::uint64_t* generation) {
  std::lock_guard lock(cache.mutex);
  if (!is_fresh(cache)) return std::nullopt;
  if (generation) *generation = cache.generation;
  return *cache.value;
}

// Value, time and number change under one lock, so no reader can pair a new value with an old
// number. The first store returns 1, which leaves 0 for a cache that was never filled.
template <class T>
std::uint64_t VersionCatalog::store(Cached<T>& cache, const T& value) {
  const auto now = options_.now();
  std::lock_guard lock(cache.mutex);
  cache.value = value;
  cache.fetched_at = now;
  return ++cache.generation;
}

// The lock is free during the download, so two callers that both find the cache stale each fetch,
// and the later store wins. On failure generation is left untouched.
std::expected<std::vector<MojangVersionEntry>, std::string> VersionCatalog::fetch_manifest(std::uint64_t* generation) {
  if (auto cached = fresh_copy(minecraft_, generation)) return std::move(*cached);
  auto text = fetch_text(options_.http, kMojangManifestUrl, kMojang);
  if (!text) return std::unexpected(std::move(text.error()));
  auto entries = read_mojang_manifest(*text);
  if (!entries) return std::unexpected(fmt::format(fmt::runtime(kMojang.unreadable), entries.error().message));
  // store takes a const reference and copies, so the entries can still be moved out below.
  const auto stored = store(minecraft_, *entries);
  if (generation) *generation = stored;
  return std::move(*entries);
}

std::optional<std::uint64_t> VersionCatalog::fresh_minecraft_generation() {
  std::lock_guard lock(minecraft_.mutex);
  if (!is_fresh(minecraft_)) return std::nullopt;
  return minecraft_.generation;
}

std::expected<std::vector<MojangVersionEntry>, std::string> VersionCatalog::minecraft_versions(
    bool include_snapshots, std::uint64_t* generation) {
  auto entries = fetch_manifest(generation);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // The cache holds the unfiltered manifest, so one download serves requests with and without
  // snapshots.
  return filter_minecraft_versions(std::move(*entries), include_snapshots);
}

// The whole document is cached, covering all game versions; loader_versions picks out the
// requested one on each call.
std::expected<nlohmann::json, std::string> VersionCatalog::forge_promotions() {
  if (auto cached = fresh_copy(forge_promotions_)) return std::move(*cached);
  auto document = fetch_json(options_.http, kForgePromotionsUrl, kForge);
  if (!document) return document;
  store(forge_promotions_, *document);
  return document;
}

std::expected<std::vector<std::string>, std::string> VersionCatalog::neoforge_metadata() {
  if (auto cached = fresh_copy(neoforge_)) return std::move(*cached);
  auto text = fetch_text(options_.http, kNeoForgeMetadataUrl, kNeoForge);
  if (!text) return std::unexpected(std::move(text.error()));
  // Bytes that are not valid UTF-8 are replaced before the line scan instead of failing the
  // request. Text without a version line gives an empty list.
  auto versions = read_maven_versions(core::text::from_utf8_lossy(*text));
  store(neoforge_, versions);
  return versions;
}

std::expected<LoaderVersionList, std::string> VersionCatalog::meta_loader_versions(bool quilt,
                                                                                   std::string_view mc_version) {
  auto list = list_for(quilt ? "quilt" : "fabric", mc_version);
  // The game version goes into the URL's path: one outside the version
  // rule cannot name a loader list, so it has none.
  if (!core::model::is_version_text(mc_version)) return list;
  const auto& messages = quilt ? kQuilt : kFabric;
  const auto url = fmt::format("{}/versions/loader/{}", quilt ? kQuiltMetaBase : kFabricMetaBase, mc_version);
  auto document = fetch_json(options_.http, url, messages);
  if (!document) return std::unexpected(std::move(document.error()));
  // read_meta_loader_versions ignores anything but an array, so without this test an object would
  // pass for an empty list. For Fabric it gives "Invalid Fabric JSON: expected an array, found
  // object".
  if (!document->is_array()) {
    return std::unexpected(
        fmt::format(fmt::runtime(messages.unreadable), fmt::format("expected an array, found {}", document->type_name())));
  }
  read_meta_loader_versions(*document, list);
  return list;
}

std::expected<LoaderVersionList, std::string> VersionCatalog::loader_versions(std::string_view loader,
                                                                              std::string_view mc_version) {
  // The normalised name is also the one returned in the list and quoted in the error below.
  const std::string name = core::text::ascii_lower(core::text::trim(loader));
  if (name == "fabric" || name == "quilt") return meta_loader_versions(name == "quilt", mc_version);
  if (name == "forge") {
    auto document = forge_promotions();
    if (!document) return std::unexpected(std::move(document.error()));
    auto list = list_for(name, mc_version);
    read_forge_promotions(*document, mc_version, list);
    return list;
  }
  if (name == "neoforge") {
    auto all = neoforge_metadata();
    if (!all) return std::unexpected(std::move(all.error()));
    auto list = list_for(name, mc_version);
    select_neoforge_versions(*all, mc_version, list);
    return list;
  }
  // Answered without any request, as there are no loader versions to list.
  if (name == "vanilla") {
    auto list = list_for(name, mc_version);
    list.recommended = std::string();
    return list;
  }
  return std::unexpected(fmt::format("Unknown loader type: {}", name));
}

}  // namespace dravik::core::api::versions
