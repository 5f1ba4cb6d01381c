#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fs/confined_path.hpp"

namespace dravik::server::installer {

// The server folder's .replaced/, where an install puts what it replaces
// instead of deleting it. The game owns the server folder, so everything is
// reached from the folder's descriptor: nothing moved is ever followed, and
// .replaced itself must be a real folder (created on the first move).
class ReplacedFolder {
 public:
  // `server_fd` is the open server folder, borrowed for this object's life.
  ReplacedFolder(int server_fd, std::filesystem::path server_dir)
      : server_fd_(server_fd), server_dir_(std::move(server_dir)) {}

  // Moves the entry `name` of the open folder `parent_fd` in as it is, under
  // its name or its name and the first free number ("run.sh.1"); an earlier
  // copy is never replaced, it may be the only one of an operator's jar.
  // `shown` names the entry in sentences, relative to the server folder.
  // Its path after the move.
  std::expected<std::filesystem::path, std::string> take(int parent_fd, const std::string& name,
                                                         std::string_view shown);

 private:
  std::expected<void, std::string> open();

  int server_fd_;
  std::filesystem::path server_dir_;
  core::fs::OwnedFd fd_;
};

}  // namespace dravik::server::installer
