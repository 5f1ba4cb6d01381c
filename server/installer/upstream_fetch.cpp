/*
 * Fetches the documents and files an installation needs over HTTP and turns failures into
 * sentences a user can read. fetch_metadata_array builds on fetch_metadata_json, which builds on
 * fetch_metadata_text, and each passes an error from below up unchanged. fetch_published_sha1
 * supplies a digest that a caller can hand to download_checked, which writes to a part file and
 * renames it only once the check has passed. The functions share no state: each request gets a
 * client of its own, made from the caller's options.
 */
#include "server/installer/upstream_fetch.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include <optional>

#include "core/crypto/digest.hpp"
#include "core/net/http_client.hpp"
#include "core/net/status_text.hpp"
#include "core/net/trusted_hosts.hpp"
#include "server/installer/version_documents.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;
using core::net::HttpClient;
using core::net::HttpError;
using core::net::HttpErrorKind;
using core::net::TrustPolicy;

// These templates go through fmt::runtime, so the compiler does not match placeholders to
// arguments: a call with too few arguments throws fmt::format_error at the moment a failure is
// being reported.
constexpr std::string_view kRejectedMetadata = "Rejected metadata URL (host is not an allowed CDN): {}";
constexpr std::string_view kRejectedDownload = "Rejected download URL (host is not an allowed CDN): {}";
constexpr std::string_view kGetStatus = "GET {} failed: HTTP {}";
constexpr std::string_view kInvalidJson = "Invalid JSON from {}: {}";
constexpr std::string_view kDownloadStatus = "Download {} failed: HTTP {}";
constexpr std::string_view kDigestMismatch =
    "Download {} failed: its SHA-1 is {} but the published one is {}, so it was not used";
constexpr std::string_view kBadPublishedDigest = "Download {} failed: the published SHA-1 at {} is not a SHA-1";
constexpr std::string_view kSha1Suffix = ".sha1";
constexpr std::string_view kPartSuffix = ".part";
constexpr int kNotFound = 404;

constexpr std::string_view kPlainFailure = "The server download failed: {} ({})";

// What a network failure means to someone who is not reading curl's text.
std::optional<std::string> plain_reason(const HttpError& error) {
  const auto host = url_host(error.url);
  switch (error.kind) {
    case HttpErrorKind::Connect:
      return fmt::format("could not reach {}", host);
    case HttpErrorKind::Timeout:
      return fmt::format("{} did not answer in time", host);
    case HttpErrorKind::Tls:
      return fmt::format("the secure connection to {} failed", host);
    case HttpErrorKind::Transfer:
      return fmt::format("the transfer from {} broke off", host);
    // The other kinds have no plain wording; failure_text then returns the client's message alone.
    default:
      return std::nullopt;
  }
}

// The client's sentence already names the address ("Could not connect to
// https://...: ..."), so it follows the plain reason rather than "GET {} failed".
std::string failure_text(std::string_view rejected, const HttpError& error) {
  // `rejected` is the caller's own sentence, for metadata or for a download, and must hold a
  // single placeholder, for the URL.
  if (error.kind == HttpErrorKind::UntrustedUrl) return fmt::format(fmt::runtime(rejected), error.url);
  if (auto plain = plain_reason(error)) return fmt::format(fmt::runtime(kPlainFailure), *plain, error.message);
  return error.message;
}

// The part file sits in the destination's own folder, so the final rename stays within one
// directory: libs/server.jar is written as libs/.server.jar.part. The name depends on the
// destination alone, so downloads to one destination must not overlap.
fs::path part_path(const fs::path& destination) {
  return destination.parent_path() / fmt::format(".{}{}", destination.filename().string(), kPartSuffix);
}

}  // namespace

std::string url_host(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {};
  // Copied out because the parsed result is a view into `url`, which belongs to the caller.
  return std::string(parsed->host());
}

std::expected<std::string, std::string> fetch_metadata_text(const core::net::HttpClientOptions& options,
                                                            std::string_view url) {
  if (!core::net::is_trusted_download_url(url)) return std::unexpected(fmt::format(fmt::runtime(kRejectedMetadata), url));
  const HttpClient client(options);
  auto response = client.request({.url = std::string(url), .trust = TrustPolicy::TrustedHostsOnly},
                                 kMaxMetadataBytes);
  if (!response) return std::unexpected(failure_text(kRejectedMetadata, response.error()));
  // Any 2xx passes, even a 204 with no body; fetch_metadata_json then reports the empty text as
  // invalid JSON.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(fmt::format(fmt::runtime(kGetStatus), url, core::net::status_text(response->status)));
  }
  return std::move(response->body);
}

