/*
 * Builds the requests for CurseForge projects, files and fingerprint matches, sends them and
 * passes the answer text to a reader. Lookups go through get, which adds the Accept header, and
 * then send; the fingerprint POST calls send directly. As send is the one place that checks for a
 * key and attaches it, a new call has to pass through it too. Transport and status errors come
 * back to the caller unchanged, and a body is read only after a successful exchange.
 */
#include "core/api/curseforge/client.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/api/curseforge/answers.hpp"
#include "core/api/curseforge/api_key.hpp"
#include "core/api/form_urlencode.hpp"
#include "core/api/platform_http.hpp"
#include "core/json/writer.hpp"
#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::api::curseforge {
namespace {

constexpr std::string_view kLogTarget = "dravik_core::api::curseforge";
constexpr int kGameId = 432;
constexpr int kSearchPageSize = 25;
constexpr int kFilesPageSize = 50;
constexpr std::int32_t kDefaultClassId = 6;

// The templates below are filled through fmt::runtime, so a wrong number of arguments shows up as
// an exception at run time, not as a compile error. Keep placeholders and arguments in step.
constexpr std::string_view kSearchUrl =
    "{}/mods/search?gameId={}&classId={}&searchFilter={}&sortField=1&sortOrder=desc&pageSize={}";
constexpr std::string_view kFilesUrl = "{}/mods/{}/files?pageSize={}";
constexpr std::string_view kFileUrl = "{}/mods/{}/files/{}";
constexpr std::string_view kModUrl = "{}/mods/{}";
constexpr std::string_view kFingerprintsUrl = "{}/fingerprints";

// Takes the file id first and the mod id second, the reverse of kFileUrl.
constexpr std::string_view kFileNotFound = "CurseForge file {} for mod {} not found";
constexpr std::string_view kModNotFound = "CurseForge mod {} not found";
constexpr std::string_view kQuerying = "Querying CurseForge API: {}";
constexpr std::string_view kResponded = "CurseForge API responded ({} bytes) -> parsed {} hit(s) for classId {}";

constexpr std::string_view kJsonType = "application/json";

struct ClassIds {
  std::string_view kind;
  std::int32_t id;
};
// Keys must be lower case, because class_id lowers its input before comparing. Singular and plural
// are separate entries; no ending is stripped.
constexpr std::array kClassIds = {
    ClassIds{"modpack", 4471},      ClassIds{"modpacks", 4471},    ClassIds{"resourcepack", 12},
    ClassIds{"resourcepacks", 12},  ClassIds{"texturepack", 12},   ClassIds{"texturepacks", 12},
    ClassIds{"shader", 6552},       ClassIds{"shaders", 6552},     ClassIds{"shaderpack", 6552},
    ClassIds{"shaderpacks", 6552},  ClassIds{"world", 17},         ClassIds{"worlds", 17},
    ClassIds{"plugin", 5},          ClassIds{"plugins", 5},        ClassIds{"bukkit", 5},
};
constexpr std::array<std::pair<std::string_view, std::int32_t>, 6> kLoaderTypes = {{
    {"forge", 1}, {"cauldron", 2}, {"liteloader", 3}, {"fabric", 4}, {"quilt", 5}, {"neoforge", 6}}};

}  // namespace

// Scans the table for an exact match: "Shaders" is lowered to "shaders" and gives 6552. "mod", an
// empty kind and an unknown word are not in the table and fall through to 6.
std::int32_t class_id(std::string_view kind) {
  const std::string lowered = text::ascii_lower(kind);
  for (const auto& entry : kClassIds) {
    if (entry.kind == lowered) return entry.id;
  }
  return kDefaultClassId;
}

// Unlike class_id there is no fallback number, so search can leave the filter out for a loader it
// does not know.
std::optional<std::int32_t> mod_loader_type(std::string_view loader) {
  const std::string lowered = text::ascii_lower(loader);
  for (const auto& [name, type] : kLoaderTypes) {
    if (name == lowered) return type;
  }
  return std::nullopt;
}

