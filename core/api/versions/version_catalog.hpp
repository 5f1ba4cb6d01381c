#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/versions/loader_lists.hpp"
#include "core/api/versions/mojang_versions.hpp"
#include "core/net/http_options.hpp"

namespace dravik::core::api::versions {

// How long a fetched Mojang manifest, Forge promotions document or NeoForge
// version list is served before it is fetched again.
inline constexpr std::chrono::seconds kCatalogFreshFor{600};
inline constexpr std::chrono::seconds kCatalogRequestTimeout{15};

struct VersionCatalogOptions {
  // Every request; start-up sets the 15-second whole-request timeout.
  core::net::HttpClientOptions http{};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The game and loader versions the browser offers, from the public
// metadata. Mojang, Forge and NeoForge documents are kept for
// kCatalogFreshFor; Fabric and Quilt are asked on every call. A failed
// refresh is an error (the stale copy is never served) and leaves the cache
// as it was. Blocking (network): call from a worker. Thread-safe; no lock is
// held during a request.
class VersionCatalog {
 public:
  explicit VersionCatalog(VersionCatalogOptions options) : options_(std::move(options)) {}

  // `generation`, when given, receives the number of the manifest the list
  // came from (each fetch stores the next number).
  std::expected<std::vector<MojangVersionEntry>, std::string> minecraft_versions(bool include_snapshots,
                                                                                 std::uint64_t* generation = nullptr);
  // The number of the cached manifest while it is fresh; nothing when the
  // next request would fetch. Never waits on the network, so a warm reply
  // rendered from that manifest may be served on the event loop.
  std::optional<std::uint64_t> fresh_minecraft_generation();
  // `loader` is trimmed and ASCII-lower-cased; `mc_version` is used as sent.
  std::expected<LoaderVersionList, std::string> loader_versions(std::string_view loader,
                                                                std::string_view mc_version);

 private:
  template <class T>
  struct Cached {
    std::mutex mutex;
    std::optional<T> value;
    std::optional<std::chrono::steady_clock::time_point> fetched_at;
    std::uint64_t generation = 0;
  };

  template <class T>
  bool is_fresh(const Cached<T>& cache) const;
  template <class T>
  std::optional<T> fresh_copy(Cached<T>& cache, std::uint64_t* generation = nullptr);
  // Returns the stored value's generation.
  template <class T>
  std::uint64_t store(Cached<T>& cache, const T& value);

  std::expected<std::vector<MojangVersionEntry>, std::string> fetch_manifest(std::uint64_t* generation);
  std::expected<nlohmann::json, std::string> forge_promotions();
  std::expected<std::vector<std::string>, std::string> neoforge_metadata();
  std::expected<LoaderVersionList, std::string> meta_loader_versions(bool quilt, std::string_view mc_version);

  VersionCatalogOptions options_;
  Cached<std::vector<MojangVersionEntry>> minecraft_;
  Cached<nlohmann::json> forge_promotions_;
  Cached<std::vector<std::string>> neoforge_;
};

}  // namespace dravik::core::api::versions