std::expected<nlohmann::json, std::string> fetch_metadata_json(const core::net::HttpClientOptions& options,
                                                               std::string_view url) {
  auto text = fetch_metadata_text(options, url);
  if (!text) return std::unexpected(std::move(text.error()));
  try {
    // parse throws on malformed text; the catch turns that into an error value like the other
    // failures here.
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(fmt::format(fmt::runtime(kInvalidJson), url, error.what()));
  }
}

std::expected<std::vector<nlohmann::json>, std::string> fetch_metadata_array(
    const core::net::HttpClientOptions& options, std::string_view url) {
  auto value = fetch_metadata_json(options, url);
  if (!value) return std::unexpected(std::move(value.error()));
  // Valid JSON of another kind is refused too: an object ends in "expected an array, found
  // object". An empty array passes and gives an empty vector.
  if (!value->is_array()) {
    return std::unexpected(fmt::format(fmt::runtime(kInvalidJson), url,
                                       fmt::format("expected an array, found {}", value->type_name())));
  }
  return value->get<std::vector<nlohmann::json>>();
}

std::expected<std::optional<std::string>, std::string> fetch_published_sha1(
    const core::net::HttpClientOptions& options, std::string_view url) {
  const std::string digest_url = std::string(url) + std::string(kSha1Suffix);
  // Checked with the suffix on, since that is the address requested.
  if (!core::net::is_trusted_download_url(digest_url)) {
    return std::unexpected(fmt::format(fmt::runtime(kRejectedDownload), digest_url));
  }
  const HttpClient client(options);
  auto response = client.request({.url = digest_url, .trust = TrustPolicy::TrustedHostsOnly}, kMaxMetadataBytes);
  if (!response) return std::unexpected(failure_text(kRejectedDownload, response.error()));
  // Has to come before the range check, which would make it an error. Only a 404 counts as "no
  // digest published": a 403 or 500 fails, so a host in trouble does not quietly drop the check.
  if (response->status == kNotFound) return std::optional<std::string>();
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        fmt::format(fmt::runtime(kDownloadStatus), digest_url, core::net::status_text(response->status)));
  }
  auto digest = read_published_sha1(response->body);
  // A body that is not a digest is an error rather than an empty result, which callers would take
  // for "nothing published".
  if (!digest) return std::unexpected(fmt::format(fmt::runtime(kBadPublishedDigest), url, digest_url));
  return digest;
}

std::expected<std::optional<std::string>, std::string> download_checked(
    const core::net::HttpClientOptions& options, std::string_view url, const fs::path& destination,
    const std::optional<std::string>& sha1, Digest digest) {
  if (!core::net::is_trusted_download_url(url)) return std::unexpected(fmt::format(fmt::runtime(kRejectedDownload), url));
  std::error_code error;
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), error);
    if (error) return std::unexpected(error.message());
  }
  const auto part = part_path(destination);
  const HttpClient client(options);
  auto result = client.download_to_file(url, part, kMaxDownloadBytes, TrustPolicy::TrustedHostsOnly);
  if (!result) {
    const auto& failure = result.error();
    // An HTTP status has its own sentence with the code in it; failure_text would give only the
    // client's message for this kind.
    if (failure.kind == HttpErrorKind::Status) {
      return std::unexpected(fmt::format(fmt::runtime(kDownloadStatus), url, core::net::status_text(failure.status)));
    }
    return std::unexpected(failure_text(kRejectedDownload, failure));
  }
  std::optional<std::string> actual;
  // With neither a digest to check nor a request for one, the file is not read again and the
  // result is empty.
  if (sha1 || digest == Digest::compute) {
    auto hashed = core::crypto::hash_file_sha1(part);
    if (!hashed) {
      fs::remove(part, error);
      return std::unexpected(hashed.error().message());
    }
    // An exact comparison of text, so `sha1` has to be in the letter case hash_file_sha1 writes.
    // The digests from version_documents come in lower case.
    if (sha1 && *hashed != *sha1) {
      fs::remove(part, error);
      return std::unexpected(fmt::format(fmt::runtime(kDigestMismatch), url, *hashed, *sha1));
    }
    actual = std::move(*hashed);
  }
  // Last step on purpose: until here an existing destination is untouched, and the rename replaces
  // it in one go.
  fs::rename(part, destination, error);
  if (error) {
    // A second error code, because removing the part file would overwrite the rename's error
    // before its message is returned.
    std::error_code ignored;
    fs::remove(part, ignored);
    return std::unexpected(error.message());
  }
  return actual;
}

}  // namespace dravik::server::installer
