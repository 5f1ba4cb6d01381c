#include "server/web/controllers/files/upload_commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "server/web/controllers/files/file_access.hpp"

namespace dravik::server::web::controllers::files {

namespace {

constexpr std::string_view kWrittenAllTheSame = "{} Written all the same: {}.";

// A part renamed in by this call: the file it put under its name.
struct Placed {
  JailedPath target;
  dev_t device;
  ino_t inode;
};

// Removes the placed part while its name still holds the file put there;
// true once that file is no longer under the name.
bool take_back(const Placed& placed) {
  auto folder = core::fs::open_directory_beneath(placed.target.root, placed.target.rel.parent_path());
  if (!folder) return false;
  const std::string name = placed.target.rel.filename().string();
  struct stat now {};
  if (::fstatat(folder->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // Replaced meanwhile by another request's own file: ours is gone already.
  if (now.st_dev != placed.device || now.st_ino != placed.inode) return true;
  return ::unlinkat(folder->get(), name.c_str(), 0) == 0 || errno == ENOENT;
}

std::unexpected<ApiError> undo(const std::vector<Placed>& placed, ApiError why) {
  std::vector<std::string> kept;
  for (const auto& part : placed) {
    if (!take_back(part)) kept.push_back(part.target.slash_form());
  }
  if (kept.empty()) return std::unexpected(std::move(why));
  return std::unexpected(
      ApiError(why.kind(), fmt::format(kWrittenAllTheSame, why.message(), fmt::join(kept, ", "))));
}

}  // namespace

std::expected<void, ApiError> place_held_parts(const JailedPath& folder, std::vector<HeldPart>& parts) {
  constexpr auto kNoReplace = core::fs::WriteDisposition::CreateNew;
  for (const auto& part : parts) {
    if (auto free = refuse_taken(JailedPath{folder.root, folder.rel / part.name}); !free) return free;
  }
  std::vector<Placed> placed;
  for (auto& part : parts) {
    JailedPath target{folder.root, folder.rel / part.name};
    struct stat own {};
    if (::fstat(part.file.fd(), &own) != 0) {
      const int error = errno;
      return undo(placed, jail_error(core::fs::ConfineError{
                              fmt::format("Cannot inspect {}: {}", target.slash_form(), std::strerror(error)), error}));
    }
    if (auto moved = part.file.rename_into(target.rel, kNoReplace); !moved) {
      return undo(placed, write_error(moved.error(), kNoReplace, target.slash_form()));
    }
    placed.push_back(Placed{std::move(target), own.st_dev, own.st_ino});
  }
  return {};
}

}  // namespace dravik::server::web::controllers::files
