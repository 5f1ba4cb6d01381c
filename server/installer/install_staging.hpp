#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/fs/confined_path.hpp"

namespace dravik::server::installer {

// Where the install folders of a server folder go: the folder beside it, and
// the server folder's name, which theirs are made from
// (core::model::install_staging_prefix).
struct StagingPlacement {
  std::filesystem::path parent;
  std::string server_folder_name;
};
std::expected<StagingPlacement, std::string> staging_placement(const std::filesystem::path& server_dir);

// The empty folder an installer runs in and writes into, made fresh by the
// panel: the game owns its server folder and could have planted a link at
// any name an installer opens, which the installer, writing as the panel,
// would follow. It lies beside the server folder
// ("<parent>/.server.installing-XXXXXX"), whatever mount the server folder
// is on, where nothing of the game or a user reaches. Its output reaches the
// server folder through move_staged_output only, by rename or, across
// mounts, by copy. The folder goes with this object, with whatever is left
// in it.
class InstallStaging {
 public:
  InstallStaging(InstallStaging&& other) noexcept;
  InstallStaging& operator=(InstallStaging&&) = delete;
  InstallStaging(const InstallStaging&) = delete;
  InstallStaging& operator=(const InstallStaging&) = delete;
  ~InstallStaging();

  // Creates a fresh folder for an install into `server_dir`. What an earlier
  // install killed midway left is set_aside_install_leftovers' (installs into
  // one folder never overlap). The error is a sentence.
  static std::expected<InstallStaging, std::string> create(const std::filesystem::path& server_dir);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  InstallStaging(std::filesystem::path parent, std::filesystem::path path, core::fs::OwnedFd fd)
      : parent_(std::move(parent)), path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path parent_;
  std::filesystem::path path_;  // empty once moved from
  core::fs::OwnedFd fd_;
};

}  // namespace dravik::server::installer
