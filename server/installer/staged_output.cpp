#include "server/installer/staged_output.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/fs/confined_path.hpp"
#include "core/fs/folder_entries.hpp"
#include "server/installer/replaced_folder.hpp"
#include "server/installer/staged_copy.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;

// Times a name taken again while it is moved into is cleared before the move gives up.
constexpr int kMaxTakenAgain = 16;

constexpr std::string_view kCouldNotMove = "Could not move the installed {} into the server folder: {}";

std::unexpected<std::string> failure(std::string_view rel, std::string_view why) {
  return std::unexpected(fmt::format(fmt::runtime(kCouldNotMove), rel, why));
}

std::unexpected<std::string> system_failure(std::string_view rel, int err) { return failure(rel, std::strerror(err)); }

core::fs::OwnedFd open_subfolder(int parent_fd, const std::string& name) {
  return core::fs::OwnedFd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

class StagedMove {
 public:
  StagedMove(int server_fd, const fs::path& server_dir, const EarlierInstall& earlier)
      : aside_(server_fd, server_dir), earlier_(earlier) {}

  std::expected<void, std::string> folder(int from_fd, int to_fd, const std::string& rel, int depth) {
    auto names = core::fs::entry_names(from_fd);
    if (!names) return system_failure(rel.empty() ? "files" : rel, names.error());
    for (const auto& name : *names) {
      if (auto moved = entry(from_fd, to_fd, name, rel.empty() ? name : rel + "/" + name, depth); !moved) return moved;
    }
    return {};
  }

  std::vector<ReplacedFile> take_replaced() { return std::move(replaced_); }

 private:
  std::expected<void, std::string> entry(int from_fd, int to_fd, const std::string& name, const std::string& rel,
                                         int depth) {
    struct stat made {};
    if (::fstatat(from_fd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) return system_failure(rel, errno);
    if (!S_ISDIR(made.st_mode) && !S_ISREG(made.st_mode)) return {};
    // The name can be taken again between the look and the move (a user
    // moving a link in while the install runs): it is looked at again.
    for (int attempt = 1;; ++attempt) {
      struct stat there {};
      if (::fstatat(to_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(made.st_mode) && S_ISDIR(there.st_mode)) return merge(from_fd, to_fd, name, rel, depth);
        auto moved = aside_.take(to_fd, name, rel);
        if (!moved) return std::unexpected(std::move(moved.error()));
        replaced_.push_back({std::move(*moved), earlier_.wrote(there)});
      } else if (errno != ENOENT) {
        return system_failure(rel, errno);
      }
      auto placed = place(from_fd, to_fd, name, made);
      if (placed) return *placed ? merge(from_fd, to_fd, name, rel, depth) : std::expected<void, std::string>{};
      if (placed.error() != EEXIST || attempt == kMaxTakenAgain) return system_failure(rel, placed.error());
    }
  }

  // Puts the entry under its name, free a moment ago, never replacing what
  // took it since: a rename; or, where the server folder (or a folder in it)
  // lies on another mount than the install's folder, which a rename cannot
  // cross, a copy: a file copied whole, a folder made afresh (true: it is
  // filled entry by entry like a merge). The system's error number otherwise.
  static std::expected<bool, int> place(int from_fd, int to_fd, const std::string& name, const struct stat& made) {
    if (::renameat2(from_fd, name.c_str(), to_fd, name.c_str(), RENAME_NOREPLACE) == 0) return false;
    if (errno != EXDEV) return std::unexpected(errno);
    if (S_ISREG(made.st_mode)) {
      if (auto copied = copy_staged_file(from_fd, to_fd, name); !copied) return std::unexpected(copied.error());
      return false;
    }
    if (::mkdirat(to_fd, name.c_str(), made.st_mode & 07777) != 0) return std::unexpected(errno);
    return true;
  }

  std::expected<void, std::string> merge(int from_fd, int to_fd, const std::string& name, const std::string& rel,
                                         int depth) {
    if (depth + 1 > kMaxStagedDepth) {
      return failure(rel, fmt::format("its folders nest deeper than {} levels", kMaxStagedDepth));
    }
    const auto from = open_subfolder(from_fd, name);
    if (!from.valid()) return system_failure(rel, errno);
    // Opened without following: a folder swapped for a link since is refused, not entered.
    const auto to = open_subfolder(to_fd, name);
    if (!to.valid()) return system_failure(rel, errno);
    return folder(from.get(), to.get(), rel, depth + 1);
  }

  ReplacedFolder aside_;
  const EarlierInstall& earlier_;
  std::vector<ReplacedFile> replaced_;
};

}  // namespace

std::expected<std::vector<ReplacedFile>, std::string> move_staged_output(int staging_fd, const fs::path& server_dir,
                                                                         const EarlierInstall& earlier) {
  const core::fs::OwnedFd server(::open(server_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!server.valid()) return system_failure("files", errno);
  StagedMove move(server.get(), server_dir, earlier);
  if (auto moved = move.folder(staging_fd, server.get(), "", 0); !moved) return std::unexpected(std::move(moved.error()));
  return move.take_replaced();
}

}  // namespace dravik::server::installer
