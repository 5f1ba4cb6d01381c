/*
 * Turns a manifest entry into an executable on disk that is ready to install. stage_release picks
 * this platform's artifact, makes and locks a fresh folder, and gives both to a StagedRelease
 * before downloading, so a later failure cleans up through the destructor. The archive's digest is
 * compared before the ZIP is opened; then extract_executable finds the named entry and streams it
 * out under a budget. The lock taken by hold_folder is also what remove_abandoned_stagings tries
 * for, to tell a folder in use from one left behind.
 */
#include "server/updater/staged_release.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/archive/archive_budget.hpp"
#include "core/archive/budgeted_copy.hpp"
#include "core/archive/zip_reader.hpp"
#include "core/crypto/digest.hpp"
#include "core/fs/confined_path.hpp"
#include "core/net/trusted_hosts.hpp"
#include "core/text/case.hpp"
#include "core/util/semver.hpp"
#include "core/util/uuid.hpp"

namespace dravik::server::updater {
namespace {

namespace archive = core::archive;
using Failure = std::unexpected<std::string>;

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kStagedExecutableMode = 0700;
constexpr std::string_view kArchiveName = "release.zip";
constexpr std::string_view kExecutableName = "executable";
constexpr std::string_view kTemporaryFolderVariable = "TMPDIR";
constexpr std::string_view kFallbackTemporaryFolder = "/tmp";
constexpr std::string_view kStagingPrefix = "dravik_update_";

// The staging folder opened and locked so that no start-up takes it for an
// abandoned one; invalid when it cannot be (held elsewhere, or gone).
core::fs::OwnedFd hold_folder(const std::filesystem::path& folder) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_DIRECTORY on anything that is not a
  // folder. LOCK_NB fails at once instead of waiting when the lock is held elsewhere. The lock
  // goes with the descriptor, so a killed process gives it up without any cleanup.
  core::fs::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

std::string staging_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Whether the exchange itself failed or the body could not be taken in.
std::string describe_download_failure(const core::net::HttpError& error) {
  using Kind = core::net::HttpErrorKind;
  // Too large a body and a local file error are problems of taking the data in; the other kinds
  // are reported as a failed download.
  if (error.kind == Kind::BodyTooLarge || error.kind == Kind::FileIo) {
    return fmt::format("Read failed: {}", error.message);
  }
  return fmt::format("Download failed: {}", error.message);
}

bool same_digest(std::string_view expected, std::string_view actual) {
  // The sizes are compared first because std::equal reads as many characters of `actual` as
  // `expected` has. Letter case is ignored: "AB12" matches "ab12", but "ab1" does not.
  return expected.size() == actual.size() &&
         std::equal(expected.begin(), expected.end(), actual.begin(),
                    [](char a, char b) { return core::text::ascii_lower(a) == core::text::ascii_lower(b); });
}

std::string not_found(const PlatformArtifact& artifact) {
  return fmt::format("Binary '{}' not found inside archive", artifact.bin_name);
}

// The regular-file entry named exactly `name`; none when absent. Error: the
// directory cannot be read.
std::expected<std::optional<archive::ZipEntry>, std::string> find_entry(archive::ZipReader& reader,
                                                                        std::string_view name) {
  for (;;) {
    auto entry = reader.next_entry();
    if (!entry) return Failure(fmt::format("Corrupt zip: {}", archive::fmt_archive_error(entry.error())));
    if (!*entry) return std::nullopt;
    // The whole name must match, so "server" does not find "bin/server". A folder or link of that
    // name is passed over and the search goes on; the first regular match wins.
    if ((*entry)->name == name && !(*entry)->is_directory() && !(*entry)->is_symlink()) return std::move(*entry);
  }
}

// Writes the entry to a new file that only this user may read or run.
std::expected<void, std::string> write_executable(archive::ZipEntryStream& stream, const archive::ZipEntry& entry,
                                                  archive::ArchiveBudget& budget,
                                                  const std::filesystem::path& target) {
  // O_EXCL refuses a name that already exists, even as a symbolic link, so the bytes go only into
  // a file created here.
  core::fs::OwnedFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kStagedExecutableMode));
  if (!fd.valid()) return Failure(staging_error_text(errno));
  // The mode given to open is cut down by the umask: with 0177, 0700 becomes 0600 and the file
  // could not be run. fchmod sets the exact mode.
  if (::fchmod(fd.get(), kStagedExecutableMode) != 0) {
    return Failure(fmt::format("Failed to set executable permissions: {}", staging_error_text(errno)));
  }
  const archive::ChunkSink sink = [&fd](std::span<const std::uint8_t> chunk) -> std::expected<void, archive::ArchiveError> {
    while (!chunk.empty()) {
      // A write may take only part of the chunk: if 4 of 10 bytes go, the loop continues with the
      // other 6. An interrupted call is repeated, and a result of 0 ends the copy instead of
      // looping forever.
      const ssize_t written = ::write(fd.get(), chunk.data(), chunk.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return std::unexpected(archive::ArchiveError::io(staging_error_text(errno)));
      chunk = chunk.subspan(static_cast<std::size_t>(written));
    }
    return {};
  };
  const auto ratio_limit = archive::entry_ratio_limit(budget.max_compression_ratio, entry.name);
  if (auto copied = archive::copy_within_budget(stream, sink, budget, ratio_limit); !copied) {
    return Failure(archive::fmt_archive_error(copied.error()));
  }
  // A write error can surface as late as fsync or close, so both must succeed before the file
  // counts as written.
  if (::fsync(fd.get()) != 0) return Failure(staging_error_text(errno));
  if (auto closed = fd.close(); !closed) return Failure(closed.error().message());
  return {};
}

std::expected<void, std::string> extract_executable(const std::filesystem::path& archive_path,
                                                    const PlatformArtifact& artifact,
                                                    const std::filesystem::path& target) {
  auto reader = archive::ZipReader::open(archive_path);
  if (!reader) return Failure(fmt::format("Corrupt zip: {}", archive::fmt_archive_error(reader.error())));
  auto entry = find_entry(*reader, artifact.bin_name);
  if (!entry) return Failure(std::move(entry.error()));
  if (!*entry) return Failure(not_found(artifact));
  // Encrypted, of an unknown method or with a broken local header: unusable.
  auto stream = reader->open_entry(**entry);
  if (!stream) return Failure(not_found(artifact));
  auto budget = archive::ArchiveBudget::for_self_update();
  // The declared size is checked before the target file is created. That number comes from the
  // archive, so the budget is also passed on to the copy itself.
  if ((*entry)->uncompressed_size > budget.max_uncompressed_bytes) {
    return Failure(fmt::format("Binary inside archive exceeds maximum allowed size: {} bytes",
                               (*entry)->uncompressed_size));
  }
  return write_executable(**stream, **entry, budget, target);
}

}  // namespace

