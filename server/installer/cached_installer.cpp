/*
 * Keeps installer jars in a cache, each with its SHA-1 in a file beside it. A copy whose hash
 * matches that record is used without network access; otherwise the published digest is fetched,
 * the jar downloaded and the record rewritten.
 */
#include "server/installer/cached_installer.hpp"

#include <fmt/format.h>

#include <fstream>

#include "core/crypto/digest.hpp"
#include "core/fs/atomic_file.hpp"
#include "core/log/logging.hpp"
#include "server/installer/log_target.hpp"
#include "server/installer/upstream_fetch.hpp"
#include "server/installer/version_documents.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;

fs::path digest_beside(const fs::path& jar) {
  auto path = jar;
  path += ".sha1";
  return path;
}

// Any doubt counts as damaged: a missing or empty jar, no digest in the record, or a hash that
// cannot be computed.
bool cached_copy_intact(const fs::path& jar) {
  std::error_code error;
  // On failure file_size returns the largest value rather than 0, so the error code has to be
  // tested as well.
  if (!fs::is_regular_file(jar, error) || fs::file_size(jar, error) == 0 || error) return false;
  std::ifstream in(digest_beside(jar), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto kept = read_published_sha1(text);
  if (!kept) return false;
  const auto actual = core::crypto::hash_file_sha1(jar);
  return actual && *actual == *kept;
}

}  // namespace

InstallResult fetch_cached_installer(const InstallContext& context, std::string_view name, std::string_view url,
                                     const fs::path& jar) {
  if (cached_copy_intact(jar)) return {};
  core::log::logger(kLogTarget)->info("Downloading {} server installer from {}", name, url);
  report(context, fmt::format("Downloading the {} installer from {}...", name, url_host(url)));
  auto published = fetch_published_sha1(context.http, url);
  if (!published) return std::unexpected(std::move(published.error()));
  // Last chance to stop before the jar itself is downloaded.
  if (auto cancelled = check_not_cancelled(context); !cancelled) return cancelled;
  auto digest = download_checked(context.http, url, jar, *published, Digest::compute);
  if (!digest) return std::unexpected(std::move(digest.error()));
  std::error_code size_error;
  // The size is only for the progress note, so failing to read it does not fail the install.
  const auto size = fs::file_size(jar, size_error);
  report(context, fmt::format("Downloaded {} ({}){}", jar.filename().string(),
                              size_error ? "size unknown" : size_text(size), *published ? ", SHA-1 verified" : ""));
  // Without the record the jar is fetched again next time: no harm done.
  (void)core::fs::write_file_atomic(digest_beside(jar), **digest + "\n");
  return {};
}

}  // namespace dravik::server::installer
