#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/curseforge/records.hpp"
#include "core/api/platform_error.hpp"
#include "core/net/http_client.hpp"

namespace dravik::core::api::curseforge {

inline constexpr std::string_view kBaseUrl = "https://api.curseforge.com/v1";
inline constexpr std::string_view kUserAgent = "Dravik-Server/0.2.5 (https://github.com/dravik/dravik-server)";
inline constexpr std::string_view kNoKeyMessage = "CurseForge API key not configured";

template <class T>
using Result = PlatformResult<T>;

// The filters of a project search; absent and empty mean "any".
struct SearchQuery {
  std::string text{};
  std::optional<std::string> game_version{};
  std::optional<std::string> loader{};
  std::optional<std::string> kind{};  // "mod", "shaders", "modpack", ... (class id)
};

// The CurseForge API. Every call blocks on one HTTP request (none for an
// empty fingerprint list), so run it off the event loop; a client is read-only
// and may be shared. Without a key no request is made: every call fails with
// Transport "CurseForge API key not configured".
class Client {
 public:
  // `api_key` as configured (normalised here); `options` should come from
  // default_options(), with the operator's CA bundle where one is set.
  explicit Client(std::string_view api_key, net::HttpClientOptions options = default_options(),
                  std::string base_url = std::string(kBaseUrl));

  static net::HttpClientOptions default_options();

  // A list answer that cannot be read is logged and gives an empty list.
  Result<std::vector<Mod>> search(const SearchQuery& query) const;
  Result<std::vector<File>> mod_files(std::int64_t mod_id) const;
  // A missing record is Status 404 with a sentence of ours.
  Result<File> file(std::int64_t mod_id, std::int64_t file_id) const;
  Result<Mod> mod(std::int64_t mod_id) const;
  // Matches that do not decode are dropped.
  Result<std::vector<File>> match_fingerprints(std::span<const std::uint64_t> fingerprints) const;

  bool has_key() const { return !api_key_.empty(); }

 private:
  Result<std::string> get(const std::string& url) const;
  Result<std::string> send(net::HttpRequest request) const;

  std::string api_key_{};
  std::string base_url_{};
  std::shared_ptr<const net::HttpClient> http_{};
};

// The class id searched for a content kind (ASCII case ignored, not trimmed).
std::int32_t class_id(std::string_view kind);
// The mod-loader type for a loader name, none for an unknown or empty one.
std::optional<std::int32_t> mod_loader_type(std::string_view loader);

}  // namespace dravik::core::api::curseforge
