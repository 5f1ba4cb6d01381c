/*
 * Reads the version manifest, the server download in a version document and the text of a
 * published SHA-1 file. It works on text or JSON already fetched and does no I/O. Both digest
 * readers end in as_sha1, so a digest handed out is 40 lower-case hex digits whatever its source.
 */
#include "server/installer/version_documents.hpp"

#include <nlohmann/json.hpp>

#include "core/text/case.hpp"

namespace dravik::server::installer {
namespace {

namespace json = core::json;

constexpr std::size_t kSha1HexLength = 40;

json::Result<VersionEntry> read_entry(const json::Node& node) {
  VersionEntry entry;
  json::ObjectReader reader{"VersionEntry", node};
  reader.required("id", entry.id);
  reader.required("url", entry.url);
  return reader.finish(entry);
}

json::Result<VersionManifest> read_manifest(const json::Node& node) {
  VersionManifest manifest;
  json::ObjectReader reader{"VersionManifest", node};
  reader.required("versions", manifest.versions, read_entry);
  return reader.finish(manifest);
}

// True for empty text as well, so as_sha1 checks the length first.
bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::optional<std::string> as_sha1(std::string_view text) {
  if (text.size() != kSha1HexLength || !is_hex(text)) return std::nullopt;
  // Sources may publish upper case; one form lets digests be compared as plain strings.
  return core::text::ascii_lower(text);
}

}  // namespace

json::Result<VersionManifest> read_version_manifest(std::string_view text) { return json::read_text(text, read_manifest); }

std::optional<ServerDownload> find_server_download(const nlohmann::json& document) {
  const auto* node = &document;
  // Walks down one level per key, to document["downloads"]["server"]; a missing key or a
  // non-object on the way ends in nullopt.
  for (const char* key : {"downloads", "server"}) {
    if (!node->is_object()) return std::nullopt;
    const auto found = node->find(key);
    if (found == node->end()) return std::nullopt;
    node = &*found;
  }
  if (!node->is_object()) return std::nullopt;
  const auto url = node->find("url");
  const auto sha1 = node->find("sha1");
  if (url == node->end() || sha1 == node->end() || !url->is_string() || !sha1->is_string()) return std::nullopt;
  auto digest = as_sha1(sha1->get<std::string>());
  // A malformed digest discards the URL too, so a caller does not get a download without its
  // checksum.
  if (!digest) return std::nullopt;
  return ServerDownload{url->get<std::string>(), std::move(*digest)};
}

std::optional<std::string> read_published_sha1(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  // Accepts a bare digest or one followed by a blank, as in "digest  server.jar". The character at
  // index 40 must be that blank, so 41 hex digits are refused instead of cut to 40. Shorter text
  // falls through to as_sha1, which refuses its length.
  if (text.size() > kSha1HexLength && text.find_first_of(" \t\r\n", kSha1HexLength) != kSha1HexLength) {
    return std::nullopt;
  }
  return as_sha1(text.substr(0, std::min(text.size(), kSha1HexLength)));
}

}  // namespace dravik::server::installer
