#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/http_options.hpp"

namespace dravik::server::installer {

// Metadata documents are small; anything bigger is not what we asked for.
inline constexpr std::size_t kMaxMetadataBytes = 16 * 1024 * 1024;
// Server jars and installers are tens of MiB; this only stops a runaway body.
inline constexpr std::uint64_t kMaxDownloadBytes = 2ULL * 1024 * 1024 * 1024;

// Every request of an installation goes to a trusted host over HTTPS, every
// redirect hop checked too, with the options' timeouts and low-speed abort.
// The errors are the sentences a failed start reports; a network failure
// says what went wrong in plain words first ("The server download failed:
// could not reach piston-meta.mojang.com") and the client's text after it.
// All block.

// The host name of an absolute URL ("" when it does not parse).
std::string url_host(std::string_view url);

// The body of a metadata document (capped at kMaxMetadataBytes).
std::expected<std::string, std::string> fetch_metadata_text(const core::net::HttpClientOptions& options,
                                                            std::string_view url);
// The document parsed as one JSON value of any kind.
std::expected<nlohmann::json, std::string> fetch_metadata_json(const core::net::HttpClientOptions& options,
                                                               std::string_view url);
// The elements of a document that must be a JSON array.
std::expected<std::vector<nlohmann::json>, std::string> fetch_metadata_array(
    const core::net::HttpClientOptions& options, std::string_view url);

// The digest published at `url` + ".sha1"; nothing when that answers 404
// (HTTPS is then the only check).
std::expected<std::optional<std::string>, std::string> fetch_published_sha1(
    const core::net::HttpClientOptions& options, std::string_view url);

// Streams `url` to a temporary name beside `destination`, checks its SHA-1
// against `sha1` when one is given, then renames it into place; on any
// failure the destination is left as it was. Returns the file's SHA-1 when
// one was given or `digest` asks for it (hashing a large jar costs time).
enum class Digest { skip, compute };
std::expected<std::optional<std::string>, std::string> download_checked(
    const core::net::HttpClientOptions& options, std::string_view url, const std::filesystem::path& destination,
    const std::optional<std::string>& sha1, Digest digest = Digest::skip);

}  // namespace dravik::server::installer
