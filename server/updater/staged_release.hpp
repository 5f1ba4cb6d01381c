#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fs/confined_path.hpp"
#include "core/net/http_client.hpp"
#include "server/updater/update_manifest.hpp"

namespace dravik::server::updater {

// The biggest release archive downloaded; an executable is tens of MiB.
inline constexpr std::uint64_t kMaxReleaseArchiveBytes = 1024ULL * 1024 * 1024;

// A verified release waiting to be installed: its executable taken out of
// the archive into a private folder (mode 0700) of the temporary folder. The
// folder and everything in it go away with the object. `hold` is the folder
// opened and locked (flock) while it is in use: a folder nobody holds is
// one a killed process left.
class StagedRelease {
 public:
  StagedRelease(std::filesystem::path folder, std::filesystem::path executable, std::string version,
                core::fs::OwnedFd hold = {});
  ~StagedRelease();
  StagedRelease(StagedRelease&& other) noexcept;
  StagedRelease& operator=(StagedRelease&& other) noexcept;
  StagedRelease(const StagedRelease&) = delete;
  StagedRelease& operator=(const StagedRelease&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& executable() const { return executable_; }  // mode 0700
  const std::string& version() const { return version_; }

 private:
  void remove();

  std::filesystem::path folder_;
  std::filesystem::path executable_;
  std::string version_;
  core::fs::OwnedFd hold_;
};

// Removes the staging folders under `temporary_folder` that no living
// process holds (left by an apply that was killed): this user's folders
// named like one, links never followed. Returns how many went.
std::size_t remove_abandoned_stagings(const std::filesystem::path& temporary_folder);

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path default_temporary_folder();

// Downloads this platform's archive into a fresh private folder under
// `temporary_folder`, checks its SHA-256 and takes the executable `binName`
// out of it (ZIP; the self-update budget of ZIP_MAX_UNCOMPRESSED_BYTES).
// Nothing outside that folder changes, and a failure removes it. Errors are
// the sentences the apply endpoint answers with, e.g. "Checksum mismatch!
// Expected {}, got {}".
std::expected<StagedRelease, std::string> stage_release(const core::net::HttpClient& client,
                                                        const ServerUpdateManifest& manifest,
                                                        const std::filesystem::path& temporary_folder);

}  // namespace dravik::server::updater