// The HTTP client is held as a shared pointer to const, so copies of a Client use the same one.
Client::Client(std::string_view api_key, net::HttpClientOptions options, std::string base_url)
    : api_key_(normalize_api_key(api_key)),
      base_url_(std::move(base_url)),
      http_(std::make_shared<const net::HttpClient>(std::move(options))) {}

net::HttpClientOptions Client::default_options() { return platform_client_options(std::string(kUserAgent)); }

// Takes the request by value because it adds a header to it. The key check comes first, so without
// a key the HTTP client is never reached.
Result<std::string> Client::send(net::HttpRequest request) const {
  if (api_key_.empty()) return std::unexpected(PlatformApiError::transport(std::string(kNoKeyMessage)));
  request.headers.insert(request.headers.begin(), {"x-api-key", api_key_});
  return platform_exchange(*http_, request);
}

Result<std::string> Client::get(const std::string& url) const {
  return send({.method = "GET", .url = url, .headers = {{"Accept", std::string(kJsonType)}}});
}

Result<std::vector<Mod>> Client::search(const SearchQuery& query) const {
  // An absent kind is looked up as "", which gives class 6, so a search is restricted to one class
  // even when no kind was asked for.
  const std::int32_t klass = class_id(query.kind.value_or(""));
  std::string url = fmt::format(fmt::runtime(kSearchUrl), base_url_, kGameId, klass, form_urlencode(query.text),
                                kSearchPageSize);
  if (query.game_version) {
    // Tested after trimming, so a blank version adds no filter; " 1.20.1 " is sent as
    // "&gameVersion=1.20.1".
    if (const std::string version = text::trim(*query.game_version); !version.empty()) {
      url += "&gameVersion=" + form_urlencode(version);
    }
  }
  if (query.loader) {
    // "Fabric" adds "&modLoaderType=4". An unknown loader widens the search instead of failing it.
    if (const auto type = mod_loader_type(*query.loader)) url += fmt::format("&modLoaderType={}", *type);
  }
  const auto log = core::log::logger(kLogTarget);
  // The logged URL does not contain the key, which send adds later as a header.
  log->info(fmt::runtime(kQuerying), url);
  auto body = get(url);
  if (!body) return std::unexpected(std::move(body.error()));
  auto mods = read_mod_list(*body);
  log->info(fmt::runtime(kResponded), body->size(), mods.size(), klass);
  return mods;
}

// One request with no page index, so files beyond the first page of 50 are not fetched.
Result<std::vector<File>> Client::mod_files(std::int64_t mod_id) const {
  auto body = get(fmt::format(fmt::runtime(kFilesUrl), base_url_, mod_id, kFilesPageSize));
  if (!body) return std::unexpected(std::move(body.error()));
  return read_file_list(*body);
}

Result<File> Client::file(std::int64_t mod_id, std::int64_t file_id) const {
  auto body = get(fmt::format(fmt::runtime(kFileUrl), base_url_, mod_id, file_id));
  if (!body) return std::unexpected(std::move(body.error()));
  // The sentence is built before the answer is read and handed over for the reader to use when the
  // record is missing.
  return read_file_answer(*body, fmt::format(fmt::runtime(kFileNotFound), file_id, mod_id));
}

Result<Mod> Client::mod(std::int64_t mod_id) const {
  auto body = get(fmt::format(fmt::runtime(kModUrl), base_url_, mod_id));
  if (!body) return std::unexpected(std::move(body.error()));
  return read_mod_answer(*body, fmt::format(fmt::runtime(kModNotFound), mod_id));
}

Result<std::vector<File>> Client::match_fingerprints(std::span<const std::uint64_t> fingerprints) const {
  // Returns before send and its key check, so an empty list succeeds even without a key.
  if (fingerprints.empty()) return std::vector<File>{};
  nlohmann::ordered_json request_body;
  request_body["fingerprints"] = std::vector<std::uint64_t>(fingerprints.begin(), fingerprints.end());
  auto body = send({.method = "POST",
                    .url = fmt::format(fmt::runtime(kFingerprintsUrl), base_url_),
                    .headers = {{"Content-Type", std::string(kJsonType)}},
                    .body = json::to_compact(request_body)});
  if (!body) return std::unexpected(std::move(body.error()));
  return read_fingerprint_matches(*body);
}

}  // namespace dravik::core::api::curseforge
