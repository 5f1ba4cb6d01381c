/*
 * Builds Modrinth URLs and bodies, sends them and decodes the answers into records. Each public
 * call follows the same path: send performs the exchange, then decoded passes a transport or
 * status error through or runs the matching reader on the body. Optional filters go through filled
 * first, so blank ones never reach a URL. The calls change no member, so they can come in any
 * order.
 */
#include "core/api/modrinth/client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/api/form_urlencode.hpp"
#include "core/api/platform_http.hpp"
#include "core/json/writer.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::api::modrinth {
namespace {

constexpr int kSearchLimit = 25;
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kSha1Algorithm = "sha1";

// The value when it is present and not blank; used untrimmed.
std::optional<std::string_view> filled(const std::optional<std::string>& value) {
  if (!value || text::trim(*value).empty()) return std::nullopt;
  // The view points into the caller's string, which must outlive it. Blank means nothing left
  // after trimming, yet " fabric " is passed on with its spaces.
  return std::string_view(*value);
}

// Joins two error types: a failed exchange keeps its own error, while a reader's message is
// wrapped as Decode. T is deduced from the reader, so the reader passed in fixes the result type.
template <class T>
Result<T> decoded(Result<std::string> body, json::Result<T> (*reader)(std::string_view)) {
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = reader(*body);
  if (!value) return std::unexpected(PlatformApiError::decode(std::move(value.error().message)));
  return std::move(*value);
}

}  // namespace

Client::Client(net::HttpClientOptions options, std::string base_url)
    : base_url_(std::move(base_url)), http_(std::make_shared<const net::HttpClient>(std::move(options))) {}

net::HttpClientOptions Client::default_options() { return platform_client_options(""); }

Result<std::string> Client::send(net::HttpRequest request) const {
  // Needed on each request because default_options leaves the HTTP client's own user agent empty.
  request.headers.insert(request.headers.begin(), {"User-Agent", std::string(kUserAgent)});
  return platform_exchange(*http_, request);
}

Result<std::vector<SearchHit>> Client::search(const SearchQuery& query) const {
  std::string url = base_url_ + "/search?query=" + form_urlencode(query.text);
  std::vector<std::string> facets;
  // Each filter becomes an array of its own. Version 1.20.1 with loader fabric gives
  // [["versions:1.20.1"],["categories:fabric"]] once joined below.
  if (const auto version = filled(query.game_version)) facets.push_back(fmt::format(R"(["versions:{}"])", *version));
  if (const auto loader = filled(query.loader)) facets.push_back(fmt::format(R"(["categories:{}"])", *loader));
  if (const auto type = filled(query.project_type)) facets.push_back(fmt::format(R"(["project_type:{}"])", *type));
  // The array is encoded as a whole, since its quotes, brackets and colons cannot stand as they
  // are in the query. With no filters the parameter is left out instead of sent as an empty array.
  if (!facets.empty()) url += "&facets=" + form_urlencode(fmt::format("[{}]", fmt::join(facets, ",")));
  url += fmt::format("&limit={}", kSearchLimit);
  return decoded(send({.method = "GET", .url = std::move(url)}), &read_search_answer);
}

Result<Project> Client::project(std::string_view id_or_slug) const {
  // Encoding turns a slash into %2F, so the text stays a single path segment.
  return decoded(send({.method = "GET", .url = base_url_ + "/project/" + form_urlencode(id_or_slug)}),
                 &read_project_answer);
}

Result<std::vector<Version>> Client::project_versions(std::string_view id_or_slug,
                                                      const std::optional<std::string>& game_version,
                                                      const std::optional<std::string>& loader) const {
  std::string url = base_url_ + "/project/" + form_urlencode(id_or_slug) + "/version";
  std::vector<std::string> filters;
  // Each value is sent as a JSON array of one string, so 1.20.1 becomes ["1.20.1"] before
  // encoding.
  if (const auto version = filled(game_version)) {
    filters.push_back("game_versions=" + form_urlencode(fmt::format(R"(["{}"])", *version)));
  }
  if (const auto name = filled(loader)) filters.push_back("loaders=" + form_urlencode(fmt::format(R"(["{}"])", *name)));
  // The question mark is added only when there is a filter; one filter needs no "&", and two are
  // joined by it.
  if (!filters.empty()) url += fmt::format("?{}", fmt::join(filters, "&"));
  return decoded(send({.method = "GET", .url = std::move(url)}), &read_versions_answer);
}

// Digests are sent as given, with no check of length or letter case. An empty span still makes a
// request.
Result<std::map<std::string, Version>> Client::version_files(std::span<const std::string> sha1_digests) const {
  // Keys in ascending order, as every body built from a key-value map.
  nlohmann::json body;
  body["algorithm"] = kSha1Algorithm;
  body["hashes"] = std::vector<std::string>(sha1_digests.begin(), sha1_digests.end());
  return decoded(send({.method = "POST",
                       .url = base_url_ + "/version_files",
                       .headers = {{"Content-Type", std::string(kJsonType)}},
                       .body = json::to_compact(body)}),
                 &read_version_files_answer);
}

}  // namespace dravik::core::api::modrinth
