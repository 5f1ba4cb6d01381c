/*
 * Brings a jar in from outside by one of two ways, a download or an upload kept for the server
 * alone. Both take a file waiting in the incoming folder, digest it and refuse it before the mods
 * folder changes. A download is compared with its published hashes and then passed to
 * add_downloaded_mod, which records the row and places the file. A server-only upload never writes
 * the manifest: it reads the store only to make sure the name is free, then moves the jar in
 * itself. That path holds the owner and the placement lock across the check and the move.
 */
#include "server/services/mods/mod_download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/crypto/file_digests.hpp"
#include "core/log/logging.hpp"
#include "core/metadata/mod_jar_reader.hpp"
#include "core/text/case.hpp"
#include "core/util/uuid.hpp"
#include "server/services/manifest/mod_bom_operations.hpp"
#include "server/services/mods/mod_file_names.hpp"
#include "server/services/mods/mod_file_state.hpp"
#include "server/services/mods/mod_verification.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::export_::ModEntry;


// The first published digest the file fails, if any: SHA-512 when given (else
// SHA-1), then the fingerprint.
std::optional<std::string_view> failed_check(const core::crypto::FileDigests& digests, const ExpectedHashes& expected) {
  // Only the stronger digest counts: with both given, a matching SHA-512 passes even if the SHA-1
  // differs. Hex digits may differ in case.
  if (expected.sha512) {
    if (!core::text::ascii_iequals(digests.sha512, *expected.sha512)) return "SHA-512";
  } else if (expected.sha1) {
    if (!core::text::ascii_iequals(digests.sha1, *expected.sha1)) return "SHA-1";
  }
  // The fingerprint is checked on top of either digest, not instead of it. With nothing expected,
  // the file passes.
  if (expected.fingerprint && digests.fingerprint != *expected.fingerprint) return "fingerprint";
  return std::nullopt;
}

}  // namespace

std::expected<ModEntry, ModServiceError> install_mod_from_url(const ModsContext& mods, std::string_view url,
                                                              std::string_view filename,
                                                              std::optional<std::string_view> origin,
                                                              const ExpectedHashes& expected,
                                                              const ModDetails& details) {
  // The cleaned name is dropped here, since the addition cleans it again; checking early refuses a
  // bad name before anything is downloaded.
  if (auto safe = sanitize_mod_filename(filename); !safe) return std::unexpected(std::move(safe.error()));
  if (!mods.downloads) return std::unexpected(ModServiceError::io(std::string("Downloads are not available")));
  auto incoming = download_incoming(*mods.downloads, url, incoming_dir_beside(mods.mods_dir), kJarDownloadCap);
  if (!incoming) return std::unexpected(std::move(incoming.error()));

  // These digests serve twice: for the check below, and inside DownloadedFrom, so that the
  // addition need not hash the file again.
  auto digests = core::crypto::digest_file(incoming->path());
  if (!digests) return std::unexpected(ModServiceError::io(digests.error()));
  if (const auto failed = failed_check(*digests, expected)) {
    mods_log()->warn("Refused download of {} from {}: {} does not match", filename, url, *failed);
    return std::unexpected(ModServiceError::upstream(fmt::format(fmt::runtime(kDownloadHashMismatch), url, *failed)));
  }
  return add_downloaded_mod(mods, std::move(*incoming), filename, origin, DownloadedFrom{std::string(url), *digests},
                            details);
}

std::expected<ModEntry, ModServiceError> add_server_only_mod(const ModsContext& mods, IncomingFile incoming,
                                                             std::string_view filename) {
  auto safe = sanitize_mod_filename(filename);
  if (!safe) return std::unexpected(std::move(safe.error()));
  auto digests = core::crypto::digest_file(incoming.path());
  if (!digests) return std::unexpected(ModServiceError::io(digests.error()));

  // This entry is built for the caller and the log line alone; nothing below stores it.
  ModEntry entry;
  entry.filename = *safe;
  entry.id = core::util::uuid_v4();
  entry.origin = std::string(kServerCustomOrigin);
  entry.side = core::export_::ModSide::server;
  entry.sha1 = digests->sha1;
  entry.sha256 = digests->sha256;
  entry.murmur3 = digests->fingerprint;
  entry.file_size = digests->size;
  // Only an archive error refuses the upload. A jar whose metadata fails to read for another
  // reason goes on, with a title made from its file name.
  if (auto metadata = core::metadata::read_mod_jar_metadata(incoming.path())) {
    if (!metadata->name.empty()) entry.title = metadata->name;
    take_jar_metadata(entry, *metadata);
  } else if (metadata.error().kind == core::metadata::ModMetadataError::Kind::Zip) {
    // The server would refuse to load it, or worse, try.
    const auto sentence = metadata.error().not_zip
                              ? fmt::format(fmt::runtime(kNotAZipJar), *safe)
                              : fmt::format(fmt::runtime(kNotAJar), *safe, metadata.error().message);
    return std::unexpected(ModServiceError::bad_request(sentence));
  }
  // Reached with no title when the metadata was unreadable or its name was empty: "lib-1.2.jar"
  // becomes "lib-1.2".
  if (!entry.title) {
    std::string_view stem = *safe;
    if (stem.ends_with(".jar")) stem.remove_suffix(4);
    entry.title = std::string(stem);
  }

  // Taken before the placement lock, in the same order as record_and_place, and both are held
  // until this function returns.
  const auto owner = hold_owner(mods.hold_owner);
  if (!owner) return std::unexpected(owner.error());
  // The check and the move together: an addition of this name in between
  // would otherwise see its row paired with the server's own jar.
  const auto placing = mods.store->placement_lock();
  if (!placing) return std::unexpected(ModServiceError::io(std::string(kPlacementBusy)));
  auto bom = mods.store->current();
  if (!bom) return std::unexpected(ModServiceError::io(std::move(bom.error())));
  if (std::ranges::find(bom->mods, *safe, &ModEntry::filename) != bom->mods.end()) {
    return std::unexpected(ModServiceError::conflict(fmt::format(fmt::runtime(kSharedWithPlayers), *safe)));
  }
  if (auto moved = incoming.move_into(mods.mods_dir / *safe); !moved) return std::unexpected(std::move(moved.error()));
  std::error_code ignored;
  // The disabled copy goes only after the new jar is in, so a failed move leaves it untouched. A
  // link of that name is not a regular file and stays. Errors are ignored because the new jar is
  // already placed.
  const auto disabled = mods.mods_dir / (*safe + std::string(kDisabledSuffix));
  if (fs::is_regular_file(fs::symlink_status(disabled, ignored))) fs::remove(disabled, ignored);

  mods_log()->info(fmt::runtime(kAddedServerOnlyLog), *safe, entry.file_size);
  return entry;
}

}  // namespace dravik::server::services