StagedRelease::StagedRelease(std::filesystem::path folder, std::filesystem::path executable, std::string version,
                             core::fs::OwnedFd hold)
    : folder_(std::move(folder)),
      executable_(std::move(executable)),
      version_(std::move(version)),
      hold_(std::move(hold)) {}

StagedRelease::~StagedRelease() { remove(); }

// The source's paths are emptied explicitly, since a moved-from path has no specified value. An
// empty folder_ means nothing is owned; otherwise the source's destructor could delete the folder
// that now belongs to this object.
StagedRelease::StagedRelease(StagedRelease&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      executable_(std::exchange(other.executable_, {})),
      version_(std::move(other.version_)),
      hold_(std::move(other.hold_)) {}

StagedRelease& StagedRelease::operator=(StagedRelease&& other) noexcept {
  // Without this check, assigning an object to itself would delete its own folder.
  if (this != &other) {
    // The old folder must go while folder_ still names it and hold_ still locks it.
    remove();
    folder_ = std::exchange(other.folder_, {});
    executable_ = std::exchange(other.executable_, {});
    version_ = std::move(other.version_);
    hold_ = std::move(other.hold_);
  }
  return *this;
}

void StagedRelease::remove() {
  // True after a move or an earlier removal, which makes a repeated call harmless.
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  folder_.clear();
  // Released only once the folder is gone.
  hold_ = core::fs::OwnedFd();
}

std::size_t remove_abandoned_stagings(const std::filesystem::path& temporary_folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(temporary_folder, error);
  if (error) return 0;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    if (!entry.path().filename().string().starts_with(kStagingPrefix)) continue;
    struct stat info {};
    // lstat looks at the entry itself, so a link to a folder is not taken for one. Folders of
    // other users are skipped as well.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    const core::fs::OwnedFd held = hold_folder(entry.path());
    // No descriptor means that a running apply has the folder locked, or that it has vanished
    // meanwhile.
    if (!held.valid()) continue;
    // On failure remove_all returns the largest uintmax_t, which is above 0, so the error has to
    // be tested as well for a right count.
    if (std::filesystem::remove_all(entry.path(), error) > 0 && !error) ++removed;
  }
  return removed;
}

