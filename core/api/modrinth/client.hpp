#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/modrinth/records.hpp"
#include "core/api/platform_error.hpp"
#include "core/net/http_client.hpp"

namespace dravik::core::api::modrinth {

inline constexpr std::string_view kBaseUrl = "https://api.modrinth.com/v2";
inline constexpr std::string_view kUserAgent = "Tovrin/1.0.0 (contact@dravik.invalid)";

template <class T>
using Result = PlatformResult<T>;

// Absent values, and values blank after trimming, add no filter.
struct SearchQuery {
  std::string text{};
  std::optional<std::string> game_version{};
  std::optional<std::string> loader{};
  std::optional<std::string> project_type{};
};

// The Modrinth API (no key). Every call blocks on one HTTP request, so run it
// off the event loop; a client is read-only and may be shared. Answers are
// decoded strictly: one that does not fit its record is Decode.
class Client {
 public:
  explicit Client(net::HttpClientOptions options = default_options(), std::string base_url = std::string(kBaseUrl));

  // No User-Agent of the HTTP client's own: the client's is added to each request.
  static net::HttpClientOptions default_options();

  // At most the first 25 hits, in the platform's order.
  Result<std::vector<SearchHit>> search(const SearchQuery& query) const;
  Result<Project> project(std::string_view id_or_slug) const;
  Result<std::vector<Version>> project_versions(std::string_view id_or_slug,
                                                const std::optional<std::string>& game_version,
                                                const std::optional<std::string>& loader) const;
  // Versions by the SHA-1 digest of one of their files.
  Result<std::map<std::string, Version>> version_files(std::span<const std::string> sha1_digests) const;

 private:
  Result<std::string> send(net::HttpRequest request) const;

  std::string base_url_{};
  std::shared_ptr<const net::HttpClient> http_{};
};

}  // namespace dravik::core::api::modrinth
