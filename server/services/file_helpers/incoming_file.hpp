#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "server/services/mods/mod_service_error.hpp"

namespace dravik::core::net {
class HttpClient;
}

namespace dravik::server::services {

// The most a download may bring: jars and .mrpack archives, and resource or
// shader packs.
inline constexpr std::uint64_t kJarDownloadCap = 512ull << 20;
inline constexpr std::uint64_t kPackDownloadCap = 2ull << 30;

// Files on their way into an owner folder (mods/, a pack folder) wait in
// `.incoming/` beside it, on the same file system, so nothing half-written
// or unchecked is ever seen at the top of the owner folder.
inline constexpr std::string_view kIncomingFolderName = ".incoming";

// `<owner_folder>/../.incoming`.
std::filesystem::path incoming_dir_beside(const std::filesystem::path& owner_folder);

// A file under a ".tmp." name in an incoming folder, removed when dropped
// unless it was moved into place.
class IncomingFile {
 public:
  IncomingFile(IncomingFile&& other) noexcept;
  IncomingFile& operator=(IncomingFile&& other) noexcept;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile();

  // An empty file readable by its owner only, the incoming folder made when
  // missing (never the folder holding it: an owner deleted stays deleted).
  static std::expected<IncomingFile, ModServiceError> create(const std::filesystem::path& incoming_dir);
  // Takes an existing file (an upload already on disk) under the incoming
  // folder's rules: it is renamed to a fresh ".tmp." name there, or copied
  // when it lies on another file system, and the original goes either way.
  static std::expected<IncomingFile, ModServiceError> adopt(const std::filesystem::path& incoming_dir,
                                                            const std::filesystem::path& existing);

  const std::filesystem::path& path() const { return path_; }

  // Flushes the file and renames it to `destination` (same file system),
  // replacing what is there; its folder is made when missing, as the
  // incoming folder is. Afterwards this object owns nothing.
  std::expected<void, ModServiceError> move_into(const std::filesystem::path& destination);

 private:
  explicit IncomingFile(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
};

// GETs `url` into a new IncomingFile, at most `cap` bytes, from trusted
// download hosts only (every redirect hop included). Blocking.
// An untrusted address is BadRequest and nothing is fetched; a status other
// than 2xx is Upstream "Download failed: HTTP 404 Not Found"; a file that
// cannot be written is Io; any other failure Upstream "Download failed: {}".
std::expected<IncomingFile, ModServiceError> download_incoming(const core::net::HttpClient& client,
                                                               std::string_view url,
                                                               const std::filesystem::path& incoming_dir,
                                                               std::uint64_t cap);

// Start-up: removes every file a crash left in an incoming folder. Only
// entries directly in it go; links are removed, never followed; a folder
// that is itself a link is left alone. Blocking; failures are logged.
void remove_incoming_leftovers(const std::filesystem::path& incoming_dir);

}  // namespace dravik::server::services