std::filesystem::path default_temporary_folder() {
  const char* configured = std::getenv(kTemporaryFolderVariable.data());
  if (configured != nullptr && *configured != '\0') return configured;
  return std::filesystem::path(kFallbackTemporaryFolder);
}

std::expected<StagedRelease, std::string> stage_release(const core::net::HttpClient& client,
                                                        const ServerUpdateManifest& manifest,
                                                        const std::filesystem::path& temporary_folder) {
  // The map's default comparison takes only std::string keys, hence the conversion. This lookup,
  // the host check and the version check come before mkdir, so a refusal there leaves nothing on
  // disk.
  const auto found = manifest.platforms.find(std::string(kPlatformKey));
  if (found == manifest.platforms.end()) {
    return Failure(fmt::format("No release available for platform {}", kPlatformKey));
  }
  const PlatformArtifact& artifact = found->second;
  if (!core::net::is_trusted_download_url(artifact.url)) {
    return Failure(fmt::format("Untrusted update source host: {}", artifact.url));
  }

  // The version names the folder, so it must be one (no "/" or "..").
  if (auto version = core::util::parse_semver(manifest.version); !version) return Failure(std::move(version.error()));
  // Version 0.5.0 gives "dravik_update_0.5.0_" followed by a UUID. The prefix must stay the one
  // remove_abandoned_stagings looks for, and the UUID keeps two stagings of one version apart.
  const std::filesystem::path folder =
      temporary_folder / fmt::format("{}{}_{}", kStagingPrefix, manifest.version, core::util::uuid_v4());
  // mkdir fails when the name already exists, so a folder made by someone else is never taken
  // over.
  if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0) return Failure(staging_error_text(errno));
  core::fs::OwnedFd hold = hold_folder(folder);
  if (!hold.valid()) {
    // Saved first, because the removal below may change errno. No StagedRelease owns the folder
    // yet, so it is removed by hand.
    const int hold_error = errno;
    std::error_code ignored;
    std::filesystem::remove(folder, ignored);
    return Failure(staging_error_text(hold_error));
  }
  // From here on the object owns the folder: each early return below destroys it and with it the
  // partial download.
  StagedRelease staged(folder, folder / kExecutableName, manifest.version, std::move(hold));

  const std::filesystem::path archive_path = folder / kArchiveName;
  if (auto downloaded = client.download_to_file(artifact.url, archive_path, kMaxReleaseArchiveBytes); !downloaded) {
    return Failure(describe_download_failure(downloaded.error()));
  }
  auto digest = core::crypto::hash_file_sha256(archive_path);
  if (!digest) return Failure(fmt::format("Read failed: {}", digest.error().message()));
  // Comparing before extraction means that the ZIP reader only sees bytes matching the manifest's
  // digest.
  if (!same_digest(artifact.sha256, *digest)) {
    return Failure(fmt::format("Checksum mismatch! Expected {}, got {}", artifact.sha256, *digest));
  }
  if (auto extracted = extract_executable(archive_path, artifact, staged.executable()); !extracted) {
    return Failure(std::move(extracted.error()));
  }
  // The archive is no longer needed once the executable is out. An error is ignored because the
  // folder's own removal covers the file too.
  std::error_code ignored;
  std::filesystem::remove(archive_path, ignored);
  return staged;
}

}  // namespace dravik::server::updater
